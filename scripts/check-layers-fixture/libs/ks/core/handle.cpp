// Fixture for scripts/check-layers-test: a call up the layers behind the includes (the fault:
// the status's function declared here), and a function of its own layer (allowed).
#include "ks/core/handle_count.h"

namespace ks::status {
int first_status(int files);
}

namespace ks::core {
int handle_count() { return status::first_status(1); }
}  // namespace ks::core
