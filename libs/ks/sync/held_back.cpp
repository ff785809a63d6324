#include "ks/sync/held_back.h"

#include <mutex>

#include "ks/core/ks.h"
#include "ks/diag/logging.h"
#include "ks/sync/push.h"

namespace ks::sync {

std::vector<base::Uuid> held_back_changes(
    const core::MetadataTable& local,
    const std::vector<std::pair<base::Uuid, std::string>>& refused) {
  std::vector<base::Uuid> out;
  for (const auto& [id, why] : refused) {
    if (!local.get(id)) continue;
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "local change held back: the server's record of the file was refused",
           diag::field("id", id), diag::field("reason", why));
    out.push_back(id);
  }
  return out;
}

std::string held_back_changes_summary(const core::Ks& ks) {
  std::lock_guard lock(ks.sync_guard->mu);
  const std::size_t n = ks.sync_guard->value.held_back.size();
  if (n == 0) return {};
  if (n == 1)
    return "1 local change is held back until the server's record of its file can be taken; "
           "the log names the file";
  return std::to_string(n) +
         " local changes are held back until the server's records of their files can be taken; "
         "the log names each file";
}

}  // namespace ks::sync
