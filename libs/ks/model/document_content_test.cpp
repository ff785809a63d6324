/*
 * Exercises the way from plain content to an encrypted body and back, and the ways it must fail.
 * The first test looks at the bare zlib stream, the next two at whole encrypted documents, and the
 * failure test builds bodies that break at one chosen step: decryption, inflation or the final
 * HMAC comparison. Where a bad stream is needed, it is encrypted properly so that the error can
 * only come from inflating it.
 */
#include "ks/model/document_content.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "ks/encoding/fixed.h"

namespace ks::model {
namespace {

using base::Bytes;

Bytes text_bytes(std::size_t n, char c = 'a') {
  return Bytes(n, static_cast<std::uint8_t>(c));
}

// The level a zlib stream was made at, from its header's FLEVEL bits: 0 for level 0 (stored
// blocks), 2 for the default level 6.
int header_flevel(const Bytes& stream) {
  // FLEVEL is the top two bits of the second header byte: 0x9C >> 6 is 2, 0x01 >> 6 is 0. A stream
  // too short to have that byte gives -1, which matches neither expected level.
  return stream.size() < 2 ? -1 : stream[1] >> 6;
}

TEST(DocumentContent, CompressionLevelByLengthAndFirstZeroByte) {
  // Index 7999 is the 8000th byte. The two long cases differ only in which side of that edge their
  // zero byte falls on, so an off-by-one in the scanned length fails one of them.
  Bytes zero_at_7999 = text_bytes(10000);
  zero_at_7999[7999] = 0;
  Bytes zero_at_8000 = text_bytes(10000);
  zero_at_8000[8000] = 0;
  Bytes short_zero = text_bytes(300);
  short_zero[299] = 0;
  const struct {
    const char* what;
    Bytes content;
    bool compressed;
  } cases[] = {
      {"empty", {}, false},
      {"255 bytes of text", text_bytes(255), false},
      {"256 bytes of text", text_bytes(256), true},
      {"zero byte at 7999", zero_at_7999, false},
      {"zero byte at 8000", zero_at_8000, true},
      {"zero byte in the last of 300", short_zero, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = deflate_document(c.content);
    ASSERT_TRUE(stream);
    EXPECT_EQ((*stream)[0], 0x78);  // deflate, 32 KiB window
    EXPECT_EQ(header_flevel(*stream), c.compressed ? 2 : 0);
    // One block header is enough because the stored cases are all under 64 KiB; empty content
    // still has one block and makes 11 bytes, 255 bytes make 266.
    if (!c.compressed) {
      // Stored blocks: header, one block header of 5 bytes per 64 KiB or part, Adler-32.
      EXPECT_EQ(stream->size(), c.content.size() + 2 + 5 + 4);
    } else {
      EXPECT_LT(stream->size(), c.content.size());
    }
    auto back = inflate_document(*stream);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.content);
  }
}

TEST(DocumentContent, EncryptedTwiceDiffersButHmacIsOfThePlainContent) {
  const AesKey key = new_aes_key();
  for (const Bytes& content : {Bytes{}, text_bytes(255, 'x'), text_bytes(5000, 'y')}) {
    auto a = encrypt_document(key, content);
    auto b = encrypt_document(key, content);
    ASSERT_TRUE(a && b);
    // This holds for empty content too: its stream is not empty, so there are bytes for the nonce
    // to change.
    EXPECT_NE(a->body.value, b->body.value);
    EXPECT_NE(a->body.nonce, b->body.nonce);
    EXPECT_EQ(a->body.nonce.size(), 12u);
    EXPECT_EQ(a->hmac, b->hmac);
    EXPECT_EQ(a->hmac, *hmac_sha256(key, {content}));
    EXPECT_EQ(*decrypt_document(key, a->body), content);
    EXPECT_EQ(*decrypt_checked_document(key, b->body, b->hmac), content);
    // The plaintext under the cipher is the framed zlib stream of the content.
    auto framed = aes_gcm_open(key, a->body.nonce, a->body.value);
    ASSERT_TRUE(framed);
    auto stream = encoding::decode_fixed<Bytes>(*framed);
    ASSERT_TRUE(stream);
    // Comparing with a second compression relies on the thread's encoder giving the same bytes
    // after each reset.
    EXPECT_EQ(*stream, *deflate_document(content));
  }
  // The same content under another key has another HMAC.
  EXPECT_NE(document_hmac(key, text_bytes(10)), document_hmac(new_aes_key(), text_bytes(10)));
}

TEST(DocumentContent, LargeMixedContentRoundTrips) {
  // The fixed seed makes the same content on every run.
  std::mt19937 rng(7);
  Bytes content;
  // Four letters compress well and the random bytes after them hardly at all. The 600000 bytes
  // together take inflate_document at least ten passes of its 64 KiB output step.
  for (int i = 0; i < 400000; ++i) content.push_back(static_cast<std::uint8_t>('a' + rng() % 4));
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<std::uint8_t>(rng()));
  const AesKey key = new_aes_key();
  auto enc = encrypt_document(key, content);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*decrypt_checked_document(key, enc->body, enc->hmac), content);
}

TEST(DocumentContent, BodiesThatDoNotReadBack) {
  const AesKey key = new_aes_key();
  auto enc = encrypt_document(key, text_bytes(400, 'q'));
  ASSERT_TRUE(enc);

  auto wrong_key = decrypt_document(new_aes_key(), enc->body);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind(), KsErrKind::crypto(CryptoError::Decryption));

  // A raw deflate stream (no zlib header) of well-formed framing.
  const Bytes content = text_bytes(300, 'r');
  z_stream zs{};
  // Negative window bits make zlib leave out both the header and the Adler-32 trailer.
  ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes raw(1024);
  zs.next_in = const_cast<Bytef*>(content.data());
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = raw.data();
  zs.avail_out = static_cast<uInt>(raw.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  raw.resize(zs.total_out);
  deflateEnd(&zs);
  const Bytes stream = *deflate_document(content);
  // Cuts into the 4-byte Adler-32 only: the whole content still inflates, but the stream never
  // reports its end, so running out of input must count as an error.
  const Bytes cut(stream.begin(), stream.end() - 3);
  for (const Bytes& bad : {raw, cut, Bytes{1, 2, 3}}) {
    // aes_encrypt frames and seals the bad bytes as it would good ones, so decryption passes and
    // inflation is what fails.
    auto body = aes_encrypt(key, bad);
    ASSERT_TRUE(body);
    auto r = decrypt_document(key, *body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind().tag(), KsErrKind::Unexpected);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().kind().unexpected_text()->rfind("unexpected compression error: ", 0), 0u)
        << *r.error().kind().unexpected_text();
  }

  // Another version of the same document: it authenticates under the key, but its HMAC is not
  // the one asked for.
  auto other = encrypt_document(key, text_bytes(400, 'z'));
  auto mismatch = decrypt_checked_document(key, other->body, enc->hmac);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), KsErrKind::crypto(CryptoError::HmacVerification));
}

TEST(DocumentContent, HmacEquality) {
  Hmac a{};
  a[31] = 1;
  Hmac b = a;
  EXPECT_TRUE(hmac_equal(a, b));
  // First, middle and last byte, one bit flipped in each: a comparison that stopped short of 32
  // bytes would miss the last.
  for (std::size_t i : {0u, 15u, 31u}) {
    Hmac c = a;
    c[i] ^= 0x80;
    EXPECT_FALSE(hmac_equal(a, c));
  }
}

}  // namespace
}  // namespace ks::model
