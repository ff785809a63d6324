#include <gtest/gtest.h>

#include "ks/model/secret_filename.h"
#include "ks/model/key_test_support.h"

namespace ks::model {
namespace {

using ks::model::test_support::key_from;


TEST(SecretFileName, HmacOfAIsOverTheEncodedName) {
  // HMAC-SHA256(00 01 .. 1f, 01 00 00 00 00 00 00 00 61), computed with Python's hmac.
  auto n = encrypt_file_name("a", key_from(100), key_from(0));
  ASSERT_TRUE(n);
  EXPECT_EQ(base::to_hex(n->hmac),
            "da96a6664e409c0c95db7602f234a2eab66ec1ea079346926922bac127e79908");
  // The encrypted plaintext is the same nine bytes.
  EXPECT_EQ(n->encrypted_value.value.size(), 9u + 16u);
}

TEST(SecretFileName, SiblingsShareHmacsButNotCiphertexts) {
  AesKey parent = key_from(0), other_parent = key_from(1);
  auto a = *encrypt_file_name("notes.md", key_from(10), parent);
  auto b = *encrypt_file_name("notes.md", key_from(20), parent);
  auto c = *encrypt_file_name("notes.md", key_from(10), other_parent);
  EXPECT_EQ(a.hmac, b.hmac);
  EXPECT_NE(a.encrypted_value, b.encrypted_value);
  EXPECT_NE(a.hmac, c.hmac);
}

TEST(SecretFileName, DecryptsWithTheFileKeyOnly) {
  AesKey key = key_from(10), parent = key_from(0);
  auto n = *encrypt_file_name("Ünïcode ☃ name", key, parent);
  EXPECT_EQ(decrypt_file_name(n, key).value(), "Ünïcode ☃ name");
  auto wrong = decrypt_file_name(n, parent);
  ASSERT_FALSE(wrong);
  ASSERT_NE(wrong.error().kind().crypto_error(), nullptr);
  EXPECT_EQ(*wrong.error().kind().crypto_error(), CryptoError::Decryption);
  // The HMAC protects nothing: replacing it leaves the name readable.
  n.hmac.fill(0);
  EXPECT_EQ(decrypt_file_name(n, key).value(), "Ünïcode ☃ name");
  // A root: both keys are the root's.
  auto root = *encrypt_file_name("alice", key, key);
  EXPECT_EQ(decrypt_file_name(root, key).value(), "alice");
}

TEST(SecretFileName, NonTextPlaintextIsUnexpected) {
  AesKey key = key_from(10);
  AesNonce nonce = new_aes_nonce();
  // A length prefix of 2 followed by invalid UTF-8.
  base::Bytes plain = {2, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe};
  SecretFileName n{{*aes_gcm_seal(key, nonce, plain), base::Bytes(nonce.begin(), nonce.end())}, {}};
  auto r = decrypt_file_name(n, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind().tag(), KsErrKind::Unexpected);
}

TEST(SecretFileName, FixedWidthLayout) {
  auto n = *encrypt_file_name("ab", key_from(10), key_from(0));
  base::Bytes b = ks::encoding::encode_fixed(n);
  // value (8 + 10 + 16), nonce (8 + 12), hmac 32 without a length
  ASSERT_EQ(b.size(), 34u + 20u + 32u);
  EXPECT_TRUE(std::equal(n.hmac.begin(), n.hmac.end(), b.end() - 32));
  EXPECT_EQ(ks::encoding::decode_fixed<SecretFileName>(b).value(), n);
}

}  // namespace
}  // namespace ks::model
