#include "ks/sync/usernames.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "ks/net/endpoints.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/core/mark_file.h"
#include "ks/core/usage_measured.h"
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

namespace {

namespace fs = std::filesystem;

// What a pass that found every key named read: the last change (core::table_change) and the
// size of the last-synced table and of the names table. While both stand so, the pass would
// find nothing to ask for again.
using NamedState = std::array<std::uint64_t, 4>;
constexpr std::string_view kNamedMagic = "kestrelle names known 1";

template <class Tx>
NamedState named_state(const Tx& tx) {
  const auto& base = tx->template table<core::kBaseMetadata>();
  const auto& names = tx->template table<core::kUsernames>();
  return {core::table_change(base), base.get().size(), core::table_change(names),
          names.get().size()};
}

std::optional<NamedState> read_named(const fs::path& path) {
  // Missing, torn, foreign or damaged: the pass looks at every file.
  auto body = core::read_mark_file(path, kNamedMagic, sizeof(NamedState));
  if (!body) return std::nullopt;
  NamedState s;
  std::memcpy(s.data(), body->data(), sizeof s);
  return s;
}

void write_named(const fs::path& path, const NamedState& s) {
  std::uint8_t body[sizeof(NamedState)];
  std::memcpy(body, s.data(), sizeof s);
  // One cut short costs one pass.
  if (auto err = core::write_mark_file(path, kNamedMagic, body))
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "could not write " + path.string() + ": " + std::strerror(*err));
}

}  // namespace

Result<void> fetch_usernames(const core::Ks& ks) {
  std::set<m::PublicKey> unknown;
  {
    auto tx = core::ro_transaction(ks);
    const fs::path mark = tx->log().dir() / kNamesKnownName;
    const NamedState now = named_state(tx);
    // The tables as a pass that found every key named left them: nothing to ask for.
    if (read_named(mark) == now) return {};
    const auto& names = tx->table<core::kUsernames>();
    for (const auto& [id, f] : tx->table<core::kBaseMetadata>().get()) {
      for (const auto& grant : m::meta_user_access_keys(tree::meta_of(f))) {
        for (const m::PublicKey* key : {&grant.encrypted_by, &grant.encrypted_for})
          if (!names.get(*key)) unknown.insert(*key);
      }
    }
    if (unknown.empty()) {
      write_named(mark, now);
      return {};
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
