// Our key operations checked by independent implementations: Debian's /usr/bin/python3 with
// python3-cryptography, hashlib/hmac and python3-mnemonic (crypto_crosscheck.py). Both are
// installed by scripts/bootstrap; a missing interpreter or module fails the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "ks/model/account_phrase.h"
#include "ks/model/meta_builders.h"
#include "ks/model/shared_key.h"
#include "ks/model/signed.h"
#include "ks/model/sub_account.h"

namespace ks::model {
namespace {

std::string hex(base::ByteView b) {
  return base::to_hex(b);
}

// status is the raw value from pclose, not the exit code; 0 still means a normal exit with code 0.
struct RunResult {
  int status;
  std::string output;
};

// Hands the cases to the script through a temporary JSON file and returns all it printed together
// with its status.
RunResult run_python(const nlohmann::json& cases) {
  // The environment variable wins over the path compiled in under the same name.
  const char* src = std::getenv("KS_SOURCE_DIR");
  std::filesystem::path script =
      std::filesystem::path(src ? src : KS_SOURCE_DIR) / "libs/ks/model/crypto_crosscheck.py";
  // The process id keeps test processes running at the same time from overwriting each other's
  // cases.
  auto input = std::filesystem::temp_directory_path() /
               ("ks_crosscheck_" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before Python opens it.
  std::ofstream(input) << cases.dump();
  // Error output is merged in, so that a Python traceback shows up in the failure message.
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + input.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  // release() gives up ownership first, so the pipe is closed once, here, where its status can be
  // read.
  int status = ::pclose(p.release());
  std::filesystem::remove(input);
  return {status, out};
}

TEST(CrossCheck, KeyOperationsAgreeWithIndependentImplementations) {
  nlohmann::json cases = nlohmann::json::array();
  std::vector<SecretKey> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(SecretKey::generate());
  std::array<std::uint8_t, 32> one{};
  // The smallest valid key, whose public key is the curve's generator itself.
  one[31] = 1;
  keys.push_back(*SecretKey::parse(one));

  for (std::size_t i = 0; i < keys.size(); ++i) {
    const SecretKey& sk = keys[i];
    PublicKey pk = sk.public_key();
    cases.push_back(
        {{"op", "public_key"}, {"secret_hex", hex(sk.view())}, {"public_key_hex", hex(pk.view())}});

    // A signed metadata record: the signature covers the fixed-width bytes of the record and
    // its timestamp.
    Account acc{"user" + std::to_string(i), "https://x", sk};
    Meta root = *new_root_meta(acc);
    SignedMeta s = *sign_file_metadata_with_account(root, acc);
    cases.push_back({{"op", "ecdsa"},
                     {"secret_hex", hex(sk.view())},
                     {"public_key_hex", hex(s.public_key.view())},
                     {"signed_hex", hex(ks::encoding::encode_fixed(s.timestamped_value))},
                     {"signature_hex", hex(s.signature)}});

    // The owner's grant: AES-GCM under the shared key, checked with OpenSSL through Python.
    const PublicKey& other = keys[(i + 1) % keys.size()].public_key();
    // Each key is paired with the next one, and the modulo pairs the last, index 8, with the
    // first.
    AesKey shared = *shared_aes_key(sk, other);
    cases.push_back({{"op", "ecdh"},
                     {"secret_hex", hex(sk.view())},
                     {"public_key_hex", hex(other.view())},
                     {"key_hex", hex(shared)}});
    AesKey file_key = new_aes_key();
    // A key is encrypted as its bare 32 bytes, while content and names go in with a length in
    // front. That is why the later cases pass encode_fixed as the plaintext and this one does not.
    auto wrapped = *aes_encrypt(shared, file_key);
    cases.push_back({{"op", "aes"},
                     {"key_hex", hex(shared)},
                     {"nonce_hex", hex(wrapped.nonce)},
                     {"value_hex", hex(wrapped.value)},
                     {"plaintext_hex", hex(file_key)}});
    // Sizes run from 3 to 8003 bytes in steps of 1000. All are odd, so none ends on a 16-byte
    // block boundary.
    base::Bytes content(i * 1000 + 3, static_cast<std::uint8_t>(i));
    auto doc = *aes_encrypt(file_key, content);
    cases.push_back({{"op", "aes"},
                     {"key_hex", hex(file_key)},
                     {"nonce_hex", hex(doc.nonce)},
                     {"value_hex", hex(doc.value)},
                     {"plaintext_hex", hex(ks::encoding::encode_fixed(content))}});

    // Alternates a one-letter name with one whose UTF-8 form is longer than its count of
    // characters.
    std::string name = i % 2 ? "a" : "Ünïcode name " + std::to_string(i);
    // Two keys are at work: the name's HMAC is made under the shared key, the encrypted name under
    // the file key. The two cases below check one each.
    auto secret_name = *encrypt_file_name(name, file_key, shared);
    cases.push_back({{"op", "name_hmac"},
                     {"key_hex", hex(shared)},
                     {"name", name},
                     {"hmac_hex", hex(secret_name.hmac)}});
    cases.push_back({{"op", "aes"},
                     {"key_hex", hex(file_key)},
                     {"nonce_hex", hex(secret_name.encrypted_value.nonce)},
                     {"value_hex", hex(secret_name.encrypted_value.value)},
                     {"plaintext_hex", hex(ks::encoding::encode_fixed(name))}});

    auto phrase = *account_key_to_phrase(acc);
    cases.push_back({{"op", "phrase"},
                     {"secret_hex", hex(sk.view())},
                     {"words", std::vector<std::string>(phrase.begin(), phrase.end())}});

    // 0x01020304 has four different bytes, so a wrong byte order shows; 0xffffffff is the largest
    // index.
    for (std::uint32_t index : {0u, 1u, 0x01020304u, 0xffffffffu}) {
      cases.push_back({{"op", "sub_account"},
                       {"parent_hex", hex(sk.view())},
                       {"index", index},
                       {"key_hex", hex(derive_sub_account_key(sk, index)->view())}});
    }
  }
  auto r = run_python(cases);
  EXPECT_EQ(r.status, 0) << r.output;
  // The count shows that no case was skipped: 9 keys with 12 cases each make "ok 108".
  EXPECT_EQ(r.output, "ok " + std::to_string(cases.size()) + "\n");
}

TEST(CrossCheck, TheCheckerRejectsWrongAnswers) {
  // Guards against a checker that passes everything.
  SecretKey sk = SecretKey::generate();
  PublicKey pk = sk.public_key();
  // A genuine signature over the value 5 with a fixed timestamp of 1. The case then claims that it
  // covers other bytes, so only the signature check can fail.
  auto s = *sign(sk, pk, std::uint64_t{5}, [] { return 1; });
  base::Bytes wrong_bytes = ks::encoding::encode_fixed(std::uint64_t{6});
  nlohmann::json cases = nlohmann::json::array();
  cases.push_back({{"op", "ecdsa"},
                   {"secret_hex", hex(sk.view())},
                   {"public_key_hex", hex(pk.view())},
                   {"signed_hex", hex(wrong_bytes)},
                   {"signature_hex", hex(s.signature)}});
  auto r = run_python(cases);
  EXPECT_NE(r.status, 0) << r.output;
  // A non-zero status alone could also come from a missing module. The text must name the case by
  // position and operation.
  EXPECT_NE(r.output.find("case 0 (ecdsa)"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace ks::model
