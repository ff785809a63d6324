#pragma once
// SHA-256 and HMAC-SHA256 (RFC 2104), the two digests of the key operations.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "base/bytes.h"

namespace ks::model {

using Sha256 = std::array<std::uint8_t, 32>;
using Hmac = std::array<std::uint8_t, 32>;

Sha256 sha256(base::ByteView data);

// HMAC over the concatenation of `parts`. Nothing when the library refuses (it accepts every key
// length; only a failed allocation inside it gets here).
std::optional<Hmac> hmac_sha256(base::ByteView key, std::initializer_list<base::ByteView> parts);

}  // namespace ks::model
