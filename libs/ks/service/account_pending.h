#pragma once
// The account being created, kept in the data directory ("pending-account") from before the
// server is asked to register it until it is stored in the database: when the reply is lost or
// the local write fails, the key of a name the server may have registered is still here, and
// the next `account new` finishes the creation instead of losing the name for ever.
//
// Two lines of standard base64: the account record in the fixed-width encoding (the form an
// account import reads), then the signed root folder in the same encoding. Mode 0600; written
// to a temporary file, synced and renamed into place.
//
//   auto lock = lock_account_creations(dir);             // held for the whole attempt
//   if (auto s = store_pending_account(dir, {account, root}); !s) return s.error();
//   auto pending = load_pending_account(dir);           // nothing when there is none
//   discard_pending_account(dir, account.private_key);
#include <filesystem>
#include <optional>
#include <string_view>

#include "ks/model/account.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"

namespace ks::service {

inline constexpr std::string_view kPendingAccountFile = "pending-account";
inline constexpr std::string_view kAccountCreationLockFile = "pending-account.lock";

// The lock that orders account creations in one data directory: an flock on
// "pending-account.lock" through an open file description of its own, so it excludes another
// process and another core handle of this one alike. An attempt holds it from its first look at
// the kept key until it is done with its own, across its requests: no attempt ever judges, moves
// or removes the key of another one that is still waiting for the server's reply. An import
// takes it for its work on the kept keys. A second creation waits for the first; the requests
// have deadlines, and the end of the holder's process releases it.
class AccountCreationLock {
 public:
  explicit AccountCreationLock(int fd) : fd_(fd) {}
  AccountCreationLock(AccountCreationLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  AccountCreationLock& operator=(AccountCreationLock&&) = delete;
  AccountCreationLock(const AccountCreationLock&) = delete;
  ~AccountCreationLock() { unlock(); }
  // Early, before what needs no ordering; the destructor does it otherwise.
  void unlock();

 private:
  int fd_;
};

// Waits for the lock; an open or lock failure is the converted I/O error.
Result<AccountCreationLock> lock_account_creations(const std::filesystem::path& data_dir);

struct PendingAccount {
  model::Account account;
  model::SignedMeta root;
};

Result<void> store_pending_account(const std::filesystem::path& data_dir,
                                   const PendingAccount& pending);
// A file that cannot be read as a pending account is moved aside to
// "pending-account.unreadable" (never deleted: it may be all that is left of a key) with a
// warning, and reads as nothing.
std::optional<PendingAccount> load_pending_account(const std::filesystem::path& data_dir);
// Removes the kept key when it is `key`'s: a key kept by another attempt stays.
void discard_pending_account(const std::filesystem::path& data_dir, const model::SecretKey& key);

// Moves the kept key out of the way of a new creation, to "unfinished-account-{username}.key"
// ("-2", "-3", ... when taken), and warns on standard error and in the log where it went and
// why. The file keeps its form: its first line is an account record, which `kestrelle account
// import < FILE` reads, so the account is never lost if the server did register it. Nothing when
// the move failed; the key then stays where it was.
std::optional<std::filesystem::path> set_aside_pending_account(
    const std::filesystem::path& data_dir, const PendingAccount& pending, std::string_view why);

// The kept keys (the pending one and those set aside) of `key`'s account are done with once that
// account is stored: they are removed. Keys of other accounts stay.
void remove_kept_keys_of(const std::filesystem::path& data_dir, const model::SecretKey& key);

}  // namespace ks::service
