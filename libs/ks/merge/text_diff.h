#pragma once
// The edits that turn one text into another, found by comparing word-boundary tokens and
// placed in grapheme-cluster positions of the old text, so that no edit splits a character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ks::merge {

// Replaces the clusters [start, end) with `text`. start == end inserts; an empty text deletes.
struct TextEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;
  bool operator==(const TextEdit&) const = default;
};

// The edits, ascending, no two overlapping or touching, in cluster indices of `old_text`.
std::vector<TextEdit> text_diff(std::string_view old_text, std::string_view new_text);

// Token ids shared by the texts of one merge: equal bytes, equal id. The texts must outlive it.
class TokenIds {
 public:
  std::vector<std::uint32_t> ids(std::string_view text, const std::vector<std::size_t>& starts);
  std::vector<std::uint32_t> ids(std::string_view text, const std::vector<std::uint32_t>& starts);
  std::uint32_t intern(std::string_view token);
  // The token text[start, start + len): the same id as intern(text.substr(start, len)), faster
  // for the short tokens that make up most of a text.
  std::uint32_t intern_in(std::string_view text, std::size_t start, std::size_t len);

 private:
  // Open addressing over a power-of-two table kept at most half full: a merge interns every
  // token of three texts, and a node-based map spends most of that time allocating.
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view token;
    std::uint32_t id = kNone;
  };
  // Tokens of up to eight bytes (words, spaces, punctuation: nearly all of them) are kept by
  // value in a table of their own, so that looking one up is a load, a multiply and a compare.
  struct ShortSlot {
    std::uint64_t bytes = 0;  // the token's bytes, zero-padded
    std::uint32_t len = 0;    // 1..8; 0 marks a free slot
    std::uint32_t id = 0;
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  void grow();
  void grow_short();
  std::uint32_t intern_short(std::uint64_t bytes, std::uint32_t len);

  std::vector<Slot> slots_;
  std::vector<ShortSlot> short_slots_;
  std::uint32_t long_count_ = 0;
  std::uint32_t short_count_ = 0;
  std::uint32_t count_ = 0;  // ids given out, both tables together
};

inline constexpr std::size_t kDiffBaseSpareBounds = 4096;

// What a diff needs of its old text, computed once when one text is diffed against several.
//
// A line feed always ends a word segment and a cluster, and no rule looks across it, so the
// tokens of a text are those of its lines (each up to and including its line feed) one after
// another. A new text mostly repeats lines of the old one: those lines take their tokens from
// the old text's, and only the lines that changed are segmented.
struct DiffBase {
  std::string_view text;
  std::vector<std::uint32_t> bounds;  // segment_bounds32(text)
  std::vector<std::uint32_t> starts;  // word_starts(text)
  std::vector<std::uint32_t> ids;     // the tokens' ids

  struct Line {
    std::size_t start = 0;        // byte offset in text
    std::size_t length = 0;       // bytes, its line feed included
    std::size_t first_token = 0;  // index in starts/ids
    std::uint64_t hash = 0;
  };
  std::vector<Line> lines;
  std::vector<std::uint32_t> line_slots;  // open addressing: index into lines + 1, 0 free

  static DiffBase prepare(std::string_view text, TokenIds& interner);
  // The line of `text` equal to `line`, if there is one.
  const Line* find_line(std::string_view line, std::uint64_t hash) const;
};

// The hash the line index uses (any bytes).
std::uint64_t text_hash(std::string_view s);

// The word-boundary tokens of `new_text` (starts as word_starts gives them, and their ids),
// taking unchanged lines from `old_side`.
void side_tokens(const DiffBase& old_side, TokenIds& interner, std::string_view new_text,
                 std::vector<std::uint32_t>& starts, std::vector<std::uint32_t>& ids);

std::vector<TextEdit> text_diff(const DiffBase& old_side, TokenIds& interner,
                                std::string_view new_text);

// The index of `offset` among `bounds`, or of the last boundary below it (0 if none): an
// offset inside a cluster counts as that cluster's start.
std::size_t segment_at(const std::vector<std::size_t>& bounds, std::size_t offset);
std::size_t segment_at(const std::vector<std::uint32_t>& bounds, std::size_t offset);

}  // namespace ks::merge
