#pragma once
// A search pattern: atoms separated by white space, every one of which must match.
//
//   foo      fuzzy: the characters in order, anywhere      'foo   the exact run "foo" anywhere
//   ^foo     the text starts with "foo"                    foo$   the text ends with "foo"
//   ^foo$    the text is "foo"                             !foo   the text does not contain "foo"
//
// "!" combines with "^" and "$" ("!^foo", "!foo$"); a backslash makes the next marker, space or
// backslash literal ("\!bang", "a\ b", "cost\$"). An atom left empty by its markers matches
// everything. Case and normalisation are decided per atom (score.h, make_needle).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks/search/chars.h"
#include "ks/search/score.h"

namespace ks::search {

enum class AtomKind : std::uint8_t { kFuzzy, kSubstring, kPrefix, kPostfix, kEqual };

struct Atom {
  AtomKind kind = AtomKind::kFuzzy;
  bool negative = false;
  std::u32string text;  // as typed, markers and escapes removed
  Needle needle;
  bool operator==(const Atom& o) const {
    return kind == o.kind && negative == o.negative && text == o.text &&
           needle.chars == o.needle.chars && needle.case_sensitive == o.needle.case_sensitive &&
           needle.normalize == o.needle.normalize;
  }
};

enum class CaseMatching : std::uint8_t { kRespect, kIgnore, kSmart };
enum class Normalization : std::uint8_t { kNever, kSmart };

class Pattern {
 public:
  Pattern() = default;
  static Pattern parse(std::string_view text, const MatcherConfig& config, CaseMatching cases,
                       Normalization normalization);

  const std::vector<Atom>& atoms() const { return atoms_; }
  bool empty() const { return atoms_.empty(); }

  // The sum of the positive atoms' scores when every atom is satisfied; 0 for the empty pattern.
  std::optional<int> score(const MatcherConfig& config, const Haystack& text) const;
  // The matched character positions of each positive atom in turn (each ascending; neither
  // sorted nor made unique across atoms); empty when the text does not match.
  std::vector<std::uint32_t> positions(const MatcherConfig& config, const Haystack& text) const;

  // True when every text this pattern matches is matched by `older` as well, so that a search
  // for this pattern may look only at what `older` matched. Typing further characters of a
  // positive atom, or further atoms, narrows; changing a negated or anchored-at-the-end atom, or
  // turning an escape into something else, does not.
  bool narrows(const Pattern& older) const;

 private:
  std::vector<Atom> atoms_;
};

}  // namespace ks::search
