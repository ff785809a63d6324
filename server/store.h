#pragma once
// The server's state: one tallydb database in "{data dir}/ServerV1", so that accounts, files,
// document versions and uploads survive a restart. Every request runs as one transaction under
// one lock: a refused request changes nothing, an accepted one is on disk before it is answered.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/api/messages.h"
#include "ks/model/digest.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"
#include "tallydb/schema.h"
#include "tallydb/views/list.h"
#include "tallydb/views/lookup.h"
#include "tallydb/views/single.h"

namespace server {

inline constexpr std::string_view kServerDbDirName = "ServerV1";

struct Subscription {
  std::string card_last_4_digits;
  // Unix time in seconds.
  std::uint64_t period_end = 0;
  bool canceled = false;

  static constexpr std::string_view kName = "Subscription";
  static constexpr auto fields() {
    return std::tuple{base::field("card_last_4_digits", &Subscription::card_last_4_digits),
                      base::field("period_end", &Subscription::period_end),
                      base::field("canceled", &Subscription::canceled)};
  }
};

struct AccountRecord {
  std::string username;
  ks::model::PublicKey public_key;
  base::Uuid root;
  // A sub-account's parent and the index its key was derived with.
  std::optional<ks::model::PublicKey> parent;
  std::uint32_t counter = 0;
  // The index the next sub-account of this account must use.
  std::uint32_t next_counter = 0;
  std::optional<Subscription> subscription;

  static constexpr std::string_view kName = "AccountRecord";
  static constexpr auto fields() {
    return std::tuple{base::field("username", &AccountRecord::username),
                      base::field("public_key", &AccountRecord::public_key),
                      base::field("root", &AccountRecord::root),
                      base::field("parent", &AccountRecord::parent),
                      base::field("counter", &AccountRecord::counter),
                      base::field("next_counter", &AccountRecord::next_counter),
                      base::field("subscription", &AccountRecord::subscription)};
  }
};

struct DebugUpload {
  ks::model::PublicKey from;
  // Milliseconds since the epoch when the server took it.
  std::int64_t received = 0;
  ks::api::DebugInfo info;

  static constexpr std::string_view kName = "DebugUpload";
  static constexpr auto fields() {
    return std::tuple{base::field("from", &DebugUpload::from),
                      base::field("received", &DebugUpload::received),
                      base::field("info", &DebugUpload::info)};
  }
};

// A record handed out in pulls in place of the stored one, as a server that lies to its readers
// would, for as long as the file's version is still the one it was forged at; its own checks
// keep judging the stored record. `twice`: handed out before the stored record, both in one
// reply.
struct ForgedRecord {
  ks::model::SignedMeta meta;
  std::uint64_t version = 0;
  bool twice = false;

  static constexpr std::string_view kName = "ForgedRecord";
  static constexpr auto fields() {
    return std::tuple{base::field("meta", &ForgedRecord::meta),
                      base::field("version", &ForgedRecord::version),
                      base::field("twice", &ForgedRecord::twice)};
  }
};

// Table numbers; part of the database's log format.
enum ServerTable : std::size_t {
  kAccounts = 0,
  kUsernames = 1,
  kMetadata = 2,
  kMetaVersions = 3,
  kMetadataVersion = 4,
  kDocuments = 5,
  kDebugUploads = 6,
  kForged = 7,
};

using ServerDb =
    tallydb::Schema<tallydb::LookupTable<ks::model::PublicKey, AccountRecord>,    // accounts
                    tallydb::LookupTable<std::string, ks::model::PublicKey>,      // usernames
                    tallydb::LookupTable<base::Uuid, ks::model::SignedMeta>,      // metadata
                    tallydb::LookupTable<base::Uuid, std::uint64_t>,              // versions
                    tallydb::SingleTable<std::uint64_t>,                          // version
                    tallydb::LookupTable<std::string, ks::api::EncryptedDocument>,  // documents
                    tallydb::ListTable<DebugUpload>,                              // uploads
                    tallydb::LookupTable<base::Uuid, ForgedRecord>>;              // forged

// Takes the next metadata version: the time in milliseconds, as the service's versions are, or
// one past the last one when the clock has not moved on. Clients keep the version of their last
// sync as its time, so a counter would read as a sync in 1970.
std::uint64_t next_metadata_version(ServerDb& db);

// A document version's key in the documents table: the id's text, "-", the HMAC in hex.
std::string document_key(const base::Uuid& id, const ks::model::Hmac& hmac);

// What each owner's live files cost, as the committed tables stand. The document route asks on
// every upload; summing the whole tree each time made a sync of n documents cost n² here. A
// transaction may declare the owners whose cost it changes and their new cost; a commit that
// declares nothing forgets every entry, since it may have changed anyone's.
class UsageLedger {
 public:
  std::optional<std::uint64_t> known(const ks::model::PublicKey& owner) const {
    auto it = entries_.find(owner);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // Holds from the commit of the running transaction on; dropped with it.
  void after_commit(const ks::model::PublicKey& owner, std::uint64_t usage) {
    pending_.insert_or_assign(owner, usage);
    declared_ = true;
  }
  void committed() {
    if (!declared_) entries_.clear();
    for (auto& [owner, usage] : pending_) entries_.insert_or_assign(owner, usage);
    dropped();
  }
  void dropped() {
    pending_.clear();
    declared_ = false;
  }

 private:
  std::map<ks::model::PublicKey, std::uint64_t> entries_;
  std::map<ks::model::PublicKey, std::uint64_t> pending_;
  bool declared_ = false;
};

class Store {
 public:
  static std::expected<std::unique_ptr<Store>, std::string> open(const std::string& data_dir);

  // Runs `body` on the tables in one transaction under the store's lock. `body` says whether
  // its changes stand: true commits them (nothing is written when there are none), false drops
  // them. A failed commit is reported and leaves the tables as they were before.
  template <class F>
  std::expected<void, std::string> transact(F&& body) {
    std::lock_guard lock(mutex_);
    auto tx = db_.begin_transaction();
    if (!tx) return std::unexpected(describe(tx.error()));
    const bool keep = body(db_);
    if (!keep || !has_pending()) {
      usage_.dropped();
      if (auto ok = db_.abort_transaction(std::move(*tx)); !ok) {
        return std::unexpected(describe(ok.error()));
      }
      return {};
    }
    if (auto ok = db_.commit_transaction(std::move(*tx)); !ok) {
      usage_.dropped();
      return std::unexpected(describe(ok.error()));
    }
    usage_.committed();
    return {};
  }

  // Read and written only inside `transact`, under its lock.
  UsageLedger& usage_ledger() { return usage_; }

 private:
  explicit Store(ServerDb db) : db_(std::move(db)) {}
  bool has_pending();
  static std::string describe(const tallydb::DbError& e);

  std::mutex mutex_;
  ServerDb db_;
  UsageLedger usage_;
};

}  // namespace server
