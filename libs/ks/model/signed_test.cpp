/*
 * Tests signing and verifying of timestamped values, their encoded layout and the clock. Fixed
 * clocks and keys made of one repeated byte keep the signatures reproducible. The layout test
 * rebuilds the signed bytes by hand in hex and hands their hash to verify_digest, so it notices an
 * encoding change that sign and verify, which share the encoder, would still agree on. The refusal
 * tests alter copies of one good signed value.
 */
#include <gtest/gtest.h>

#include "ks/model/secp_context.h"
#include "ks/model/signed.h"
#include "base/hex_test_support.h"

namespace ks::model {
namespace {

using base::test_support::hex;


// Stand-ins with the shapes of three request bodies.
struct NoFields {
  static constexpr std::string_view kName = "NoFields";
  static constexpr auto fields() { return std::tuple{}; }
};
struct Since {
  std::uint64_t since_metadata_version = 0;
  static constexpr std::string_view kName = "Since";
  static constexpr auto fields() {
    return std::tuple{base::field("since_metadata_version", &Since::since_metadata_version)};
  }
};
struct DocRequest {
  base::Uuid id;
  Hmac hmac{};
  static constexpr std::string_view kName = "DocRequest";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &DocRequest::id), base::field("hmac", &DocRequest::hmac)};
  }
};

// Half the secp256k1 group order, rounded down, in big-endian hex: the largest s that still counts
// as low.
constexpr std::string_view kHalfOrder =
    "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";

// The parse result is dereferenced unchecked, so `b` must give a scalar between 1 and the group
// order minus 1. Neither 0 nor 0xff does; the tests here pass 1 to 39.
SecretKey test_key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return *SecretKey::parse(k);
}

auto fixed_clock(std::int64_t t) {
  return [t] { return t; };
}

TEST(Sign, KnownSignatureOfPrivateKeyOne) {
  // The widely published RFC 6979 vector: key 1, message "Satoshi Nakamoto", low s.
  std::array<std::uint8_t, 32> one{};
  // Scalars are big-endian, so setting the last byte gives the number 1.
  one[31] = 1;
  auto sig = sign_digest(*SecretKey::parse(one), sha256(base::as_bytes("Satoshi Nakamoto")));
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::to_hex(*sig),
            "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
            "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
}

TEST(Sign, SignedBytesOfTheRequestShapes) {
  SecretKey sk = test_key(7);
  PublicKey pk = sk.public_key();
  const std::int64_t t = 1'700'000'000'123;
  const std::string ts = "7b68e5cf8b010000";  // t, 8 bytes little-endian

  // A value without fields encodes to no bytes, so the eight timestamp bytes are the whole signed
  // message.
  auto empty = sign(sk, pk, NoFields{}, fixed_clock(t));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->timestamped_value.timestamp, t);
  EXPECT_TRUE(verify_digest(pk, empty->signature, sha256(hex(ts))));

  auto since = sign(sk, pk, Since{0x0102030405060708}, fixed_clock(t));
  ASSERT_TRUE(since);
  // The integer is little-endian as well and comes before the timestamp, giving 16 signed bytes.
  EXPECT_TRUE(verify_digest(pk, since->signature, sha256(hex("0807060504030201" + ts))));

  DocRequest doc;
  doc.id = *base::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  doc.hmac.fill(0xee);
  auto d = sign(sk, pk, doc, fixed_clock(t));
  ASSERT_TRUE(d);
  // The id is written with an 8-byte length (16, hence 10 00 ...) and the hmac without one: 8 + 16
  // + 32 + 8 = 64 bytes.
  base::Bytes signed_bytes =
      hex("1000000000000000"
          "00112233445566778899aabbccddeeff" +
          std::string(64, 'e') + ts);
  ASSERT_EQ(signed_bytes.size(), 64u);
  EXPECT_TRUE(verify_digest(pk, d->signature, sha256(signed_bytes)));

  // A negative time is signed as two's complement, so -5 becomes fb followed by seven ff bytes.
  auto before_epoch = sign(sk, pk, NoFields{}, fixed_clock(-5));
  ASSERT_TRUE(before_epoch);
  EXPECT_EQ(before_epoch->timestamped_value.timestamp, -5);
  EXPECT_TRUE(verify_digest(pk, before_epoch->signature, sha256(hex("fbffffffffffffff"))));
}

TEST(Sign, DeterministicLowSAndKeyAsPassed) {
  SecretKey sk = test_key(3);
  PublicKey pk = sk.public_key();
  auto a = sign(sk, pk, Since{42}, fixed_clock(1000));
  auto b = sign(sk, pk, Since{42}, fixed_clock(1000));
  // One millisecond later with the same key and value: the timestamp is part of the digest, so the
  // signature has to differ.
  auto c = sign(sk, pk, Since{42}, fixed_clock(1001));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(ks::encoding::encode_fixed(*a), ks::encoding::encode_fixed(*b));
  EXPECT_NE(a->signature, c->signature);

  base::Bytes half = hex(kHalfOrder);
  // Starts at 1 because 0 is no valid secret key. Many keys are tried since a single signature
  // could have a low s by chance.
  for (std::uint8_t i = 1; i < 40; ++i) {
    auto s = sign(test_key(i), pk, Since{i}, fixed_clock(i));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->signature.size(), 64u);
    // The signature is r then s, 32 bytes each, so the second half is s.
    base::Bytes s_half(s->signature.begin() + 32, s->signature.end());
    EXPECT_LE(s_half, half) << int(i);  // big-endian bytes compare as numbers
  }

  // The key in the result is the one passed in, even another account's.
  PublicKey other = test_key(9).public_key();
  auto foreign = sign(sk, other, NoFields{}, fixed_clock(0));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->public_key, other);
  // The signature was made with key 3 but is checked against the embedded key 9, so it does not
  // match.
  EXPECT_FALSE(verify(*foreign));
}

TEST(Sign, TheZeroKeyIsRefused) {
  // Signing fails before the public key is used, so an empty one does no harm here.
  auto r = sign(SecretKey{}, PublicKey{}, NoFields{}, fixed_clock(0));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().kind().signature_error(), nullptr);
  EXPECT_EQ(r.error().kind().signature_error()->tag(), SignatureError::SignatureParseError);
}

// Gives the tag of a failed verification. SignatureExpired serves as the fallback for a success or
// another kind of error: no test here expects it, so the caller's comparison fails too instead of
// a null pointer being read.
SignatureErrorTag sign_tag(const Result<void>& r) {
  EXPECT_FALSE(r);
  if (r || !r.error().kind().signature_error()) return SignatureErrorTag::SignatureExpired;
  return r.error().kind().signature_error()->tag();
}

TEST(Verify, AcceptsWhatSignMakesAndRefusesEveryChange) {
  SecretKey sk = test_key(5);
  PublicKey pk = sk.public_key();
  auto s = *sign(sk, pk, Since{77}, fixed_clock(123456));
  EXPECT_TRUE(verify(s));
  EXPECT_TRUE(verify(s, pk));

  auto value = s;
  value.timestamped_value.value.since_metadata_version = 78;
  EXPECT_EQ(sign_tag(verify(value)), SignatureError::SignatureInvalid);

  auto stamp = s;
  stamp.timestamped_value.timestamp += 1;
  EXPECT_EQ(sign_tag(verify(stamp)), SignatureError::SignatureInvalid);

  // The public key is not among the signed bytes. Swapping it is caught because the signature does
  // not match the new point, not because the digest changes.
  auto key = s;
  key.public_key = test_key(6).public_key();
  EXPECT_EQ(sign_tag(verify(key)), SignatureError::SignatureInvalid);

  // The expected signer is compared before any signature check, so this intact value reports
  // WrongPublicKey.
  EXPECT_EQ(sign_tag(verify(s, test_key(6).public_key())), SignatureError::WrongPublicKey);

  // Flips the lowest bit of each byte in turn. Only failure is expected, not a tag, since a
  // changed r or s may either leave the valid range and fail to parse, or parse and not match.
  for (std::size_t i = 0; i < 64; ++i) {
    auto sig = s;
    sig.signature[i] ^= 0x01;
    EXPECT_FALSE(verify(sig)) << i;
  }
  // 63 and 65 sit on either side of the one accepted length. The 65-byte case still begins with
  // the good signature, so it shows that extra bytes are refused rather than ignored.
  for (std::size_t n : {0u, 63u, 65u, 72u}) {
    auto sig = s;
    sig.signature.resize(n, 0);
    EXPECT_EQ(sign_tag(verify(sig)), SignatureError::SignatureParseError) << n;
  }
  auto no_key = s;
  no_key.public_key = PublicKey{};
  EXPECT_EQ(sign_tag(verify(no_key)), SignatureError::SignatureParseError);
}

TEST(Verify, AHighSIsRefused) {
  SecretKey sk = test_key(5);
  PublicKey pk = sk.public_key();
  auto s = *sign(sk, pk, Since{1}, fixed_clock(1));
  // (r, n - s) is the same signature in its high form.
  secp256k1_ecdsa_signature sig;
  ASSERT_TRUE(secp256k1_ecdsa_signature_parse_compact(secp_context(), &sig, s.signature.data()));
  std::array<std::uint8_t, 32> s_bytes{};
  std::copy(s.signature.begin() + 32, s.signature.end(), s_bytes.begin());
  // s is a 32-byte big-endian scalar like a secret key, so the key negation computes n - s in
  // place.
  ASSERT_TRUE(secp256k1_ec_seckey_negate(secp_context(), s_bytes.data()));
  auto high = s;
  std::copy(s_bytes.begin(), s_bytes.end(), high.signature.begin() + 32);
  // Plain ECDSA accepts both forms, but the library's verify takes only low s, and verify_digest
  // does not normalise before calling it.
  EXPECT_FALSE(verify(high));
}

TEST(Signed, LayoutAndForm) {
  SecretKey sk = test_key(5);
  PublicKey pk = sk.public_key();
  auto s = *sign(sk, pk, NoFields{}, fixed_clock(1));
  base::Bytes bytes = ks::encoding::encode_fixed(s);
  // timestamp 8, signature 8 + 64, key 8 + 65
  ASSERT_EQ(bytes.size(), 8u + 72u + 73u);
  // Timestamp 1, then the signature length 64 (0x40), both 8 bytes little-endian; the empty value
  // adds nothing in front.
  EXPECT_EQ(base::to_hex(base::ByteView(bytes).first(16)), "01000000000000004000000000000000");
  auto back = ks::encoding::decode_fixed<ECSigned<NoFields>>(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(verify(*back));
  EXPECT_TRUE(base::debug_string(s).starts_with(
      "ECSigned { timestamped_value: Timestamped { value: NoFields, timestamp: 1 }, signature: ["));
}

TEST(GetTime, IsMillisecondsSinceTheEpoch) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto t = get_time();
  // Holds because `before` was read first, provided the system clock is not set back in between.
  EXPECT_GE(t, before);
  // A clock counting seconds would give a figure a thousand times smaller and fail this bound.
  EXPECT_GT(t, 1'600'000'000'000);
}

}  // namespace
}  // namespace ks::model
