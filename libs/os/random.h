#pragma once
// Fresh randomness for ids, keys and nonces. There is exactly one source: the kernel's CSPRNG.
#include <cstdint>
#include <span>

namespace os {

// Fills `out` from getrandom(2). It blocks only until the kernel pool is first initialised.
// A kernel that refuses (no getrandom, or an unexpected errno) aborts the process: every caller
// needs secret-quality bytes, and there is no safe value to fall back on.
void secure_random(std::span<std::uint8_t> out);

}  // namespace os
