/*
 * Turns typed text into a list of atoms and tests texts against it. parse splits the text into
 * tokens, strips each token's markers to find the atom's kind, and prepares a needle; score and
 * positions then run every atom through atom_match, which picks the scoring routine for its kind,
 * and give up at the first atom that is not satisfied. narrows compares two parsed patterns to
 * tell whether an earlier result set can be reused.
 */
#include "ks/search/pattern.h"

namespace ks::search {

namespace {

struct PatternChar {
  char32_t c;
  bool escaped;
};

bool pattern_space(char32_t c) {
  return char_class(c, U"") == CharClass::kWhite;
}

// The pattern's characters counted as the texts are (one per grapheme cluster), split into
// tokens at unescaped white space.
std::vector<std::vector<PatternChar>> tokenize(std::string_view text) {
  const auto starts = grapheme_starts(text);
  std::vector<char32_t> chars;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k)
    chars.push_back(cluster_char(text, starts[k], starts[k + 1]));
  std::vector<std::vector<PatternChar>> tokens;
  std::vector<PatternChar> cur;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // A backslash escapes only white space, another backslash or a marker; before other
    // characters, as in "\a", or at the very end it stays an ordinary character. The flag on the
    // escaped character is what later keeps parse from reading it as a marker.
    if (c == U'\\' && i + 1 < chars.size()) {
      const char32_t next = chars[i + 1];
      if (pattern_space(next) || next == U'\\' || next == U'!' || next == U'^' || next == U'\'' ||
          next == U'$') {
        cur.push_back({next, true});
        ++i;
        continue;
      }
    }
    if (pattern_space(c)) {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      // A moved-from vector has unspecified contents, so it is cleared before the next token is
      // collected.
      cur.clear();
      continue;
    }
    cur.push_back({c, false});
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  return tokens;
}

std::optional<MatchScore> atom_match(const MatcherConfig& config, const Atom& atom,
                                     const Haystack& text, bool with_positions) {
  switch (atom.kind) {
    case AtomKind::kFuzzy:
      return fuzzy_match(config, text, atom.needle, with_positions);
    case AtomKind::kSubstring:
      return exact_match(config, text, atom.needle, ExactKind::kSubstring, with_positions);
    case AtomKind::kPrefix:
      return exact_match(config, text, atom.needle, ExactKind::kPrefix, with_positions);
    case AtomKind::kPostfix:
      return exact_match(config, text, atom.needle, ExactKind::kPostfix, with_positions);
    case AtomKind::kEqual:
      return exact_match(config, text, atom.needle, ExactKind::kEqual, with_positions);
  }
  return std::nullopt;
}

}  // namespace

Pattern Pattern::parse(std::string_view text, const MatcherConfig& config, CaseMatching cases,
                       Normalization normalization) {
  MatcherConfig atom_config = config;
  if (cases == CaseMatching::kRespect) atom_config.ignore_case = false;
  if (cases == CaseMatching::kIgnore) atom_config.ignore_case = true;
  const bool smart_case = cases == CaseMatching::kSmart;
  if (normalization == Normalization::kNever) atom_config.normalize = false;

  Pattern p;
  for (auto& token : tokenize(text)) {
    Atom atom;
    std::size_t begin = 0, end = token.size();
    if (begin < end && token[begin].c == U'!' && !token[begin].escaped) {
      atom.negative = true;
      ++begin;
    }
    bool prefix = false, substring = false;
    if (begin < end && token[begin].c == U'^' && !token[begin].escaped) {
      prefix = true;
      ++begin;
    } else if (begin < end && token[begin].c == U'\'' && !token[begin].escaped) {
      substring = true;
      ++begin;
    }
    bool postfix = false;
    if (begin < end && token[end - 1].c == U'$' && !token[end - 1].escaped) {
      postfix = true;
      --end;
    }
    // Bare markers such as "!" or "^$" leave nothing to compare and add no atom, so a half-typed
    // marker filters nothing out.
    if (begin == end) continue;
    for (std::size_t i = begin; i < end; ++i) atom.text.push_back(token[i].c);
    if (prefix && postfix)
      atom.kind = AtomKind::kEqual;
    else if (prefix)
      atom.kind = AtomKind::kPrefix;
    else if (postfix)
      atom.kind = AtomKind::kPostfix;
    else if (substring || atom.negative)
      atom.kind = AtomKind::kSubstring;
    else
      atom.kind = AtomKind::kFuzzy;
    // The case and normalisation choice is made from this atom's own text: under smart case,
    // "notes To" compares "To" case-sensitively and "notes" without regard to case.
    atom.needle =
        make_needle(atom.text, atom_config, smart_case, normalization == Normalization::kSmart);
    p.atoms_.push_back(std::move(atom));
  }
  return p;
}

std::optional<int> Pattern::score(const MatcherConfig& config, const Haystack& text) const {
  int total = 0;
  for (const Atom& atom : atoms_) {
    auto m = atom_match(config, atom, text, false);
    // A negated atom can only veto the text; it adds nothing to the total.
    if (atom.negative) {
      if (m) return std::nullopt;
      continue;
    }
    if (!m) return std::nullopt;
    total += m->score;
  }
  return total;
}

std::vector<std::uint32_t> Pattern::positions(const MatcherConfig& config,
                                              const Haystack& text) const {
  std::vector<std::uint32_t> out;
  for (const Atom& atom : atoms_) {
    auto m = atom_match(config, atom, text, !atom.negative);
    if (atom.negative) {
      if (m) return {};
      continue;
    }
    if (!m) return {};
    out.insert(out.end(), m->positions.begin(), m->positions.end());
  }
  return out;
}

// Compares the atoms pairwise by position. From "foo ba" to "foo bar" the first atom is equal and
// the last has grown, which gives true; from "to" to "t" the new text no longer begins with the
// old one, which gives false. Atoms beyond the old count need no check, because each can only
// reject more texts.
bool Pattern::narrows(const Pattern& older) const {
  const auto& old = older.atoms_;
  if (old.size() > atoms_.size()) return false;
  for (std::size_t i = 0; i < old.size(); ++i) {
    const Atom& o = old[i];
    const Atom& n = atoms_[i];
    if (o == n) continue;
    // Only the last atom typed so far can have grown; the rest must stand as they were.
    if (i + 1 != old.size()) return false;
    // A longer negated atom rejects less: "!ab" admits a text holding only "a", which "!a" had
    // excluded.
    if (o.negative || n.negative || o.kind != n.kind) return false;
    // Growth happens at the end of the atom, so an end anchor does not survive it: a text ending
    // in "bc" matches "bc$" but not "b$".
    if (o.kind != AtomKind::kFuzzy && o.kind != AtomKind::kSubstring && o.kind != AtomKind::kPrefix)
      return false;
    if (!n.text.starts_with(o.text)) return false;
    // A longer needle may only compare more strictly than the shorter one did.
    if (o.needle.case_sensitive && !n.needle.case_sensitive) return false;
    if (!o.needle.normalize && n.needle.normalize) return false;
  }
  return true;
}

}  // namespace ks::search
