/*
 * Turns values into JSON text, compact or indented, by appending to one output string. Each value
 * or key first passes through before_value, which places commas and line breaks from a stack
 * holding one flag per open container. Callers must pair each begin with its end and write a key
 * before each value in an object, since nothing here checks that order. Doubles take their layout
 * from json_format_f64, which the debug output of JSON values uses too.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "ks/encoding/json_core.h"

namespace ks::encoding {

std::string json_format_f64(double v) {
  // JSON has no spelling for NaN or the infinities, so they become null and do not read back as a
  // double.
  if (!std::isfinite(v)) return "null";
  std::string out;
  // signbit also catches negative zero, which comes out as "-0.0"; the digits below are then taken
  // from the absolute value.
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) return out + "0.0";
  // The shortest digits that read back to v, as d.ddde±x; then laid out like the integer, fixed or
  // exponent forms below, which keep a fraction or exponent on every double so that it reads
  // back as a double and not as an integer.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                                 std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // v = digits * 10^k, and 10^(kk-1) <= v < 10^kk.
  const int k = exp10 - length + 1;
  // kk is the position of the decimal point counted from the first digit. For 1234.5 the digits
  // are 12345 and exp10 is 3, so k = -1 and kk = 4, which puts the point after "1234".
  const int kk = length + k;
  // Whole numbers up to 16 digits: 1e15 has k = 15 and kk = 16 and is written out with its zeros,
  // while 1e16 has kk = 17 and falls through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(open_.size() * 2, ' ');
}

// A value that follows a key stays on the key's line and needs no comma, because write_key already
// came through here and placed both. The flag is cleared so that the next key is separated
// normally.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  // The top flag tells whether the innermost container already has an element; it is false only
  // for the first, which gets no comma.
  if (open_.back()) out_.push_back(',');
  if (pretty_) newline_indent();
  open_.back() = true;
}

void JsonWriter::write_null() {
  before_value();
  out_ += "null";
}

void JsonWriter::write_bool(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::write_u64(std::uint64_t v) {
  before_value();
  // 24 characters hold any 64-bit integer, at most 20 with a sign, so the conversion cannot run
  // out of room.
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;
  out_.append(buf.data(), end);
}

void JsonWriter::write_i64(std::int64_t v) {
  before_value();
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;
  out_.append(buf.data(), end);
}

void JsonWriter::write_f64(double v) {
  before_value();
  out_ += json_format_f64(v);
}

namespace {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could compare as negative and be escaped
    // as control characters; as it is, they are copied unchanged.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

void JsonWriter::write_string(std::string_view utf8) {
  before_value();
  append_escaped(out_, utf8);
}

void JsonWriter::write_bytes(base::ByteView bytes) {
  // Bytes are written as an array of numbers, so 0x01 0xFF gives [1,255] in compact form.
  begin_array();
  for (std::uint8_t b : bytes) write_u64(b);
  end_array();
}

void JsonWriter::write_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      write_null();
      return;
    case JsonValue::Kind::Bool:
      write_bool(*v.get_if<bool>());
      return;
    case JsonValue::Kind::UInt:
      write_u64(*v.get_if<std::uint64_t>());
      return;
    case JsonValue::Kind::Int:
      write_i64(*v.get_if<std::int64_t>());
      return;
    case JsonValue::Kind::Float:
      write_f64(*v.get_if<double>());
      return;
    case JsonValue::Kind::String:
      write_string(*v.get_if<std::string>());
      return;
    case JsonValue::Kind::Array:
      begin_array();
      for (const auto& e : *v.get_if<JsonArray>()) write_value(e);
      end_array();
      return;
    case JsonValue::Kind::Object:
      begin_object();
      // Members go out in stored order. Nested arrays and objects recurse, so stack use grows with
      // the depth of the value.
      for (const auto& m : *v.get_if<JsonObject>()) {
        write_key(m.name);
        write_value(m.value);
      }
      end_object();
      return;
  }
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(false);
}

void JsonWriter::end_array() {
  const bool any = open_.back();
  // Popping before the line break indents the closing bracket like the line that opened the
  // container. An empty container skips the break and stays "[]".
  open_.pop_back();
  if (pretty_ && any) newline_indent();
  out_.push_back(']');
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(false);
}

void JsonWriter::write_key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::end_object() {
  const bool any = open_.back();
  open_.pop_back();
  if (pretty_ && any) newline_indent();
  out_.push_back('}');
}

}  // namespace ks::encoding
