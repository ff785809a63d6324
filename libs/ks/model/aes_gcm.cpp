#include "ks/model/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "os/random.h"

namespace ks::model {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cipher is fetched once, and each thread keeps one context for sealing and one for opening,
// set up with the cipher once; a call then only sets its key and nonce, so small messages pay
// for neither a fetch nor the cipher's set-up each time.
const EVP_CIPHER* gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

CipherCtx prepared_ctx(bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || !gcm() ||
      !EVP_CipherInit_ex(ctx.get(), gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0)) {
    return CipherCtx(nullptr, &EVP_CIPHER_CTX_free);
  }
  return ctx;
}

EVP_CIPHER_CTX* thread_ctx(bool encrypt) {
  thread_local CipherCtx seal = prepared_ctx(true);
  thread_local CipherCtx open = prepared_ctx(false);
  return (encrypt ? seal : open).get();
}

// Nonces come from OpenSSL's generator, drawn a page at a time per thread: one call each would
// cost more than sealing a small message. The page is mapped MADV_WIPEONFORK, so a forked child
// finds it zeroed (an empty pool) and draws its own: parent and child never share a nonce.
// Where the kernel cannot wipe on fork, every nonce is drawn on its own.
class NoncePool {
 public:
  NoncePool() {
    void* p = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    if (::madvise(p, kPage, MADV_WIPEONFORK) != 0) {
      ::munmap(p, kPage);
      return;
    }
    page_ = static_cast<Page*>(p);
  }
  ~NoncePool() {
    if (!page_) return;
    OPENSSL_cleanse(page_, kPage);
    ::munmap(page_, kPage);
  }
  NoncePool(const NoncePool&) = delete;
  NoncePool& operator=(const NoncePool&) = delete;

  void take(AesNonce& out) {
    if (!page_) return draw(out.data(), out.size());
    if (page_->left < out.size()) {
      draw(page_->bytes, sizeof page_->bytes);
      page_->left = sizeof page_->bytes;
    }
    std::uint8_t* from = page_->bytes + (sizeof page_->bytes - page_->left);
    std::memcpy(out.data(), from, out.size());
    OPENSSL_cleanse(from, out.size());  // handed out once
    page_->left -= out.size();
  }

 private:
  static constexpr std::size_t kPage = 4096;
  struct Page {
    std::size_t left;  // unused bytes at the end of `bytes`; 0 in a fresh (or wiped) page
    std::uint8_t bytes[kPage - sizeof(std::size_t)];
  };
  static_assert(sizeof(Page) == kPage);

  static void draw(std::uint8_t* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    // As when the kernel refuses: nothing can go on without it.
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    std::fprintf(stderr, "Error: %s\n", text);
    std::abort();
  }

  Page* page_ = nullptr;
};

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

AesNonce new_aes_nonce() {
  thread_local NoncePool pool;
  AesNonce n{};
  pool.take(n);
  return n;
}

std::optional<base::Bytes> aes_gcm_seal(const AesKey& key, const AesNonce& nonce,
                                        base::ByteView plaintext, std::string* why) {
  return aes_gcm_seal(key, nonce, {plaintext}, why);
}

std::optional<base::Bytes> aes_gcm_seal(const AesKey& key, const AesNonce& nonce,
                                        std::initializer_list<base::ByteView> parts,
                                        std::string* why) {
  base::Bytes out;
  auto n = aes_gcm_seal_into(key, nonce, parts, out, why);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::optional<std::size_t> aes_gcm_seal_into(const AesKey& key, const AesNonce& nonce,
                                             std::initializer_list<base::ByteView> parts,
                                             base::Bytes& out, std::string* why) {
  auto refuse = [&](const char* text) -> std::optional<std::size_t> {
    if (why) *why = text;
    return std::nullopt;
  };
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  if (total > kGcmMaxPlaintext) return refuse("plaintext exceeds the AES-GCM length limit");
  EVP_CIPHER_CTX* ctx = thread_ctx(true);
  if (!ctx || !EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data())) {
    return refuse("AES-GCM initialisation failed");
  }
  if (out.size() < total + kAesTagSize) out.resize(total + kAesTagSize);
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
  return total + kAesTagSize;
}

std::optional<base::Bytes> aes_gcm_open(const AesKey& key, base::ByteView nonce,
                                        base::ByteView sealed) {
  // A nonce of another length would make GCM derive its counter block differently: the value
  // cannot have been made by this system, and must not reach the cipher.
  if (nonce.size() != kAesNonceSize || sealed.size() < kAesTagSize) return std::nullopt;
  std::size_t body = sealed.size() - kAesTagSize;
  EVP_CIPHER_CTX* ctx = thread_ctx(false);
  if (!ctx || !EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data())) {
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
