#include "ks/model/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "os/random.h"

namespace ks::model {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cipher is fetched once; a context is kept per thread and re-initialised with each call's
// key, so small messages do not pay for a fetch and an allocation each time.
const EVP_CIPHER* gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

EVP_CIPHER_CTX* thread_ctx() {
  thread_local CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  return ctx.get();
}

// GCM's limit on one message: 2^39 - 256 bits.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;

// EVP takes int lengths; feed large inputs in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

}  // namespace

AesKey new_aes_key() {
  AesKey k{};
  os::secure_random(k);
  return k;
}

// Nonces are drawn for every encryption, so one system call each would dominate small
// messages. OpenSSL's generator is seeded from the kernel and reseeds itself in a forked child,
// so parent and child never draw the same bytes; nothing of ours buffers random bytes.
AesNonce new_aes_nonce() {
  AesNonce n{};
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) {
    // As when the kernel refuses: nothing can go on without it.
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    std::fprintf(stderr, "Error: %s\n", text);
    std::abort();
  }
  return n;
}

std::optional<base::Bytes> aes_gcm_seal(const AesKey& key, const AesNonce& nonce,
                                        base::ByteView plaintext, std::string* why) {
  return aes_gcm_seal(key, nonce, {plaintext}, why);
}

std::optional<base::Bytes> aes_gcm_seal(const AesKey& key, const AesNonce& nonce,
                                        std::initializer_list<base::ByteView> parts,
                                        std::string* why) {
  auto refuse = [&](const char* text) -> std::optional<base::Bytes> {
    if (why) *why = text;
    return std::nullopt;
  };
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  if (total > kGcmMaxPlaintext) return refuse("plaintext exceeds the AES-GCM length limit");
  EVP_CIPHER_CTX* ctx = thread_ctx();
  if (!ctx || !gcm() || !EVP_EncryptInit_ex(ctx, gcm(), nullptr, key.data(), nonce.data())) {
    return refuse("AES-GCM initialisation failed");
  }
  base::Bytes out(total + kAesTagSize);
  std::size_t done = 0;
  for (auto part : parts) {
    for (std::size_t off = 0; off < part.size();) {
      std::size_t n = std::min(kChunk, part.size() - off);
      int len = 0;
      if (!EVP_EncryptUpdate(ctx, out.data() + done, &len, part.data() + off,
                             static_cast<int>(n))) {
        return refuse("AES-GCM encryption failed");
      }
      off += n;
      done += static_cast<std::size_t>(len);
    }
  }
  int len = 0;
  if (!EVP_EncryptFinal_ex(ctx, out.data() + done, &len) ||
      !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesTagSize),
                           out.data() + total)) {
    return refuse("AES-GCM encryption failed");
  }
  return out;
}

std::optional<base::Bytes> aes_gcm_open(const AesKey& key, base::ByteView nonce,
                                        base::ByteView sealed) {
  // A nonce of another length would make GCM derive its counter block differently: the value
  // cannot have been made by this system, and must not reach the cipher.
  if (nonce.size() != kAesNonceSize || sealed.size() < kAesTagSize) return std::nullopt;
  std::size_t body = sealed.size() - kAesTagSize;
  EVP_CIPHER_CTX* ctx = thread_ctx();
  if (!ctx || !gcm() || !EVP_DecryptInit_ex(ctx, gcm(), nullptr, key.data(), nonce.data())) {
    return std::nullopt;
  }
  base::Bytes out(body);
  std::size_t done = 0;
  while (done < body) {
    std::size_t n = std::min(kChunk, body - done);
    int len = 0;
    if (!EVP_DecryptUpdate(ctx, out.data() + done, &len, sealed.data() + done,
                           static_cast<int>(n))) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(len);
  }
  std::array<std::uint8_t, kAesTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  int len = 0;
  if (!EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesTagSize), tag.data()) ||
      EVP_DecryptFinal_ex(ctx, out.data() + done, &len) <= 0) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace ks::model
