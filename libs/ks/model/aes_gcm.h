#pragma once
// AES-256-GCM with a 96-bit nonce and no associated data: the one symmetric cipher of the system.
// These work on bytes; the typed `aes_encrypt` / `aes_decrypt` of symkey.h are built on them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ks::model {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kAesNonceSize = 12;
inline constexpr std::size_t kAesTagSize = 16;

// A file key, or a key shared between two users.
using AesKey = std::array<std::uint8_t, kAesKeySize>;
using AesNonce = std::array<std::uint8_t, kAesNonceSize>;

// A fresh key from the kernel's random generator; a fresh nonce from OpenSSL's (seeded by the
// kernel, fork-safe). Either stops the program when its generator fails.
AesKey new_aes_key();
AesNonce new_aes_nonce();

// Ciphertext with the 16-byte tag appended. Nothing when the cipher refuses (a plaintext beyond
// GCM's length limit); the message says why.
std::optional<base::Bytes> aes_gcm_seal(const AesKey& key, const AesNonce& nonce,
                                        base::ByteView plaintext, std::string* why = nullptr);
// The same over the concatenation of `parts`, without joining them first.
std::optional<base::Bytes> aes_gcm_seal(const AesKey& key, const AesNonce& nonce,
                                        std::initializer_list<base::ByteView> parts,
                                        std::string* why = nullptr);
// The same into the front of `buffer`, which grows when it is too short and is otherwise reused
// as it is: for a caller that seals many large messages one after another. The sealed length.
std::optional<std::size_t> aes_gcm_seal_into(const AesKey& key, const AesNonce& nonce,
                                             std::initializer_list<base::ByteView> parts,
                                             base::Bytes& buffer, std::string* why = nullptr);

// The plaintext, or nothing when the nonce is not 12 bytes, the input is shorter than the tag, or
// the tag does not verify. The three are one failure on purpose.
std::optional<base::Bytes> aes_gcm_open(const AesKey& key, base::ByteView nonce,
                                        base::ByteView sealed);

}  // namespace ks::model
