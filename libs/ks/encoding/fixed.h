#pragma once
// The fixed-width binary encoding: the byte form that is signed, encrypted, stored in document
// files and sent on the binary wire. It carries no names, tags or record lengths, so writer and
// reader must agree on the type; both are derived from the type's declaration (base/reflect.h).
//
// Shape rules (every multi-byte integer little-endian, full width):
//   integers               1, 2, 4 or 8 bytes by their width; sizes and counts 8 bytes
//   float / double         the IEEE bit pattern, 4 / 8 bytes, every pattern as it is
//   bool                   1 byte, 0 or 1
//   std::string            8-byte length, then the UTF-8 bytes
//   base::Bytes            8-byte length, then the bytes (read as one block, see below)
//   std::array<uint8_t,N>  the N bytes, no length; other std::array: the N elements
//   vector, set            8-byte count, then the elements (std::set or std::unordered_set)
//   map                    8-byte count, then key, value per entry (std::map or unordered_map)
//   std::optional          tag byte 0 (absent) or 1 then the value
//   NamedEnum              4-byte variant index
//   Record                 its fields in the order of fields(); a record without fields is nothing
//   record variant         4-byte variant index, then the alternative's fields
//   std::monostate         nothing
//   base::Uuid             the length 16 (8 bytes), then the 16 bytes in text order
//
// Leaf types with their own rule (keys, ...) take part through two hooks, which the templates
// below prefer over every shape rule:
//   struct Leaf {
//     void encode_fixed(ks::encoding::FixedWriter& w) const;
//     static std::expected<Leaf, ks::encoding::FixedCodecError> decode_fixed(
//         ks::encoding::FixedReader& r);
//   };
// (concepts FixedEncodable / FixedDecodable). A type whose header cannot carry the members (it
// belongs to another module) takes part through free functions found by argument-dependent
// lookup in the type's namespace, declared in a header included before the encoding is used:
//   void fixed_encode(ks::encoding::FixedWriter& w, const Leaf& v);
//   ks::encoding::FixedResult<Leaf> fixed_decode(ks::encoding::FixedReader& r,
//                                                std::type_identity<Leaf>);
// (concepts FixedEncodableFree / FixedDecodableFree). encode_fixed writes through the writer's
// primitives; the same call also runs against a counting writer to size buffers, so it must
// write the same bytes every time and do nothing else. decode_fixed reads through the reader's
// primitives; a rule of the value's own fails with FixedCodecError::message(text).
//
// Records and record variants are read by default-constructing them and filling the fields in
// order, so they (and the types of their fields) must be default-constructible.
//
// Byte vectors. As a field (ciphertexts, nonces, signatures) a byte vector is read as one block
// whose length is checked against the bytes left before anything is copied; a short input fails
// with the io error of empty description. A byte vector decoded on its own (decode_fixed<Bytes>,
// the decrypted plaintext of a document) and a secret key are read as a count and single bytes
// (FixedReader::read_byte_seq): a short input fails with "unexpected end of file".
//
// Reservation bound: a count read from the input never reserves more than kReserveBudget bytes
// worth of elements before the elements have arrived (fixed_reserve_count).
#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/debug.h"
#include "base/utf8.h"
#include "base/reflect.h"
#include "base/traits.h"
#include "base/uuid.h"

namespace ks::encoding {

// The kinds of failure; texts in FixedCodecError::text().
enum class FixedErrorKind : std::uint8_t {
  Io,              // input ended early
  InvalidUtf8,     // string bytes are not UTF-8
  InvalidBool,     // bool byte other than 0 or 1
  InvalidChar,     // no valid character (no record of ours holds one)
  InvalidTag,      // option tag other than 0 or 1
  SizeLimit,       // a configured size limit (none is configured)
  UnknownLength,   // a sequence written without knowing its length (cannot happen here)
  SelfDescribing,  // a value of unknown type was asked for (cannot happen here)
  Message,         // a value's own rule: unknown variant, bad UUID length, bad key
};

class FixedCodecError {
 public:
  // The input ended inside a fixed-size field or a byte-by-byte sequence:
  // "io error: unexpected end of file".
  static FixedCodecError unexpected_eof();
  // A length prefix asks for more bytes than are left in a field read as one block:
  // "io error: " (the description is empty).
  static FixedCodecError short_block();
  // valid_up_to: length of the valid prefix; error_len: length of the invalid sequence after
  // it, nothing when the input ends inside a sequence.
  static FixedCodecError invalid_utf8(std::size_t valid_up_to,
                                      std::optional<std::size_t> error_len);
  static FixedCodecError invalid_bool(std::uint8_t byte);
  static FixedCodecError invalid_char();
  static FixedCodecError invalid_tag(std::uint8_t byte);
  static FixedCodecError size_limit();
  static FixedCodecError unknown_length();
  static FixedCodecError self_describing();
  static FixedCodecError message(std::string text);
  // "invalid value: integer `{index}`, expected {expected}".
  static FixedCodecError invalid_value(std::uint64_t index, std::string_view expected);
  // invalid_value with "variant index 0 <= i < {count}".
  static FixedCodecError invalid_variant(std::uint64_t index, std::size_t count);

  FixedErrorKind kind() const { return kind_; }
  // What callers show or wrap ("deserialize: {}").
  std::string text() const;

  // Io("unexpected end of file"), InvalidUtf8Encoding(Utf8Error { valid_up_to: 2,
  // error_len: Some(1) }), InvalidBoolEncoding(2), InvalidTagEncoding(5), Custom("..."), ...
  bool debug_fmt(base::Formatter& f) const;

  bool operator==(const FixedCodecError&) const = default;

 private:
  base::Utf8Error utf8_detail() const;

  FixedErrorKind kind_ = FixedErrorKind::Io;
  std::string detail_;              // Io description, Message text
  std::uint64_t a_ = 0;             // byte of bool/tag, valid_up_to
  std::optional<std::uint64_t> b_;  // error_len
};

template <class T>
using FixedResult = std::expected<T, FixedCodecError>;

// At most this many bytes of elements are reserved ahead of a count read from the input.
inline constexpr std::size_t kReserveBudget = 1u << 20;

// How many elements of `Elem` a reader reserves for a count read from the input.
template <class Elem>
constexpr std::size_t fixed_reserve_count(std::uint64_t count) {
  constexpr std::size_t per = kReserveBudget / std::max<std::size_t>(sizeof(Elem), 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, per));
}

class FixedWriter;
class FixedReader;

template <class T>
concept FixedEncodable = requires(const T& v, FixedWriter& w) {
  { v.encode_fixed(w) } -> std::same_as<void>;
};
template <class T>
concept FixedDecodable = requires(FixedReader& r) {
  { T::decode_fixed(r) } -> std::same_as<std::expected<T, FixedCodecError>>;
};

template <class T>
concept FixedEncodableFree = requires(const T& v, FixedWriter& w) {
  { fixed_encode(w, v) } -> std::same_as<void>;
};
template <class T>
concept FixedDecodableFree = requires(FixedReader& r) {
  { fixed_decode(r, std::type_identity<T>{}) } -> std::same_as<std::expected<T, FixedCodecError>>;
};

// Appends encoded values to a byte buffer, or only counts the bytes they take.
class FixedWriter {
 public:
  struct CountOnly {};

  // Writes into a buffer of its own (take()).
  FixedWriter() : out_(&own_) {}
  // Appends to `out`.
  explicit FixedWriter(base::Bytes& out) : out_(&out) {}
  // Stores nothing; size() is the number of bytes the writes would take.
  explicit FixedWriter(CountOnly) : out_(nullptr) {}
  FixedWriter(const FixedWriter&) = delete;
  FixedWriter& operator=(const FixedWriter&) = delete;

  bool counting() const { return out_ == nullptr; }
  // Bytes written (or counted) through this writer.
  std::size_t size() const { return written_; }
  // Room for `n` more bytes, so that writes of a known total never reallocate.
  void reserve(std::size_t n) {
    if (out_) out_->reserve(out_->size() + n);
  }

  void write_raw(base::ByteView b) {
    written_ += b.size();
    if (out_) out_->insert(out_->end(), b.begin(), b.end());
  }
  void write_u8(std::uint8_t v) {
    ++written_;
    if (out_) out_->push_back(v);
  }
  void write_u16(std::uint16_t v) { write_le(v); }
  void write_u32(std::uint32_t v) { write_le(v); }
  void write_u64(std::uint64_t v) { write_le(v); }
  void write_i64(std::int64_t v) { write_le(static_cast<std::uint64_t>(v)); }
  void write_f32(float v) { write_le(std::bit_cast<std::uint32_t>(v)); }
  void write_f64(double v) { write_le(std::bit_cast<std::uint64_t>(v)); }
  void write_bool(bool v) { write_u8(v ? 1 : 0); }
  // A length or count: 8 bytes.
  void write_len(std::size_t n) { write_u64(static_cast<std::uint64_t>(n)); }
  // Length, then the bytes.
  void write_bytes(base::ByteView b) {
    write_len(b.size());
    write_raw(b);
  }
  void write_str(std::string_view s) { write_bytes(base::as_bytes(s)); }
  // A variant index: 4 bytes.
  void write_variant(std::size_t index) { write_u32(static_cast<std::uint32_t>(index)); }

  // Any value by the shape rules.
  template <class T>
  void write(const T& v);

  // The own buffer (only for the default-constructed writer).
  base::Bytes take() { return std::move(own_); }

 private:
  template <class U>
  void write_le(U v) {
    written_ += sizeof(U);
    if (!out_) return;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }

  base::Bytes own_;
  base::Bytes* out_;
  std::size_t written_ = 0;
};

// Reads values front to back. Every read either takes exactly its bytes and advances, or fails
// and leaves the position where that read began.
class FixedReader {
 public:
  explicit FixedReader(base::ByteView data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  base::ByteView rest() const { return data_.subspan(pos_); }

  // A fixed-size run of n bytes (integers, a 32-byte array); short input is
  // "unexpected end of file".
  FixedResult<base::ByteView> read_exact(std::size_t n) {
    if (n > remaining()) return std::unexpected(FixedCodecError::unexpected_eof());
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  FixedResult<std::uint8_t> read_u8() {
    if (remaining() < 1) return std::unexpected(FixedCodecError::unexpected_eof());
    return data_[pos_++];
  }
  FixedResult<std::uint16_t> read_u16() { return read_le<std::uint16_t>(); }
  FixedResult<std::uint32_t> read_u32() { return read_le<std::uint32_t>(); }
  FixedResult<std::uint64_t> read_u64() { return read_le<std::uint64_t>(); }
  FixedResult<std::int64_t> read_i64() {
    auto v = read_le<std::uint64_t>();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int64_t>(*v);
  }
  FixedResult<float> read_f32() {
    auto v = read_le<std::uint32_t>();
    if (!v) return std::unexpected(v.error());
    return std::bit_cast<float>(*v);
  }
  FixedResult<double> read_f64() {
    auto v = read_le<std::uint64_t>();
    if (!v) return std::unexpected(v.error());
    return std::bit_cast<double>(*v);
  }
  FixedResult<bool> read_bool();
  // A length or count: 8 bytes.
  FixedResult<std::uint64_t> read_len() { return read_u64(); }

  // A length-prefixed block borrowed from the input; a length beyond the bytes left fails with
  // the io error of empty description and consumes nothing.
  FixedResult<base::ByteView> read_bytes_view();
  FixedResult<base::Bytes> read_byte_vec() {
    auto v = read_bytes_view();
    if (!v) return std::unexpected(v.error());
    return base::Bytes(v->begin(), v->end());
  }
  // A count, then that many single bytes (a decrypted plaintext, a secret key): short input is
  // "unexpected end of file". Nothing is reserved until the input is known to hold them all.
  FixedResult<base::Bytes> read_byte_seq();
  // Length-prefixed UTF-8.
  FixedResult<std::string> read_string();
  FixedResult<base::Uuid> read_uuid();
  // A 4-byte variant index below `count`, else the invalid-variant message.
  FixedResult<std::size_t> read_variant(std::size_t count);

  // Any value by the shape rules.
  template <class T>
  FixedResult<T> read();

  // Records how many bytes a reservation ahead of a count took; the largest is kept so that
  // the reservation bound can be observed.
  void note_reservation(std::size_t bytes) {
    largest_reservation_ = std::max(largest_reservation_, bytes);
  }
  std::size_t largest_reservation() const { return largest_reservation_; }

 private:
  template <class U>
  FixedResult<U> read_le() {
    if (remaining() < sizeof(U)) return std::unexpected(FixedCodecError::unexpected_eof());
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      v |= static_cast<U>(static_cast<U>(data_[pos_ + i]) << (8 * i));
    }
    pos_ += sizeof(U);
    return v;
  }

  base::ByteView data_;
  std::size_t pos_ = 0;
  std::size_t largest_reservation_ = 0;
};

namespace detail {

using base::traits::is_vector;
using base::traits::is_set;
using base::traits::is_map;
using base::traits::is_optional;
using base::traits::is_array;

template <class T>
constexpr bool kUnsupported = false;

}  // namespace detail

template <class T>
void FixedWriter::write(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (FixedEncodable<D>) {
    v.encode_fixed(*this);
  } else if constexpr (FixedEncodableFree<D>) {
    fixed_encode(*this, v);
  } else if constexpr (std::is_same_v<D, base::Uuid>) {
    write_bytes(v.bytes);
  } else if constexpr (base::Record<D>) {
    base::for_each_field(v, [&](std::string_view, const auto& m) {
      write(m);
      return true;
    });
  } else if constexpr (base::RecordVariant<D>) {
    write_variant(v.index());
    std::visit([&](const auto& alt) { write(alt); }, v);
  } else if constexpr (base::NamedEnum<D>) {
    write_variant(static_cast<std::size_t>(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    write_bool(v);
  } else if constexpr (std::is_same_v<D, char>) {
    static_assert(detail::kUnsupported<D>, "no record of ours holds a character");
  } else if constexpr (std::is_integral_v<D>) {
    write_le(static_cast<std::make_unsigned_t<D>>(v));
  } else if constexpr (std::is_same_v<D, float>) {
    write_f32(v);
  } else if constexpr (std::is_same_v<D, double>) {
    write_f64(v);
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    write_str(v);
  } else if constexpr (std::is_same_v<D, std::monostate>) {
  } else if constexpr (detail::is_optional<D>::value) {
    if (!v) {
      write_u8(0);
    } else {
      write_u8(1);
      write(*v);
    }
  } else if constexpr (std::is_same_v<D, base::Bytes>) {
    write_bytes(v);
  } else if constexpr (detail::is_array<D>::value) {
    if constexpr (std::is_same_v<typename D::value_type, std::uint8_t>) {
      write_raw(v);
    } else {
      for (const auto& e : v) write(e);
    }
  } else if constexpr (detail::is_vector<D>::value || detail::is_set<D>::value) {
    write_len(v.size());
    for (const auto& e : v) write(e);
  } else if constexpr (detail::is_map<D>::value) {
    write_len(v.size());
    for (const auto& [k, val] : v) {
      write(k);
      write(val);
    }
  } else {
    static_assert(detail::kUnsupported<D>, "type has no fixed-width form: add encode_fixed");
  }
}

template <class T>
FixedResult<T> FixedReader::read() {
  using D = T;
  if constexpr (FixedDecodable<D>) {
    return D::decode_fixed(*this);
  } else if constexpr (FixedDecodableFree<D>) {
    return fixed_decode(*this, std::type_identity<D>{});
  } else if constexpr (std::is_same_v<D, base::Uuid>) {
    return read_uuid();
  } else if constexpr (base::Record<D>) {
    D out{};
    std::optional<FixedCodecError> err;
    base::for_each_field(out, [&](std::string_view, auto& m) {
      auto r = read<std::remove_cvref_t<decltype(m)>>();
      if (!r) {
        err = std::move(r.error());
        return false;
      }
      m = std::move(*r);
      return true;
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
  } else if constexpr (base::RecordVariant<D>) {
    auto index = read_variant(std::variant_size_v<D>);
    if (!index) return std::unexpected(index.error());
    std::optional<D> out = base::variant_from_index<D>(*index);
    std::optional<FixedCodecError> err;
    std::visit(
        [&](auto& alt) {
          auto r = read<std::remove_cvref_t<decltype(alt)>>();
          if (r) {
            alt = std::move(*r);
          } else {
            err = std::move(r.error());
          }
        },
        *out);
    if (err) return std::unexpected(std::move(*err));
    return std::move(*out);
  } else if constexpr (base::NamedEnum<D>) {
    auto index = read_variant(base::enum_count<D>());
    if (!index) return std::unexpected(index.error());
    return static_cast<D>(*index);
  } else if constexpr (std::is_same_v<D, bool>) {
    return read_bool();
  } else if constexpr (std::is_same_v<D, char>) {
    static_assert(detail::kUnsupported<D>, "no record of ours holds a character");
  } else if constexpr (std::is_integral_v<D>) {
    auto v = read_le<std::make_unsigned_t<D>>();
    if (!v) return std::unexpected(v.error());
    return static_cast<D>(*v);
  } else if constexpr (std::is_same_v<D, float>) {
    return read_f32();
  } else if constexpr (std::is_same_v<D, double>) {
    return read_f64();
  } else if constexpr (std::is_same_v<D, std::string>) {
    return read_string();
  } else if constexpr (std::is_same_v<D, std::monostate>) {
    return D{};
  } else if constexpr (detail::is_optional<D>::value) {
    auto tag = read_u8();
    if (!tag) return std::unexpected(tag.error());
    if (*tag == 0) return D{};
    if (*tag != 1) return std::unexpected(FixedCodecError::invalid_tag(*tag));
    auto v = read<typename D::value_type>();
    if (!v) return std::unexpected(v.error());
    return D{std::move(*v)};
  } else if constexpr (std::is_same_v<D, base::Bytes>) {
    return read_byte_vec();
  } else if constexpr (detail::is_array<D>::value) {
    D out{};
    if constexpr (std::is_same_v<typename D::value_type, std::uint8_t>) {
      auto b = read_exact(out.size());
      if (!b) return std::unexpected(b.error());
      std::copy(b->begin(), b->end(), out.begin());
    } else {
      for (auto& e : out) {
        auto v = read<typename D::value_type>();
        if (!v) return std::unexpected(v.error());
        e = std::move(*v);
      }
    }
    return out;
  } else if constexpr (detail::is_vector<D>::value) {
    using E = typename D::value_type;
    auto count = read_len();
    if (!count) return std::unexpected(count.error());
    D out;
    const std::size_t ahead = fixed_reserve_count<E>(*count);
    out.reserve(ahead);
    note_reservation(ahead * sizeof(E));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto v = read<E>();
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (detail::is_set<D>::value) {
    using E = typename D::value_type;
    auto count = read_len();
    if (!count) return std::unexpected(count.error());
    D out;
    if constexpr (requires { out.reserve(std::size_t{}); }) {
      const std::size_t ahead = fixed_reserve_count<E>(*count);
      out.reserve(ahead);
      note_reservation(ahead * sizeof(E));
    }
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto v = read<E>();
      if (!v) return std::unexpected(v.error());
      // Writers send an ordered set in its order: hinted at the end, each element goes in
      // without a search of the tree (the server's list of every file id, on each sync).
      if constexpr (requires { out.reserve(std::size_t{}); }) {
        out.insert(std::move(*v));
      } else {
        out.insert(out.end(), std::move(*v));
      }
    }
    return out;
  } else if constexpr (detail::is_map<D>::value) {
    using K = typename D::key_type;
    using V = typename D::mapped_type;
    auto count = read_len();
    if (!count) return std::unexpected(count.error());
    D out;
    if constexpr (requires { out.reserve(std::size_t{}); }) {
      using Entry = typename D::value_type;
      const std::size_t ahead = fixed_reserve_count<Entry>(*count);
      out.reserve(ahead);
      note_reservation(ahead * sizeof(Entry));
    }
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto k = read<K>();
      if (!k) return std::unexpected(k.error());
      auto v = read<V>();
      if (!v) return std::unexpected(v.error());
      // A repeated key keeps its last value.
      out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return out;
  } else {
    static_assert(detail::kUnsupported<D>, "type has no fixed-width form: add decode_fixed");
  }
}

// The number of bytes encode_fixed(v) takes.
template <class T>
std::size_t fixed_size(const T& v) {
  FixedWriter w{FixedWriter::CountOnly{}};
  w.write(v);
  return w.size();
}

// Appends v to out, reserving its exact size first.
template <class T>
void encode_fixed_into(const T& v, base::Bytes& out) {
  FixedWriter w(out);
  w.reserve(fixed_size(v));
  w.write(v);
}

// A new buffer of exactly the encoded size holding v. Writing into memory does not fail for
// any type of ours.
template <class T>
base::Bytes encode_fixed(const T& v) {
  base::Bytes out;
  encode_fixed_into(v, out);
  return out;
}

// One value of T from the front of `bytes`; bytes after it are not looked at.
template <class T>
FixedResult<T> decode_fixed(base::ByteView bytes) {
  FixedReader r(bytes);
  if constexpr (std::is_same_v<T, base::Bytes>) {
    // A byte vector on its own is a decrypted plaintext: a count, then single bytes.
    return r.read_byte_seq();
  } else {
    return r.read<T>();
  }
}

}  // namespace ks::encoding
