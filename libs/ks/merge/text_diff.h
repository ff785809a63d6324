#pragma once
// The edits that turn one text into another, found by comparing word-boundary tokens and
// placed in grapheme-cluster positions of the old text, so that no edit splits a character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Token ids shared by the texts of one merge: equal bytes, equal id.
class TokenIds {
 public:
  std::vector<std::uint32_t> ids(std::string_view text, const std::vector<std::size_t>& starts);

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

inline constexpr std::size_t kDiffBaseSpareBounds = 4096;

// What a diff needs of its old text, computed once when one text is diffed against several.
struct DiffBase {
  std::string_view text;
  std::vector<std::size_t> bounds;  // segment_bounds(text)
  std::vector<std::size_t> starts;  // word_starts(text)
  std::vector<std::uint32_t> ids;   // the tokens' ids

  static DiffBase prepare(std::string_view text, TokenIds& interner);
};

std::vector<TextEdit> text_diff(const DiffBase& old_side, TokenIds& interner,
                                std::string_view new_text);

// The index of `offset` among `bounds`, or of the last boundary below it (0 if none): an
// offset inside a cluster counts as that cluster's start.
std::size_t segment_at(const std::vector<std::size_t>& bounds, std::size_t offset);

}  // namespace ks::merge
