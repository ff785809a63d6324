/*
 * Checks the fixed binary encoding from both sides: values must encode to exact bytes and decode
 * back to equals, and damaged input must give a given error kind and text. Small records declared
 * up front supply the shapes, along with a leaf that has member hooks and a type from another
 * namespace that is coded by free functions. The round trips mostly run through expect_bytes,
 * while decoder<T>() hides the type so that failures of many types fit in one table. The later
 * tests look at the reader and writer themselves: where a failed read leaves the position, how
 * much memory a claimed count may reserve, and how the writer appends or only counts.
 */
#include "ks/encoding/fixed.h"

#include <gtest/gtest.h>

#include "base/hex_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace ks::encoding {
namespace {

using base::Bytes;

using base::test_support::hex;

// Stand-ins with the layouts of the model records, so that the shape rules are checked on their
// own here.
struct Empty {
  static constexpr std::string_view kName = "Empty";
  // No fields means no bytes, so a Stamped<Empty> is coded as its eight timestamp bytes alone.
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Empty&) const = default;
};

template <class T>
struct Stamped {
  T value;
  std::int64_t timestamp = 0;
  static constexpr std::string_view kName = "Timestamped";
  // Values are coded in the order listed here, with no names or padding between them, so swapping
  // the two entries would change the bytes.
  static constexpr auto fields() {
    return std::tuple{base::field("value", &Stamped::value),
                      base::field("timestamp", &Stamped::timestamp)};
  }
  bool operator==(const Stamped&) const = default;
};

// Two byte strings in a row, each behind its own eight-byte length: 3 and 12 bytes come to 8 + 3 +
// 8 + 12 = 31.
struct Sealed {
  Bytes value;
  Bytes nonce;
  static constexpr std::string_view kName = "AESEncrypted";
  static constexpr auto fields() {
    return std::tuple{base::field("value", &Sealed::value), base::field("nonce", &Sealed::nonce)};
  }
  bool operator==(const Sealed&) const = default;
};

// Document, Folder and Link are told apart only by their place in Kind, written as a four-byte
// index ahead of the fields: Folder is 01000000. Reordering the variant would change the encoding.
struct Document {
  static constexpr std::string_view kName = "Document";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Document&) const = default;
};
struct Folder {
  static constexpr std::string_view kName = "Folder";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Folder&) const = default;
};
struct Link {
  base::Uuid target;
  static constexpr std::string_view kName = "Link";
  static constexpr auto fields() { return std::tuple{base::field("target", &Link::target)}; }
  bool operator==(const Link&) const = default;
};
using Kind = std::variant<Document, Folder, Link>;

// The one-byte underlying type does not show in the encoding: an enumerator is written as a
// four-byte index, Owner as 02000000.
enum class Mode : std::uint8_t { Read, Write, Owner };
// Names stand in enumerator order, because they are matched to values by index. The function has
// to stay in the namespace of Mode to be found by argument-dependent lookup.
constexpr auto enum_names(Mode) {
  return std::array<std::string_view, 3>{"Read", "Write", "Owner"};
}

// Together with Other this makes a variant of two alternatives, which shows that the bound in the
// index failure follows the type: "0 <= i < 2" here, "0 <= i < 3" for Kind.
struct Two {
  std::uint8_t x = 0;
  static constexpr std::string_view kName = "Two";
  static constexpr auto fields() { return std::tuple{base::field("x", &Two::x)}; }
  bool operator==(const Two&) const = default;
};
struct Other {
  static constexpr std::string_view kName = "Other";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Other&) const = default;
};
using TwoVariants = std::variant<Two, Other>;

// A leaf with its own rule: written as a length-prefixed block, refused unless it holds 3 bytes.
struct Triple {
  std::array<std::uint8_t, 3> b{};
  // write_bytes puts an eight-byte length first, so {7, 8, 9} becomes 0300000000000000 070809. A
  // plain std::array has no such prefix.
  void encode_fixed(FixedWriter& w) const { w.write_bytes(b); }
  static FixedResult<Triple> decode_fixed(FixedReader& r) {
    auto v = r.read_bytes_view();
    if (!v) return std::unexpected(v.error());
    // The length comes from the input, so it has to be checked before the copy: b has room for
    // exactly three bytes.
    if (v->size() != 3) return std::unexpected(FixedCodecError::message("Invalid triple"));
    Triple t;
    std::copy(v->begin(), v->end(), t.b.begin());
    return t;
  }
  bool operator==(const Triple&) const = default;
};
// Sets the leaf inside an optional and ahead of another field, so a round trip also shows that its
// hook leaves the reader exactly at counter.
struct HoldsTriple {
  std::optional<Triple> t;
  std::uint32_t counter = 0;
  static constexpr std::string_view kName = "HoldsTriple";
  static constexpr auto fields() {
    return std::tuple{base::field("t", &HoldsTriple::t),
                      base::field("counter", &HoldsTriple::counter)};
  }
  bool operator==(const HoldsTriple&) const = default;
};

}  // namespace
}  // namespace ks::encoding

// A type of another module, coded through free functions in its own namespace.
namespace elsewhere {
struct Flag {
  bool on = false;
  bool operator==(const Flag&) const = default;
};
// Found by argument-dependent lookup through Flag, so it must stay in this namespace. Writing 7
// for true, where the built-in bool rule writes 1, shows in the bytes that this function was the
// one used.
inline void fixed_encode(ks::encoding::FixedWriter& w, const Flag& f) {
  w.write_u8(f.on ? 7 : 0);
}
// Overloads cannot differ by return type alone, so the unused std::type_identity argument names
// the wanted type, and it also brings this namespace into the lookup.
inline ks::encoding::FixedResult<Flag> fixed_decode(ks::encoding::FixedReader& r,
                                                    std::type_identity<Flag>) {
  auto b = r.read_u8();
  if (!b) return std::unexpected(b.error());
  // Bytes other than 7 read as false rather than failing, unlike a bool, which refuses everything
  // but 0 and 1.
  return Flag{*b == 7};
}
}  // namespace elsewhere

namespace ks::encoding {
namespace {

// All sixteen bytes differ, so a change of byte order would show in the comparison.
const base::Uuid kFixedId = base::Uuid::from_bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                               0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});

// Encodes v, compares it with the wanted hex, checks that fixed_size predicts the same length, and
// decodes the bytes again. The wanted text goes through hex() and back, so spaces may set its
// parts apart. T needs an equality under which a value equals itself, which rules out NaN.
template <class T>
void expect_bytes(const T& v, std::string_view want) {
  Bytes got = encode_fixed(v);
  EXPECT_EQ(base::to_hex(got), base::to_hex(hex(want)));
  EXPECT_EQ(fixed_size(v), got.size());
  auto back = decode_fixed<T>(got);
  // Guards the dereference below. A failed ASSERT leaves only this helper, so the calling test
  // goes on with its next line.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(*back == v);
}

TEST(FixedEncoding, ShapesHaveTheirExactBytes) {
  expect_bytes(std::string(), "0000000000000000");
  expect_bytes(std::string("ab"), "0200000000000000 6162");
  expect_bytes(std::vector<std::uint64_t>{}, "0000000000000000");
  // An optional is one tag byte, 00 or 01, followed by the value only when there is one.
  expect_bytes(std::optional<std::uint64_t>{}, "00");
  expect_bytes(std::optional<std::uint64_t>{7}, "01 0700000000000000");
  expect_bytes(true, "01");
  expect_bytes(false, "00");
  // Integers are little-endian two's complement at their full width, so -2 is fe followed by seven
  // ff.
  expect_bytes(std::int64_t{-2}, "feffffffffffffff");
  expect_bytes(std::uint32_t{1}, "01000000");
  expect_bytes(std::uint8_t{0xab}, "ab");
  expect_bytes(kFixedId, "1000000000000000 00112233445566778899aabbccddeeff");
  expect_bytes(std::array<std::uint8_t, 4>{1, 2, 3, 4}, "01020304");
  expect_bytes(Mode::Owner, "02000000");
  expect_bytes(Stamped<Empty>{Empty{}, 1000}, "e803000000000000");
  expect_bytes(Kind{Folder{}}, "01000000");
  expect_bytes(Kind{Link{kFixedId}}, "02000000 1000000000000000 00112233445566778899aabbccddeeff");
  // 4 bytes of index, 8 of length and 16 of id make 28.
  EXPECT_EQ(encode_fixed(Kind{Link{kFixedId}}).size(), 28u);
  expect_bytes(Sealed{{1, 2, 3}, Bytes(12, 9)},
               "0300000000000000 010203 0c00000000000000 090909090909090909090909");
  EXPECT_EQ(encode_fixed(Sealed{{1, 2, 3}, Bytes(12, 9)}).size(), 31u);
  expect_bytes(HoldsTriple{Triple{{7, 8, 9}}, 5}, "01 0300000000000000 070809 05000000");
  expect_bytes(std::vector<elsewhere::Flag>{{true}, {false}}, "0200000000000000 07 00");
  // A map is a count followed by each key and its value, in key order for std::map. The empty
  // string of key 2 still takes its eight length bytes.
  expect_bytes(std::map<std::uint8_t, std::string>{{1, "a"}, {2, ""}},
               "0200000000000000 01 010000000000000061 02 0000000000000000");
}

TEST(FixedEncoding, FloatsKeepTheirBitPatterns) {
  expect_bytes(1.0f, "0000803f");
  // Negative zero compares equal to positive zero, so the == in expect_bytes would miss a lost
  // sign. The bytes and signbit are checked instead.
  EXPECT_EQ(base::to_hex(encode_fixed(-0.0f)), "00000080");
  auto neg_zero = decode_fixed<float>(hex("00000080"));
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(std::signbit(*neg_zero));
  // A quiet NaN with a payload and a signalling one come back bit for bit.
  for (std::string_view nan : {"0100c07f", "0100807f", "ffffffff", "0000807f"}) {
    auto v = decode_fixed<float>(hex(nan));
    ASSERT_TRUE(v.has_value());
    // Compared as hex because a NaN is unequal even to itself. The patterns are little-endian, so
    // 0100c07f is 0x7fc00001; the last one, 0x7f800000, is positive infinity.
    EXPECT_EQ(base::to_hex(encode_fixed(*v)), nan);
  }
}

TEST(FixedEncoding, BytesAfterAValueAreIgnored) {
  // Only the first four bytes are taken and ffff stays unread, so a successful decode does not
  // mean that the input was used up.
  auto v = decode_fixed<std::uint32_t>(hex("05000000 ffff"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 5u);
}

struct FailureCase {
  std::string name;
  // Returns the error, or nothing when the input decoded after all, which the test counts as a
  // failure.
  std::function<std::optional<FixedCodecError>(base::ByteView)> decode;
  std::string input;
  FixedErrorKind kind;
  std::string text;
};

// Wraps decode_fixed<T> so that T vanishes from the signature and the decoded value is dropped.
template <class T>
std::function<std::optional<FixedCodecError>(base::ByteView)> decoder() {
  return [](base::ByteView b) -> std::optional<FixedCodecError> {
    auto r = decode_fixed<T>(b);
    if (r) return std::nullopt;
    return r.error();
  };
}

TEST(FixedEncoding, FailuresHaveTheirKindsAndTexts) {
  // Short input has two texts under the one kind Io. Strings, ids and the value in Sealed whose
  // length runs past the input give "io error: " with nothing after it, while fixed-width reads
  // and a Bytes decoded on its own name the end of file. Only the text tells the two apart.
  const std::vector<FailureCase> cases = {
      {"variant index at the count", decoder<Kind>(), "03000000", FixedErrorKind::Message,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"enum index at the count", decoder<Mode>(), "03000000", FixedErrorKind::Message,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"two-variant index", decoder<TwoVariants>(), "02000000", FixedErrorKind::Message,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"bool byte 2", decoder<bool>(), "02", FixedErrorKind::InvalidBool,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"option tag 5", decoder<std::optional<std::uint8_t>>(), "05", FixedErrorKind::InvalidTag,
       "tag for enum is not valid, found 5"},
      {"uuid of 15 bytes", decoder<base::Uuid>(), "0f00000000000000 000102030405060708090a0b0c0d0e",
       FixedErrorKind::Message, "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"uuid of 17 bytes", decoder<base::Uuid>(),
       "1100000000000000 000102030405060708090a0b0c0d0e0f10", FixedErrorKind::Message,
       "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {"uuid bytes missing", decoder<base::Uuid>(), "1000000000000000 0001", FixedErrorKind::Io,
       "io error: "},
      {"timestamp cut", decoder<Stamped<Empty>>(), "e80300", FixedErrorKind::Io,
       "io error: unexpected end of file"},
      {"variant index cut", decoder<Kind>(), "0100", FixedErrorKind::Io,
       "io error: unexpected end of file"},
      {"length cut", decoder<std::string>(), "01000000", FixedErrorKind::Io,
       "io error: unexpected end of file"},
      {"string longer than input", decoder<std::string>(), "0500000000000000 6162",
       FixedErrorKind::Io, "io error: "},
      {"ciphertext longer than input", decoder<Sealed>(), "0400000000000000 010203",
       FixedErrorKind::Io, "io error: "},
      {"array byte missing", decoder<std::array<std::uint8_t, 32>>(), "0102", FixedErrorKind::Io,
       "io error: unexpected end of file"},
      {"plaintext bytes missing", decoder<Bytes>(), "0400000000000000 010203", FixedErrorKind::Io,
       "io error: unexpected end of file"},
      {"invalid utf-8", decoder<std::string>(), "0300000000000000 6162ff",
       FixedErrorKind::InvalidUtf8,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"unfinished utf-8", decoder<std::string>(), "0300000000000000 61e282",
       FixedErrorKind::InvalidUtf8,
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"leaf rule", decoder<HoldsTriple>(), "01 0200000000000000 0102", FixedErrorKind::Message,
       "Invalid triple"},
      {"list element cut", decoder<std::vector<std::uint32_t>>(), "0200000000000000 01000000 0200",
       FixedErrorKind::Io, "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto err = c.decode(hex(c.input));
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->kind(), c.kind) << c.name;
    EXPECT_EQ(err->text(), c.text) << c.name;
  }
  // No input in the table leads to these two errors, so they are built directly.
  EXPECT_EQ(FixedCodecError::invalid_char().text(), "char is not valid");
  EXPECT_EQ(FixedCodecError::size_limit().text(), "the size limit has been reached");
}

TEST(FixedEncoding, ErrorsHaveDiagnosticForms) {
  EXPECT_EQ(base::debug_string(FixedCodecError::unexpected_eof()),
            "Io(\"unexpected end of file\")");
  EXPECT_EQ(base::debug_string(FixedCodecError::invalid_utf8(2, 1)),
            "InvalidUtf8Encoding(Utf8Error { valid_up_to: 2, error_len: Some(1) })");
  // The first argument counts the valid bytes before the fault. Without a second one the sequence
  // was cut short by the end of the text, as with 61e282, where e2 opens three bytes and only two
  // are there.
  EXPECT_EQ(base::debug_string(FixedCodecError::invalid_utf8(1, std::nullopt)),
            "InvalidUtf8Encoding(Utf8Error { valid_up_to: 1, error_len: None })");
  EXPECT_EQ(base::debug_string(FixedCodecError::invalid_bool(2)), "InvalidBoolEncoding(2)");
  EXPECT_EQ(base::debug_string(FixedCodecError::invalid_tag(5)), "InvalidTagEncoding(5)");
  EXPECT_EQ(base::debug_string(FixedCodecError::invalid_variant(3, 3)),
            "Custom(\"invalid value: integer `3`, expected variant index 0 <= i < 3\")");
}

TEST(FixedEncoding, AFailedReadConsumesNothingOfItsField) {
  Bytes in = hex("0500000000000000 6162");
  FixedReader r(in);
  auto s = r.read_string();
  ASSERT_FALSE(s.has_value());
  // The length 5 was read before the two remaining bytes proved too few, so the reader has to step
  // back over it. The read_u64 below then gets that same 5.
  EXPECT_EQ(r.position(), 0u);
  auto n = r.read_u64();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5u);
}

TEST(FixedEncoding, ACountNeverReservesMoreThanTheBudget) {
  // The result is the smaller of the count and 1,048,576 bytes divided by the element size:
  // 262,144 for a four-byte float, 65,536 for a sixteen-byte id.
  EXPECT_EQ(fixed_reserve_count<std::uint8_t>(1u << 30), 1'048'576u);
  EXPECT_EQ(fixed_reserve_count<float>(1'000'000), 262'144u);
  EXPECT_EQ(fixed_reserve_count<float>(10), 10u);
  EXPECT_EQ(fixed_reserve_count<base::Uuid>(1u << 20), 65'536u);
  struct R256 {
    char b[256];
  };
  struct R552 {
    char b[552];
  };
  struct R24 {
    char b[24];
  };
  EXPECT_EQ(fixed_reserve_count<R256>(1u << 30), 4'096u);
  // 552 does not divide the budget evenly: 1,048,576 / 552 is 1,899.6, rounded down so that the
  // reservation stays within it.
  EXPECT_EQ(fixed_reserve_count<R552>(1u << 30), 1'899u);
  EXPECT_EQ(fixed_reserve_count<R24>(1u << 30), 43'690u);

  // A count of 2^40 followed by two elements runs out of input after them.
  Bytes huge = hex("0000000000010000 0100000000000000 0200000000000000");
  FixedReader r(huge);
  auto v = r.read<std::vector<std::uint64_t>>();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "io error: unexpected end of file");
  EXPECT_LE(r.largest_reservation(), kReserveBudget);

  // A million floats: room for 262,144 ahead, the rest as they come.
  Bytes floats(8 + 4 * 1'000'000, 0);
  // The low three bytes of the little-endian count: 0x0f4240 is 1,000,000. The zeros after the
  // prefix are the elements, each 0.0f.
  floats[0] = 0x40;
  floats[1] = 0x42;
  floats[2] = 0x0f;
  FixedReader fr(floats);
  auto fl = fr.read<std::vector<float>>();
  ASSERT_TRUE(fl.has_value());
  EXPECT_EQ(fl->size(), 1'000'000u);
  // Measured in bytes, and only for room reserved ahead: the vector outgrows this while it fills,
  // yet the figure stays at the first reservation.
  EXPECT_EQ(fr.largest_reservation(), 262'144u * sizeof(float));

  Bytes ten(8 + 40, 0);
  ten[0] = 10;
  auto t = decode_fixed<std::vector<float>>(ten);
  ASSERT_TRUE(t.has_value());
  // A capacity equal to the size shows that a small count is reserved as it stands, with no growth
  // while reading.
  EXPECT_EQ(t->capacity(), 10u);

  // A plaintext that claims more than the input holds reserves nothing for the claim.
  Bytes plain = hex("ffffffffffffff7f 0102");
  FixedReader pr(plain);
  auto p = pr.read_byte_seq();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "io error: unexpected end of file");
  // A list may reserve up to the budget before its elements are read, but this claim of 2^63 - 1
  // bytes with two present reserves nothing at all.
  EXPECT_EQ(pr.largest_reservation(), 0u);
}

TEST(FixedEncoding, SetsAndMapsAcceptAnyOrder) {
  base::Uuid a = kFixedId;
  base::Uuid b = kFixedId;
  // Makes b sort after a, so the sequence b, a, b written below is both out of order and holds a
  // duplicate. Decoding accepts it and keeps two ids.
  b.bytes[0] = 0xff;
  Bytes body;
  FixedWriter w(body);
  w.write_len(3);
  w.write(b);
  w.write(a);
  w.write(b);
  auto s = decode_fixed<std::set<base::Uuid>>(body);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::set<base::Uuid>{a, b}));

  auto hashed = decode_fixed<std::unordered_set<base::Uuid>>(body);
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(*hashed, (std::unordered_set<base::Uuid>{a, b}));
  // The duplicate is gone: a count of 8 bytes plus two ids of 8 + 16 each. The size is the same in
  // whatever order the hash set is walked.
  EXPECT_EQ(encode_fixed(*hashed).size(), 8 + 2 * 24u);

  // Key 2 comes before key 1, so the ordered map has to sort what it reads.
  Bytes map = hex("0200000000000000 02 05000000 01 04000000");
  auto hashed_map = decode_fixed<std::unordered_map<std::uint8_t, std::uint32_t>>(map);
  ASSERT_TRUE(hashed_map.has_value());
  EXPECT_EQ(hashed_map->at(2), 5u);
  auto m = decode_fixed<std::map<std::uint8_t, std::uint32_t>>(map);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::uint8_t, std::uint32_t>{{1, 4}, {2, 5}}));
}

TEST(FixedEncoding, AppendingWriterKeepsWhatWasThere) {
  Bytes out = {0xaa};
  encode_fixed_into(std::uint32_t{1}, out);
  EXPECT_EQ(base::to_hex(out), "aa01000000");
  // A writer without a buffer: it takes the same calls and only adds up the sizes, here 8 + 3 + 8
  // + 12.
  FixedWriter counter{FixedWriter::CountOnly{}};
  counter.write(Sealed{{1, 2, 3}, Bytes(12, 0)});
  EXPECT_EQ(counter.size(), 31u);
}

}  // namespace
}  // namespace ks::encoding
