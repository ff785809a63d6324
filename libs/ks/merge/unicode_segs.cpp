#include "ks/merge/unicode_segs.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace ks::merge {

namespace {

// One character iterator per thread: creating one loads rule data, and an iterator is not safe
// to share between threads.
icu::BreakIterator& segs_cluster_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) std::abort();  // ICU's data is part of the library
    return made;
  }();
  return *it;
}

bool segs_ascii(unsigned char c) {
  return c < 0x80;
}

}  // namespace

namespace {

template <class Offset>
void append_segment_bounds_as(std::string_view text, std::size_t from, std::vector<Offset>& out) {
  const std::size_t n = text.size();
  if (from >= n) {
    if (out.empty() || out.back() != n) out.push_back(static_cast<Offset>(n));
    return;
  }
  // ICU counts in 32-bit offsets; a text beyond that is far outside what a document holds.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) std::abort();
  icu::BreakIterator* it = nullptr;
  UText* ut = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::size_t pos = from;
  if (out.empty() || out.back() != pos) out.push_back(static_cast<Offset>(pos));
  while (pos < n) {
    // A stretch of ASCII with no CR has a boundary after each of its characters but the last,
    // whose successor decides; these are written in one go.
    std::size_t e = pos;
    while (e < n && segs_ascii(static_cast<unsigned char>(text[e])) && text[e] != '\r') ++e;
    if (e > pos + 1) {
      const std::size_t k0 = out.size();
      out.resize(k0 + (e - 1 - pos));
      Offset* w = out.data() + k0;
      for (std::size_t k = 0; k < e - 1 - pos; ++k) w[k] = static_cast<Offset>(pos + 1 + k);
      pos = e - 1;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    // Between two ASCII characters there is always a boundary, except inside CR LF: no ASCII
    // character extends a cluster or is prepended to one.
    if (segs_ascii(c) && pos + 1 < n && segs_ascii(static_cast<unsigned char>(text[pos + 1]))) {
      if (c == '\r' && text[pos + 1] == '\n') {
        pos += 2;
      } else {
        pos += 1;
      }
      out.push_back(static_cast<Offset>(pos));
      continue;
    }
    if (!it) {
      it = &segs_cluster_iterator();
      ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(n), &status);
      if (U_FAILURE(status)) std::abort();
      it->setText(ut, status);
      if (U_FAILURE(status)) std::abort();
    }
    const std::int32_t next = it->following(static_cast<std::int32_t>(pos));
    pos = next == icu::BreakIterator::DONE ? n : static_cast<std::size_t>(next);
    out.push_back(static_cast<Offset>(pos));
  }
  if (ut) {
    // Leave the iterator pointing at nothing that is about to go away.
    UErrorCode reset = U_ZERO_ERROR;
    UText* empty = utext_openUTF8(nullptr, "", 0, &reset);
    it->setText(empty, reset);
    utext_close(ut);
    utext_close(empty);
  }
}

}  // namespace

void append_segment_bounds(std::string_view text, std::size_t from, std::vector<std::size_t>& out) {
  append_segment_bounds_as(text, from, out);
}

std::size_t cluster_start_at(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset >= text.size()) return std::min(offset, text.size());
  const auto prev = static_cast<unsigned char>(text[offset - 1]);
  const auto cur = static_cast<unsigned char>(text[offset]);
  if (segs_ascii(prev) && segs_ascii(cur) && !(prev == '\r' && cur == '\n')) return offset;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    std::abort();
  icu::BreakIterator& it = segs_cluster_iterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (U_FAILURE(status)) std::abort();
  it.setText(ut, status);
  if (U_FAILURE(status)) std::abort();
  const auto at = static_cast<std::int32_t>(offset);
  std::size_t out = offset;
  if (!it.isBoundary(at)) {
    const std::int32_t p = it.preceding(at);
    out = p == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(p);
  }
  UErrorCode reset = U_ZERO_ERROR;
  UText* empty = utext_openUTF8(nullptr, "", 0, &reset);
  it.setText(empty, reset);
  utext_close(ut);
  utext_close(empty);
  return out;
}

std::vector<std::size_t> segment_bounds(std::string_view text, std::size_t spare) {
  std::vector<std::size_t> out;
  out.reserve(text.size() + 1 + spare);
  out.push_back(0);
  append_segment_bounds_as(text, 0, out);
  return out;
}

std::vector<std::uint32_t> segment_bounds32(std::string_view text, std::size_t spare) {
  // Longer texts are refused by the segmentation itself (ICU counts in 32 bits).
  std::vector<std::uint32_t> out;
  out.reserve(text.size() + 1 + spare);
  out.push_back(0);
  append_segment_bounds_as(text, 0, out);
  return out;
}

namespace {

// Word_Break classes the rules distinguish (the obsolete emoji classes are empty).
enum class Wb : std::uint8_t {
  Other,
  CR,
  LF,
  Newline,
  Extend,
  ZWJ,
  RI,
  Format,
  Katakana,
  Hebrew,
  ALetter,
  SingleQuote,
  DoubleQuote,
  MidNumLet,
  MidLetter,
  MidNum,
  Numeric,
  ExtendNumLet,
  WSegSpace,
};

Wb wb_from_icu(std::int32_t v) {
  switch (v) {
    case U_WB_CR:
      return Wb::CR;
    case U_WB_LF:
      return Wb::LF;
    case U_WB_NEWLINE:
      return Wb::Newline;
    case U_WB_EXTEND:
      return Wb::Extend;
    case U_WB_ZWJ:
      return Wb::ZWJ;
    case U_WB_REGIONAL_INDICATOR:
      return Wb::RI;
    case U_WB_FORMAT:
      return Wb::Format;
    case U_WB_KATAKANA:
      return Wb::Katakana;
    case U_WB_HEBREW_LETTER:
      return Wb::Hebrew;
    case U_WB_ALETTER:
      return Wb::ALetter;
    case U_WB_SINGLE_QUOTE:
      return Wb::SingleQuote;
    case U_WB_DOUBLE_QUOTE:
      return Wb::DoubleQuote;
    case U_WB_MIDNUMLET:
      return Wb::MidNumLet;
    case U_WB_MIDLETTER:
      return Wb::MidLetter;
    case U_WB_MIDNUM:
      return Wb::MidNum;
    case U_WB_NUMERIC:
      return Wb::Numeric;
    case U_WB_EXTENDNUMLET:
      return Wb::ExtendNumLet;
    case U_WB_WSEGSPACE:
      return Wb::WSegSpace;
    default:
      return Wb::Other;
  }
}

// One byte a character: its class, and the Extended_Pictographic property in the top bit.
constexpr std::uint8_t kWordPict = 0x80;

// Decodes valid UTF-8; a stray byte counts as one character of its own.
char32_t words_decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (b0 >= 0x80 && b0 < 0xC0) len = 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  if (len == 1 && b0 >= 0x80) c = 0xFFFD;
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

const std::array<Wb, 128>& words_ascii_table() {
  static const std::array<Wb, 128> table = [] {
    std::array<Wb, 128> t{};
    for (int c = 0; c < 128; ++c) t[c] = wb_from_icu(u_getIntPropertyValue(c, UCHAR_WORD_BREAK));
    return t;
  }();
  return table;
}

bool wb_ignorable(Wb w) {
  return w == Wb::Extend || w == Wb::Format || w == Wb::ZWJ;
}
bool wb_newline(Wb w) {
  return w == Wb::CR || w == Wb::LF || w == Wb::Newline;
}
bool wb_ahletter(Wb w) {
  return w == Wb::ALetter || w == Wb::Hebrew;
}
bool wb_midnumletq(Wb w) {
  return w == Wb::MidNumLet || w == Wb::SingleQuote;
}

// Most pairs of neighbours (letters, digits, spaces, most punctuation) decide the boundary
// between them by their classes alone: only ignorables, the mid-word punctuation, quotes and
// regional indicators make the rules look further (WB3c, WB4, WB6, WB7, WB7a to WB7c, WB11,
// WB12, WB15, WB16). These are the classes that do.
bool wb_looks_around(Wb w) {
  return wb_ignorable(w) || w == Wb::MidLetter || wb_midnumletq(w) || w == Wb::MidNum ||
         w == Wb::DoubleQuote || w == Wb::RI;
}

// The boundary between two characters whose classes decide it alone (no class above).
bool pair_boundary(Wb prev, Wb cur) {
  if (prev == Wb::CR && cur == Wb::LF) return false;                // WB3
  if (wb_newline(prev) || wb_newline(cur)) return true;             // WB3a, WB3b
  if (prev == Wb::WSegSpace && cur == Wb::WSegSpace) return false;  // WB3d
  const bool p_word = wb_ahletter(prev) || prev == Wb::Numeric;
  const bool c_word = wb_ahletter(cur) || cur == Wb::Numeric;
  if (p_word && c_word) return false;                             // WB5, WB8-WB10
  if (prev == Wb::Katakana && cur == Wb::Katakana) return false;  // WB13
  if ((p_word || prev == Wb::Katakana || prev == Wb::ExtendNumLet) && cur == Wb::ExtendNumLet)
    return false;                                                                 // WB13a
  if (prev == Wb::ExtendNumLet && (c_word || cur == Wb::Katakana)) return false;  // WB13b
  return true;                                                                    // WB999
}

constexpr std::size_t kWbClasses = static_cast<std::size_t>(Wb::WSegSpace) + 1;
constexpr std::uint8_t kPairLooksAround = 2;

// For each pair of classes: 0 no boundary between them, 1 a boundary, kPairLooksAround when
// the rules must look further.
const std::array<std::uint8_t, kWbClasses * kWbClasses>& word_pair_table() {
  static const auto table = [] {
    std::array<std::uint8_t, kWbClasses * kWbClasses> t{};
    for (std::size_t a = 0; a < kWbClasses; ++a) {
      for (std::size_t b = 0; b < kWbClasses; ++b) {
        const auto pa = static_cast<Wb>(a), pb = static_cast<Wb>(b);
        t[a * kWbClasses + b] = wb_looks_around(pa) || wb_looks_around(pb)
                                    ? kPairLooksAround
                                    : static_cast<std::uint8_t>(pair_boundary(pa, pb));
      }
    }
    return t;
  }();
  return table;
}

// The rules of the annex, with rule 4 (Extend, Format and ZWJ attach to what precedes them)
// applied by looking through those characters to the one they attach to.
//
// `Classes` gives the class byte of the character at an index (cs(k)); the characters are
// those of one line or of whole lines, `size` of them.
template <class Classes>
class WordRules {
 public:
  WordRules(Classes cs, long size) : cs_(cs), size_(size) {}

  // The index of the character that the rules see in place of the one at k: the character an
  // ignorable run attaches to, or the run's first character where it follows a line break or
  // the start of the text. -1 for none.
  long base_of(long k) const {
    if (k < 0) return -1;
    long m = k;
    while (m >= 0 && wb_ignorable(wb(m))) --m;
    if (m == k) return k;
    if (m < 0 || wb_newline(wb(m))) return m + 1;
    return m;
  }
  Wb wb_at(long k) const { return k < 0 ? Wb::Other : wb(k); }
  // The next character the rules see after index k (skipping ignorables), or -1.
  long next_of(long k) const {
    long m = k + 1;
    while (m < size_ && wb_ignorable(wb(m))) ++m;
    return m < size_ ? m : -1;
  }

  // Whether there is a boundary before the character at index i (0 < i < size). Kept out of
  // line: it is the rare case, and inlined it would crowd the callers' loops.
  [[gnu::noinline]] bool boundary_before(long i) const {
    const Wb raw_prev = wb(i - 1);
    const Wb cur = wb(i);
    if (raw_prev == Wb::CR && cur == Wb::LF) return false;                // WB3
    if (wb_newline(raw_prev) || wb_newline(cur)) return true;             // WB3a, WB3b
    if (raw_prev == Wb::ZWJ && pict(i)) return false;                     // WB3c
    if (raw_prev == Wb::WSegSpace && cur == Wb::WSegSpace) return false;  // WB3d
    if (wb_ignorable(cur)) return false;                                  // WB4
    const long p = base_of(i - 1);
    const Wb prev = wb_at(p);
    // An ignorable that stands for itself (after a line break) matches none of the rules below.
    const Wb pv = wb_ignorable(prev) ? Wb::Other : prev;
    const long nx = next_of(i);
    const Wb next = nx < 0 ? Wb::Other : wb(nx);
    const long pp_idx = p > 0 ? base_of(p - 1) : -1;
    Wb pp = wb_at(pp_idx);
    if (wb_ignorable(pp)) pp = Wb::Other;
    if (wb_ahletter(pv) && wb_ahletter(cur)) return false;  // WB5
    if (wb_ahletter(pv) && (cur == Wb::MidLetter || wb_midnumletq(cur)) && wb_ahletter(next))
      return false;  // WB6
    if (wb_ahletter(pp) && (pv == Wb::MidLetter || wb_midnumletq(pv)) && wb_ahletter(cur))
      return false;                                                                      // WB7
    if (pv == Wb::Hebrew && cur == Wb::SingleQuote) return false;                        // WB7a
    if (pv == Wb::Hebrew && cur == Wb::DoubleQuote && next == Wb::Hebrew) return false;  // WB7b
    if (pp == Wb::Hebrew && pv == Wb::DoubleQuote && cur == Wb::Hebrew) return false;    // WB7c
    if (pv == Wb::Numeric && cur == Wb::Numeric) return false;                           // WB8
    if (wb_ahletter(pv) && cur == Wb::Numeric) return false;                             // WB9
    if (pv == Wb::Numeric && wb_ahletter(cur)) return false;                             // WB10
    if (pp == Wb::Numeric && (pv == Wb::MidNum || wb_midnumletq(pv)) && cur == Wb::Numeric)
      return false;  // WB11
    if (pv == Wb::Numeric && (cur == Wb::MidNum || wb_midnumletq(cur)) && next == Wb::Numeric)
      return false;                                               // WB12
    if (pv == Wb::Katakana && cur == Wb::Katakana) return false;  // WB13
    if ((wb_ahletter(pv) || pv == Wb::Numeric || pv == Wb::Katakana || pv == Wb::ExtendNumLet) &&
        cur == Wb::ExtendNumLet)
      return false;  // WB13a
    if (pv == Wb::ExtendNumLet && (wb_ahletter(cur) || cur == Wb::Numeric || cur == Wb::Katakana))
      return false;  // WB13b
    if (pv == Wb::RI && cur == Wb::RI) {
      // WB15, WB16: regional indicators pair up from the start of their run.
      std::size_t run = 0;
      for (long k = p; k >= 0 && wb(k) == Wb::RI; k = base_of(k - 1)) ++run;
      return run % 2 == 0;
    }
    return true;  // WB999
  }

 private:
  Wb wb(long k) const { return static_cast<Wb>(cs_(k) & ~kWordPict); }
  bool pict(long k) const { return (cs_(k) & kWordPict) != 0; }

  Classes cs_;
  long size_;
};

// The classes of characters decoded into a list.
struct ListedClasses {
  const std::uint8_t* cs;
  std::uint8_t operator()(long k) const { return cs[k]; }
};

// The classes of ASCII characters, read off their bytes (none is pictographic).
struct AsciiClasses {
  const unsigned char* bytes;
  const std::array<Wb, 128>* table;
  std::uint8_t operator()(long k) const { return static_cast<std::uint8_t>((*table)[bytes[k]]); }
};

// The word starts of `text`, which holds only ASCII, each plus `base`, its end left out.
void ascii_word_starts(std::string_view text, std::size_t base, std::uint32_t* found,
                       std::size_t& n) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto& ascii = words_ascii_table();
  const auto& pairs = word_pair_table();
  const WordRules<AsciiClasses> rules(AsciiClasses{bytes, &ascii}, static_cast<long>(text.size()));
  // The count in a local: stores through `found` could otherwise alias it.
  std::size_t k = n;
  found[k++] = static_cast<std::uint32_t>(base);
  auto prev = static_cast<std::size_t>(ascii[bytes[0]]);
  // Written without a branch on the outcome where the pair decides it: a text alternates
  // between words and spaces too often for the branch to be predicted.
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto cur = static_cast<std::size_t>(ascii[bytes[i]]);
    const std::uint8_t p = pairs[prev * kWbClasses + cur];
    const bool boundary = p == kPairLooksAround ? rules.boundary_before(static_cast<long>(i)) : p;
    found[k] = static_cast<std::uint32_t>(base + i);
    k += boundary ? 1 : 0;
    prev = cur;
  }
  n = k;
}

// The same for any valid UTF-8 text.
void any_word_starts(std::string_view text, std::size_t base, std::uint32_t* found,
                     std::size_t& n) {
  const auto& ascii = words_ascii_table();
  std::vector<std::uint8_t> cs;
  cs.reserve(text.size());
  // Character start offsets, kept only once a character is longer than one byte: until then
  // the k-th character starts at byte k.
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!offsets.empty()) offsets.push_back(static_cast<std::uint32_t>(i));
      cs.push_back(static_cast<std::uint8_t>(ascii[b]));
      ++i;
      continue;
    }
    if (offsets.empty()) {
      offsets.reserve(text.size());
      for (std::size_t k = 0; k < i; ++k) offsets.push_back(static_cast<std::uint32_t>(k));
    }
    offsets.push_back(static_cast<std::uint32_t>(i));
    const char32_t c = words_decode(text, i);
    const auto ci = static_cast<UChar32>(c);
    auto cls = static_cast<std::uint8_t>(wb_from_icu(u_getIntPropertyValue(ci, UCHAR_WORD_BREAK)));
    if (u_hasBinaryProperty(ci, UCHAR_EXTENDED_PICTOGRAPHIC)) cls |= kWordPict;
    cs.push_back(cls);
  }
  const WordRules<ListedClasses> rules(ListedClasses{cs.data()}, static_cast<long>(cs.size()));
  const auto& pairs = word_pair_table();
  std::size_t k = n;
  found[k++] = static_cast<std::uint32_t>(base);
  for (std::size_t i = 1; i < cs.size(); ++i) {
    const std::uint8_t p =
        pairs[static_cast<std::size_t>(cs[i - 1] & ~kWordPict) * kWbClasses + (cs[i] & ~kWordPict)];
    const bool boundary = p == kPairLooksAround ? rules.boundary_before(static_cast<long>(i)) : p;
    found[k] = static_cast<std::uint32_t>(base + (offsets.empty() ? i : offsets[i]));
    k += boundary ? 1 : 0;
  }
  n = k;
}

// The offset of the first byte at or after `from` that is not ASCII, or text.size().
std::size_t first_non_ascii(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < text.size() && segs_ascii(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

}  // namespace

namespace {

template <class Offset>
std::vector<Offset> word_starts_as(std::string_view text) {
  std::vector<Offset> out;
  if (text.empty()) {
    out.push_back(0);
    return out;
  }
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();
  // A line feed always ends a segment and no rule looks across one, so the text is segmented
  // in pieces that end at line feeds: whole lines of ASCII straight from their bytes, a line
  // with other characters through decoding. The scratch list is left uninitialised: only the
  // part written (about one entry in three) is ever touched.
  const std::unique_ptr<std::uint32_t[]> found(new std::uint32_t[text.size() + 1]);
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t other = first_non_ascii(text, at);
    if (other == text.size()) {
      ascii_word_starts(text.substr(at), at, found.get(), n);
      break;
    }
    const std::size_t lf_before = text.rfind('\n', other);
    const std::size_t line =
        lf_before == std::string_view::npos || lf_before < at ? at : lf_before + 1;
    if (line > at) ascii_word_starts(text.substr(at, line - at), at, found.get(), n);
    const std::size_t lf = text.find('\n', other);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    any_word_starts(text.substr(line, end - line), line, found.get(), n);
    at = end;
  }
  found[n++] = static_cast<std::uint32_t>(text.size());
  out.assign(found.get(), found.get() + n);
  return out;
}

}  // namespace

std::vector<std::size_t> word_starts(std::string_view text) {
  return word_starts_as<std::size_t>(text);
}

std::vector<std::uint32_t> word_starts32(std::string_view text) {
  return word_starts_as<std::uint32_t>(text);
}

}  // namespace ks::merge
