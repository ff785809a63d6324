/*
 * Fetches encrypted document bodies and writes them to the local store. The stage runs the single
 * fetch for its entries on parallel workers, which share a stop flag, a mutex and one error slot.
 * The first worker to fail fills the slot and raises the flag; the list of ids is built only when
 * the slot is still empty after the run.
 */
#include "ks/net/doc_fetch.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "ks/api/error_convert.h"
#include "ks/core/ks.h"
#include "ks/net/endpoints.h"
#include "ks/net/transport.h"
#include "ks/runtime/parallel_map.h"

namespace ks::net {

Result<std::optional<core::EncryptedDocument>> fetch_doc(const core::Ks& core, const base::Uuid& id,
                                                         const model::Hmac& hmac,
                                                         const FetchedBodyCheck& check) {
  if (core.docs.doc_file_exists(id, hmac)) return std::nullopt;
  core::sync_progress(core.events, core::sync_increment::PullingDocument{id, true});

  auto account = core.keychain.cached_account();
  if (!account) return std::unexpected(std::move(account.error()));

  auto reply = fetch_document_content(core.client, **account, id, hmac);
  if (!reply) {
    return std::unexpected(
        api::ks_err_from_api_error<api::Route::GetDocument>(std::move(reply.error())));
  }
  core::EncryptedDocument content = std::move(reply->content);
  // What the server sends is not trusted to be the version asked for.
  if (check) {
    if (auto ok = check(content); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto stored = core.docs.write_doc_file(id, hmac, content); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  core::sync_progress(core.events, core::sync_increment::PullingDocument{id, false});
  return content;
}

std::size_t fetch_limit() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

Result<std::vector<base::Uuid>> fetch_docs(const core::Ks& core,
                                           const std::vector<DocFetch>& entries,
                                           std::size_t limit) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<KsErr> first_failure;
  // A limit of 0 counts as 1, so the entries are then fetched one after another.
  runtime::parallel_map(entries, limit == 0 ? 1 : limit, [&](const DocFetch& e) {
    if (stop.load()) return false;
    // Puts the shared flag in force for the fetch below, so that a failure elsewhere can end a
    // request already under way.
    CancelScope cancel(&stop);
    auto r = fetch_doc(core, e.id, e.hmac, e.check);
    if (r) return true;
    std::lock_guard lock(mu);
    // Only the failure that stopped the stage counts; the fetches it abandons fail too.
    if (!first_failure) {
      // The slot is filled before the flag goes up, so an error caused by the flag finds the slot
      // already taken.
      first_failure.emplace(std::move(r.error()));
      stop.store(true);
    }
    return false;
  });
  if (first_failure) return std::unexpected(std::move(*first_failure));
  std::vector<base::Uuid> ids;
  ids.reserve(entries.size());
  // Taken from the entries, not from the workers: finishing order has no effect, and an id listed
  // twice comes back twice.
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

}  // namespace ks::net
