/*
 * Splits UTF-8 into grapheme clusters, turns each into one code point, and gives the class, lower
 * case and plain letter of single code points. ASCII text without a carriage return takes a direct
 * path; other text goes through ICU's character break iterator, or by code points where ICU fails.
 * A haystack is built by way of grapheme_starts and cluster_char, while grapheme_floor and
 * grapheme_ceil move one byte offset to a cluster edge. Between calls there remain a normalization
 * table shared by the threads and one break iterator per thread, which has to be set on the new
 * text before each use.
 */
#include "ks/search/chars.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

namespace ks::search {

namespace {

constexpr std::array<CharClass, 128> ascii_classes_table() {
  std::array<CharClass, 128> t{};
  for (int c = 0; c < 128; ++c) {
    CharClass k = CharClass::kNonWord;
    if (c >= 'a' && c <= 'z')
      k = CharClass::kLower;
    else if (c >= 'A' && c <= 'Z')
      k = CharClass::kUpper;
    else if (c >= '0' && c <= '9')
      k = CharClass::kNumber;
    else if (c == ' ' || (c >= '\t' && c <= '\r'))
      k = CharClass::kWhite;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}
constexpr auto kAsciiClasses = ascii_classes_table();

// Letters below this bound are looked up in a table built once; above it (CJK, Hangul and the
// rest) nothing carries a diacritic that a user would type without.
constexpr char32_t kNormalizeTableEnd = 0x3000;

// Indexed by code point; 0x3000 entries of four bytes make 48 KiB, so the one instance lives on
// the heap.
struct NormalizeTable {
  std::array<char32_t, kNormalizeTableEnd> map{};
};

char32_t decomposed_base(const UNormalizer2* nfd, char32_t c) {
  // Letters with a stroke or a bar have no decomposition; users type them as the plain letter.
  switch (c) {
    case U'ø':
      return U'o';
    case U'Ø':
      return U'O';
    case U'đ':
      return U'd';
    case U'Đ':
      return U'D';
    case U'ł':
      return U'l';
    case U'Ł':
      return U'L';
    case U'ħ':
      return U'h';
    case U'Ħ':
      return U'H';
    case U'ŧ':
      return U't';
    case U'Ŧ':
      return U'T';
    case U'ı':
      return U'i';
    default:
      break;
  }
  if (!u_isalpha(static_cast<UChar32>(c))) return c;
  std::array<UChar, 16> buf{};
  UErrorCode err = U_ZERO_ERROR;
  // The full canonical decomposition arrives in one call: U+1EBF gives e, U+0302, U+0301 and ends
  // as plain e. A negative length means there is none, and one too long for the buffer sets err;
  // both leave c as it is.
  const int32_t len = unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buf.data(),
                                              static_cast<int32_t>(buf.size()), &err);
  if (U_FAILURE(err) || len <= 0) return c;
  UChar32 first = 0;
  int32_t i = 0;
  U16_NEXT(buf.data(), i, len, first);
  // Only a letter followed by marks is a letter with diacritics.
  if (!u_isalpha(first)) return c;
  // No marks at all passes too, so a letter that decomposes to a single other letter maps to it:
  // U+212A, the Kelvin sign, becomes K.
  for (int32_t j = i; j < len;) {
    UChar32 m = 0;
    U16_NEXT(buf.data(), j, len, m);
    const auto cat = u_charType(m);
    if (cat != U_NON_SPACING_MARK && cat != U_COMBINING_SPACING_MARK && cat != U_ENCLOSING_MARK)
      return c;
  }
  return static_cast<char32_t>(first);
}

const NormalizeTable& normalize_table() {
  // The initializer runs once even when several threads arrive together. The table is never freed,
  // so it stays valid for code that runs during exit.
  static const NormalizeTable* table = [] {
    auto* t = new NormalizeTable;
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
    for (char32_t c = 0; c < kNormalizeTableEnd; ++c)
      t->map[c] = (U_FAILURE(err) || c < 0x80) ? c : decomposed_base(nfd, c);
    return t;
  }();
  return *table;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// One character break iterator per thread: opening one loads ICU's rules, which costs far more
// than splitting a path.
UBreakIterator* thread_break_iterator() {
  // An iterator holds a text and a position, so threads can't share one. A failed open leaves null
  // for the life of the thread and is not tried again.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> it = [] {
    UErrorCode err = U_ZERO_ERROR;
    UBreakIterator* b = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
    if (U_FAILURE(err)) b = nullptr;
    return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(b);
  }();
  return it.get();
}

bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\r') return false;  // "\r\n" is one cluster
  return true;
}

}  // namespace

CharClass char_class(char32_t c, std::u32string_view delimiters) {
  // Delimiters win over the other classes, even when one is a letter or white space.
  if (delimiters.find(c) != std::u32string_view::npos) return CharClass::kDelimiter;
  if (c < 0x80) return kAsciiClasses[c];
  const auto u = static_cast<UChar32>(c);
  if (u_islower(u)) return CharClass::kLower;
  if (u_isupper(u)) return CharClass::kUpper;
  const auto cat = u_charType(u);
  if (cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER)
    return CharClass::kNumber;
  // Lower and upper case have returned by now, which leaves letters that are neither, such as CJK
  // ideographs.
  if (u_isalpha(u)) return CharClass::kLetter;
  if (u_isUWhiteSpace(u)) return CharClass::kWhite;
  return CharClass::kNonWord;
}

char32_t fold_case(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

char32_t normalize_char(char32_t c) {
  // The range test keeps the index inside the table, and ASCII input never causes the table to be
  // built.
  if (c < 0x80 || c >= kNormalizeTableEnd) return c;
  return normalize_table().map[c];
}

std::vector<std::size_t> grapheme_starts(std::string_view utf8) {
  std::vector<std::size_t> out;
  if (plain_ascii(utf8)) {
    out.resize(utf8.size() + 1);
    for (std::size_t i = 0; i <= utf8.size(); ++i) out[i] = i;
    return out;
  }
  UBreakIterator* it = thread_break_iterator();
  UErrorCode err = U_ZERO_ERROR;
  UText* text =
      it ? utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &err) : nullptr;
  if (text != nullptr && U_SUCCESS(err)) ubrk_setUText(it, text, &err);
  if (text == nullptr || U_FAILURE(err)) {
    // Without ICU's rules, code points are the next best unit: never inside a UTF-8 sequence.
    if (text) utext_close(text);
    std::size_t i = 0;
    while (i < utf8.size()) {
      out.push_back(i);
      UChar32 c = 0;
      auto j = static_cast<int32_t>(i);
      U8_NEXT(utf8.data(), j, static_cast<int32_t>(utf8.size()), c);
      i = static_cast<std::size_t>(j);
    }
    out.push_back(utf8.size());
    return out;
  }
  // Over a UTF-8 UText the iterator reports byte offsets, the end included: e, U+0301, x is four
  // bytes and gives 0, 3, 4.
  for (int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it))
    out.push_back(static_cast<std::size_t>(b));
  utext_close(text);
  // The iterator stays set on the closed text until its next use resets it.
  if (out.empty() || out.front() != 0) out.insert(out.begin(), 0);
  // Callers pair neighbouring entries as cluster spans, so the last cluster would be lost without
  // the length at the end.
  if (out.back() != utf8.size()) out.push_back(utf8.size());
  return out;
}

namespace {

// Runs `body(iterator)` with the thread's iterator set on `utf8`; nothing when ICU cannot.
template <class F>
std::optional<std::size_t> with_breaks(std::string_view utf8, F&& body) {
  UBreakIterator* it = thread_break_iterator();
  if (it == nullptr) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &err);
  if (text == nullptr || U_FAILURE(err)) {
    if (text) utext_close(text);
    return std::nullopt;
  }
  ubrk_setUText(it, text, &err);
  std::optional<std::size_t> out;
  if (U_SUCCESS(err)) out = body(it);
  utext_close(text);
  return out;
}

// Between two ASCII bytes every offset is a cluster boundary but the one inside "\r\n".
bool ascii_boundary(std::string_view utf8, std::size_t offset) {
  // The byte before the offset and the byte at it. A '\r' on either side makes plain_ascii fail,
  // which leaves the question to ICU.
  const std::string_view around = utf8.substr(offset > 0 ? offset - 1 : 0, 2);
  return plain_ascii(around) && !(offset > 0 && around == "\r\n");
}

bool utf8_continuation(std::string_view s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

}  // namespace

std::size_t grapheme_floor(std::string_view utf8, std::size_t offset) {
  if (offset >= utf8.size()) return utf8.size();
  if (ascii_boundary(utf8, offset)) return offset;
  auto at = with_breaks(utf8, [&](UBreakIterator* it) -> std::size_t {
    const auto o = static_cast<int32_t>(offset);
    if (ubrk_isBoundary(it, o)) return offset;
    // ubrk_preceding looks strictly before o, so a boundary at o itself has to be ruled out first.
    // In a, e, U+0301, b offset 2 lies inside the accented e and gives 1; grapheme_ceil gives 4.
    const int32_t b = ubrk_preceding(it, o);
    return b == UBRK_DONE ? 0 : static_cast<std::size_t>(b);
  });
  if (at) return *at;
  while (offset > 0 && utf8_continuation(utf8, offset)) --offset;
  return offset;
}

std::size_t grapheme_ceil(std::string_view utf8, std::size_t offset) {
  if (offset >= utf8.size()) return utf8.size();
  if (ascii_boundary(utf8, offset)) return offset;
  auto at = with_breaks(utf8, [&](UBreakIterator* it) -> std::size_t {
    const auto o = static_cast<int32_t>(offset);
    if (ubrk_isBoundary(it, o)) return offset;
    const int32_t b = ubrk_following(it, o);
    return b == UBRK_DONE ? utf8.size() : static_cast<std::size_t>(b);
  });
  // Without an iterator the offset moves to the next code point start, which can still lie inside
  // a cluster.
  if (at) return *at;
  while (utf8_continuation(utf8, offset)) ++offset;
  return offset;
}

char32_t cluster_char(std::string_view utf8, std::size_t begin, std::size_t end) {
  const auto stop = static_cast<int32_t>(std::min(end, utf8.size()));
  auto j = static_cast<int32_t>(begin);
  UChar32 c = 0;
  U8_NEXT(utf8.data(), j, stop, c);
  if (c < 0) return U'\uFFFD';
  if (j < stop) {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
    while (U_SUCCESS(err) && j < stop) {
      UChar32 mark = 0;
      U8_NEXT(utf8.data(), j, stop, mark);
      if (mark < 0) break;
      // Each step folds one more mark in: e with U+0302 is U+00EA, and that with U+0301 is U+1EBF.
      // The first mark without a composed form ends the loop, and it and the marks after it are
      // dropped.
      const UChar32 composed = unorm2_composePair(nfc, c, mark);
      if (composed < 0) break;
      c = composed;
    }
  }
  return static_cast<char32_t>(c);
}

Haystack make_haystack(std::string_view utf8) {
  if (plain_ascii(utf8)) return Haystack{std::string(utf8)};
  const auto starts = grapheme_starts(utf8);
  std::u32string chars;
  chars.reserve(starts.size());
  // The last entry of starts is the text's length and begins no cluster, so the loop stops one
  // short. "a\r\n" gives two characters, a and '\r'.
  for (std::size_t k = 0; k + 1 < starts.size(); ++k)
    chars.push_back(cluster_char(utf8, starts[k], starts[k + 1]));
  return Haystack{std::move(chars)};
}

}  // namespace ks::search
