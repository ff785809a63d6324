#pragma once
// The one secp256k1 context of the process. Creating a context precomputes tables, so it is made
// once and shared; after creation the library only reads it, which makes it safe to use from any
// thread at the same time.
#include <secp256k1.h>

namespace ks::model {

const secp256k1_context* secp_context();

}  // namespace ks::model
