#include "ks/model/secp_context.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "os/random.h"

namespace ks::model {

const secp256k1_context* secp_context() {
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* c =
        secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    // Blinding the precomputed tables guards the signing scalar against timing side channels; it
    // does not change any result.
    std::array<std::uint8_t, 32> seed{};
    os::secure_random(seed);
    if (!secp256k1_context_randomize(c, seed.data())) std::abort();
    return c;
  }();
  return ctx;
}

}  // namespace ks::model
