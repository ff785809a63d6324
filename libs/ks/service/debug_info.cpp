/*
 * Gathers the state of this installation into one record and renders it as JSON text. The
 * two-argument debug_info probes the sync mutex and passes the answer to the three-argument one,
 * which does the collecting. Collecting is not a pure read: through get_or_create_client_id it can
 * store a new client id. A failed Result can go straight into debug_info_pretty_json, which turns
 * it into text as well.
 */
#include "ks/service/debug_info.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "base/debug.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/model/error_convert.h"
#include "ks/diag/logging.h"
#include "ks/diag/logging_format.h"
#include "ks/diag/url_text.h"
#include "ks/service/integrity.h"
#include "ks/status/panic_reports.h"
#include "ks/status/status.h"

namespace ks::service {

namespace {


std::string debug_build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

std::string rust_triple() {
#if defined(__linux__)
  // An x86_64 Linux build gives "x86_64.unix.linux"; the separators are dots, not hyphens.
  return debug_build_arch() + ".unix.linux";
#else
  return debug_build_arch() + ".unknown.unknown";
#endif
}

Result<base::Uuid> get_or_create_client_id(const core::Ks& ks) {
  // A write transaction even when the id exists: lookup and creation happen under the same one, so
  // two first calls cannot each store a different id.
  auto tx = core::rw_transaction(ks);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto& table = (*tx)->table<core::kClientId>();
  if (const auto& stored = table.get()) {
    // Copied out before the commit, since `stored` may refer into the table that the transaction
    // gives access to.
    const base::Uuid id = *stored;
    if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
    return id;
  }
  const base::Uuid id = base::Uuid::new_v4();
  if (auto set = table.set(id); !set) {
    (void)tx->commit();
    return fail(KsErrKind::unexpected(base::debug_string(set.error())));
  }
  if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
  return id;
}

Result<api::DebugInfo> debug_info(const core::Ks& ks, bool check_docs) {
  bool syncing = true;
  // Getting the lock proves that no sync held it at this moment. It is released at once, so a sync
  // that starts during the collecting is still reported as not running.
  if (ks.sync_guard->mu.try_lock()) {
    ks.sync_guard->mu.unlock();
    syncing = false;
  }
  return debug_info(ks, check_docs, syncing);
}

Result<api::DebugInfo> debug_info(const core::Ks& ks, bool check_docs, bool is_syncing) {
  diag::Span span;
  if (diag::log_enabled(diag::Level::Debug))
    span = diag::Span(diag::Level::Debug, kDebugTarget, "debug_info",
                         {diag::field("check_docs", check_docs)});
  auto entered = span.enter();
  // The lambda gives every early return one common exit, so a failure is logged once below, while
  // the span is still entered.
  auto result = [&]() -> Result<api::DebugInfo> {
    auto account = ks.keychain.cached_account();
    if (!account) return std::unexpected(std::move(account.error()));
    // The four parts do not depend on one another; the only slow one, the document reads of
    // the integrity check, already runs in parallel.
    auto integrity = test_repo_integrity(ks, check_docs);
    std::string last_synced = status::last_synced_human(ks).value_or("never");
    auto panics = status::list_panic_files(ks, true);
    auto client_id = get_or_create_client_id(ks);
    if (!panics) return std::unexpected(std::move(panics.error()));

    api::DebugInfo info;
    for (auto& p : *panics) {
      info.panics.push_back(p.lossy ? std::string(kLossyPanicMark) + p.content
                                    : std::move(p.content));
    }
    info.status = base::debug_string(status::get_status(ks));
    info.is_syncing = is_syncing;
    info.time = diag::local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S %Z");
    info.name = (*account)->username;
    info.ks_version = ks.config.ks_version;
    // Checked late, so when both the panic listing and the client id fail, the caller sees the
    // panic listing's error.
    if (!client_id) return std::unexpected(std::move(client_id.error()));
    info.ks_id = *client_id;
    info.rust_triple = rust_triple();
    // The report is read by people other than the user: no credentials from the address.
    info.server_url = diag::url_for_log((*account)->api_url);
    // The Result itself is printed, so a failed check becomes text here and does not fail the
    // record. With check_docs the text starts with a blank; without it, with "doc checks skipped
    // ".
    info.integrity =
        std::string(check_docs ? "" : "doc checks skipped") + " " + base::debug_string(integrity);
    info.ks_dir = ks.config.writeable_path;
    info.os_info = ks.config.os_version.value_or("");
    info.last_synced = std::move(last_synced);
    return info;
  }();
  if (!result) KS_LOG(diag::Level::Error, kDebugTarget, "", diag::field("error", result.error()));
  return result;
}

std::string debug_info_pretty_json(const Result<api::DebugInfo>& info) {
  if (!info) return "Error retrieving debug info: " + base::debug_string(info.error());
  const api::DebugInfo& d = *info;
  // The ordered variant keeps insertion order, so the assignments below fix the order of the keys
  // in the output.
  nlohmann::ordered_json j;
  j["ks_id"] = d.ks_id.to_string();
  j["time"] = d.time;
  j["name"] = d.name;
  j["last_synced"] = d.last_synced;
  j["ks_version"] = d.ks_version;
  j["rust_triple"] = d.rust_triple;
  j["os_info"] = d.os_info;
  j["ks_dir"] = d.ks_dir;
  j["server_url"] = d.server_url;
  j["integrity"] = d.integrity;
  j["is_syncing"] = d.is_syncing;
  j["status"] = d.status;
  // Set to an array first, so that a record without panics shows [] and the key is not missing.
  j["panics"] = nlohmann::ordered_json::array();
  for (const auto& p : d.panics) j["panics"].push_back(p);
  try {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw;
    // non-ASCII text stays unescaped.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

}  // namespace ks::service
