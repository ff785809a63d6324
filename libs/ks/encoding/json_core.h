#pragma once
// JSON: the self-describing encoding of records, for the JSON wire format, chat lines, the
// configuration in panic reports and the printed debug information. Include ks/api/json.h,
// which adds the forms of the model's leaf types to this machinery.
//
// Writing is derived from a type's declaration (base/reflect.h), like every other encoding:
//   bool                      true / false
//   integers                  decimal, a leading - when negative
//   double                    shortest text that reads back to the same value (1.0, 1e300)
//   std::string               a string: \" \\ \b \f \n \r \t, \u00xx below 0x20, all else as is
//   base::Bytes               an array of the byte values, [12,0,255]
//   std::array<T, N>          an array of N elements
//   std::vector / std::set    an array
//   std::map<std::string, V>  an object
//   std::optional             null when absent
//   std::monostate            null (the unit)
//   base::Uuid                lower-case hyphenated text
//   NamedEnum                 the variant's name as a string
//   record variant            a variant without fields as its name; otherwise an object of one
//                             member named as the variant, holding the one value of a tuple
//                             record, an array of a tuple record's values, or an object of the
//                             named fields
//   Record                    an object of its fields in declaration order; a tuple record of
//                             one field is that field's value, of more fields an array
//   JsonValue                 as held
// Two styles: compact (no whitespace at all) and pretty (two spaces per level, ": " after a key,
// one member or element a line, {} and [] for empty containers).
//
// Record options, as static members of the record:
//   kJsonOmitEmpty = true   absent optionals and false bools are left out on writing, and a
//                           missing bool reads as false (chat lines)
// and two field types with a role of their own, JsonExtraMembers and JsonTypeMarker
// (json_value.h).
//
// Reading takes exactly one value of the expected type and refuses everything else with one
// JsonError naming the first fault and its place. Records read from an object (members in any
// order, unknown members skipped, a repeated field refused) or from an array of the field values.
// Arrays and objects that are read into values take from a nesting budget of 128 for the whole
// document, so at most 127 can be open at once; the skipped value of an unknown member is
// checked with a stack of its own and takes nothing from the budget.
//
// Leaf types take part through hooks, preferred over every rule above:
//   struct Leaf {
//     void write_json(ks::encoding::JsonWriter& w) const;
//     static ks::encoding::JsonResult<Leaf> read_json(ks::encoding::JsonReader& r);
//   };
// or, for a type whose header belongs to another module, a specialisation
//   template <> struct ks::encoding::JsonCodec<Leaf> {
//     static void write(JsonWriter& w, const Leaf& v);
//     static JsonResult<Leaf> read(JsonReader& r);
//   };
// declared before the type is written or read. Hooks read through JsonReader's building blocks,
// which keep the positions and texts of failures as the rest of the reader makes them.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/debug.h"
#include "base/reflect.h"
#include "base/traits.h"
#include "base/uuid.h"
#include "ks/encoding/json_value.h"

namespace ks::encoding {

// A failure of reading. `line` and `column` give the place where reading stopped: lines count
// from 1, the column counts the bytes of that line up to that place. A line of 0 means no place.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool placed() const { return line != 0; }
  // "{message} at line {line} column {column}", or the message alone without a place.
  std::string text() const;

  // Error("EOF while parsing a value", line: 1, column: 0)
  bool debug_fmt(base::Formatter& f) const;
  bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

class JsonWriter;
class JsonReader;

template <class T>
struct JsonCodec;

template <class T>
concept JsonWritableMember = requires(const T& v, JsonWriter& w) {
  { v.write_json(w) } -> std::same_as<void>;
};
template <class T>
concept JsonReadableMember = requires(JsonReader& r) {
  { T::read_json(r) } -> std::same_as<JsonResult<T>>;
};
template <class T>
concept JsonWritableCodec = requires(const T& v, JsonWriter& w) {
  { JsonCodec<T>::write(w, v) } -> std::same_as<void>;
};
template <class T>
concept JsonReadableCodec = requires(JsonReader& r) {
  { JsonCodec<T>::read(r) } -> std::same_as<JsonResult<T>>;
};

// The name of an enumeration that is a std::variant of records, for the texts of readers
// ("struct variant Meta::V1"). A variant alternative may instead carry
// `static constexpr std::string_view kEnumName`.
template <class V>
struct JsonEnumName {
  static constexpr std::string_view value = "";
};

// Writes the shortest decimal text that reads back to the same double, with a fraction or an
// exponent always present ("1.0", "0.001", "1e300", "1.5e-7"); non-finite values have no JSON
// form and are written as null.
std::string json_format_f64(double v);

namespace json_detail {

using base::traits::is_vector;
using base::traits::is_set;
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
using base::traits::is_optional;
using base::traits::is_array;

template <class T>
constexpr bool kUnsupported = false;

template <class R>
constexpr bool omit_empty() {
  if constexpr (requires { R::kJsonOmitEmpty; }) {
    return R::kJsonOmitEmpty;
  } else {
    return false;
  }
}

template <class R>
constexpr bool has_extra_members() {
  return std::apply(
      [](auto... f) {
        return (std::is_same_v<typename decltype(f)::Type, JsonExtraMembers> || ... || false);
      },
      R::fields());
}

// Fields that take a place in the array form (the extra members take none).
template <class R>
constexpr std::size_t array_field_count() {
  return std::apply(
      [](auto... f) {
        return (std::size_t{0} + ... +
                (std::is_same_v<typename decltype(f)::Type, JsonExtraMembers> ? 0 : 1));
      },
      R::fields());
}

// How a variant alternative carries its data.
enum class VariantKind : std::uint8_t { Unit, Newtype, Tuple, Struct };

template <class A>
constexpr VariantKind variant_kind() {
  constexpr std::size_t n = base::field_count<A>();
  if constexpr (n == 0) {
    return VariantKind::Unit;
  } else if constexpr (base::is_tuple_record<A>()) {
    return n == 1 ? VariantKind::Newtype : VariantKind::Tuple;
  } else {
    return VariantKind::Struct;
  }
}

template <class V, class A>
constexpr std::string_view enum_name_of() {
  if constexpr (requires { A::kEnumName; }) {
    return A::kEnumName;
  } else {
    return JsonEnumName<V>::value;
  }
}

}  // namespace json_detail

struct JsonVariantInfo {
  std::string_view name;
  json_detail::VariantKind kind;
};

// ---------------------------------------------------------------------------------------------
// Writer

class JsonWriter {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };

  explicit JsonWriter(Style style = Style::Compact) : pretty_(style == Style::Pretty) {}

  void write_null();
  void write_bool(bool v);
  void write_u64(std::uint64_t v);
  void write_i64(std::int64_t v);
  void write_f64(double v);
  void write_string(std::string_view utf8);
  void write_bytes(base::ByteView bytes);
  void write_value(const JsonValue& v);

  void begin_array();
  void end_array();
  void begin_object();
  // The name of the next member; its value follows with any write.
  void write_key(std::string_view name);
  void end_object();

  // A variant without data: its name.
  void write_unit_variant(std::string_view name) { write_string(name); }
  // A variant with data: an object of one member named as the variant; write the data after
  // this and close with end_variant().
  void begin_variant(std::string_view name) {
    begin_object();
    write_key(name);
  }
  void end_variant() { end_object(); }

  template <class T>
  void write(const T& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  template <class R>
  void write_record(const R& r);
  template <class A>
  void write_variant_alternative(const A& alt);
  void before_value();
  void newline_indent();

  std::string out_;
  bool pretty_;
  // One entry per open container: whether it holds anything yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

template <class R>
void JsonWriter::write_record(const R& r) {
  constexpr bool kOmit = json_detail::omit_empty<R>();
  begin_object();
  base::for_each_field(r, [&](std::string_view name, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, JsonTypeMarker>) {
    } else if constexpr (std::is_same_v<M, JsonExtraMembers>) {
      for (const auto& member : m.members) {
        write_key(member.name);
        write_value(member.value);
      }
    } else if constexpr (kOmit && json_detail::is_optional<M>::value) {
      if (m) {
        write_key(name);
        write(*m);
      }
    } else if constexpr (kOmit && std::is_same_v<M, bool>) {
      if (m) {
        write_key(name);
        write_bool(true);
      }
    } else {
      write_key(name);
      write(m);
    }
    return true;
  });
  end_object();
}

template <class A>
void JsonWriter::write_variant_alternative(const A& alt) {
  constexpr auto kind = json_detail::variant_kind<A>();
  if constexpr (kind == json_detail::VariantKind::Unit) {
    write_unit_variant(A::kName);
  } else {
    begin_variant(A::kName);
    if constexpr (kind == json_detail::VariantKind::Newtype) {
      write(alt.*(std::get<0>(A::fields()).ptr));
    } else if constexpr (kind == json_detail::VariantKind::Tuple) {
      begin_array();
      base::for_each_field(alt, [&](std::string_view, const auto& m) {
        write(m);
        return true;
      });
      end_array();
    } else {
      write_record(alt);
    }
    end_variant();
  }
}

template <class T>
void JsonWriter::write(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (JsonWritableMember<D>) {
    v.write_json(*this);
  } else if constexpr (JsonWritableCodec<D>) {
    JsonCodec<D>::write(*this, v);
  } else if constexpr (std::is_same_v<D, base::Uuid>) {
    write_string(v.to_string());
  } else if constexpr (std::is_same_v<D, JsonValue>) {
    write_value(v);
  } else if constexpr (std::is_same_v<D, std::monostate>) {
    write_null();
  } else if constexpr (std::is_same_v<D, bool>) {
    write_bool(v);
  } else if constexpr (std::is_same_v<D, char>) {
    static_assert(json_detail::kUnsupported<D>, "no record of ours holds a character");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    write_i64(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    write_u64(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    write_f64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    write_string(v);
  } else if constexpr (json_detail::is_optional<D>::value) {
    if (v) {
      write(*v);
    } else {
      write_null();
    }
  } else if constexpr (std::is_same_v<D, base::Bytes>) {
    write_bytes(v);
  } else if constexpr (json_detail::is_array<D>::value || json_detail::is_vector<D>::value ||
                       json_detail::is_set<D>::value) {
    begin_array();
    for (const auto& e : v) write(e);
    end_array();
  } else if constexpr (json_detail::is_string_map<D>::value) {
    begin_object();
    for (const auto& [k, val] : v) {
      write_key(k);
      write(val);
    }
    end_object();
  } else if constexpr (base::NamedEnum<D>) {
    write_string(base::enum_name(v));
  } else if constexpr (base::RecordVariant<D>) {
    std::visit([&](const auto& alt) { write_variant_alternative(alt); }, v);
  } else if constexpr (base::Record<D>) {
    constexpr std::size_t n = base::field_count<D>();
    if constexpr (base::is_tuple_record<D>() && n == 1) {
      write(v.*(std::get<0>(D::fields()).ptr));
    } else if constexpr (base::is_tuple_record<D>()) {
      begin_array();
      base::for_each_field(v, [&](std::string_view, const auto& m) {
        write(m);
        return true;
      });
      end_array();
    } else {
      write_record(v);
    }
  } else {
    static_assert(json_detail::kUnsupported<D>, "type has no JSON form: add write_json");
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

class JsonReader {
 public:
  static constexpr int kNestingBudget = 128;

  explicit JsonReader(base::ByteView input) : in_(input) {}
  explicit JsonReader(std::string_view input) : in_(base::as_bytes(input)) {}

  // One value of T at the current place.
  template <class T>
  JsonResult<T> read();

  // After the top-level value: only whitespace may follow ("trailing characters").
  JsonResult<void> finish();

  // Gives a failure that has no place yet the place where reading stands now. Failures made by
  // the building blocks below have their place; custom ones get it from the container that
  // holds the value, or from the top.
  void place(JsonError& e) const;

  // ---- building blocks for hooks ----

  // Skips whitespace; the next byte, not taken, or nothing at the end of the input.
  std::optional<std::uint8_t> peek_token();
  // A text string (UTF-8, no raw control characters).
  JsonResult<std::string> read_text(std::string_view expected);
  // A byte string: an array of byte values or a string of raw bytes.
  JsonResult<base::Bytes> read_byte_buf();
  // The literal null; anything else is the invalid-type failure with `expected`.
  JsonResult<void> read_unit(std::string_view expected = "unit");
  // Any JSON value, its arrays and objects counted against the nesting budget.
  JsonResult<JsonValue> read_any();
  // A well-formed JSON value of any kind, thrown away without touching the nesting budget.
  JsonResult<void> skip_value();

  // A record by the record rules; `expected` is its text in failures ("struct Timestamped").
  template <class R>
  JsonResult<void> read_record_into(R& out, std::string_view expected);
  template <class R>
  JsonResult<R> read_record(std::string_view expected) {
    R out{};
    auto r = read_record_into(out, expected);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }

  // An enumeration: the bare name of a variant without data, or an object of one member named as
  // the variant. `on_variant(index)` makes the value: for a Unit variant the reader has already
  // taken its `null` (object form) and nothing more may be read; for the others the reader stands
  // at the data, which `on_variant` reads.
  template <class R, class Fn>
  JsonResult<R> read_enum(std::span<const JsonVariantInfo> variants, Fn&& on_variant);

  // Failures of a value's own rules ("UUID parsing failed: ...") and the common messages.
  static JsonError custom(std::string message) { return JsonError{std::move(message), 0, 0}; }
  static JsonError invalid_type(std::string_view unexpected, std::string_view expected);
  static JsonError invalid_value(std::string_view unexpected, std::string_view expected);
  static JsonError invalid_length(std::size_t len, std::string_view expected);
  static JsonError unknown_variant(std::string_view name,
                                   std::span<const JsonVariantInfo> variants);

 private:
  struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  enum class Code : std::uint8_t {
    EofWhileParsingValue,
    EofWhileParsingObject,
    EofWhileParsingList,
    EofWhileParsingString,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    KeyMustBeAString,
    InvalidEscape,
    InvalidUnicodeCodePoint,
    LoneLeadingSurrogateInHexEscape,
    UnexpectedEndOfHexEscape,
    ControlCharacterWhileParsingString,
    InvalidNumber,
    NumberOutOfRange,
    TrailingCharacters,
    TrailingComma,
    RecursionLimitExceeded,
  };
  static std::string_view code_text(Code code);

  // Failures placed where reading stands (after the last byte taken), or one byte further
  // (at the byte looked at but not taken).
  JsonError error(Code code) const;
  JsonError peek_error(Code code) const;
  JsonError error_at(std::size_t index, std::string message) const;

  std::optional<std::uint8_t> parse_whitespace();
  void eat() { ++pos_; }
  std::uint8_t peek_or_null() const { return pos_ < in_.size() ? in_[pos_] : 0; }
  JsonResult<void> parse_ident(std::string_view rest);
  JsonResult<Number> parse_integer(bool positive);
  JsonResult<Number> parse_float_tail(bool positive, std::size_t start);
  JsonResult<void> parse_str(std::string& out, bool text);
  JsonResult<void> parse_escape(std::string& out, bool text);
  JsonResult<void> parse_unicode_escape(std::string& out, bool text);
  JsonResult<std::uint16_t> decode_hex_escape();
  JsonResult<void> ignore_str();
  JsonResult<void> ignore_escape();
  JsonResult<void> ignore_number();
  // The invalid-type failure for the value that starts here, which is read to show its kind.
  JsonError peek_invalid_type(std::string_view expected);
  static std::string unexpected_number(const Number& n);

  // Opens an array or object (at its first byte) against the nesting budget.
  JsonResult<void> enter();
  void leave() { ++budget_; }
  // Element and member stepping inside an open array or object.
  JsonResult<bool> seq_next(bool& first);
  JsonResult<std::optional<std::string>> map_next_key(bool& first);
  JsonResult<void> parse_object_colon();
  JsonResult<void> end_seq();
  JsonResult<void> end_map();
  // The first failure of a container's content, else the failure of its closing, then placed.
  JsonResult<void> close_container(JsonResult<void> content, bool array);

  template <class T>
  JsonResult<T> read_number(std::string_view expected);
  template <class C>
  JsonResult<C> read_seq(std::string_view expected);
  template <class T, std::size_t N>
  JsonResult<std::array<T, N>> read_fixed_array();
  template <class M>
  JsonResult<M> read_string_map();
  template <class R>
  JsonResult<void> read_record_fields_seq(R& out, std::string_view expected);
  template <class R>
  JsonResult<void> read_record_fields_map(R& out);
  template <class V>
  JsonResult<V> read_record_variant();
  template <class A>
  JsonResult<void> read_variant_data(A& alt, std::string_view enum_name);
  template <class R>
  JsonResult<R> read_tuple_values(R& out, std::string_view expected);

  base::ByteView in_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
  std::string scratch_;
};

template <class T>
JsonResult<T> JsonReader::read_number(std::string_view expected) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  JsonResult<Number> n = [&]() -> JsonResult<Number> {
    if (*peek == '-') {
      eat();
      return parse_integer(false);
    }
    if (*peek >= '0' && *peek <= '9') return parse_integer(true);
    return std::unexpected(peek_invalid_type(expected));
  }();
  if (!n) {
    place(n.error());
    return std::unexpected(std::move(n.error()));
  }
  JsonError e;
  if constexpr (std::is_floating_point_v<T>) {
    switch (n->kind) {
      case Number::Kind::U64:
        return static_cast<T>(n->u);
      case Number::Kind::I64:
        return static_cast<T>(n->i);
      case Number::Kind::F64:
        return static_cast<T>(n->f);
    }
  } else {
    switch (n->kind) {
      case Number::Kind::U64:
        if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return static_cast<T>(n->u);
        }
        e = invalid_value(unexpected_number(*n), expected);
        break;
      case Number::Kind::I64:
        if constexpr (std::is_signed_v<T>) {
          if (n->i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
            return static_cast<T>(n->i);
          }
        }
        e = invalid_value(unexpected_number(*n), expected);
        break;
      case Number::Kind::F64:
        e = invalid_type(unexpected_number(*n), expected);
        break;
    }
  }
  place(e);
  return std::unexpected(std::move(e));
}

template <class C>
JsonResult<C> JsonReader::read_seq(std::string_view expected) {
  using E = typename C::value_type;
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (*peek != '[') {
    auto e = peek_invalid_type(expected);
    return std::unexpected(std::move(e));
  }
  if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
  C out;
  auto content = [&]() -> JsonResult<void> {
    bool first = true;
    for (;;) {
      auto more = seq_next(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      auto v = read<E>();
      if (!v) return std::unexpected(std::move(v.error()));
      if constexpr (json_detail::is_set<C>::value) {
        out.insert(std::move(*v));
      } else {
        out.push_back(std::move(*v));
      }
    }
  }();
  leave();
  if (auto r = close_container(std::move(content), true); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

template <class T, std::size_t N>
JsonResult<std::array<T, N>> JsonReader::read_fixed_array() {
  static constexpr std::string_view kPrefix = "an array of length ";
  std::string expected = std::string(kPrefix) + std::to_string(N);
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (*peek != '[') return std::unexpected(peek_invalid_type(expected));
  if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
  std::array<T, N> out{};
  auto content = [&]() -> JsonResult<void> {
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = seq_next(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(invalid_length(i, expected));
      auto v = read<T>();
      if (!v) return std::unexpected(std::move(v.error()));
      out[i] = std::move(*v);
    }
    return {};
  }();
  leave();
  if (auto r = close_container(std::move(content), true); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

template <class M>
JsonResult<M> JsonReader::read_string_map() {
  using V = typename M::mapped_type;
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (*peek != '{') return std::unexpected(peek_invalid_type("a map"));
  if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
  M out;
  auto content = [&]() -> JsonResult<void> {
    bool first = true;
    for (;;) {
      auto key = map_next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      if (auto c = parse_object_colon(); !c) return c;
      auto v = read<V>();
      if (!v) return std::unexpected(std::move(v.error()));
      out.insert_or_assign(std::move(**key), std::move(*v));
    }
  }();
  leave();
  if (auto r = close_container(std::move(content), false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

template <class R>
JsonResult<void> JsonReader::read_record_fields_seq(R& out, std::string_view expected) {
  constexpr std::size_t kCount = json_detail::array_field_count<R>();
  constexpr bool kOmit = json_detail::omit_empty<R>();
  std::optional<JsonError> err;
  bool first = true;
  std::size_t index = 0;
  base::for_each_field(out, [&](std::string_view, auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, JsonExtraMembers>) {
      return true;
    } else {
      auto more = seq_next(first);
      if (!more) {
        err = std::move(more.error());
        return false;
      }
      if (!*more) {
        if constexpr (std::is_same_v<M, JsonTypeMarker> || (kOmit && std::is_same_v<M, bool>)) {
          ++index;
          return true;
        } else {
          std::string text(expected);
          text += " with " + std::to_string(kCount) + (kCount == 1 ? " element" : " elements");
          err = invalid_length(index, text);
          return false;
        }
      }
      auto v = read<M>();
      if (!v) {
        err = std::move(v.error());
        return false;
      }
      m = std::move(*v);
      ++index;
      return true;
    }
  });
  if (err) return std::unexpected(std::move(*err));
  return {};
}

template <class R>
JsonResult<void> JsonReader::read_record_fields_map(R& out) {
  constexpr std::size_t kFields = base::field_count<R>();
  constexpr bool kOmit = json_detail::omit_empty<R>();
  std::array<bool, kFields + 1> seen{};
  bool first = true;
  for (;;) {
    auto key = map_next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string& name = **key;
    std::optional<JsonError> err;
    bool known = false;
    std::size_t i = 0;
    base::for_each_field(out, [&](std::string_view field_name, auto& m) {
      using M = std::remove_cvref_t<decltype(m)>;
      const std::size_t here = i++;
      if constexpr (std::is_same_v<M, JsonExtraMembers>) {
        return true;
      } else {
        if (field_name != name) return true;
        known = true;
        if (seen[here]) {
          err = custom("duplicate field `" + std::string(field_name) + "`");
          return false;
        }
        seen[here] = true;
        if (auto c = parse_object_colon(); !c) {
          err = std::move(c.error());
          return false;
        }
        auto v = read<M>();
        if (!v) {
          err = std::move(v.error());
          return false;
        }
        m = std::move(*v);
        return false;
      }
    });
    if (err) return std::unexpected(std::move(*err));
    if (known) continue;
    if (auto c = parse_object_colon(); !c) return c;
    if constexpr (json_detail::has_extra_members<R>()) {
      auto v = read_any();
      if (!v) return std::unexpected(std::move(v.error()));
      base::for_each_field(out, [&](std::string_view, auto& m) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, JsonExtraMembers>) {
          m.members.insert(name, std::move(*v));
        }
        return true;
      });
    } else {
      if (auto s = skip_value(); !s) return s;
    }
  }
  std::optional<JsonError> missing;
  std::size_t i = 0;
  base::for_each_field(out, [&](std::string_view field_name, auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    const std::size_t here = i++;
    if (seen[here]) return true;
    if constexpr (json_detail::is_optional<M>::value) {
      m = std::nullopt;
    } else if constexpr (std::is_same_v<M, JsonTypeMarker> || std::is_same_v<M, JsonExtraMembers>) {
    } else if constexpr (kOmit && std::is_same_v<M, bool>) {
      m = false;
    } else {
      missing = custom("missing field `" + std::string(field_name) + "`");
      return false;
    }
    return true;
  });
  if (missing) return std::unexpected(std::move(*missing));
  return {};
}

template <class R>
JsonResult<void> JsonReader::read_record_into(R& out, std::string_view expected) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  const bool map_only = json_detail::has_extra_members<R>();
  if (*peek == '[' && !map_only) {
    if (auto r = enter(); !r) return r;
    auto content = read_record_fields_seq(out, expected);
    leave();
    return close_container(std::move(content), true);
  }
  if (*peek == '{') {
    if (auto r = enter(); !r) return r;
    auto content = read_record_fields_map(out);
    leave();
    return close_container(std::move(content), false);
  }
  return std::unexpected(peek_invalid_type(expected));
}

template <class R>
JsonResult<R> JsonReader::read_tuple_values(R& out, std::string_view expected) {
  constexpr std::size_t kCount = base::field_count<R>();
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (*peek != '[') return std::unexpected(peek_invalid_type(expected));
  if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
  auto content = [&]() -> JsonResult<void> {
    std::optional<JsonError> err;
    bool first = true;
    std::size_t index = 0;
    base::for_each_field(out, [&](std::string_view, auto& m) {
      auto more = seq_next(first);
      if (!more) {
        err = std::move(more.error());
        return false;
      }
      if (!*more) {
        err = invalid_length(index, std::string(expected) + " with " + std::to_string(kCount) +
                                        (kCount == 1 ? " element" : " elements"));
        return false;
      }
      auto v = read<std::remove_cvref_t<decltype(m)>>();
      if (!v) {
        err = std::move(v.error());
        return false;
      }
      m = std::move(*v);
      ++index;
      return true;
    });
    if (err) return std::unexpected(std::move(*err));
    return {};
  }();
  leave();
  if (auto r = close_container(std::move(content), true); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return std::move(out);
}

template <class A>
JsonResult<void> JsonReader::read_variant_data(A& alt, std::string_view enum_name) {
  constexpr auto kind = json_detail::variant_kind<A>();
  std::string qualified = enum_name.empty() ? std::string(A::kName)
                                            : std::string(enum_name) + "::" + std::string(A::kName);
  if constexpr (kind == json_detail::VariantKind::Unit) {
    return {};
  } else if constexpr (kind == json_detail::VariantKind::Newtype) {
    auto& field = alt.*(std::get<0>(A::fields()).ptr);
    auto v = read<std::remove_cvref_t<decltype(field)>>();
    if (!v) return std::unexpected(std::move(v.error()));
    field = std::move(*v);
    return {};
  } else if constexpr (kind == json_detail::VariantKind::Tuple) {
    auto r = read_tuple_values(alt, "tuple variant " + qualified);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  } else {
    return read_record_into(alt, "struct variant " + qualified);
  }
}

template <class V>
JsonResult<V> JsonReader::read_record_variant() {
  constexpr std::size_t kCount = std::variant_size_v<V>;
  static const std::array<JsonVariantInfo, kCount> kVariants =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<JsonVariantInfo, kCount>{
        JsonVariantInfo{std::variant_alternative_t<I, V>::kName,
                        json_detail::variant_kind<std::variant_alternative_t<I, V>>()}...};
  }
  (std::make_index_sequence<kCount>{});
  return read_enum<V>(kVariants, [&](std::size_t index) -> JsonResult<V> {
    std::optional<V> out = base::variant_from_index<V>(index);
    JsonResult<void> r;
    std::visit(
        [&](auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          r = read_variant_data(alt, json_detail::enum_name_of<V, A>());
        },
        *out);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*out);
  });
}

template <class R, class Fn>
JsonResult<R> JsonReader::read_enum(std::span<const JsonVariantInfo> variants, Fn&& on_variant) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  auto match = [&](const std::string& name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].name == name) return i;
    }
    auto e = unknown_variant(name, variants);
    place(e);
    return std::unexpected(std::move(e));
  };
  if (*peek == '"') {
    eat();
    std::string name;
    if (auto s = parse_str(name, true); !s) return std::unexpected(std::move(s.error()));
    auto index = match(name);
    if (!index) return std::unexpected(std::move(index.error()));
    switch (variants[*index].kind) {
      case json_detail::VariantKind::Unit:
        return on_variant(*index);
      case json_detail::VariantKind::Newtype:
        return std::unexpected(invalid_type("unit variant", "newtype variant"));
      case json_detail::VariantKind::Tuple:
        return std::unexpected(invalid_type("unit variant", "tuple variant"));
      case json_detail::VariantKind::Struct:
        return std::unexpected(invalid_type("unit variant", "struct variant"));
    }
  }
  if (*peek != '{') return std::unexpected(peek_error(Code::ExpectedSomeValue));
  if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
  auto key = parse_whitespace();
  if (!key) return std::unexpected(peek_error(Code::EofWhileParsingObject));
  if (*key == '}') return std::unexpected(peek_error(Code::ExpectedSomeValue));
  if (*key != '"') return std::unexpected(peek_error(Code::KeyMustBeAString));
  eat();
  std::string name;
  if (auto s = parse_str(name, true); !s) return std::unexpected(std::move(s.error()));
  auto index = match(name);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto c = parse_object_colon(); !c) return std::unexpected(std::move(c.error()));
  if (variants[*index].kind == json_detail::VariantKind::Unit) {
    if (auto u = read_unit("unit"); !u) return std::unexpected(std::move(u.error()));
  }
  JsonResult<R> value = on_variant(*index);
  if (!value) return value;
  leave();
  auto close = parse_whitespace();
  if (!close) return std::unexpected(error(Code::EofWhileParsingObject));
  if (*close != '}') return std::unexpected(error(Code::ExpectedSomeValue));
  eat();
  return value;
}

template <class T>
JsonResult<T> JsonReader::read() {
  using D = T;
  if constexpr (JsonReadableMember<D>) {
    return D::read_json(*this);
  } else if constexpr (JsonReadableCodec<D>) {
    return JsonCodec<D>::read(*this);
  } else if constexpr (std::is_same_v<D, base::Uuid>) {
    auto text = read_text("a formatted UUID string");
    if (!text) return std::unexpected(std::move(text.error()));
    auto id = base::Uuid::parse(*text);
    if (!id) {
      auto e = custom("UUID parsing failed: " + id.error());
      place(e);
      return std::unexpected(std::move(e));
    }
    return *id;
  } else if constexpr (std::is_same_v<D, JsonValue>) {
    return read_any();
  } else if constexpr (std::is_same_v<D, JsonTypeMarker>) {
    auto u = read_unit("unit");
    if (!u) return std::unexpected(std::move(u.error()));
    return D{};
  } else if constexpr (std::is_same_v<D, std::monostate>) {
    auto u = read_unit("unit");
    if (!u) return std::unexpected(std::move(u.error()));
    return D{};
  } else if constexpr (std::is_same_v<D, bool>) {
    auto peek = parse_whitespace();
    if (!peek) return std::unexpected(peek_error(Code::EofWhileParsingValue));
    JsonResult<void> r;
    bool value = false;
    if (*peek == 't') {
      eat();
      r = parse_ident("rue");
      value = true;
    } else if (*peek == 'f') {
      eat();
      r = parse_ident("alse");
    } else {
      r = std::unexpected(peek_invalid_type("a boolean"));
    }
    if (!r) return std::unexpected(std::move(r.error()));
    return value;
  } else if constexpr (std::is_same_v<D, char>) {
    static_assert(json_detail::kUnsupported<D>, "no record of ours holds a character");
  } else if constexpr (std::is_integral_v<D>) {
    constexpr std::string_view kName = std::is_same_v<D, std::uint8_t>    ? "u8"
                                       : std::is_same_v<D, std::uint16_t> ? "u16"
                                       : std::is_same_v<D, std::uint32_t> ? "u32"
                                       : std::is_same_v<D, std::uint64_t> ? "u64"
                                       : std::is_same_v<D, std::int8_t>   ? "i8"
                                       : std::is_same_v<D, std::int16_t>  ? "i16"
                                       : std::is_same_v<D, std::int32_t>  ? "i32"
                                                                          : "i64";
    static_assert(sizeof(D) <= 8);
    return read_number<D>(kName);
  } else if constexpr (std::is_floating_point_v<D>) {
    return read_number<D>(sizeof(D) == 4 ? "f32" : "f64");
  } else if constexpr (std::is_same_v<D, std::string>) {
    return read_text("a string");
  } else if constexpr (json_detail::is_optional<D>::value) {
    auto peek = parse_whitespace();
    if (peek && *peek == 'n') {
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      return D{};
    }
    auto v = read<typename D::value_type>();
    if (!v) return std::unexpected(std::move(v.error()));
    return D{std::move(*v)};
  } else if constexpr (std::is_same_v<D, base::Bytes>) {
    return read_byte_buf();
  } else if constexpr (json_detail::is_array<D>::value) {
    return read_fixed_array<typename D::value_type, std::tuple_size_v<D>>();
  } else if constexpr (json_detail::is_vector<D>::value || json_detail::is_set<D>::value) {
    return read_seq<D>("a sequence");
  } else if constexpr (json_detail::is_string_map<D>::value) {
    return read_string_map<D>();
  } else if constexpr (base::NamedEnum<D>) {
    constexpr std::size_t kCount = base::enum_count<D>();
    static const std::array<JsonVariantInfo, kCount> kVariants = [] {
      std::array<JsonVariantInfo, kCount> out{};
      auto names = enum_names(D{});
      for (std::size_t i = 0; i < kCount; ++i) {
        out[i] = JsonVariantInfo{names[i], json_detail::VariantKind::Unit};
      }
      return out;
    }();
    return read_enum<D>(kVariants,
                        [](std::size_t i) -> JsonResult<D> { return static_cast<D>(i); });
  } else if constexpr (base::RecordVariant<D>) {
    return read_record_variant<D>();
  } else if constexpr (base::Record<D>) {
    constexpr std::size_t n = base::field_count<D>();
    if constexpr (base::is_tuple_record<D>() && n == 1) {
      D out{};
      auto& field = out.*(std::get<0>(D::fields()).ptr);
      auto v = read<std::remove_cvref_t<decltype(field)>>();
      if (!v) return std::unexpected(std::move(v.error()));
      field = std::move(*v);
      return out;
    } else if constexpr (base::is_tuple_record<D>()) {
      D out{};
      return read_tuple_values(out, "tuple struct " + std::string(D::kName));
    } else {
      return read_record<D>("struct " + std::string(D::kName));
    }
  } else {
    static_assert(json_detail::kUnsupported<D>, "type has no JSON form: add read_json");
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

// The compact text of a value. Writing cannot fail.
template <class T>
std::string to_json(const T& value) {
  JsonWriter w(JsonWriter::Style::Compact);
  w.write(value);
  return w.take();
}

// The pretty text of a value (printed debug information, the configuration in panic reports).
template <class T>
std::string to_json_pretty(const T& value) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.write(value);
  return w.take();
}

// Exactly one value of T from a byte buffer, whitespace around it only; every string read as
// text must be UTF-8.
template <class T>
JsonResult<T> from_json(base::ByteView bytes) {
  JsonReader r(bytes);
  auto v = r.read<T>();
  if (!v) {
    r.place(v.error());
    return v;
  }
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

// The same from text already known to be UTF-8 (chat lines).
template <class T>
JsonResult<T> from_json_text(std::string_view text) {
  return from_json<T>(base::as_bytes(text));
}

}  // namespace ks::encoding
