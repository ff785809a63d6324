#include "ks/sync/debug_upload.h"

#include "ks/core/ks.h"

namespace ks::sync {

// The debug-information record and the panic-report listing come with the status code; until
// then nothing is collected and nothing is sent.
void upload_debug_info(const core::Ks&, const model::Account&) {}

}  // namespace ks::sync
