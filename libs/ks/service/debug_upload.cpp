#include "ks/service/debug_upload.h"

#include "base/debug.h"
#include "ks/net/endpoints.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/diag/logging.h"
#include "ks/service/debug_info.h"
#include "ks/status/panic_reports.h"

namespace ks::service {

namespace {


void send_and_record_debug_info(const core::Ks& ks, const model::Account& account,
                                api::DebugInfo info, std::int64_t value) {
  auto sent = net::send_debug_info(ks.client, account, std::move(info));
  if (!sent) {
    KS_LOG(diag::Level::Warn, kSyncerTarget, "send_debug_info failed: " + base::debug_string(sent.error()));
    return;
  }
  auto tx = core::rw_transaction(ks);
  if (!tx) {
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "could not record last_extracted_panic: " + base::debug_string(tx.error()));
    return;
  }
  if (auto set = (*tx)->table<core::kLastExtractedPanic>().set(value); !set)
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "could not record last_extracted_panic: " + base::debug_string(set.error()));
  log_and_ignore(tx->commit());
}

}  // namespace

void upload_debug_info(const core::Ks& ks, const model::Account& account) {
  std::optional<std::int64_t> newest;
  if (auto reports = status::list_panic_files(ks, false)) {
    if (!reports->empty()) newest = status::panic_time_ms(reports->front().time);
  } else {
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "could not enumerate panic files: " + base::debug_string(reports.error()));
  }
  std::optional<std::int64_t> stored;
  {
    auto tx = core::ro_transaction(ks);
    stored = tx->table<core::kLastExtractedPanic>().get();
  }
  if (stored && (!newest || *newest <= *stored)) return;
  // Called from inside the sync, on the thread that holds the sync mutex.
  auto info = debug_info(ks, false, true);
  if (!info) {
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "could not collect debug_info: " + base::debug_string(info.error()));
    return;
  }
  const std::int64_t value = newest.value_or(0);
  // Awaited inside the sync, which still holds its locks: the handle carries no runtime of its
  // own to leave the request on, and no client of this build keeps a core running in the
  // background.
  send_and_record_debug_info(ks, account, std::move(*info), value);
}

}  // namespace ks::service
