// AES-256-GCM, the typed encryption over it, and the digests.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ks/model/aes_gcm.h"
#include "ks/model/digest.h"
#include "ks/model/secret_key.h"
#include "ks/model/signed.h"
#include "ks/model/symkey.h"
#include "ks/model/key_test_support.h"
#include "base/hex_test_support.h"

namespace ks::model {
namespace {

using base::test_support::hex;
using ks::model::test_support::key_from;



TEST(AesGcm, PublishedVectors) {
  // McGrew and Viega's GCM test cases 13 and 14: zero key and nonce.
  AesKey zero{};
  AesNonce nonce{};
  EXPECT_EQ(base::to_hex(*aes_gcm_seal(zero, nonce, {})), "530f8afbc74536b9a963b4f1c4cb738b");
  base::Bytes block(16, 0);
  EXPECT_EQ(base::to_hex(*aes_gcm_seal(zero, nonce, block)),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(*aes_gcm_open(zero, nonce,
                          hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")),
            block);
}

TEST(AesEncrypt, SizesOfTheThreePlaintexts) {
  AesKey k = key_from(1);
  auto wrapped = aes_encrypt(k, key_from(7));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->value.size(), 48u);
  EXPECT_EQ(wrapped->nonce.size(), 12u);
  auto empty = aes_encrypt(k, base::Bytes{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value.size(), 24u);
  auto text = aes_encrypt(k, std::string("hello"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value.size(), 5u + 24u);
  // The plaintext of content is its fixed-width form: a length, then the bytes.
  auto plain = aes_gcm_open(k, empty->nonce, empty->value);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, base::Bytes(8, 0));
  base::Bytes content(70'000, 0x5a);
  content[0] = 1;
  auto doc = aes_encrypt(k, content);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value.size(), content.size() + 24);
  EXPECT_EQ(*aes_gcm_open(k, doc->nonce, doc->value), ks::encoding::encode_fixed(content));
}

TEST(AesEncrypt, FreshNonceEachTimeAndBothDecrypt) {
  AesKey k = key_from(1);
  AesKey secret = key_from(100);
  auto a = aes_encrypt(k, secret);
  auto b = aes_encrypt(k, secret);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->value, b->value);
  EXPECT_EQ(aes_decrypt(k, *a).value(), secret);
  EXPECT_EQ(aes_decrypt(k, *b).value(), secret);
  // A key encrypted under itself, as a root's folder key is.
  EXPECT_EQ(aes_decrypt(secret, *aes_encrypt(secret, secret)).value(), secret);
  base::Bytes content = {1, 2, 3, 4, 5};
  EXPECT_EQ(aes_decrypt(k, *aes_encrypt(k, content)).value(), content);
}

// A forked child shares every byte of its parent's memory: a generator that kept state or
// buffered bytes there would hand parent and children the same nonces, and GCM under one key
// with a repeated nonce gives the key away. Each process draws after the fork; all must differ.
TEST(AesEncrypt, NoncesDifferAcrossFork) {
  AesKey k = key_from(1);
  AesKey secret = key_from(100);
  ASSERT_TRUE(aes_encrypt(k, secret));  // the generator is in use before the fork
  std::vector<base::Bytes> nonces;
  for (int child = 0; child < 2; ++child) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto e = aes_encrypt(k, secret);
      if (!e || e->nonce.size() != kAesNonceSize) ::_exit(2);
      ::_exit(::write(fds[1], e->nonce.data(), e->nonce.size()) == kAesNonceSize ? 0 : 3);
    }
    ::close(fds[1]);
    base::Bytes got(kAesNonceSize);
    const ssize_t n = ::read(fds[0], got.data(), got.size());
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(n, static_cast<ssize_t>(kAesNonceSize));
    nonces.push_back(std::move(got));
  }
  auto own = aes_encrypt(k, secret);
  ASSERT_TRUE(own);
  nonces.push_back(own->nonce);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[0], nonces[2]);
  EXPECT_NE(nonces[1], nonces[2]);
}

bool is_decryption_failure(const Result<AesKey>& r) {
  return !r && r.error().kind().crypto_error() &&
         *r.error().kind().crypto_error() == CryptoError::Decryption;
}

TEST(AesDecrypt, EveryAlterationIsADecryptionFailure) {
  AesKey k = key_from(1);
  auto enc = *aes_encrypt(k, key_from(50));
  for (std::size_t byte = 0; byte < enc.value.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = enc;
      bad.value[byte] ^= static_cast<std::uint8_t>(1 << bit);
      ASSERT_TRUE(is_decryption_failure(aes_decrypt(k, bad))) << byte << ":" << bit;
    }
  }
  for (std::size_t byte = 0; byte < enc.nonce.size(); ++byte) {
    auto bad = enc;
    bad.nonce[byte] ^= 0x80;
    EXPECT_TRUE(is_decryption_failure(aes_decrypt(k, bad))) << byte;
  }
  EXPECT_TRUE(is_decryption_failure(aes_decrypt(key_from(2), enc)));
  // Shorter than the tag.
  auto stub = enc;
  stub.value.resize(15);
  EXPECT_TRUE(is_decryption_failure(aes_decrypt(k, stub)));
}

TEST(AesDecrypt, ANonceOfAnotherLengthIsRefusedNotFatal) {
  AesKey k = key_from(1);
  auto enc = *aes_encrypt(k, key_from(50));
  for (std::size_t n : {0u, 1u, 11u, 13u, 16u, 64u}) {
    auto bad = enc;
    bad.nonce.resize(n, 0);
    EXPECT_TRUE(is_decryption_failure(aes_decrypt(k, bad))) << n;
  }
}

TEST(AesDecrypt, APlaintextTooShortForTheTypeIsUnexpected) {
  AesKey k = key_from(1);
  AesNonce nonce = new_aes_nonce();
  AESEncrypted<AesKey> short_key{*aes_gcm_seal(k, nonce, base::Bytes(31, 9)),
                                 base::Bytes(nonce.begin(), nonce.end())};
  auto r = aes_decrypt(k, short_key);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind().tag(), KsErrKind::Unexpected);
  EXPECT_TRUE(r.error().kind().unexpected_text()->starts_with("unexpected error at "));
  // Bytes after the value are ignored.
  AESEncrypted<AesKey> long_key{*aes_gcm_seal(k, nonce, base::Bytes(40, 9)),
                                base::Bytes(nonce.begin(), nonce.end())};
  EXPECT_EQ(aes_decrypt(k, long_key).value(), AesKey{[] {
              AesKey a;
              a.fill(9);
              return a;
            }()});
}

TEST(AesEncrypted, FixedWidthLayoutAndForm) {
  AESEncrypted<base::Bytes> v{{1, 2, 3}, base::Bytes(12, 0xaa)};
  EXPECT_EQ(base::to_hex(ks::encoding::encode_fixed(v)),
            "0300000000000000010203"
            "0c00000000000000"
            "aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(ks::encoding::encode_fixed(v).size(), 31u);
  EXPECT_EQ(base::debug_string(AESEncrypted<AesKey>{{1}, {2, 3}}),
            "AESEncrypted { value: [1], nonce: [2, 3] }");
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(base::to_hex(sha256(base::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2; split input gives the same digest.
  EXPECT_EQ(base::to_hex(*hmac_sha256(base::as_bytes("Jefe"), {base::as_bytes("what do ya want "),
                                                               base::as_bytes("for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A thread remembers the point it derived last: keys derived in turn must each get their own,
// also when another key comes between two derivations of the same one.
TEST(SecretKey, PublicKeysOfKeysDerivedInTurn) {
  const std::string g =
      "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
  const std::string g2 =
      "04c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
      "1ae168fea63dc339a3c58419466ceaeef7f632653266d0e1236431a950cfe52a";
  const std::string g3 =
      "04f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"
      "388f7b0f632de8140fe337e62a37f3566500a99934c2231b6cb9fd7584b8e672";
  auto scalar = [](std::uint8_t n) {
    base::Bytes b(32, 0);
    b[31] = n;
    auto k = SecretKey::parse(b);
    EXPECT_TRUE(k.has_value());
    return *k;
  };
  const struct {
    std::uint8_t n;
    const std::string& point;
  } turns[] = {{1, g}, {2, g2}, {1, g}, {1, g}, {3, g3}, {2, g2}};
  for (const auto& t : turns) {
    const SecretKey k = scalar(t.n);
    const PublicKey pk = k.public_key();
    EXPECT_EQ(base::Bytes(pk.bytes().begin(), pk.bytes().end()), hex(t.point))
        << "the key " << int(t.n);
  }
  // A zero key has no point, before and after a key that has one.
  EXPECT_EQ(SecretKey{}.public_key(), PublicKey{});
  EXPECT_NE(scalar(1).public_key(), PublicKey{});
  EXPECT_EQ(SecretKey{}.public_key(), PublicKey{});
}

TEST(Crypto, SharedContextsServeManyThreads) {
  // One curve context for the process, one cipher context per thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      SecretKey sk = SecretKey::generate();
      PublicKey pk = sk.public_key();
      AesKey k = key_from(static_cast<std::uint8_t>(t));
      for (int i = 0; i < 100; ++i) {
        base::Bytes content(static_cast<std::size_t>(i * 37), static_cast<std::uint8_t>(t));
        auto enc = aes_encrypt(k, content);
        auto sig = sign(sk, pk, std::uint64_t(i), [] { return 1; });
        if (!enc || aes_decrypt(k, *enc) != content || !sig || !verify(*sig)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ks::model
