/*
 * Reads JSON text from a byte buffer with a recursive-descent parser that shares one cursor, pos_,
 * and reports failures as values carrying a line and column. Most steps look at the next token
 * with parse_whitespace(), eat its first byte and hand over to a helper that expects that byte to
 * be gone. Containers follow a fixed order: enter(), then seq_next() or map_next_key() before each
 * element, then leave() and close_container(), which consumes the closing bracket. Nesting in this
 * path is limited by budget_, while skip_value() walks unwanted values with a stack of its own.
 * Strings and numbers each have a reading form that builds a value and an ignoring form that
 * checks syntax with fewer rules.
 */
#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "ks/encoding/json_core.h"

namespace ks::encoding {

std::string JsonError::text() const {
  // An error built without a reader position has no line to show, so the bare message is returned.
  if (!placed()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool JsonError::debug_fmt(base::Formatter& f) const {
  if (!placed()) return f.debug_tuple("Error").field(message).finish();
  // The && chain stops at the first write that fails, and that failure becomes the result.
  return f.write("Error(") && f.write_quoted(message) &&
         f.write(", line: " + std::to_string(line) + ", column: " + std::to_string(column) + ")");
}

// The switch has no default, so a compiler can warn when an enumerator is added without a text.
// The final return covers values outside the enumeration.
std::string_view JsonReader::code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Code::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Code::EofWhileParsingList:
      return "EOF while parsing a list";
    case Code::EofWhileParsingString:
      return "EOF while parsing a string";
    case Code::ExpectedColon:
      return "expected `:`";
    case Code::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::ExpectedSomeIdent:
      return "expected ident";
    case Code::ExpectedSomeValue:
      return "expected value";
    case Code::KeyMustBeAString:
      return "key must be a string";
    case Code::InvalidEscape:
      return "invalid escape";
    case Code::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Code::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Code::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::InvalidNumber:
      return "invalid number";
    case Code::NumberOutOfRange:
      return "number out of range";
    case Code::TrailingCharacters:
      return "trailing characters";
    case Code::TrailingComma:
      return "trailing comma";
    case Code::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "";
}

// Rescans the input from the start, so the cost is paid when an error occurs and not while
// parsing. Lines count from 1. The column is the number of bytes between the last newline and
// index, so an index just past a byte gives that byte's 1-based column, and an index just past a
// newline gives column 0 of the following line.
JsonError JsonReader::error_at(std::size_t index, std::string message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, index - line_start};
}

// For failures where the offending byte has already been consumed: pos_ is just past it, which
// makes the column point at it.
JsonError JsonReader::error(Code code) const {
  return error_at(pos_, std::string(code_text(code)));
}

// For failures where the offending byte was looked at but not consumed; the extra 1 gives the same
// column as if it had been. For `[1,]` the second bracket sits at pos_ 3, so the error is at
// column 4. At the end of input the index is clamped to the size.
JsonError JsonReader::peek_error(Code code) const {
  return error_at(std::min(in_.size(), pos_ + 1), std::string(code_text(code)));
}

void JsonReader::place(JsonError& e) const {
  // An error that already has a position was placed closer to its cause, so it is kept and outer
  // callers may call this repeatedly.
  if (e.placed()) return;
  e = error_at(pos_, std::move(e.message));
}

// Builds the message without looking at pos_; a caller that knows the position passes the result
// to place(), as peek_invalid_type() does.
JsonError JsonReader::invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}

JsonError JsonReader::invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom("invalid value: " + std::string(unexpected) + ", expected " +
                std::string(expected));
}

JsonError JsonReader::invalid_length(std::size_t len, std::string_view expected) {
  return custom("invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}

JsonError JsonReader::unknown_variant(std::string_view name,
                                      std::span<const JsonVariantInfo> variants) {
  // The wording depends on the count: one name gives "expected `a`", two give "expected `a` or
  // `b`", three or more give "expected one of `a`, `b`, `c`".
  std::string text = "unknown variant `" + std::string(name) + "`, ";
  if (variants.empty()) return custom(text + "there are no variants");
  text += "expected ";
  if (variants.size() == 1) {
    text += "`" + std::string(variants[0].name) + "`";
  } else if (variants.size() == 2) {
    text += "`" + std::string(variants[0].name) + "` or `" + std::string(variants[1].name) + "`";
  } else {
    text += "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) text += ", ";
      text += "`" + std::string(variants[i].name) + "`";
    }
  }
  return custom(std::move(text));
}

// Moves pos_ to the next byte that is not JSON whitespace and returns it without consuming it. The
// end of input is nullopt, which keeps it distinct from a zero byte in the data.
std::optional<std::uint8_t> JsonReader::parse_whitespace() {
  while (pos_ < in_.size()) {
    const std::uint8_t c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> JsonReader::peek_token() {
  return parse_whitespace();
}

JsonResult<void> JsonReader::finish() {
  // Anything but whitespace after the top-level value is an error, so this belongs after the value
  // has been read completely.
  if (parse_whitespace()) return std::unexpected(peek_error(Code::TrailingCharacters));
  return {};
}

// Matches the remainder of a literal whose first letter the caller has eaten, for example "ull"
// after `n`. It does not check what follows, so `nullx` passes here and the x is left for the next
// step to refuse.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return std::unexpected(error(Code::EofWhileParsingValue));
    // The byte is consumed before it is compared, so that error() places the failure on the
    // mismatching byte.
    const std::uint8_t c = in_[pos_++];
    if (c != static_cast<std::uint8_t>(expected)) {
      return std::unexpected(error(Code::ExpectedSomeIdent));
    }
  }
  return {};
}

namespace {

bool is_digit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// Decimal text to double in the C locale, whatever locale the process runs in.
double parse_c_double(const std::string& text) {
  // Created once on first use and kept for the life of the process. Plain strtod would follow the
  // process locale, and one with a decimal comma would stop reading 1.5 at the point.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

// After the sign: an integer that fits 64 bits stays an integer; a fraction, an exponent or more
// digits than 64 bits hold make a double.
JsonResult<JsonReader::Number> JsonReader::parse_integer(bool positive) {
  // For a negative number the caller has already eaten the minus sign, so stepping back one byte
  // includes it in the text that parse_float_tail() converts.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= in_.size()) return std::unexpected(error(Code::EofWhileParsingValue));
  const std::uint8_t c = in_[pos_++];
  std::uint64_t significand = 0;
  if (c == '0') {
    // JSON forbids leading zeros: `0` and `0.5` are accepted, `01` is refused at the 1.
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(Code::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = c - '0';
    while (is_digit(peek_or_null())) {
      const std::uint64_t digit = peek_or_null() - '0';
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      // Tests for overflow before multiplying. The maximum is 18446744073709551615, so with
      // 1844674407370955161 accumulated a next digit of 5 still fits, while a 6 switches to a
      // double. The digit is not yet eaten at that point, and the partial significand is dropped
      // because the double is converted from the whole text.
      if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
        return parse_float_tail(positive, start);
      }
      eat();
      significand = significand * 10 + digit;
    }
  } else {
    return std::unexpected(error(Code::InvalidNumber));
  }
  const std::uint8_t next = peek_or_null();
  if (next == '.' || next == 'e' || next == 'E') return parse_float_tail(positive, start);
  Number n{};
  if (positive) {
    n.kind = Number::Kind::U64;
    n.u = significand;
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // -0 and integers below the signed range are doubles.
    n.kind = Number::Kind::F64;
    // An integer zero has no sign, so `-0` becomes the double -0.0. A magnitude above 2^63, such
    // as 9223372036854775809, cannot be held by a signed 64-bit integer and is rounded to the
    // nearest double.
    n.f = -static_cast<double>(significand);
  } else {
    n.kind = Number::Kind::I64;
    // Negates in unsigned arithmetic, which wraps without undefined behaviour. For 5 it gives 2^64
    // - 5, which converts to -5; for exactly 2^63 it gives 2^63 again, which converts to the
    // smallest int64 value, where negating a signed value would overflow.
    n.i = static_cast<std::int64_t>(0 - significand);
  }
  return n;
}

// The rest of a number that is a double: remaining integer digits, a fraction, an exponent.
JsonResult<JsonReader::Number> JsonReader::parse_float_tail(bool positive, std::size_t start) {
  while (is_digit(peek_or_null())) eat();
  // Entered with pos_ on a surplus digit, the point or the exponent letter. The grammar is checked
  // here by hand, because strtod accepts forms that JSON does not, such as `1.`.
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    if (!any) {
      // At least one digit must follow the point. `1.` at the end of input is reported as an
      // unexpected end, `1.x` as an invalid number at the x.
      return std::unexpected(
          peek_error(pos_ < in_.size() ? Code::InvalidNumber : Code::EofWhileParsingValue));
    }
  }
  const std::uint8_t e = peek_or_null();
  if (e == 'e' || e == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    if (pos_ >= in_.size()) return std::unexpected(error(Code::EofWhileParsingValue));
    if (!is_digit(in_[pos_++])) return std::unexpected(error(Code::InvalidNumber));
    while (is_digit(peek_or_null())) eat();
  }
  // The copy gives strtod the terminating zero it needs, which the input buffer does not promise,
  // and ends the text exactly where the grammar check stopped.
  std::string text(reinterpret_cast<const char*>(in_.data()) + start, pos_ - start);
  const double v = parse_c_double(text);
  // A magnitude too large for a double, such as `1e400`, comes back as infinity and is refused.
  // One too small, such as `1e-400`, is not an error here and becomes zero or a value next to it.
  if (std::isinf(v)) return std::unexpected(error(Code::NumberOutOfRange));
  Number n{};
  n.kind = Number::Kind::F64;
  // The sign is taken from the parameter, which also keeps the minus of a negative zero such as
  // `-0.0`.
  n.f = positive ? std::fabs(v) : -std::fabs(v);
  return n;
}

// Describes a number as it was stored and not as it was written: `-0` is reported as a floating
// point value because parse_integer() makes it one.
std::string JsonReader::unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64:
      return "floating point `" + json_format_f64(n.f) + "`";
  }
  return "";
}

JsonResult<std::uint16_t> JsonReader::decode_hex_escape() {
  // pos_ never exceeds the size here, so the unsigned subtraction cannot wrap. With fewer than
  // four bytes left the cursor jumps to the end, which places the error there.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return std::unexpected(error(Code::EofWhileParsingString));
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t c = in_[pos_ + static_cast<std::size_t>(i)];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // A bad digit is remembered instead of returned at once, so all four bytes are consumed and
    // the error is placed on the fourth whichever digit was wrong.
    if (d < 0) ok = false;
    // Each digit shifts the earlier ones up by four bits: `00e9` goes through 0, 0, 0xE and ends
    // at 0xE9.
    v = static_cast<std::uint16_t>((v << 4) | (d < 0 ? 0 : d));
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error(Code::InvalidEscape));
  return v;
}

namespace {

// UTF-8 of a code point; a lone surrogate (allowed only in byte strings) gets the same 3-byte
// form as any other code point of its range.
void push_code_point(std::string& out, std::uint32_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (n >> 6)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  } else if (n < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (n >> 12)));
    out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  } else {
    // The largest value a surrogate pair can produce is 0x10FFFF, so four bytes are enough.
    out.push_back(static_cast<char>(0xF0 | (n >> 18)));
    out.push_back(static_cast<char>(0x80 | ((n >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  }
}

}  // namespace

JsonResult<void> JsonReader::parse_unicode_escape(std::string& out, bool text) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint32_t n = *first;
  if (text && n >= 0xDC00 && n <= 0xDFFF) {
    // A trailing surrogate without its leading one.
    return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
  }
  for (;;) {
    // Ordinary code points end the loop. In byte mode a lone trailing surrogate also leaves here,
    // since the check above applies to text.
    if (n < 0xD800 || n > 0xDBFF) {
      push_code_point(out, n);
      return {};
    }
    const std::uint32_t lead = n;
    if (pos_ >= in_.size()) return std::unexpected(error(Code::EofWhileParsingString));
    if (in_[pos_] != '\\') {
      if (text) {
        // Consumes the byte that should have been a backslash, so that the error is placed on it.
        ++pos_;
        return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
      }
      // The byte after the escape is left unread, so parse_str() handles it as usual, even when it
      // is the closing quote.
      push_code_point(out, lead);
      return {};
    }
    ++pos_;
    if (pos_ >= in_.size()) return std::unexpected(error(Code::EofWhileParsingString));
    if (in_[pos_] != 'u') {
      if (text) {
        ++pos_;
        return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
      }
      push_code_point(out, lead);
      // The backslash began another escape, which is not \u: no deeper recursion.
      return parse_escape(out, text);
    }
    ++pos_;
    auto second = decode_hex_escape();
    if (!second) return std::unexpected(std::move(second.error()));
    const std::uint32_t trail = *second;
    if (trail < 0xDC00 || trail > 0xDFFF) {
      if (text) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
      push_code_point(out, lead);
      // The second escape did not complete the pair but may itself be a leading surrogate, so it
      // goes through the loop again as the first of a new pair.
      n = trail;
      continue;
    }
    push_code_point(out, (((lead - 0xD800) << 10) | (trail - 0xDC00)) + 0x10000);
    return {};
  }
}

// Called with pos_ just past the backslash; appends the decoded character to out and leaves pos_
// after the escape.
JsonResult<void> JsonReader::parse_escape(std::string& out, bool text) {
  if (pos_ >= in_.size()) return std::unexpected(error(Code::EofWhileParsingString));
  const std::uint8_t c = in_[pos_++];
  switch (c) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u':
      return parse_unicode_escape(out, text);
    default:
      return std::unexpected(error(Code::InvalidEscape));
  }
  return {};
}

// After the opening quote. A text string refuses raw control characters and lone surrogate
// escapes and must be UTF-8; a byte string takes its bytes as they are.
JsonResult<void> JsonReader::parse_str(std::string& out, bool text) {
  // Replaces whatever out held. Unescaped bytes are copied in runs: start marks the beginning of
  // the current run, which is appended when an escape or the closing quote ends it. On failure out
  // may hold a partial string.
  out.clear();
  std::size_t start = pos_;
  for (;;) {
    while (pos_ < in_.size()) {
      const std::uint8_t c = in_[pos_];
      // In byte mode raw control characters are ordinary data, so just the quote and the backslash
      // stop the run.
      if (c == '"' || c == '\\' || (text && c < 0x20)) break;
      ++pos_;
    }
    if (pos_ >= in_.size()) return std::unexpected(error(Code::EofWhileParsingString));
    const std::uint8_t c = in_[pos_];
    if (c == '"') {
      out.append(reinterpret_cast<const char*>(in_.data()) + start, pos_ - start);
      ++pos_;
      // The check runs once over the finished string, after the closing quote is consumed, so bad
      // UTF-8 is reported at the end of the string and not at the offending byte.
      if (text && !base::is_utf8(out)) {
        return std::unexpected(error(Code::InvalidUnicodeCodePoint));
      }
      return {};
    }
    if (c == '\\') {
      out.append(reinterpret_cast<const char*>(in_.data()) + start, pos_ - start);
      ++pos_;
      if (auto r = parse_escape(out, text); !r) return r;
      // The next run starts after the escape; without this the raw escape text would be copied in
      // addition to its decoded form.
      start = pos_;
      continue;
    }
    ++pos_;
    return std::unexpected(error(Code::ControlCharacterWhileParsingString));
  }
}

JsonResult<void> JsonReader::ignore_escape() {
  if (pos_ >= in_.size()) return std::unexpected(error(Code::EofWhileParsingString));
  const std::uint8_t c = in_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u': {
      // Whether the code point is valid depends on what the string would have been read as;
      // a skipped string is neither, so only the four digits are checked.
      auto h = decode_hex_escape();
      if (!h) return std::unexpected(std::move(h.error()));
      return {};
    }
    default:
      return std::unexpected(error(Code::InvalidEscape));
  }
}

// Finds the closing quote without storing anything. Raw control characters are refused as in a
// text string, but UTF-8 and the pairing of surrogates are not checked, so a string that
// parse_str() refuses as text may pass here.
JsonResult<void> JsonReader::ignore_str() {
  for (;;) {
    while (pos_ < in_.size()) {
      const std::uint8_t c = in_[pos_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= in_.size()) return std::unexpected(error(Code::EofWhileParsingString));
    const std::uint8_t c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (auto r = ignore_escape(); !r) return r;
      continue;
    }
    return std::unexpected(error(Code::ControlCharacterWhileParsingString));
  }
}

// At the first digit (the sign taken); no range check, the value is not kept.
JsonResult<void> JsonReader::ignore_number() {
  // The end of input reads as 0, which is neither a digit nor a sign and so ends in the invalid
  // number error below.
  const std::uint8_t c = pos_ < in_.size() ? in_[pos_++] : 0;
  if (c == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(Code::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    return std::unexpected(error(Code::InvalidNumber));
  }
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    // Unlike parse_float_tail(), a number cut off after the point is an invalid number here, not
    // an unexpected end.
    if (!any) return std::unexpected(peek_error(Code::InvalidNumber));
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    const std::uint8_t d = pos_ < in_.size() ? in_[pos_++] : 0;
    if (!is_digit(d)) return std::unexpected(error(Code::InvalidNumber));
    while (is_digit(peek_or_null())) eat();
  }
  return {};
}

// Iterative, with a stack of its own: a skipped value may nest as deep as it likes without
// touching the nesting budget or the call stack.
JsonResult<void> JsonReader::skip_value() {
  // Holds the opening brackets of the outer containers, while enclosing holds the innermost one.
  // For `[1,{"a":2}]` the stack is empty while 1 is skipped; at the inner brace `[` is pushed, and
  // it is popped again when that brace closes.
  std::vector<std::uint8_t> stack;
  std::optional<std::uint8_t> enclosing;
  for (;;) {
    auto peek = parse_whitespace();
    if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
    std::optional<std::uint8_t> frame;
    switch (*peek) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '-':
        eat();
        if (auto r = ignore_number(); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = ignore_str(); !r) return r;
        break;
      case '[':
      case '{':
        // The container around this one moves to the stack, because the new bracket becomes the
        // current frame.
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        eat();
        frame = *peek;
        break;
      default:
        if (is_digit(*peek)) {
          if (auto r = ignore_number(); !r) return r;
          break;
        }
        return std::unexpected(peek_error(Code::ExpectedSomeValue));
    }
    bool accept_comma;
    std::uint8_t current;
    if (frame) {
      // Right after an opening bracket no element has been read, so a comma is not a separator
      // yet. In `[,` it is left in place and the next round refuses it as a missing value.
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      // A scalar with no container around it is the complete value.
      return {};
    }
    for (;;) {
      auto next = parse_whitespace();
      if (!next) {
        return std::unexpected(
            peek_error(current == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject));
      }
      if (*next == ',' && accept_comma) {
        eat();
        break;
      }
      // A bracket closes its own kind alone: in `[1}` the brace is reported as a missing comma or
      // `]`.
      const bool closes = (*next == ']' && current == '[') || (*next == '}' && current == '{');
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(peek_error(current == '[' ? Code::ExpectedListCommaOrEnd
                                                           : Code::ExpectedObjectCommaOrEnd));
        }
        // The first element of a container that was just opened needs no comma before it.
        break;
      }
      eat();
      // With nothing left on the stack the outermost container has closed and the skipped value is
      // complete. Otherwise its parent becomes current, and since it now has an element, a comma
      // or its own closing must follow; the loop repeats for runs such as `]]}`.
      if (stack.empty()) return {};
      current = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // In an object the key and colon are consumed here, so the outer loop always starts at a
    // value. After a comma in `{"a":1,}` this is where the brace fails, as a key that is not a
    // string.
    if (current == '{') {
      auto key = parse_whitespace();
      if (!key) return std::unexpected(peek_error(Code::EofWhileParsingObject));
      if (*key != '"') return std::unexpected(peek_error(Code::KeyMustBeAString));
      eat();
      if (auto r = ignore_str(); !r) return r;
      auto colon = parse_whitespace();
      if (!colon) return std::unexpected(peek_error(Code::EofWhileParsingObject));
      if (*colon != ':') return std::unexpected(peek_error(Code::ExpectedColon));
      eat();
    }
    if (enclosing) stack.push_back(*enclosing);
    enclosing = current;
  }
}

// Describes the value that stands where another type was expected. Scalars are read in full, so
// the message can quote them and the position falls after them; arrays and objects are named
// without being entered. If the scalar itself is malformed, its syntax error is returned instead
// of the type error. Whitespace must already be skipped.
JsonError JsonReader::peek_invalid_type(std::string_view expected) {
  const std::uint8_t c = peek_or_null();
  std::string unexpected;
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::move(r.error());
      unexpected = "null";
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::move(r.error());
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::move(r.error());
      unexpected = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (auto r = parse_str(s, true); !r) return std::move(r.error());
      unexpected = "string \"";
      base::escape_debug_text(s, unexpected);
      unexpected += "\"";
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') eat();
        // c still holds the byte seen before the sign was eaten, so it tells the sign.
        auto n = parse_integer(c != '-');
        if (!n) return std::move(n.error());
        unexpected = unexpected_number(*n);
        break;
      }
      return peek_error(Code::ExpectedSomeValue);
  }
  JsonError e = invalid_type(unexpected, expected);
  place(e);
  return e;
}

JsonResult<void> JsonReader::enter() {
  // Counts down before the bracket is eaten, so the error is placed on the bracket. Reaching zero
  // is already a failure: a budget of 3 admits two open levels and refuses the third. Each success
  // must be matched by leave().
  if (--budget_ == 0) return std::unexpected(peek_error(Code::RecursionLimitExceeded));
  eat();
  return {};
}

// Moves to the next element and tells whether there is one. The caller starts with first set to
// true and passes the same variable each time. The closing bracket is seen but not consumed,
// because end_seq() takes it.
JsonResult<bool> JsonReader::seq_next(bool& first) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingList));
  if (*peek == ']') return false;
  if (*peek == ',' && !first) {
    eat();
    peek = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Code::ExpectedListCommaOrEnd));
  }
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  // A closing bracket directly after the opening one returned false above, so one found here
  // follows a comma, as in `[1,]`.
  if (*peek == ']') return std::unexpected(peek_error(Code::TrailingComma));
  return true;
}

// Follows the same protocol as seq_next(), with the key read as well. An empty optional means the
// closing brace was reached and left for end_map(). After a key the caller must call
// parse_object_colon() before reading the value.
JsonResult<std::optional<std::string>> JsonReader::map_next_key(bool& first) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingObject));
  if (*peek == '}') return std::optional<std::string>{};
  if (*peek == ',' && !first) {
    eat();
    peek = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Code::ExpectedObjectCommaOrEnd));
  }
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (*peek == '}') return std::unexpected(peek_error(Code::TrailingComma));
  if (*peek != '"') return std::unexpected(peek_error(Code::KeyMustBeAString));
  eat();
  std::string key;
  if (auto r = parse_str(key, true); !r) return std::unexpected(std::move(r.error()));
  return std::optional<std::string>(std::move(key));
}

JsonResult<void> JsonReader::parse_object_colon() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingObject));
  if (*peek != ':') return std::unexpected(peek_error(Code::ExpectedColon));
  eat();
  return {};
}

JsonResult<void> JsonReader::end_seq() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingList));
  if (*peek == ']') {
    eat();
    return {};
  }
  // Reached when the content stopped before the bracket. A comma is consumed to tell a trailing
  // comma, `,]`, from further elements, which are reported as trailing characters.
  if (*peek == ',') {
    eat();
    auto next = parse_whitespace();
    if (next && *next == ']') return std::unexpected(peek_error(Code::TrailingComma));
  }
  return std::unexpected(peek_error(Code::TrailingCharacters));
}

JsonResult<void> JsonReader::end_map() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingObject));
  if (*peek == '}') {
    eat();
    return {};
  }
  // Any comma left at this point is reported as a trailing comma, without looking at what follows
  // it.
  if (*peek == ',') return std::unexpected(peek_error(Code::TrailingComma));
  return std::unexpected(peek_error(Code::TrailingCharacters));
}

JsonResult<void> JsonReader::close_container(JsonResult<void> content, bool array) {
  // The closing is looked at even after a failure inside, so that a failure without a place
  // is placed after the container when it ends right there.
  auto closed = array ? end_seq() : end_map();
  // When both failed, the content's error wins, since it came first and the missing bracket is
  // often just its consequence.
  JsonResult<void> r = !content ? std::move(content) : std::move(closed);
  if (!r) place(r.error());
  return r;
}

// Shares its pattern with the other readers of one type: the end of input is a syntax error, the
// right first byte starts the parse, and anything else becomes an invalid type error that names
// expected.
JsonResult<std::string> JsonReader::read_text(std::string_view expected) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (*peek != '"') return std::unexpected(peek_invalid_type(expected));
  eat();
  std::string out;
  if (auto r = parse_str(out, true); !r) return std::unexpected(std::move(r.error()));
  return out;
}

JsonResult<base::Bytes> JsonReader::read_byte_buf() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (*peek == '"') {
    eat();
    std::string raw;
    if (auto r = parse_str(raw, false); !r) return std::unexpected(std::move(r.error()));
    return base::Bytes(raw.begin(), raw.end());
  }
  if (*peek == '[') return read_seq<base::Bytes>("byte array");
  return std::unexpected(peek_invalid_type("byte array"));
}

JsonResult<void> JsonReader::read_unit(std::string_view expected) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (*peek == 'n') {
    eat();
    return parse_ident("ull");
  }
  return std::unexpected(peek_invalid_type(expected));
}

// Builds a value of whatever type the input holds. It calls itself for elements, and enter()
// bounds that depth so that deeply nested input ends in an error before it can use up the call
// stack.
JsonResult<JsonValue> JsonReader::read_any() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  switch (*peek) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      return JsonValue();
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
      return JsonValue(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
      return JsonValue(false);
    case '"': {
      eat();
      std::string s;
      if (auto r = parse_str(s, true); !r) return std::unexpected(std::move(r.error()));
      return JsonValue(std::move(s));
    }
    case '[': {
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      JsonArray out;
      // The lambda runs at once and turns each early return into a result, so leave() and
      // close_container() below run whether the elements succeeded or failed.
      auto content = [&]() -> JsonResult<void> {
        bool first = true;
        for (;;) {
          auto more = seq_next(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          auto v = read_any();
          if (!v) return std::unexpected(std::move(v.error()));
          out.push_back(std::move(*v));
        }
      }();
      leave();
      if (auto r = close_container(std::move(content), true); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return JsonValue(std::move(out));
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      JsonObject out;
      auto content = [&]() -> JsonResult<void> {
        bool first = true;
        for (;;) {
          auto key = map_next_key(first);
          if (!key) return std::unexpected(std::move(key.error()));
          // The outer result tells failure, the inner optional tells the end of the object, so
          // both are tested before the key is used.
          if (!*key) return {};
          if (auto c = parse_object_colon(); !c) return c;
          auto v = read_any();
          if (!v) return std::unexpected(std::move(v.error()));
          out.insert(std::move(**key), std::move(*v));
        }
      }();
      leave();
      if (auto r = close_container(std::move(content), false); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return JsonValue(std::move(out));
    }
    default:
      break;
  }
  if (*peek == '-' || is_digit(*peek)) {
    // peek keeps its copy of the minus sign after eat(), which is why the next line can still test
    // it.
    if (*peek == '-') eat();
    auto n = parse_integer(*peek != '-');
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
      case Number::Kind::U64:
        return JsonValue(n->u);
      case Number::Kind::I64:
        return JsonValue(n->i);
      case Number::Kind::F64:
        return JsonValue(n->f);
    }
  }
  return std::unexpected(peek_error(Code::ExpectedSomeValue));
}

}  // namespace ks::encoding
