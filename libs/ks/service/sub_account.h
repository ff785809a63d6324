#pragma once
// Sub-accounts: accounts for scripts and tools that belong to the signed-in account. The server
// keeps the list; the client keeps nothing and derives a sub-account's key again from the
// parent's key and the counter the server lists, checked against the listed public key.
//
//   auto name = ks::service::create_sub_account(core, "Backup");   // "alice+backup"
//   auto key = ks::service::export_sub_account_private_key(core, name);
#include <string>
#include <string_view>
#include <vector>

#include "ks/api/messages.h"
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

inline constexpr std::string_view kSubAccountTarget = "vo_ra::service::sub_account";

// The parent's username, "+" and the label lower-cased (full Unicode mapping, final sigma
// included); UsernameInvalid above 32 bytes before any request.
Result<std::string> create_sub_account(const core::Ks& ks, std::string_view label);
Result<std::vector<api::SubAccountInfo>> list_sub_accounts(const core::Ks& ks);
// The name is lower-cased as a label is. UsernameNotFound when the server has no such one.
Result<void> delete_sub_account(const core::Ks& ks, std::string_view username);
// The compact account key (44 characters of base64) and the 24 words. UsernameNotFound for a
// name the list lacks; UsernamePublicKeyMismatch when the derived key is not the listed one.
Result<std::string> export_sub_account_private_key(const core::Ks& ks, std::string_view username);
Result<std::string> export_sub_account_phrase(const core::Ks& ks, std::string_view username);

}  // namespace ks::service
