/*
 * Scores how well one needle fits one text, fuzzily or as an exact run, and on request reports the
 * matched positions. Both entry points bundle config and needle into a Folding, unwrap the text's
 * storage through on_text and run a template over it. Fuzzy matching fills a score matrix, falling
 * back to a greedy placement for very large inputs; most exact kinds locate a window and pass it
 * to calculate_score. Text characters are folded on the fly by the same steps that make_needle
 * applied to the needle, and the two must stay in agreement. Scratch buffers and the class table
 * are kept per thread.
 */
#include "ks/search/score.h"

#include <algorithm>
#include <array>
#include <type_traits>

namespace ks::search {

namespace {

// Sizes both sides of the bonus matrix. bonus() indexes it with the raw enum value and no range
// check, so each CharClass value has to stay below this number.
constexpr std::size_t kClassCount = 7;

// The bonus for matching a character of class `cls` right after one of class `prev`. The boundary
// cases are settled first; "aB" and "a1" are no boundaries and reach the camel-case rule instead.
// The first test depends on the order in which CharClass declares its values.
constexpr int bonus_for(CharClass prev, CharClass cls) {
  if (cls > CharClass::kNonWord) {
    switch (prev) {
      case CharClass::kWhite:
        return kBonusBoundaryWhite;
      case CharClass::kDelimiter:
        return kBonusBoundaryDelimiter;
      case CharClass::kNonWord:
        return kBonusBoundary;
      default:
        break;
    }
  }
  if ((prev == CharClass::kLower && cls == CharClass::kUpper) ||
      (prev != CharClass::kNumber && cls == CharClass::kNumber))
    return kBonusCamel123;
  if (cls == CharClass::kNonWord || cls == CharClass::kDelimiter) return kBonusNonWord;
  if (cls == CharClass::kWhite) return kBonusBoundaryWhite;
  return 0;
}

// Evaluated at compile time, so scoring a character costs one lookup. Cells are 8 bits wide, which
// limits how large a bonus constant may become.
constexpr auto make_bonus_matrix() {
  std::array<std::array<std::int8_t, kClassCount>, kClassCount> m{};
  for (std::size_t p = 0; p < kClassCount; ++p)
    for (std::size_t c = 0; c < kClassCount; ++c)
      m[p][c] =
          static_cast<std::int8_t>(bonus_for(static_cast<CharClass>(p), static_cast<CharClass>(c)));
  return m;
}
constexpr auto kBonusMatrix = make_bonus_matrix();

int bonus(CharClass prev, CharClass cls) {
  return kBonusMatrix[static_cast<std::size_t>(prev)][static_cast<std::size_t>(cls)];
}

// Texts over which the scoring runs: ASCII bytes or code points, read as code points.
template <class S>
struct ScoreText {
  const S& s;
  std::size_t size() const { return s.size(); }
  char32_t raw(std::size_t i) const {
    if constexpr (std::is_same_v<S, std::string>) {
      // Where char is signed, a byte above 127 would otherwise widen to a huge code point.
      return static_cast<unsigned char>(s[i]);
    } else {
      return s[i];
    }
  }
};

// The classes of the ASCII characters under one set of delimiters, looked up instead of computed:
// the scans below ask for the class of every character of every text.
struct AsciiClasses {
  std::u32string delimiters;
  std::array<CharClass, 128> table{};
  bool built = false;
};
// The returned reference points at the thread's single table. A call with other delimiters
// rebuilds that table in place, so a Folding must not be used further once one with different
// delimiters has been made on the same thread.
const AsciiClasses& ascii_classes(const std::u32string& delimiters) {
  thread_local AsciiClasses cache;
  if (!cache.built || cache.delimiters != delimiters) {
    cache.delimiters = delimiters;
    for (char32_t c = 0; c < 128; ++c) cache.table[c] = char_class(c, delimiters);
    cache.built = true;
  }
  return cache;
}

// Holds references only and must not outlive the config and needle it was built from. `ascii` is
// initialised from `config`, so it has to be declared after it.
struct Folding {
  const MatcherConfig& config;
  const Needle& needle;
  const AsciiClasses& ascii = ascii_classes(config.delimiters);
  // The character as the needle compares it, and its class taken before folding.
  char32_t prepare(char32_t c, CharClass cls) const {
    // Case is folded before normalising, in the same order as make_needle; swapping the steps on
    // one side only could make equal characters compare unequal.
    if (!needle.case_sensitive && cls == CharClass::kUpper) c = fold_case(c);
    if (needle.normalize) c = normalize_char(c);
    return c;
  }
  CharClass cls(char32_t c) const {
    return c < 128 ? ascii.table[c] : char_class(c, config.delimiters);
  }
  char32_t prepared(char32_t c) const { return prepare(c, cls(c)); }
};

template <class Text>
CharClass class_before(const Text& text, const Folding& f, std::size_t i) {
  return i == 0 ? f.config.initial_class : f.cls(text.raw(i - 1));
}

// The score of the placement [sidx, eidx) whose matched characters are those equal to the
// needle's in order; a gap costs, a run keeps the bonus of its first character.
template <class Text>
MatchScore calculate_score(const Text& text, const Folding& f, std::size_t sidx, std::size_t eidx,
                           bool with_positions) {
  // With needle "ab", the window "axb" scores a match with its bonus multiplied, one
  // kScoreGapStart, then a match with its plain bonus; "axxb" adds one kScoreGapExtension.
  MatchScore out;
  const auto& pattern = f.needle.chars;
  std::size_t pidx = 0;
  int consecutive = 0;
  int first_bonus = 0;
  bool in_gap = false;
  CharClass prev = class_before(text, f, sidx);
  for (std::size_t idx = sidx; idx < eidx; ++idx) {
    const char32_t raw = text.raw(idx);
    const CharClass cls = f.cls(raw);
    const char32_t c = f.prepare(raw, cls);
    if (pidx < pattern.size() && c == pattern[pidx]) {
      if (with_positions) out.positions.push_back(static_cast<std::uint32_t>(idx));
      out.score += kScoreMatch;
      int b = bonus(prev, cls);
      if (consecutive == 0) {
        first_bonus = b;
      } else {
        // A strong boundary inside a run takes over as the run's bonus, so the characters after it
        // inherit the better value.
        if (b >= kBonusBoundary && b > first_bonus) first_bonus = b;
        b = std::max({b, first_bonus, kBonusConsecutive});
      }
      out.score += pidx == 0 ? b * kBonusFirstCharMultiplier : b;
      in_gap = false;
      ++consecutive;
      ++pidx;
    } else {
      out.score += in_gap ? kScoreGapExtension : kScoreGapStart;
      in_gap = true;
      consecutive = 0;
      first_bonus = 0;
    }
    prev = cls;
  }
  return out;
}

// Above this many cells the dynamic program would need too much memory for one text; the greedy
// placement (leftmost start, then the shortest window ending there) is scored instead.
constexpr std::size_t kMaxMatrixCells = std::size_t{1} << 20;

// Scratch space of the dynamic program, kept per thread so that scoring allocates nothing once
// warm.
struct Slab {
  std::vector<int> h0, h;
  std::vector<std::int16_t> c0, c;
  std::vector<std::int8_t> b;
  std::vector<char32_t> t;
  std::vector<std::size_t> f;
};
Slab& thread_slab() {
  thread_local Slab slab;
  return slab;
}

// Places the needle in two linear scans without a matrix. For "ab" in "a_ab" the forward scan
// takes a at 0 and b at 3, fixing the end at 4; the backward scan then meets b at 3 and a at 2, so
// the window [2, 4) is scored. The needle must not be empty, since its first character is read
// unconditionally; fuzzy_v2 returns earlier in that case.
template <class Text>
std::optional<MatchScore> greedy_match(const Text& text, const Folding& f, bool with_positions) {
  const auto& pattern = f.needle.chars;
  const std::size_t n = text.size();
  std::size_t pidx = 0, sidx = n, eidx = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (f.prepared(text.raw(i)) == pattern[pidx]) {
      if (sidx == n) sidx = i;
      if (++pidx == pattern.size()) {
        eidx = i + 1;
        break;
      }
    }
  }
  if (pidx != pattern.size()) return std::nullopt;
  // Walk back from the end for the shortest window.
  std::size_t back = pattern.size();
  for (std::size_t i = eidx; i-- > sidx;) {
    if (f.prepared(text.raw(i)) == pattern[back - 1]) {
      if (--back == 0) {
        sidx = i;
        break;
      }
    }
  }
  return calculate_score(text, f, sidx, eidx, with_positions);
}

// Finds the best-scoring placement by dynamic programming. H[row][col] is the best score with the
// needle's characters up to `row` placed by column `col`, and C holds the length of the matched
// run ending there, or 0 when the cell is a gap. B, T and F are indexed from min_idx, which is
// added back only when positions are reported.
template <class Text>
std::optional<MatchScore> fuzzy_v2(const Text& text, const Folding& f, bool with_positions) {
  const auto& pattern = f.needle.chars;
  const std::size_t m = pattern.size();
  if (m == 0) return MatchScore{};
  const std::size_t n_all = text.size();
  if (m > n_all) return std::nullopt;

  // Phase 1: the needle must occur as a subsequence; narrow the window to its first character's
  // first occurrence and its last character's last occurrence.
  std::size_t min_idx = n_all;
  {
    std::size_t pidx = 0;
    for (std::size_t i = 0; i < n_all && pidx < m; ++i) {
      if (f.prepared(text.raw(i)) == pattern[pidx]) {
        if (pidx == 0) min_idx = i;
        ++pidx;
      }
    }
    if (pidx != m) return std::nullopt;
  }
  std::size_t max_idx = min_idx + 1;
  for (std::size_t i = n_all; i-- > min_idx;) {
    if (f.prepared(text.raw(i)) == pattern[m - 1]) {
      max_idx = i + 1;
      break;
    }
  }
  const std::size_t n = max_idx - min_idx;
  // The limit applies to the product: a needle of 16 characters still gets the matrix at a window
  // of 65536 columns and goes greedy at 65537.
  if (n * m > kMaxMatrixCells) return greedy_match(text, f, with_positions);

  Slab& slab = thread_slab();
  // assign resets what the previous text left behind while keeping the capacity.
  slab.h0.assign(n, 0);
  slab.c0.assign(n, 0);
  slab.b.assign(n, 0);
  slab.t.assign(n, 0);
  slab.f.assign(m, 0);
  auto& H0 = slab.h0;
  auto& C0 = slab.c0;
  auto& B = slab.b;
  auto& T = slab.t;
  auto& F = slab.f;

  // Phase 2: bonuses, the first row, and the first occurrence of every needle character.
  int max_score = 0;
  std::size_t max_pos = 0;
  std::size_t pidx = 0, last_idx = 0;
  const char32_t pchar0 = pattern[0];
  char32_t pchar = pattern[0];
  int prev_h0 = 0;
  bool in_gap = false;
  CharClass prev_class = class_before(text, f, min_idx);
  for (std::size_t off = 0; off < n; ++off) {
    const char32_t raw = text.raw(min_idx + off);
    const CharClass cls = f.cls(raw);
    const char32_t c = f.prepare(raw, cls);
    T[off] = c;
    const int b = bonus(prev_class, cls);
    B[off] = static_cast<std::int8_t>(b);
    prev_class = cls;
    if (c == pchar) {
      if (pidx < m) {
        F[pidx] = off;
        ++pidx;
        // Once the whole needle has been found, pchar stays on its last character, so last_idx
        // keeps moving to that character's last occurrence.
        pchar = pattern[std::min(pidx, m - 1)];
      }
      last_idx = off;
    }
    if (c == pchar0) {
      const int score = kScoreMatch + b * kBonusFirstCharMultiplier;
      H0[off] = score;
      C0[off] = 1;
      // For a single character the best cell is already the answer. The strict comparison keeps
      // the leftmost of equal scores, and a boundary bonus ends the scan early; the rows left
      // unfilled by that break are not read, as the function returns before phase 3.
      if (m == 1 && score > max_score) {
        max_score = score;
        max_pos = off;
        if (b >= kBonusBoundary) break;
      }
      in_gap = false;
    } else {
      // A gap wears down the score carried from the left but never takes it below zero.
      H0[off] = std::max(prev_h0 + (in_gap ? kScoreGapExtension : kScoreGapStart), 0);
      C0[off] = 0;
      in_gap = true;
    }
    prev_h0 = H0[off];
  }
  if (pidx != m) return std::nullopt;
  if (m == 1) {
    MatchScore out{max_score, {}};
    if (with_positions) out.positions.push_back(static_cast<std::uint32_t>(min_idx + max_pos));
    return out;
  }

  // Phase 3: the score matrix over the columns from the first match of the first character to
  // the last match of the last one.
  const std::size_t f0 = F[0];
  const std::size_t width = last_idx - f0 + 1;
  // Rows lie one after another, `width` cells each, with cell j standing for window column f0 + j.
  slab.h.assign(width * m, 0);
  slab.c.assign(width * m, 0);
  auto& H = slab.h;
  auto& C = slab.c;
  std::copy(H0.begin() + static_cast<std::ptrdiff_t>(f0),
            H0.begin() + static_cast<std::ptrdiff_t>(last_idx + 1), H.begin());
  std::copy(C0.begin() + static_cast<std::ptrdiff_t>(f0),
            C0.begin() + static_cast<std::ptrdiff_t>(last_idx + 1), C.begin());
  for (std::size_t row = 1; row < m; ++row) {
    // No column before F[row] can hold this character after all earlier ones. F rises strictly, so
    // from row 1 on `col` exceeds f0 and the `j - 1` below cannot wrap.
    const std::size_t fcol = F[row];
    const char32_t pc = pattern[row];
    const std::size_t base = row * width;
    const std::size_t up = (row - 1) * width;
    bool gap = false;
    for (std::size_t col = fcol; col <= last_idx; ++col) {
      const std::size_t j = col - f0;
      const int left = col > fcol ? H[base + j - 1] : 0;
      const int s2 = left + (gap ? kScoreGapExtension : kScoreGapStart);
      int s1 = 0;
      int consecutive = 0;
      if (pc == T[col]) {
        // Extends the diagonal neighbour: the previous needle character placed by the previous
        // column.
        s1 = H[up + j - 1] + kScoreMatch;
        int b = B[col];
        consecutive = C[up + j - 1] + 1;
        if (consecutive > 1) {
          // The bonus at the run's first character: a run of 3 ending in column 7 began in column
          // 7 - 3 + 1 = 5.
          const int fb = B[col - static_cast<std::size_t>(consecutive) + 1];
          if (b >= kBonusBoundary && b > fb) {
            // A stronger boundary starts a new run here, so later characters look back to this
            // column for their bonus.
            consecutive = 1;
          } else {
            b = std::max({b, kBonusConsecutive, fb});
          }
        }
        // Carrying the gap on beats matching here. The run length is set to 0 so that neither the
        // next character nor the walk back treats this cell as part of a run.
        if (s1 + b < s2) {
          s1 += B[col];
          consecutive = 0;
        } else {
          s1 += b;
        }
      }
      C[base + j] = static_cast<std::int16_t>(consecutive);
      gap = s1 < s2;
      const int score = std::max({s1, s2, 0});
      // Only the last row holds complete placements; on equal scores the leftmost end wins.
      if (row == m - 1 && score > max_score) {
        max_score = score;
        max_pos = col;
      }
      H[base + j] = score;
    }
  }

  MatchScore out{max_score, {}};
  if (!with_positions) return out;
  // Phase 4: walk back from the best cell; on a tie prefer the match that continues a run.
  std::size_t i = m - 1;
  std::size_t j = max_pos;
  bool prefer_match = true;
  for (;;) {
    const std::size_t row = i * width;
    const std::size_t j0 = j - f0;
    const int s = H[row + j0];
    int s1 = 0, s2 = 0;
    if (i > 0 && j >= F[i]) s1 = H[row - width + j0 - 1];
    if (j > F[i]) s2 = H[row + j0 - 1];
    // A score above both the diagonal and the left neighbour can only come from a match at this
    // cell. If it equals the left one, the gap explains it as well, and prefer_match decides.
    if (s > s1 && (s > s2 || (s == s2 && prefer_match))) {
      out.positions.push_back(static_cast<std::uint32_t>(min_idx + j));
      if (i == 0) break;
      --i;
    }
    // A run length above 1 means the previous needle character sits one column to the left, so a
    // tie there should go to the match. The second test looks at the cell below and to the right,
    // and needs the bounds check because the last row has none beneath it.
    prefer_match =
        C[row + j0] > 1 || (row + width + j0 + 1 < C.size() && C[row + width + j0 + 1] > 0);
    if (j == 0) break;  // unreachable for a consistent matrix; keeps the walk bounded
    --j;
  }
  std::reverse(out.positions.begin(), out.positions.end());
  return out;
}

template <class Text>
std::size_t leading_white(const Text& text) {
  std::size_t k = 0;
  while (k < text.size() && char_class(text.raw(k), U"") == CharClass::kWhite) ++k;
  return k;
}
template <class Text>
std::size_t trailing_white(const Text& text) {
  std::size_t k = 0;
  while (k < text.size() && char_class(text.raw(text.size() - 1 - k), U"") == CharClass::kWhite)
    ++k;
  return k;
}
bool is_white(char32_t c) {
  return char_class(c, U"") == CharClass::kWhite;
}

// The length check comes first, so a start too close to the end is rejected before any character
// past the text is read.
template <class Text>
bool matches_at(const Text& text, const Folding& f, std::size_t at) {
  const auto& p = f.needle.chars;
  if (at + p.size() > text.size()) return false;
  for (std::size_t k = 0; k < p.size(); ++k)
    if (f.prepared(text.raw(at + k)) != p[k]) return false;
  return true;
}

template <class Text>
std::optional<MatchScore> exact_impl(const Text& text, const Folding& f, ExactKind kind,
                                     bool with_positions) {
  const auto& p = f.needle.chars;
  const std::size_t n = text.size();
  if (p.empty()) return MatchScore{};
  switch (kind) {
    // Tries each start and keeps the one with the best bonus. With "/" as a delimiter, "foo" in
    // "xfoo/foo" occurs at 1 after a lowercase letter and at 5 after the delimiter, so 5 is taken.
    // best_bonus begins at -1 so that an occurrence with bonus 0 still counts.
    case ExactKind::kSubstring: {
      if (n < p.size()) return std::nullopt;
      std::optional<std::size_t> best;
      int best_bonus = -1;
      for (std::size_t s = 0; s + p.size() <= n; ++s) {
        if (!matches_at(text, f, s)) continue;
        const int b = bonus(class_before(text, f, s), f.cls(text.raw(s)));
        if (b > best_bonus) {
          best = s;
          best_bonus = b;
        }
        if (b >= kBonusBoundary) break;
      }
      if (!best) return std::nullopt;
      return calculate_score(text, f, *best, *best + p.size(), with_positions);
    }
    case ExactKind::kPrefix: {
      // Leading white space is skipped unless the needle itself starts with some, as an escaped
      // space allows: "foo" matches "  foobar" from character 2.
      const std::size_t start = is_white(p.front()) ? 0 : leading_white(text);
      if (!matches_at(text, f, start)) return std::nullopt;
      return calculate_score(text, f, start, start + p.size(), with_positions);
    }
    case ExactKind::kPostfix: {
      const std::size_t end = n - (is_white(p.back()) ? 0 : trailing_white(text));
      // The size test has to precede the subtraction, which would wrap around when the needle is
      // longer than what remains.
      if (end < p.size() || !matches_at(text, f, end - p.size())) return std::nullopt;
      return calculate_score(text, f, end - p.size(), end, with_positions);
    }
    case ExactKind::kEqual: {
      const std::size_t lead = is_white(p.front()) ? 0 : leading_white(text);
      const std::size_t trail = is_white(p.back()) ? 0 : trailing_white(text);
      // For a text of three spaces both counts are 3, and 3 + 3 > 3 rejects it before the unsigned
      // subtraction can wrap.
      if (lead + trail > n || n - lead - trail != p.size() || !matches_at(text, f, lead))
        return std::nullopt;
      MatchScore out;
      // Every character a boundary after white space, the first counted twice.
      const int len = static_cast<int>(p.size());
      out.score = (kScoreMatch + kBonusBoundaryWhite) * len +
                  (kBonusFirstCharMultiplier - 1) * kBonusBoundaryWhite;
      if (with_positions)
        for (std::size_t k = 0; k < p.size(); ++k)
          out.positions.push_back(static_cast<std::uint32_t>(lead + k));
      return out;
    }
  }
  return std::nullopt;
}

template <class F>
auto on_text(const Haystack& h, F&& body) {
  // The body is instantiated once per storage type, so the inner loops carry no per-character
  // dispatch.
  return std::visit([&](const auto& s) { return body(ScoreText<std::decay_t<decltype(s)>>{s}); },
                    h.chars);
}

}  // namespace

Needle make_needle(std::u32string_view text, const MatcherConfig& config, bool smart_case,
                   bool smart_normalize) {
  Needle n;
  n.case_sensitive = !config.ignore_case;
  // One uppercase character makes the whole needle case-sensitive: "to" finds "Tomorrow", "To"
  // does not find "today".
  if (config.ignore_case && smart_case) {
    for (char32_t c : text)
      if (char_class(c, config.delimiters) == CharClass::kUpper) n.case_sensitive = true;
  }
  n.normalize = config.normalize;
  // Likewise, a needle holding a character that normalisation would change is compared without
  // normalising, so that a typed accent counts.
  if (config.normalize && smart_normalize) {
    for (char32_t c : text)
      if (normalize_char(c) != c) n.normalize = false;
  }
  n.chars.reserve(text.size());
  for (char32_t c : text) {
    // Must mirror Folding::prepare, which does the same to the text's characters.
    if (!n.case_sensitive) c = fold_case(c);
    if (n.normalize) c = normalize_char(c);
    n.chars.push_back(c);
  }
  return n;
}

std::optional<MatchScore> fuzzy_match(const MatcherConfig& config, const Haystack& text,
                                      const Needle& needle, bool with_positions) {
  const Folding f{config, needle};
  return on_text(text, [&](const auto& t) { return fuzzy_v2(t, f, with_positions); });
}

std::optional<MatchScore> exact_match(const MatcherConfig& config, const Haystack& text,
                                      const Needle& needle, ExactKind kind, bool with_positions) {
  const Folding f{config, needle};
  return on_text(text, [&](const auto& t) { return exact_impl(t, f, kind, with_positions); });
}

}  // namespace ks::search
