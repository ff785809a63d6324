// Fixture for scripts/check-layers-test: definitions for the layer below (the faults: a member
// of its class, a function it declares), an overload of its template (a hook, allowed) and
// functions of its own layer (allowed).
#include "ks/core/handle_count.h"

namespace ks::status {
struct Status {};
int first_status(int files) { return files; }
}  // namespace ks::status

int ks::core::Handle::size() const { return 0; }

namespace ks::core {
int handle_count() { return 2; }
void write(const status::Status&) {}
}  // namespace ks::core
