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
//   if (auto s = store_pending_account(dir, {account, root}); !s) return s.error();
//   auto pending = load_pending_account(dir);           // nothing when there is none
//   discard_pending_account(dir);
#include <filesystem>
#include <optional>
#include <string_view>

#include "ks/model/account.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"

namespace ks::service {

inline constexpr std::string_view kPendingAccountFile = "pending-account";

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
void discard_pending_account(const std::filesystem::path& data_dir);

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
