#pragma once
// Several devices of one account against the local server, for the synchronisation tests: the
// first creates the account, each other one imports its key into a data directory of its own.
//
//   test_support::TestServer server;
//   test_support::AccountDevices devices(server, 2);
//   auto& [a, b] = ...; a.core->sync(); devices.at(1).tree();
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/debug.h"
#include "ks/api/json.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/model/meta_builders.h"
#include "ks/model/secret_key.h"
#include "ks/net/endpoints.h"
#include "ks/service/account.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/service/paths.h"
#include "ks/sync/intake.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/validate.h"
#include "support/core_device.h"
#include "support/test_server.h"

namespace test_support {

// What a user sees of one file: its path, and for a document its content.
struct SeenFile {
  base::Uuid id;
  bool document = false;
  std::string content;
  bool operator==(const SeenFile&) const = default;
};
using SeenTree = std::map<std::string, SeenFile>;
inline void PrintTo(const SeenFile& f, std::ostream* os) {
  *os << (f.document ? "document " : "folder ") << base::debug_string(f.id).substr(0, 8);
  if (!f.content.empty()) *os << " \"" << f.content << "\"";
}

struct SyncDevice : CoreDevice {
  base::Uuid root() const {
    auto r = ks::service::root(*core);
    EXPECT_TRUE(r) << base::debug_string(r.error());
    return r ? r->id : base::Uuid{};
  }
  // Every path of the tree with what a reader gets from it. Unless `strict`, a document whose
  // body the server no longer hands this account (a share withdrawn since the last sync) is
  // left out.
  SeenTree tree(bool strict = true) const {
    SeenTree out;
    auto paths = ks::service::list_paths_with_ids(*core, std::nullopt);
    EXPECT_TRUE(paths) << base::debug_string(paths.error());
    if (!paths) return out;
    for (const auto& [id, path] : *paths) {
      SeenFile f{id, !path.ends_with("/"), {}};
      if (f.document) {
        auto body = ks::service::read_document(*core, id, false);
        if (!strict && !body && body.error().kind().tag() == ks::KsErrTag::InsufficientPermission)
          continue;
        EXPECT_TRUE(body) << path << ": " << base::debug_string(body.error());
        if (body) f.content.assign(body->begin(), body->end());
      }
      out.emplace(path, std::move(f));
    }
    return out;
  }
  // The two metadata tables, the version and the root, as bytes that compare.
  std::string tables() const {
    auto tx = ks::core::ro_transaction(*core);
    std::string out = base::debug_string(tx->table<ks::core::kLastSynced>().get()) + "|" +
                      base::debug_string(tx->table<ks::core::kRoot>().get());
    for (auto table : {&tx->table<ks::core::kBaseMetadata>(), &tx->table<ks::core::kLocalMetadata>()}) {
      std::map<std::string, std::string> sorted;
      for (const auto& [id, f] : table->get())
        sorted.emplace(base::debug_string(id), base::debug_string(f));
      for (const auto& [k, v] : sorted) out += "|" + k + "=" + v;
      out += "#";
    }
    return out;
  }
  // How many files have a change here that the server has not taken yet.
  std::size_t local_change_count() const {
    auto tx = ks::core::ro_transaction(*core);
    return tx->table<ks::core::kLocalMetadata>().get().size();
  }
  void sync_ok() const {
    auto r = core->sync();
    ASSERT_TRUE(r) << base::debug_string(r.error());
  }
  // The line the `sync` command warns with about refused changes; empty when none was.
  std::string refused() const { return ks::sync::refused_changes_summary(*core); }
  // The record of `id` as this device shows it (its local change, else its last-synced one).
  std::optional<ks::model::SignedMeta> record(const base::Uuid& id) const {
    auto tx = ks::core::ro_transaction(*core);
    for (auto table : {&tx->table<ks::core::kLocalMetadata>(), &tx->table<ks::core::kBaseMetadata>()})
      if (const auto* m = table->get(id)) return *m;
    return std::nullopt;
  }
  ks::model::PublicKey key() const { return *core->keychain.cached_public_key(); }
  const ks::model::Account& account() const { return **core->keychain.cached_account(); }
  // The key of a file this device can open.
  ks::model::AesKey file_key(const base::Uuid& id) const {
    auto tx = ks::core::ro_transaction(*core);
    auto keychain = core->keychain;
    auto view = ks::service::local_view(tx.db());
    auto k = ks::tree::decrypt_key(view, id, keychain);
    EXPECT_TRUE(k) << base::debug_string(k.error());
    return k ? *k : ks::model::AesKey{};
  }
  // The name of a file this device can open.
  std::string name_of(const base::Uuid& id) const {
    auto tx = ks::core::ro_transaction(*core);
    auto keychain = core->keychain;
    auto view = ks::service::local_view(tx.db());
    auto n = ks::tree::file_name(view, id, keychain);
    EXPECT_TRUE(n) << base::debug_string(n.error());
    return n ? *n : std::string();
  }
  // Whether the tables show a tree that keeps every rule.
  void expect_valid() const {
    auto tx = ks::core::ro_transaction(*core);
    ks::tree::CachingTree view(
        ks::tree::LayeredTree(ks::tree::CoreTree(&tx->table<ks::core::kBaseMetadata>()),
                              ks::tree::CoreTree(&tx->table<ks::core::kLocalMetadata>())));
    auto valid = ks::tree::validate(view, key());
    EXPECT_TRUE(valid) << base::debug_string(valid.error());
  }
};

class AccountDevices {
 public:
  AccountDevices(const TestServer& server, std::size_t count, std::string username = "alice") {
    for (std::size_t i = 0; i < count; ++i) devices_.push_back(std::make_unique<SyncDevice>());
    auto made = ks::service::create_account(*first().core, username, server.base_url(), false);
    EXPECT_TRUE(made) << base::debug_string(made.error());
    auto key = ks::service::export_account_private_key(*first().core);
    EXPECT_TRUE(key);
    for (std::size_t i = 1; i < count; ++i) {
      auto imported = ks::service::import_account(*devices_[i]->core, *key, server.base_url());
      EXPECT_TRUE(imported) << base::debug_string(imported.error());
    }
  }
  SyncDevice& at(std::size_t i) { return *devices_.at(i); }
  SyncDevice& first() { return *devices_.front(); }
  std::size_t size() const { return devices_.size(); }

 private:
  std::vector<std::unique_ptr<SyncDevice>> devices_;
};

// A file at `path` (a folder when it ends in "/"), with `text` written into it when given; nil
// after a failure, which fails the test.
inline base::Uuid make(SyncDevice& d, const std::string& path, const std::string& text = {}) {
  auto f = ks::service::create_at_path(*d.core, path);
  EXPECT_TRUE(f) << path << ": " << base::debug_string(f.error());
  if (f && !text.empty()) {
    auto w = ks::service::write_document(*d.core, f->id, base::to_bytes(text));
    EXPECT_TRUE(w) << base::debug_string(w.error());
  }
  return f ? f->id : base::Uuid{};
}

inline void write(SyncDevice& d, const base::Uuid& id, const std::string& text) {
  auto w = ks::service::write_document(*d.core, id, base::to_bytes(text));
  ASSERT_TRUE(w) << base::debug_string(w.error());
}

inline std::set<std::string> paths_of(const SeenTree& t) {
  std::set<std::string> out;
  for (const auto& [p, f] : t) out.insert(p);
  return out;
}

// The server forgets these files (and keeps whatever they hold).
inline void lose(const TestServer& server, const std::vector<base::Uuid>& ids) {
  std::string body;
  for (const auto& id : ids) body += base::debug_string(id) + "\n";
  auto r = server.http("POST", "/__admin/lose-files", body);
  ASSERT_EQ(r.status, 200) << r.body;
}

// Pulls hand `meta` out in place of the server's record of that file, whose stored record stays
// what the server's own checks judge: a server lying to its readers. DELETE on the same route
// ends every such lie.
inline void hand_out_instead(const TestServer& server, const ks::model::SignedMeta& meta) {
  auto r = server.http("POST", "/__admin/forge-metadata", ks::encoding::to_json(meta));
  ASSERT_EQ(r.status, 200) << r.body;
}

// Stores `meta` as the server's record of its file, unchecked, as a new change: how a record the
// server's own checks would refuse (or a file it never had) reaches the pulls.
inline void store_unchecked(const TestServer& server, const ks::model::SignedMeta& meta) {
  auto r = server.http("POST", "/__admin/put-metadata", ks::encoding::to_json(meta));
  ASSERT_EQ(r.status, 200) << r.body;
}

// Pulls hand out the stored records again, each as a new change.
inline void stop_lying(const TestServer& server) {
  auto r = server.http("DELETE", "/__admin/forge-metadata", "");
  ASSERT_EQ(r.status, 200) << r.body;
}

// `meta` signed with `account`'s key, whoever that is.
inline ks::model::SignedMeta signed_by(ks::model::Meta meta, const ks::model::Account& account) {
  auto s = ks::model::sign_file_metadata_with_account(std::move(meta), account);
  EXPECT_TRUE(s) << base::debug_string(s.error());
  return s ? *s : ks::model::SignedMeta{};
}

// An attachments folder for `doc`, as the drive makes one.
inline base::Uuid attach(SyncDevice& d, const base::Uuid& doc) {
  const base::Uuid folder = base::Uuid::new_v4();
  auto made = ks::core::in_write_transaction(*d.core, [&](ks::core::WriteTx& tx) -> ks::Result<void> {
    auto view = ks::service::local_view(tx.db());
    auto keychain = d.core->keychain;
    auto commit = [](auto& t, std::vector<ks::model::SignedMeta> changes,
                     const ks::model::PublicKey& pk) {
      return ks::tree::validate_and_commit_list(t, std::move(changes), pk);
    };
    auto f = ks::tree::stage_attachments_folder(view, folder, ks::model::new_aes_key(), doc,
                                                keychain, commit);
    if (!f) return std::unexpected(std::move(f.error()));
    return {};
  });
  EXPECT_TRUE(made) << base::debug_string(made.error());
  return folder;
}

// The server's current record of `id`, as a pull from the start hands it out.
inline ks::model::SignedMeta server_meta(const SyncDevice& d, const base::Uuid& id) {
  auto r = ks::net::fetch_updates(d.core->client, **d.core->keychain.cached_account(), 0);
  EXPECT_TRUE(r);
  if (r)
    for (const auto& f : r->file_metadata)
      if (ks::tree::signed_id(f) == id) return f;
  ADD_FAILURE() << "the server holds no " << base::debug_string(id);
  return {};
}

// A key no device holds, and that never held any file's key.
struct Stranger {
  ks::model::Account account;
  explicit Stranger(const TestServer& server)
      : account{"mallory", server.base_url(), ks::model::SecretKey::generate()} {}
  ks::model::PublicKey key() const { return ks::model::account_public_key(account); }
  // Pulls hand out the server's record of `id`, changed by `change` and signed with this key.
  template <class F>
  void forge(const TestServer& server, const SyncDevice& d, const base::Uuid& id, F change) const {
    ks::model::Meta meta = ks::tree::meta_of(server_meta(d, id));
    change(meta);
    hand_out_instead(server, signed_by(std::move(meta), account));
  }
};

}  // namespace test_support
