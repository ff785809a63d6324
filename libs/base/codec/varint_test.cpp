/*
 * Pins the exact bytes and the exact error texts of the varint codec, so a change to the wire form
 * or to a message shows up as a failed comparison. Most tests encode a value and compare its hex
 * text, or decode a hex literal and compare the value or message that comes back. The tests share
 * no state, only the hex helpers at the top and the record types declared further down. Those
 * records combine the simple shapes into nested ones, which are read back whole and then cut at
 * each length.
 */
#include "base/codec/varint.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

using base::Bytes;
using base::codec::decode_varint;
using base::codec::encode_varint;
using base::codec::VarintReader;

// Dereferences the parse result without a check, so literals passed here must be well-formed hex
// with two digits a byte.
Bytes hex(std::string_view h) {
  return *base::from_hex(h);
}
std::string hex_of(const Bytes& b) {
  return base::to_hex(b);
}

// Returns the message of a decode that has to fail. The expectation is non-fatal, so an unexpected
// success still needs a return value: "<ok>" stands in, because error() must not be called on a
// result that holds a value.
template <class T>
std::string decode_error_text(std::string_view h) {
  auto in = hex(h);
  auto r = decode_varint<T>(in);
  EXPECT_FALSE(r.has_value()) << h;
  return r ? std::string("<ok>") : r.error().message();
}

// Values up to 250 are a single byte. Above that a marker gives the width of the little-endian
// number that follows: fb for two bytes, fc for four, fd for eight. So 300, which is 0x012c,
// becomes fb 2c 01. The cases sit on both sides of each change of width.
TEST(Varint, UnsignedFormsAreShortest) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "00"},
      {250, "fa"},
      {251, "fbfb00"},
      {300, "fb2c01"},
      {65535, "fbffff"},
      {65536, "fc00000100"},
      {4294967295ull, "fcffffffff"},
      {4294967296ull, "fd0000000001000000"},
  };
  for (auto [v, h] : cases) {
    EXPECT_EQ(hex_of(encode_varint(v)), h) << v;
    auto back = decode_varint<std::uint64_t>(hex(h));
    // Fatal on purpose: the next line dereferences the result.
    ASSERT_TRUE(back) << h;
    EXPECT_EQ(*back, v);
  }
}

// Zigzag maps v >= 0 to 2v and v < 0 to -2v - 1, and the result is then written like an unsigned
// value. So 125 becomes 250 and still fits one byte, while -126 becomes 251 and needs the fb form.
// The two 64-bit limits map to the two largest unsigned values, which shows that nothing overflows
// on the way.
TEST(Varint, SignedValuesAreZigzagged) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {63, "7e"},
      {-64, "7f"},
      {125, "fa"},
      {-125, "f9"},
      {-126, "fbfb00"},
      {std::numeric_limits<std::int64_t>::max(), "fdfeffffffffffffff"},
      {std::numeric_limits<std::int64_t>::min(), "fdffffffffffffffff"},
      {1700000000000, "fd00d0ca9f17030000"},
  };
  for (auto [v, h] : cases) {
    EXPECT_EQ(hex_of(encode_varint(v)), h) << v;
    auto back = decode_varint<std::int64_t>(hex(h));
    ASSERT_TRUE(back) << h;
    EXPECT_EQ(*back, v);
  }
}

// The encoder picks the shortest form, but the decoder takes 5 at each width up to the one the
// target type allows.
TEST(Varint, LongerFormsAreAccepted) {
  for (auto h : {"05", "fb0500", "fc05000000", "fd0500000000000000"})
    EXPECT_EQ(decode_varint<std::uint64_t>(hex(h)).value(), 5u) << h;
}

TEST(Varint, IntegerReadFailures) {
  // The value is 0 and would fit, but the marker alone decides: an eight-byte form is refused for
  // a 32-bit read.
  auto in = hex("fd0000000000000000");
  VarintReader idx(in);
  EXPECT_EQ(idx.read_varint_u32().error().message(),
            "InvalidIntegerType { expected: U32, found: U64 }");
  // A refused read leaves the position where it was, before the marker.
  EXPECT_EQ(idx.position(), 0u);

  auto fe = hex("fe00");
  EXPECT_EQ(VarintReader(fe).read_byte_string().error().message(),
            "InvalidIntegerType { expected: U64, found: U128 }");
  auto ff = hex("ff");
  EXPECT_EQ(VarintReader(ff).read_varint_count().error().message(),
            "InvalidIntegerType { expected: Usize, found: Reserved }");

  EXPECT_EQ(decode_error_text<std::uint64_t>(""), "UnexpectedEnd { additional: 1 }");
  // The count is what is still missing after the marker: fb needs two bytes and has one, fd needs
  // eight and has one.
  EXPECT_EQ(decode_error_text<std::uint64_t>("fb01"), "UnexpectedEnd { additional: 1 }");
  EXPECT_EQ(decode_error_text<std::uint64_t>("fc"), "UnexpectedEnd { additional: 4 }");
  EXPECT_EQ(decode_error_text<std::uint64_t>("fd01"), "UnexpectedEnd { additional: 7 }");
}

TEST(Varint, EmptyAndOptionalShapes) {
  EXPECT_EQ(hex_of(encode_varint(Bytes{})), "00");
  EXPECT_EQ(hex_of(encode_varint(std::string{})), "00");
  EXPECT_EQ(hex_of(encode_varint(std::vector<std::uint64_t>{})), "00");
  EXPECT_EQ(hex_of(encode_varint(std::optional<std::uint64_t>{})), "00");
  // A present zero keeps its own tag byte, so it stays distinct from an absent value.
  EXPECT_EQ(hex_of(encode_varint(std::optional<std::uint64_t>{0})), "0100");
  EXPECT_EQ(hex_of(encode_varint(std::string("ab"))), "026162");
  EXPECT_EQ(hex_of(encode_varint(true)), "01");

  EXPECT_EQ(decode_error_text<std::optional<std::uint64_t>>("02"),
            "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, "
            "found: 2 }");
  EXPECT_EQ(decode_error_text<bool>("02"), "InvalidBooleanValue(2)");
  EXPECT_EQ(decode_error_text<bool>(""), "UnexpectedEnd { additional: 1 }");
}

TEST(Varint, LengthIsCheckedBeforeAnythingIsReserved) {
  // 2^40 announced, 10 bytes present.
  auto in =
      hex("fd0000000000010000"
          "00000000000000000000");
  auto r = decode_varint<Bytes>(in);
  ASSERT_FALSE(r);
  // The whole announced length is compared with what is left, so the error names the full
  // shortfall rather than one byte.
  EXPECT_EQ(r.error(), base::codec::VarintDecodeError::unexpected_end((1ull << 40) - 10));

  // A sequence announcing 2^40 elements fails where the input runs out, after reserving no
  // more than the bound.
  auto seq = hex("fd000000000001000001020304");
  auto s = decode_varint<std::vector<std::uint64_t>>(seq);
  ASSERT_FALSE(s);
  // The four bytes present decode as 1, 2, 3 and 4; the fifth element then lacks its first byte.
  EXPECT_EQ(s.error().message(), "UnexpectedEnd { additional: 1 }");
}

// valid_up_to counts the good bytes before the fault. error_len is the length of the bad sequence,
// or None when the text ends inside a sequence that could still have been completed. In the last
// failing case f0 90 80 is a good start that 41 breaks, hence 3.
TEST(Varint, TextMustBeUtf8) {
  EXPECT_EQ(decode_error_text<std::string>("036162ff"),
            "Utf8 { inner: Utf8Error { valid_up_to: 2, error_len: Some(1) } }");
  EXPECT_EQ(decode_error_text<std::string>("0361e282"),
            "Utf8 { inner: Utf8Error { valid_up_to: 1, error_len: None } }");
  EXPECT_EQ(decode_error_text<std::string>("0361e041"),
            "Utf8 { inner: Utf8Error { valid_up_to: 1, error_len: Some(1) } }");
  EXPECT_EQ(decode_error_text<std::string>("04f0908041"),
            "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(3) } }");
  EXPECT_EQ(decode_varint<std::string>(hex("03e282ac")).value(), "\xe2\x82\xac");
}

TEST(Varint, UuidIsALengthPrefixedByteString) {
  auto u = base::Uuid::from_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  auto b = encode_varint(u);
  EXPECT_EQ(hex_of(b), "100102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(decode_varint<base::Uuid>(b).value(), u);
  EXPECT_EQ(decode_error_text<base::Uuid>("0f0102030405060708090a0b0c0d0e0f"),
            "OtherString(\"UUID parsing failed: invalid length: expected 16 bytes, found 15\")");
}

// The length is part of the type, so 32 bytes encode to exactly 32. Elements are read one at a
// time, which is why two bytes of input report one missing byte and not thirty.
TEST(Varint, ArraysHaveNoCount) {
  std::array<std::uint8_t, 32> a{};
  a[0] = 0xAA;
  auto b = encode_varint(a);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(b[0], 0xAA);
  EXPECT_EQ(decode_error_text<decltype(a)>("aabb"), "UnexpectedEnd { additional: 1 }");
}

enum class Mode : std::uint8_t { Read, Write, Owner };
constexpr auto enum_names(Mode) {
  return std::array<std::string_view, 3>{"Read", "Write", "Owner"};
}

// The order in fields() is the order on the wire, here and in the records below.
struct Link {
  base::Uuid target;
  static constexpr std::string_view kName = "Link";
  static constexpr auto fields() { return std::tuple{base::field("target", &Link::target)}; }
  bool operator==(const Link&) const = default;
};
// Has no fields and so encodes to no bytes; inside Kind only its index 00 remains.
struct Folder {
  static constexpr std::string_view kName = "Folder";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Folder&) const = default;
};
using Kind = std::variant<Folder, Link>;

struct Entry {
  Mode mode = Mode::Read;
  std::optional<std::int64_t> stamp;
  std::vector<Kind> kinds;
  std::string name;
  std::map<std::uint64_t, bool> flags;
  std::set<std::uint32_t> tags;
  static constexpr std::string_view kName = "Entry";
  static constexpr auto fields() {
    return std::tuple{base::field("mode", &Entry::mode),   base::field("stamp", &Entry::stamp),
                      base::field("kinds", &Entry::kinds), base::field("name", &Entry::name),
                      base::field("flags", &Entry::flags), base::field("tags", &Entry::tags)};
  }
  bool operator==(const Entry&) const = default;
};

TEST(Varint, RecordsEncodeFieldsInOrder) {
  // The tags are given as 7, 1 but come out sorted, and the name's length counts its two UTF-8
  // bytes, not one character.
  Entry e{Mode::Owner, -1, {Folder{}, Link{base::Uuid{}}}, "é", {{300, true}}, {7, 1}};
  auto b = encode_varint(e);
  EXPECT_EQ(hex_of(b),
            "02"    // mode
            "0101"  // stamp Some(-1)
            "02"
            "00"
            "01"
            "1000000000000000000000000000000000"  // kinds
            "02c3a9"                              // name
            "01"
            "fb2c01"
            "01"  // flags
            "02"
            "01"
            "07");  // tags, in set order
  EXPECT_EQ(decode_varint<Entry>(b).value(), e);
}

// Puts a length-prefixed field next to an unprefixed array, so a misplaced read of one shifts the
// other.
struct Sealed {
  Bytes value;
  std::array<std::uint8_t, 12> nonce{};
  static constexpr std::string_view kName = "Sealed";
  static constexpr auto fields() {
    return std::tuple{base::field("value", &Sealed::value), base::field("nonce", &Sealed::nonce)};
  }
  bool operator==(const Sealed&) const = default;
};
struct Holder {
  Kind kind;
  std::optional<Entry> entry;
  std::vector<Sealed> keys;
  Sealed name;
  std::optional<Sealed> extra;
  static constexpr std::string_view kName = "Holder";
  static constexpr auto fields() {
    return std::tuple{base::field("kind", &Holder::kind), base::field("entry", &Holder::entry),
                      base::field("keys", &Holder::keys), base::field("name", &Holder::name),
                      base::field("extra", &Holder::extra)};
  }
  bool operator==(const Holder&) const = default;
};
using Versions = std::variant<Holder, Entry>;

// Records inside variants inside optionals are decoded where they are kept; what comes out, and
// where a cut input stops, must be what reading each value on its own gives.
TEST(Varint, NestedRecordsReadBackWholeAndRefuseEveryCut) {
  Sealed s{{1, 2, 3}, {}};
  // A non-zero last byte makes a lost or shifted tail visible in the comparison.
  s.nonce[11] = 0xFE;
  const std::vector<Versions> values = {
      Holder{Link{base::Uuid::new_v4()}, Entry{Mode::Write, 7, {Folder{}}, "n", {}, {3}}, {s, s},
             s, std::nullopt},
      Holder{Folder{}, std::nullopt, {}, Sealed{}, s},
      Entry{Mode::Owner, std::nullopt, {Link{base::Uuid{}}, Folder{}}, "x", {{1, false}}, {}},
  };
  for (const auto& v : values) {
    const Bytes b = encode_varint(v);
    ASSERT_EQ(decode_varint<Versions>(b).value(), v);
    // Covers each proper prefix, the empty one included. The first value ends in the 00 tag of an
    // absent optional, so dropping that byte must fail too and not read as nullopt.
    for (std::size_t cut = 0; cut < b.size(); ++cut) {
      auto r = decode_varint<Versions>(base::ByteView(b).first(cut));
      ASSERT_FALSE(r) << cut;
      EXPECT_TRUE(std::holds_alternative<base::codec::decode_error::UnexpectedEnd>(r.error().kind))
          << cut << ": " << r.error().message();
    }
  }
  // A bad index deep inside is the same error as on its own.
  Bytes bad = encode_varint(values[0]);
  // Byte 0 is the index of Holder within Versions; its first field, the kind, starts at byte 1.
  bad[1] = 0x05;  // the kind's index
  EXPECT_EQ(decode_varint<Versions>(bad).error().message(),
            "OtherString(\"invalid value: integer `5`, expected variant index 0 <= i < 2\")");
}

TEST(Varint, EnumIndexOutOfRange) {
  EXPECT_EQ(decode_error_text<Mode>("03"),
            "OtherString(\"invalid value: integer `3`, expected variant index 0 <= i < 3\")");
  EXPECT_EQ(decode_error_text<Kind>("05"),
            "OtherString(\"invalid value: integer `5`, expected variant index 0 <= i < 2\")");
  // Variant indexes are read as 32-bit, so the width is refused before the index, a valid 0, is
  // looked at.
  EXPECT_EQ(decode_error_text<Kind>("fd0000000000000000"),
            "InvalidIntegerType { expected: U32, found: U64 }");
}

// Decoding stops at the end of the value and does not treat leftover input as an error.
TEST(Varint, BytesAfterAValueAreNotRead) {
  auto r = decode_varint<std::uint64_t>(hex("05ffff"));
  EXPECT_EQ(r.value(), 5u);
}

}  // namespace
