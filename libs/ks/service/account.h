#pragma once
// Signing in: creating an account on a server, bringing an existing one onto this device, and
// showing its secret so that it can be brought onto the next.
//
//   auto account = ks::service::create_account(core, "Alice", "http://127.0.0.1:8080", false);
//   auto key = ks::service::export_account_private_key(core);     // 44 characters
//   // on the other device:
//   auto same = ks::service::import_account(other, *key, "http://127.0.0.1:8080");
//
// Every function stores nothing unless it succeeds, with one exception: once creation has
// committed, a failure of the welcome documents leaves the account stored and signed in.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "ks/model/account.h"
#include "ks/model/account_phrase.h"
#include "ks/model/errors.h"
#include "ks/model/secret_key.h"
#include "ks/service/account_api.h"
#include "ks/service/account_welcome.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

inline constexpr std::string_view kAccountTarget = "vo_ra::service::account";

// Used for a key or phrase import when the caller names no server.
using model::kDefaultApiUrl;

// What the account services talk to; tests put their own in.
struct AccountSeams {
  const AccountApi* api = &network_account_api();
  std::function<Result<void>(const core::Ks&, const std::string& username,
                             const base::Uuid& root_id)>
      welcome = &write_welcome_documents;
};

// A fresh key from the kernel's random source, then create_account_with_key.
Result<model::Account> create_account(const core::Ks& core, std::string_view username,
                                      std::string_view api_url, bool welcome_doc,
                                      const AccountSeams& seams = {});

// Registers the lower-cased username, the key's public key and a new root folder with the server
// at `api_url` (kept as given), then stores account, root, the server's version and the
// account's own username in one transaction and signs in. UsernameInvalid for more than 32
// bytes after lower-casing (nothing sent); AccountExists when an account is already stored; the
// server's refusals by their kinds. The key is kept in the data directory first
// (account_pending.h), and the write transaction is taken only to check for a stored account and
// to store what came back; creations in one data directory take turns (a second one waits for
// the first, then ends with AccountExists when the first stored its account), so no attempt
// touches a key another one still needs. A key kept by an earlier, unfinished attempt is
// finished when its server holds it, dropped when it does not, and moved aside (with a warning
// that says where) when it names another server or its server cannot say. Signed in only once
// the commit succeeded.
Result<model::Account> create_account_with_key(const core::Ks& core, std::string_view username,
                                               std::string_view api_url,
                                               model::SecretKey private_key, bool welcome_doc,
                                               const AccountSeams& seams = {});

// Accepts the account key text, the 24-word phrase (spaces and/or commas between words) or the
// base64 of a whole account record; surrounding white space is ignored. A key or phrase is
// checked against `api_url` (absent: kDefaultApiUrl), which tells its username; a record against
// the server it names, which must hold the record's key for the record's username.
// AccountExists when this core is already signed in (nothing parsed, nothing sent).
Result<model::Account> import_account(const core::Ks& core, std::string_view key,
                                      std::optional<std::string> api_url,
                                      const AccountSeams& seams = {});

// The key and phrase imports' last steps: asks the server for the key's username, then stores
// and signs in.
Result<model::Account> import_account_finish(const core::Ks& core, model::SecretKey private_key,
                                             std::string api_url, const AccountSeams& seams = {});

// The signed-in account's key text (account_text.h); AccountNonexistent when signed out.
// Touches neither the database nor the network.
Result<std::string> export_account_private_key(const core::Ks& core);

// The signed-in account's 24 words; AccountNonexistent when signed out.
Result<model::AccountPhrase> export_account_phrase(const core::Ks& core);

}  // namespace ks::service
