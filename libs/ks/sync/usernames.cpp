#include "ks/sync/usernames.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "ks/net/endpoints.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/diag/logging.h"
#include "ks/sync/push.h"

namespace ks::sync {

namespace m = model;

std::string username_to_store(std::string_view name) {
  if (!base::is_utf8(name)) return std::string(kUnknownUsername);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return std::string(kUnknownUsername);
    // U+0080 to U+009F, the second block of control characters.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f)
      return std::string(kUnknownUsername);
  }
  return std::string(name);
}

Result<void> fetch_usernames(const core::Ks& ks) {
  std::set<m::PublicKey> unknown;
  {
    auto tx = core::ro_transaction(ks);
    const auto& names = tx->table<core::kUsernames>();
    for (const auto& [id, f] : tx->table<core::kBaseMetadata>().get()) {
      for (const auto& grant : m::meta_user_access_keys(tree::meta_of(f))) {
        for (const m::PublicKey* key : {&grant.encrypted_by, &grant.encrypted_for})
          if (!names.get(*key)) unknown.insert(*key);
      }
    }
  }

  // Nothing means the request failed for a reason that is worth asking again for.
  std::map<m::PublicKey, std::optional<std::string>> outcomes;
  for (const auto& key : unknown) {
    auto account = ks.keychain.cached_account();
    if (!account) break;
    auto reply = net::fetch_username(ks.client, **account, key);
    if (reply) {
      outcomes[key] = username_to_store(reply->username);
    } else if (reply.error().tag() == api::RequestErrorTag::Endpoint) {
      outcomes[key] = std::string(kUnknownUsername);
    } else {
      outcomes[key] = std::nullopt;
    }
  }

  auto tx = core::rw_transaction(ks);
  if (!tx) {
    KS_LOG(diag::Level::Warn, kSyncerTarget, "could not record user names",
           diag::field("error", tx.error()));
    return {};
  }
  for (auto& [key, name] : outcomes) {
    if (!name) continue;
    if (auto r = unexpected_error((*tx)->table<core::kUsernames>().insert(key, std::move(*name))); !r)
      KS_LOG(diag::Level::Warn, kSyncerTarget, "could not record a user name",
             diag::field("error", r.error()));
  }
  if (!outcomes.empty()) core::meta_changed(ks.events, core::actor::Sync{});
  if (auto c = tx->commit(); !c)
    KS_LOG(diag::Level::Warn, kSyncerTarget, "could not record user names",
           diag::field("error", c.error()));
  return {};
}

}  // namespace ks::sync
