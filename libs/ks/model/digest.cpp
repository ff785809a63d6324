/*
 * Computes SHA-256 in one call and HMAC-SHA256 through OpenSSL's EVP_MAC interface, which takes
 * the parts one after another so they need not be joined first. Owning pointers free the MAC and
 * its context on each return, and a failed step gives nullopt, not a partial digest.
 */
#include "ks/model/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>

namespace ks::model {

Sha256 sha256(base::ByteView data) {
  Sha256 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::optional<Hmac> hmac_sha256(base::ByteView key, std::initializer_list<base::ByteView> parts) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        &EVP_MAC_free);
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                &EVP_MAC_CTX_free);
  if (!ctx) return std::nullopt;
  // A writable array because the constructor takes a non-const char*; params only points at it, so
  // it must outlive the init call. Length 0 has OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is legal for HMAC; hand the library a valid pointer all the same.
  static const std::uint8_t kEmpty = 0;
  if (!EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params)) {
    return std::nullopt;
  }
  for (auto p : parts) {
    // An empty part adds nothing to the MAC and may carry a null pointer, so it is skipped.
    if (!p.empty() && !EVP_MAC_update(ctx.get(), p.data(), p.size())) return std::nullopt;
  }
  Hmac out{};
  std::size_t len = 0;
  if (!EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace ks::model
