#pragma once
// The variable-width binary encoding of the local database: small integers, lengths, counts and
// enumeration indexes take one byte and grow only as far as their value needs; signed integers
// are zigzag-mapped first. No type tags, no field names: reader and writer agree on the type.
//
// Records, record variants and named enums (base/reflect.h) encode generically from their field
// lists. A leaf type with a form of its own (keys, ...) takes part through hooks:
//
//   struct PublicKey {
//     void encode_varint(base::codec::VarintWriter& w) const;
//     static std::expected<PublicKey, base::codec::VarintDecodeError> decode_varint(
//         base::codec::VarintReader& r);
//   };
//
// or, for a type one cannot change, a specialisation of base::codec::VarintCodec<T> with static
// `encode(VarintWriter&, const T&)` and `decode(VarintReader&)` of the same shapes.
//
// Shapes: std::uint8_t / bool one raw byte; wider unsigned integers the unsigned form; signed
// integers zigzag then the unsigned form; std::string a text (length, UTF-8 bytes, checked on
// reading); base::Bytes a byte string (length, bytes; the length is checked against the input
// before anything is reserved); base::ByteView a byte string read as a view into the input;
// std::array<T, N> N elements without a count; std::vector / std::set / std::map a count, then
// elements (pairs key, value); std::optional a tag byte 0/1 then the value; base::Uuid a byte
// string of exactly 16 bytes.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/debug.h"
#include "base/reflect.h"
#include "base/traits.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace base::codec {

// ---- Failures ---------------------------------------------------------------------------------

enum class IntegerType : std::uint8_t {
  U8,
  U16,
  U32,
  U64,
  U128,
  Usize,
  I8,
  I16,
  I32,
  I64,
  I128,
  Isize,
  Reserved
};
constexpr auto enum_names(IntegerType) {
  return std::array<std::string_view, 13>{"U8",  "U16", "U32", "U64",  "U128",  "Usize",   "I8",
                                          "I16", "I32", "I64", "I128", "Isize", "Reserved"};
}

struct Range {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  static constexpr std::string_view kName = "Range";
  static constexpr auto fields() {
    return std::tuple{base::field("min", &Range::min), base::field("max", &Range::max)};
  }
  bool operator==(const Range&) const = default;
};

using Utf8Error = base::Utf8Error;

namespace decode_error {

struct UnexpectedEnd {
  std::uint64_t additional = 0;
  static constexpr std::string_view kName = "UnexpectedEnd";
  static constexpr auto fields() {
    return std::tuple{base::field("additional", &UnexpectedEnd::additional)};
  }
  bool operator==(const UnexpectedEnd&) const = default;
};
struct InvalidIntegerType {
  IntegerType expected = IntegerType::U64;
  IntegerType found = IntegerType::U64;
  static constexpr std::string_view kName = "InvalidIntegerType";
  static constexpr auto fields() {
    return std::tuple{base::field("expected", &InvalidIntegerType::expected),
                      base::field("found", &InvalidIntegerType::found)};
  }
  bool operator==(const InvalidIntegerType&) const = default;
};
struct UnexpectedVariant {
  std::string type_name;
  Range allowed;
  std::uint32_t found = 0;
  static constexpr std::string_view kName = "UnexpectedVariant";
  static constexpr auto fields() {
    return std::tuple{base::field("type_name", &UnexpectedVariant::type_name),
                      base::field("allowed", &UnexpectedVariant::allowed),
                      base::field("found", &UnexpectedVariant::found)};
  }
  bool operator==(const UnexpectedVariant&) const = default;
};
struct Utf8 {
  Utf8Error inner;
  static constexpr std::string_view kName = "Utf8";
  static constexpr auto fields() { return std::tuple{base::field("inner", &Utf8::inner)}; }
  bool operator==(const Utf8&) const = default;
};
struct InvalidBooleanValue {
  std::uint8_t value = 0;
  static constexpr std::string_view kName = "InvalidBooleanValue";
  static constexpr bool kTuple = true;
  static constexpr auto fields() {
    return std::tuple{base::field("value", &InvalidBooleanValue::value)};
  }
  bool operator==(const InvalidBooleanValue&) const = default;
};
struct OtherString {
  std::string message;
  static constexpr std::string_view kName = "OtherString";
  static constexpr bool kTuple = true;
  static constexpr auto fields() {
    return std::tuple{base::field("message", &OtherString::message)};
  }
  bool operator==(const OtherString&) const = default;
};

}  // namespace decode_error

// Why a value did not decode. Its text is its compact diagnostic form, e.g.
// `UnexpectedEnd { additional: 3 }` or `OtherString("Invalid public key")`.
struct VarintDecodeError {
  using Kind = std::variant<decode_error::UnexpectedEnd, decode_error::InvalidIntegerType,
                            decode_error::UnexpectedVariant, decode_error::Utf8,
                            decode_error::InvalidBooleanValue, decode_error::OtherString>;
  Kind kind;

  static VarintDecodeError unexpected_end(std::uint64_t additional) {
    return {decode_error::UnexpectedEnd{additional}};
  }
  static VarintDecodeError invalid_integer_type(IntegerType expected, IntegerType found) {
    return {decode_error::InvalidIntegerType{expected, found}};
  }
  static VarintDecodeError other(std::string message) {
    return {decode_error::OtherString{std::move(message)}};
  }

  std::string message() const { return base::debug_string(*this); }
  bool debug_fmt(base::Formatter& f) const { return base::debug_value(f, kind); }
  bool operator==(const VarintDecodeError&) const = default;
};

template <class T>
using DecodeResult = std::expected<T, VarintDecodeError>;

// ---- Writer -----------------------------------------------------------------------------------

// Appends to a caller's byte vector and counts what it appended (the log's frame writer fills
// its length prefix from that count). Writing into memory cannot fail.
class VarintWriter {
 public:
  explicit VarintWriter(Bytes& out) : out_(&out), start_(out.size()) {}

  std::size_t bytes_written() const { return out_->size() - start_; }
  Bytes& buffer() { return *out_; }

  void write_u8(std::uint8_t b) { out_->push_back(b); }
  void write_bool(bool b) { out_->push_back(b ? 1 : 0); }
  void write_varint_u64(std::uint64_t n);
  void write_varint_u32(std::uint32_t n) { write_varint_u64(n); }
  void write_varint_i64(std::int64_t n) { write_varint_u64(zigzag(n)); }
  void write_option_tag(bool present) { write_u8(present ? 1 : 0); }
  // Bytes as they are, without a length.
  void write_raw(ByteView b) { out_->insert(out_->end(), b.begin(), b.end()); }
  // A length, then the bytes.
  void write_byte_string(ByteView b) {
    write_varint_u64(b.size());
    write_raw(b);
  }
  void write_text(std::string_view s) { write_byte_string(as_bytes(s)); }
  void write_uuid(const Uuid& u) { write_byte_string(u.bytes); }

  static constexpr std::uint64_t zigzag(std::int64_t n) {
    return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
  }

 private:
  Bytes* out_;
  std::size_t start_;
};

// ---- Reader -----------------------------------------------------------------------------------

// Reads from a borrowed slice front to back; every read takes what it needs or fails, and a
// failed read says how many bytes were missing.
class VarintReader {
 public:
  explicit VarintReader(ByteView in) : in_(in) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  ByteView rest() const { return in_.subspan(pos_); }

  DecodeResult<std::uint8_t> read_u8();
  DecodeResult<bool> read_bool();
  DecodeResult<bool> read_option_tag();
  // An enumeration index: the 8-byte form is refused.
  DecodeResult<std::uint32_t> read_varint_u32();
  DecodeResult<std::uint64_t> read_varint_u64();
  DecodeResult<std::uint64_t> read_varint_count();
  DecodeResult<std::int64_t> read_varint_i64();
  // n raw bytes, as a view into the input.
  DecodeResult<ByteView> read_raw(std::size_t n);
  // A length, then a view of that many bytes; the length is measured against the input first.
  DecodeResult<ByteView> read_byte_string();
  DecodeResult<std::string> read_text();
  DecodeResult<Uuid> read_uuid();

  static constexpr std::int64_t unzigzag(std::uint64_t z) {
    return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }

 private:
  DecodeResult<std::uint64_t> read_unsigned(IntegerType expected, bool allow_wide);

  ByteView in_;
  std::size_t pos_ = 0;
};

// ---- Hooks ------------------------------------------------------------------------------------

template <class T>
struct VarintCodec;  // specialise for leaf types one cannot change

template <class T>
concept VarintMemberHook = requires(const T& v, VarintWriter& w, VarintReader& r) {
  { v.encode_varint(w) } -> std::same_as<void>;
  { T::decode_varint(r) } -> std::same_as<DecodeResult<T>>;
};
template <class T>
concept VarintCodecHook = requires(const T& v, VarintWriter& w, VarintReader& r) {
  { VarintCodec<T>::encode(w, v) } -> std::same_as<void>;
  { VarintCodec<T>::decode(r) } -> std::same_as<DecodeResult<T>>;
};

// Sequences reserve ahead no more than this many bytes of elements; the rest grows as elements
// actually arrive, so an untrusted count cannot size an allocation.
inline constexpr std::size_t kMaxReserveBytes = 1 << 20;

// The message of an enumeration index at or beyond the number of variants.
std::string invalid_variant_index_message(std::uint64_t index, std::size_t count);

namespace detail {

using base::traits::is_vector;
using base::traits::is_set;
using base::traits::is_map;
using base::traits::is_array;
using base::traits::is_optional;

template <class T>
constexpr bool kAlwaysFalse = false;

}  // namespace detail

template <class T>
void encode_value(VarintWriter& w, const T& v);
template <class T>
DecodeResult<T> decode_value(VarintReader& r);

template <class T>
void encode_value(VarintWriter& w, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (VarintMemberHook<D>) {
    v.encode_varint(w);
  } else if constexpr (VarintCodecHook<D>) {
    VarintCodec<D>::encode(w, v);
  } else if constexpr (std::is_same_v<D, Uuid>) {
    w.write_uuid(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    w.write_bool(v);
  } else if constexpr (std::is_same_v<D, std::uint8_t> || std::is_same_v<D, std::int8_t>) {
    w.write_u8(static_cast<std::uint8_t>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
    w.write_varint_u64(v);
  } else if constexpr (std::is_integral_v<D>) {
    w.write_varint_i64(v);
  } else if constexpr (NamedEnum<D>) {
    w.write_varint_u32(static_cast<std::uint32_t>(v));
  } else if constexpr (std::is_same_v<D, std::string>) {
    w.write_text(v);
  } else if constexpr (std::is_same_v<D, Bytes> || std::is_same_v<D, ByteView>) {
    w.write_byte_string(v);
  } else if constexpr (detail::is_array<D>::value) {
    for (const auto& e : v) encode_value(w, e);
  } else if constexpr (detail::is_optional<D>::value) {
    w.write_option_tag(v.has_value());
    if (v) encode_value(w, *v);
  } else if constexpr (detail::is_vector<D>::value || detail::is_set<D>::value) {
    w.write_varint_u64(v.size());
    for (const auto& e : v) encode_value(w, e);
  } else if constexpr (detail::is_map<D>::value) {
    w.write_varint_u64(v.size());
    for (const auto& [k, val] : v) {
      encode_value(w, k);
      encode_value(w, val);
    }
  } else if constexpr (RecordVariant<D>) {
    w.write_varint_u32(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { encode_value(w, alt); }, v);
  } else if constexpr (Record<D>) {
    for_each_field(v, [&](std::string_view, const auto& m) {
      encode_value(w, m);
      return true;
    });
  } else {
    static_assert(detail::kAlwaysFalse<D>, "type has no variable-width form: add a hook");
  }
}

namespace detail {

template <class T>
DecodeResult<T> decode_sequence(VarintReader& r) {
  auto count = r.read_varint_count();
  if (!count) return std::unexpected(count.error());
  T out;
  using E = std::remove_cvref_t<typename T::value_type>;
  if constexpr (is_vector<T>::value) {
    std::size_t bound = kMaxReserveBytes / (sizeof(E) ? sizeof(E) : 1);
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, bound)));
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    if constexpr (is_map<T>::value) {
      using K = std::remove_cvref_t<typename T::key_type>;
      using V = typename T::mapped_type;
      auto k = decode_value<K>(r);
      if (!k) return std::unexpected(std::move(k.error()));
      auto val = decode_value<V>(r);
      if (!val) return std::unexpected(std::move(val.error()));
      out.insert_or_assign(std::move(*k), std::move(*val));
    } else {
      auto e = decode_value<E>(r);
      if (!e) return std::unexpected(std::move(e.error()));
      if constexpr (is_set<T>::value) {
        out.insert(std::move(*e));
      } else {
        out.push_back(std::move(*e));
      }
    }
  }
  return out;
}

// A record, a variant of records or an optional record is decoded where it is to be kept: a
// record's fields one by one into the record itself, a variant's alternative into the variant,
// an optional's value into the optional. Building each level on the side and moving it up would
// move a large record once per level. Everything else is decoded as a value and moved in. The
// bytes read and the errors are those of decode_value.
template <class T>
constexpr bool kDecodedInPlace =
    !VarintMemberHook<T> && !VarintCodecHook<T> && (Record<T> || RecordVariant<T>);

template <class T>
std::expected<void, VarintDecodeError> decode_in_place(VarintReader& r, T& out);

template <class T>
std::expected<void, VarintDecodeError> decode_fields(VarintReader& r, T& out) {
  std::optional<VarintDecodeError> err;
  for_each_field(out, [&](std::string_view, auto& m) {
    auto s = decode_in_place(r, m);
    if (!s) {
      err = std::move(s.error());
      return false;
    }
    return true;
  });
  if (err) return std::unexpected(std::move(*err));
  return {};
}

template <class V, std::size_t I = 0>
std::expected<void, VarintDecodeError> decode_alternative_in_place(VarintReader& r, V& out,
                                                                   std::size_t index) {
  if constexpr (I >= std::variant_size_v<V>) {
    (void)r;
    (void)out;
    (void)index;
    return std::unexpected(VarintDecodeError::other("unreachable variant"));
  } else {
    if (index == I) return decode_in_place(r, out.template emplace<I>());
    return decode_alternative_in_place<V, I + 1>(r, out, index);
  }
}

template <class T>
std::expected<void, VarintDecodeError> decode_in_place(VarintReader& r, T& out) {
  if constexpr (kDecodedInPlace<T> && RecordVariant<T>) {
    auto i = r.read_varint_u32();
    if (!i) return std::unexpected(i.error());
    if (*i >= std::variant_size_v<T>)
      return std::unexpected(
          VarintDecodeError::other(invalid_variant_index_message(*i, std::variant_size_v<T>)));
    return decode_alternative_in_place(r, out, *i);
  } else if constexpr (kDecodedInPlace<T>) {
    return decode_fields(r, out);
  } else if constexpr (is_optional<T>::value) {
    if constexpr (kDecodedInPlace<typename T::value_type>) {
      auto tag = r.read_option_tag();
      if (!tag) return std::unexpected(tag.error());
      if (!*tag) {
        out.reset();
        return {};
      }
      return decode_in_place(r, out.emplace());
    } else {
      auto v = decode_value<T>(r);
      if (!v) return std::unexpected(std::move(v.error()));
      out = std::move(*v);
      return {};
    }
  } else {
    auto v = decode_value<T>(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
}

}  // namespace detail

template <class T>
DecodeResult<T> decode_value(VarintReader& r) {
  using D = T;
  if constexpr (VarintMemberHook<D>) {
    return D::decode_varint(r);
  } else if constexpr (VarintCodecHook<D>) {
    return VarintCodec<D>::decode(r);
  } else if constexpr (std::is_same_v<D, Uuid>) {
    return r.read_uuid();
  } else if constexpr (std::is_same_v<D, bool>) {
    return r.read_bool();
  } else if constexpr (std::is_same_v<D, std::uint8_t> || std::is_same_v<D, std::int8_t>) {
    auto b = r.read_u8();
    if (!b) return std::unexpected(b.error());
    return static_cast<D>(*b);
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
    if constexpr (sizeof(D) <= 4) {
      auto n = r.read_varint_u32();
      if (!n) return std::unexpected(n.error());
      if (*n > std::numeric_limits<D>::max())
        return std::unexpected(VarintDecodeError::invalid_integer_type(
            sizeof(D) == 2 ? IntegerType::U16 : IntegerType::U32, IntegerType::U32));
      return static_cast<D>(*n);
    } else {
      return r.read_varint_u64();
    }
  } else if constexpr (std::is_integral_v<D>) {
    auto n = r.read_varint_i64();
    if (!n) return std::unexpected(n.error());
    if (*n < std::numeric_limits<D>::min() || *n > std::numeric_limits<D>::max())
      return std::unexpected(
          VarintDecodeError::invalid_integer_type(IntegerType::I32, IntegerType::I64));
    return static_cast<D>(*n);
  } else if constexpr (NamedEnum<D>) {
    auto i = r.read_varint_u32();
    if (!i) return std::unexpected(i.error());
    auto e = enum_from_index<D>(*i);
    if (!e)
      return std::unexpected(
          VarintDecodeError::other(invalid_variant_index_message(*i, enum_count<D>())));
    return *e;
  } else if constexpr (std::is_same_v<D, std::string>) {
    return r.read_text();
  } else if constexpr (std::is_same_v<D, ByteView>) {
    return r.read_byte_string();
  } else if constexpr (std::is_same_v<D, Bytes>) {
    auto b = r.read_byte_string();
    if (!b) return std::unexpected(b.error());
    return Bytes(b->begin(), b->end());
  } else if constexpr (detail::is_array<D>::value) {
    D out{};
    // Keys, nonces and digests: one copy when the bytes are there (a short input still fails
    // element by element, with the same error).
    if constexpr (std::is_same_v<typename D::value_type, std::uint8_t>) {
      if (r.remaining() >= out.size()) {
        auto b = r.read_raw(out.size());
        std::copy(b->begin(), b->end(), out.begin());
        return out;
      }
    }
    for (auto& e : out) {
      auto v = decode_value<std::remove_cvref_t<decltype(e)>>(r);
      if (!v) return std::unexpected(std::move(v.error()));
      e = std::move(*v);
    }
    return out;
  } else if constexpr (detail::is_optional<D>::value) {
    auto tag = r.read_option_tag();
    if (!tag) return std::unexpected(tag.error());
    if (!*tag) return D{};
    auto v = decode_value<typename D::value_type>(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return D(std::move(*v));
  } else if constexpr (detail::is_vector<D>::value || detail::is_set<D>::value ||
                       detail::is_map<D>::value) {
    return detail::decode_sequence<D>(r);
  } else if constexpr (RecordVariant<D>) {
    auto i = r.read_varint_u32();
    if (!i) return std::unexpected(i.error());
    if (*i >= std::variant_size_v<D>)
      return std::unexpected(
          VarintDecodeError::other(invalid_variant_index_message(*i, std::variant_size_v<D>)));
    D out{};
    if (auto s = detail::decode_alternative_in_place(r, out, *i); !s)
      return std::unexpected(std::move(s.error()));
    return out;
  } else if constexpr (Record<D>) {
    static_assert(std::is_default_constructible_v<D>,
                  "records decode field by field into a default-constructed value");
    D out{};
    if (auto s = detail::decode_fields(r, out); !s) return std::unexpected(std::move(s.error()));
    return out;
  } else {
    static_assert(detail::kAlwaysFalse<D>, "type has no variable-width form: add a hook");
  }
}

// ---- Whole values -----------------------------------------------------------------------------

template <class T>
Bytes encode_varint(const T& v) {
  Bytes out;
  VarintWriter w(out);
  encode_value(w, v);
  return out;
}

// Reads one value from the start of `in`; bytes after it are not examined (callers that need a
// value to fill its frame check `remaining()` themselves through a VarintReader).
template <class T>
DecodeResult<T> decode_varint(ByteView in) {
  VarintReader r(in);
  return decode_value<T>(r);
}

}  // namespace base::codec
