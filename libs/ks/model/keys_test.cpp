/*
 * Checks how public and secret keys are read from bytes, written back and printed, both directly
 * and through the fixed-width and variable-width encodings. Most expectations use the secret key
 * 1, whose public key is the generator point, so the expected bytes can be put together from the
 * constants below. Random keys serve where only agreement between two reads matters. A public key
 * is written as 65 uncompressed bytes whatever form it was read from, and a secret key as 32
 * bytes, each behind its length. Malformed keys must come back as errors with a set text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/codec/varint.h"
#include "ks/encoding/fixed.h"
#include "ks/model/public_key.h"
#include "ks/model/secret_key.h"
#include "base/hex_test_support.h"

namespace ks::model {
namespace {

using base::test_support::hex;

// The generator point: the public key of the secret key 1.
constexpr std::string_view kGx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view kGy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// A secret key is valid from 1 up to one below this number, so the number itself must be refused.
constexpr std::string_view kOrder =
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// The largest valid secret key: the last byte is 40 where the order ends in 41.
constexpr std::string_view kOrderMinus1 =
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";


// For hex known to be a valid key only, because the result is dereferenced unchecked. Tests of
// refused keys call parse themselves.
SecretKey key_of(std::string_view h) {
  return *SecretKey::parse(hex(h));
}

// 63 zeros and a 1 make 64 digits, which is 32 big-endian bytes holding the value 1.
std::string one_hex() {
  return std::string(63, '0') + "1";
}

TEST(PublicKey, EveryAcceptedFormReadsAsTheUncompressedPoint) {
  // One prefix byte and two coordinates of 32 bytes each give 65 bytes, the form each accepted
  // input must end up in.
  const std::string uncompressed = "04" + std::string(kGx) + std::string(kGy);
  // Gy is even, so the compressed and hybrid prefixes are 02 and 06.
  const struct {
    std::string input;
    bool ok;
  } cases[] = {
      {uncompressed, true},
      {"02" + std::string(kGx), true},
      {std::string(kGx) + std::string(kGy), true},  // 64 bytes without prefix
      {"06" + std::string(kGx) + std::string(kGy), true},
      {"07" + std::string(kGx) + std::string(kGy), false},  // hybrid parity mismatch
      {"05" + std::string(kGx) + std::string(kGy), false},
      {"04" + std::string(kGx) + std::string(kGx), false},  // not on the curve
      {"04" + std::string(kGx), false},                     // 33 bytes with 04
      {"", false},
  };
  for (const auto& c : cases) {
    auto k = PublicKey::parse(hex(c.input));
    // The assertion stops the test on a wrong outcome, so view() below is reached only with a key
    // present.
    ASSERT_EQ(k.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(base::to_hex(k->view()), uncompressed) << c.input;
    }
  }
}

// A point read once is remembered, so reading the keys of a database again is a comparison; a
// remembered point must answer exactly as the curve does, and nothing near one may slip in.
TEST(PublicKey, ReadsAgainAnswerAsTheFirstTime) {
  std::vector<PublicKey> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(SecretKey::generate().public_key());
  // The later passes read points that have been read before, and they must give the same answers
  // as the first.
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& k : keys) {
      auto again = PublicKey::parse(k.view());
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, k);
      // The decoder has to reach the same result as a direct parse of the same point.
      auto decoded = base::codec::decode_varint<PublicKey>(base::codec::encode_varint(k));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, k);
      // One bit off the last byte (Y): no longer on the curve, or another point's mirror.
      base::Bytes off(k.view().begin(), k.view().end());
      // The prefix, X and the first 31 bytes of Y still match a point just read, so a lookup
      // comparing less than the whole key would wrongly accept this.
      off.back() ^= 1;
      EXPECT_FALSE(PublicKey::parse(off)) << pass;
    }
  }
  const std::string uncompressed = "04" + std::string(kGx) + std::string(kGy);
  // The generator is read first so that the two refusals below happen once it is known: one input
  // shares its prefix and X, the other everything but the prefix.
  ASSERT_TRUE(PublicKey::parse(hex(uncompressed)));
  EXPECT_FALSE(PublicKey::parse(hex("04" + std::string(kGx) + std::string(kGx))));
  EXPECT_FALSE(PublicKey::parse(hex("05" + std::string(kGx) + std::string(kGy))));
}

// Tries both ends of the range: 0 and the order fail, one below the order passes.
TEST(SecretKey, RangeAndLengthChecks) {
  EXPECT_EQ(SecretKey::parse(hex(std::string(64, '0'))).error(), SecretKeyError::InvalidSecretKey);
  EXPECT_EQ(SecretKey::parse(hex(kOrder)).error(), SecretKeyError::InvalidSecretKey);
  EXPECT_TRUE(SecretKey::parse(hex(kOrderMinus1)));
  // 62 digits are 31 bytes. The length has its own error, distinct from that of a 32-byte value
  // out of range.
  EXPECT_EQ(SecretKey::parse(hex(std::string(62, '1'))).error(),
            SecretKeyError::InvalidInputLength);
  EXPECT_EQ(key_of(one_hex()).public_key().view().size(), 65u);
  EXPECT_EQ(base::to_hex(key_of(one_hex()).public_key().view()),
            "04" + std::string(kGx) + std::string(kGy));
  EXPECT_NE(SecretKey::generate(), SecretKey::generate());
}

TEST(Keys, DiagnosticFormsShowThePointAndHideTheSecret) {
  SecretKey sk = key_of(one_hex());
  EXPECT_EQ(base::debug_string(sk.public_key()),
            "PublicKey(04" + std::string(kGx) + std::string(kGy) + ")");
  // Both forms print the same fixed text, with no digit of the key in it.
  EXPECT_EQ(base::debug_string(sk), "SecretKey(..)");
  EXPECT_EQ(base::debug_pretty(sk), "SecretKey(..)");
}

TEST(Keys, FixedWidthFormsAndTheirFailures) {
  SecretKey sk = key_of(one_hex());
  PublicKey pk = sk.public_key();
  base::Bytes pk_bytes = ks::encoding::encode_fixed(pk);
  // Eight length bytes and the 65 bytes of the key.
  ASSERT_EQ(pk_bytes.size(), 73u);
  // The length 65 is 0x41, written low byte first over eight bytes; the ninth byte is the key's
  // own prefix 04.
  EXPECT_EQ(base::to_hex(base::ByteView(pk_bytes).first(9)), "410000000000000004");
  EXPECT_EQ(ks::encoding::decode_fixed<PublicKey>(pk_bytes).value(), pk);

  // A compressed key reads and writes back uncompressed.
  base::Bytes compressed = hex("2100000000000000");
  // The length 0x21 above is 33: the prefix 02 and the 32 bytes of X.
  auto c = hex("02" + std::string(kGx));
  compressed.insert(compressed.end(), c.begin(), c.end());
  auto read = ks::encoding::decode_fixed<PublicKey>(compressed);
  ASSERT_TRUE(read);
  // Reading 41 bytes and writing 73 is expected here, so encoded input can't be assumed to come
  // back byte for byte.
  EXPECT_EQ(ks::encoding::encode_fixed(*read), pk_bytes);

  // Bytes 0 to 7 are the length and byte 8 is the prefix, so index 9 is the first byte of X.
  base::Bytes bad = pk_bytes;
  bad[9] ^= 1;  // X changed: off the curve (or another point, never G)
  auto r = ks::encoding::decode_fixed<PublicKey>(bad);
  if (!r) {
    EXPECT_EQ(r.error().text(), "Invalid public key");
  } else {
    EXPECT_NE(*r, pk);
  }
  // The length says 5 and five bytes follow, so the failure comes from the key and not from input
  // running out.
  base::Bytes prefix_only =
      hex("0500000000000000"
          "0102030405");
  EXPECT_EQ(ks::encoding::decode_fixed<PublicKey>(prefix_only).error().text(),
            "Invalid public key");

  base::Bytes sk_bytes = ks::encoding::encode_fixed(sk);
  ASSERT_EQ(sk_bytes.size(), 40u);
  EXPECT_EQ(base::to_hex(base::ByteView(sk_bytes).first(8)), "2000000000000000");
  EXPECT_EQ(ks::encoding::decode_fixed<SecretKey>(sk_bytes).value(), sk);

  // The first row has a consistent length of 1, which is wrong for a key. The next two have the
  // right length but a value out of range. The last promises 32 bytes and brings two, so it fails
  // as a read error before any key check.
  const struct {
    std::string input;
    std::string text;
  } failures[] = {
      {"0100000000000000"
       "01",
       "Invalid input length"},
      {"2000000000000000" + std::string(64, '0'), "Invalid secret key"},
      {"2000000000000000" + std::string(kOrder), "Invalid secret key"},
      // Read byte by byte: a short key is the end of the input.
      {"2000000000000000"
       "0101",
       "io error: unexpected end of file"},
  };
  for (const auto& f : failures) {
    auto d = ks::encoding::decode_fixed<SecretKey>(hex(f.input));
    ASSERT_FALSE(d) << f.input;
    EXPECT_EQ(d.error().text(), f.text) << f.input;
  }
}

TEST(Keys, VariableWidthForms) {
  SecretKey sk = key_of(one_hex());
  PublicKey pk = sk.public_key();
  base::Bytes pk_bytes = base::codec::encode_varint(pk);
  // The length 65 takes a single byte here, so the total is 66 where the fixed-width form needs
  // 73.
  ASSERT_EQ(pk_bytes.size(), 66u);
  EXPECT_EQ(pk_bytes[0], 0x41);
  EXPECT_EQ(pk_bytes[1], 0x04);
  EXPECT_EQ(base::codec::decode_varint<PublicKey>(pk_bytes).value(), pk);

  base::Bytes compressed = {0x21};
  auto c = hex("02" + std::string(kGx));
  compressed.insert(compressed.end(), c.begin(), c.end());
  auto read = base::codec::decode_varint<PublicKey>(compressed);
  ASSERT_TRUE(read);
  EXPECT_EQ(base::codec::encode_varint(*read), pk_bytes);
  // Three bytes are announced and three follow, so the key itself is refused. This decoder wraps
  // the text in OtherString, unlike the fixed-width one.
  EXPECT_EQ(base::codec::decode_varint<PublicKey>(hex("0301020304")).error().message(),
            "OtherString(\"Invalid public key\")");

  base::Bytes sk_bytes = base::codec::encode_varint(sk);
  ASSERT_EQ(sk_bytes.size(), 33u);
  EXPECT_EQ(sk_bytes[0], 0x20);
  EXPECT_EQ(base::codec::decode_varint<SecretKey>(sk_bytes).value(), sk);
  // A length of 1 and one byte: the input is complete, but the key is too short.
  EXPECT_EQ(base::codec::decode_varint<SecretKey>(hex("0101")).error().message(),
            "OtherString(\"Invalid input length\")");
  EXPECT_EQ(
      base::codec::decode_varint<SecretKey>(hex("20" + std::string(64, '0'))).error().message(),
      "OtherString(\"Invalid secret key\")");
}

}  // namespace
}  // namespace ks::model
