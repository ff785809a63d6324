/*
 * Passes the core and account straight to the service layer's uploader, returning no result.
 */
#include "ks/sync/debug_upload.h"

#include "ks/core/ks.h"
#include "ks/service/debug_upload.h"

namespace ks::sync {

void upload_debug_info(const core::Ks& ks, const model::Account& account) {
  service::upload_debug_info(ks, account);
}

}  // namespace ks::sync
