// Registration, sub-accounts and the user directory.
#include <algorithm>
#include <string_view>

#include "file_view.h"
#include "handlers.h"
#include "reply_helpers.h"
#include "ks/model/signed.h"
#include "usernames.h"

namespace server {

using namespace ks::api;
using ks::model::PublicKey;
using ks::model::SignedMeta;

namespace {

// A new account's root: its own folder, its own parent, signed and owned by the new key, with
// no grant but the owner's own.
bool valid_new_root(const SignedMeta& root, const PublicKey& key) {
  // The signature is checked against the key being registered, so a root signed by anyone else
  // fails before its fields are read.
  if (!ks::model::verify(root, key)) return false;
  const auto& m = ks::tree::meta_of(root);
  // A root that is already deleted, or that carries a document hash, a size or an attachment link,
  // is refused. The test on the grants also holds for an empty list.
  return ks::model::is_folder(ks::model::meta_file_type(m)) && ks::tree::is_root(m) &&
         ks::model::meta_owner(m) == key && !ks::model::meta_is_deleted(m) &&
         !ks::model::meta_doc_hmac(m) && !ks::model::meta_doc_size(m) &&
         !ks::model::meta_attachment_of(m) &&
         std::all_of(
             ks::model::meta_user_access_keys(m).begin(), ks::model::meta_user_access_keys(m).end(),
             [&](const auto& g) { return g.encrypted_for == key && g.encrypted_by == key; });
}

// The writes of a registration; the caller has checked everything.
void register_account(ServerDb& db, AccountRecord account, const SignedMeta& root) {
  // The record and its version share this id as their key in two tables, and both must be written
  // for the file to be complete.
  const base::Uuid root_id = ks::tree::signed_id(root);
  const std::uint64_t version = next_metadata_version(db);
  (void)db.table<kMetadata>().insert(root_id, root);
  (void)db.table<kMetaVersions>().insert(root_id, version);
  (void)db.table<kUsernames>().insert(account.username, account.public_key);
  // Copied first because the record is moved in the same call: arguments have no fixed order of
  // evaluation, so the key could otherwise be read from a record already moved from.
  PublicKey key = account.public_key;
  (void)db.table<kAccounts>().insert(std::move(key), std::move(account));
}

}  // namespace

// Each check comes before the first write, so a refused registration has changed no table. Their
// order decides which error a request with several problems gets.
template <>
RouteReply<NewAccountRoute> handle<NewAccountRoute>(ServerDb& db, const Caller& caller,
                                                    const NewAccountRequestV2& req) {
  using E = NewAccountError;
  // Only the new key itself may register it.
  if (caller.key != req.public_key) return general<NewAccountRoute>(ServerErrorReplyTag::InvalidAuth);
  if (!valid_username(req.username)) return endpoint<NewAccountRoute>(E::InvalidUsername);
  // Usernames and accounts are separate tables, so the name and the key are each checked for being
  // free.
  if (db.table<kUsernames>().get(req.username)) return endpoint<NewAccountRoute>(E::UsernameTaken);
  if (find_account(db, req.public_key)) return endpoint<NewAccountRoute>(E::PublicKeyTaken);
  if (!valid_new_root(req.root_folder, req.public_key)) {
    return general<NewAccountRoute>(ServerErrorReplyTag::BadRequest);
  }
  // Metadata is keyed by file id alone, for all users together; without this check the insert
  // would replace another file's record.
  const base::Uuid root_id = ks::tree::signed_id(req.root_folder);
  if (db.table<kMetadata>().get(root_id)) return endpoint<NewAccountRoute>(E::FileIdTaken);

  AccountRecord account;
  account.username = req.username;
  account.public_key = req.public_key;
  account.root = root_id;
  register_account(db, std::move(account), req.root_folder);
  // Read after register_account has drawn the version of the new root, not before.
  return NewAccountResponse{*db.table<kMetadataVersion>().get()};
}

template <>
RouteReply<NewSubAccountRoute> handle<NewSubAccountRoute>(ServerDb& db, const Caller& caller,
                                                          const NewSubAccountRequest& req) {
  using E = NewSubAccountError;
  // A caller without an account gets the same NotPermissioned as one that is itself a sub-account.
  const AccountRecord* parent = find_account(db, caller.key);
  // A sub-account has no sub-accounts of its own.
  if (!parent || parent->parent) return endpoint<NewSubAccountRoute>(E::NotPermissioned);
  if (!subscription_active(*parent)) return endpoint<NewSubAccountRoute>(E::NotPremium);
  if (!valid_sub_account_username(req.username, parent->username)) {
    return endpoint<NewSubAccountRoute>(E::InvalidUsername);
  }
  if (db.table<kUsernames>().get(req.username)) return endpoint<NewSubAccountRoute>(E::UsernameTaken);
  if (find_account(db, req.public_key)) return endpoint<NewSubAccountRoute>(E::PublicKeyTaken);
  // The client must name the number the parent expects next: with next_counter at 3, just 3 is
  // accepted, and the parent then moves to 4. Deleting a sub-account does not turn this back, so
  // its number is not given out again.
  if (req.counter != parent->next_counter) return endpoint<NewSubAccountRoute>(E::CounterIncorrect);
  if (!valid_new_root(req.root_folder, req.public_key)) {
    // A bad root has an error of its own on this route, where a main account's registration
    // answers with a general BadRequest.
    return endpoint<NewSubAccountRoute>(E::RootInvalid);
  }
  const base::Uuid root_id = ks::tree::signed_id(req.root_folder);
  if (db.table<kMetadata>().get(root_id)) return endpoint<NewSubAccountRoute>(E::FileIdTaken);

  // The copy is made before register_account inserts into the accounts table; `parent` is not read
  // after that insert, since it may point into the table.
  AccountRecord updated_parent = *parent;
  updated_parent.next_counter = parent->next_counter + 1;
  AccountRecord sub;
  sub.username = req.username;
  sub.public_key = req.public_key;
  sub.root = root_id;
  // This link is what the listing and the deletion below compare with their caller's key.
  sub.parent = caller.key;
  sub.counter = req.counter;
  register_account(db, std::move(sub), req.root_folder);
  (void)db.table<kAccounts>().insert(caller.key, std::move(updated_parent));
  return std::monostate{};
}

// Children are found by scanning all accounts for the caller's key as parent, so the cost grows
// with the number of accounts on the server. A caller without children gets an empty list, not an
// error.
template <>
RouteReply<ListSubAccountsRoute> handle<ListSubAccountsRoute>(ServerDb& db, const Caller& caller,
                                                              const EmptyRequest&) {
  const AccountRecord* parent = find_account(db, caller.key);
  if (!parent) return endpoint<ListSubAccountsRoute>(UserNotFoundError::UserNotFound);
  // One view over the metadata serves the usage sums of all the sub-accounts listed.
  FileView view(db.table<kMetadata>());
  ListSubAccountsResponse out;
  out.next_counter = parent->next_counter;
  for (const auto& [key, account] : db.table<kAccounts>().get()) {
    // The parent is optional, and an empty one differs from any key, so main accounts are skipped
    // here.
    if (account.parent != caller.key) continue;
    out.sub_accounts.push_back(
        {account.username, account.public_key, account.counter, total_usage(view, key)});
  }
  // The table gives no useful order; counters rise with each creation, so the oldest sub-account
  // comes first.
  std::sort(out.sub_accounts.begin(), out.sub_accounts.end(),
            [](const auto& a, const auto& b) { return a.counter < b.counter; });
  return out;
}

template <>
RouteReply<DeleteSubAccountRoute> handle<DeleteSubAccountRoute>(ServerDb& db, const Caller& caller,
                                                                const GetPublicKeyRequest& req) {
  const PublicKey* key = db.table<kUsernames>().get(req.username);
  const AccountRecord* sub = key ? find_account(db, *key) : nullptr;
  // Someone else's account gets the same answer as a name that does not exist, so the reply does
  // not tell the two apart.
  if (!sub || sub->parent != caller.key) {
    return endpoint<DeleteSubAccountRoute>(UserNotFoundError::UserNotFound);
  }
  // A copy, because `key` points into the usernames table, whose entry is removed before the
  // account is looked up by this key.
  const PublicKey sub_key = *key;
  // Everything the sub-account owns goes with it; other users stop seeing what it shared.
  std::vector<base::Uuid> owned;
  // Ids are collected first and removed afterwards, since removing entries from a table while
  // looping over it would break the loop.
  for (const auto& [id, m] : db.table<kMetadata>().get()) {
    if (ks::model::meta_owner(ks::tree::meta_of(m)) == sub_key) owned.push_back(id);
  }
  std::vector<std::string> bodies;
  // Document names start with the file's id, so a prefix match finds the bodies of each owned
  // file. Ids have one fixed length, so a name matches at most one of them and is listed once.
  for (const auto& [name, doc] : db.table<kDocuments>().get()) {
    for (const auto& id : owned) {
      if (name.starts_with(id.to_string())) bodies.push_back(name);
    }
  }
  for (const auto& name : bodies) (void)db.table<kDocuments>().remove(name);
  // The record and its version go together, as register_account wrote them together.
  for (const auto& id : owned) {
    (void)db.table<kMetadata>().remove(id);
    (void)db.table<kMetaVersions>().remove(id);
  }
  (void)db.table<kUsernames>().remove(req.username);
  (void)db.table<kAccounts>().remove(sub_key);
  return std::monostate{};
}

template <>
RouteReply<GetUsernameRoute> handle<GetUsernameRoute>(ServerDb& db, const Caller&,
                                                      const GetUsernameRequest& req) {
  // The directory answers any caller that has got this far; neither lookup looks at who is asking.
  const AccountRecord* account = find_account(db, req.key);
  if (!account) return endpoint<GetUsernameRoute>(UserNotFoundError::UserNotFound);
  return GetUsernameResponse{account->username};
}

template <>
RouteReply<GetPublicKeyRoute> handle<GetPublicKeyRoute>(ServerDb& db, const Caller&,
                                                        const GetPublicKeyRequest& req) {
  // A name may have the form of a main account or of a sub-account; one that has neither is
  // reported as invalid rather than as not found.
  if (!valid_username(req.username) && !is_sub_account_shape(req.username)) {
    return endpoint<GetPublicKeyRoute>(GetPublicKeyError::InvalidUsername);
  }
  const PublicKey* key = db.table<kUsernames>().get(req.username);
  if (!key) return endpoint<GetPublicKeyRoute>(GetPublicKeyError::UserNotFound);
  return GetPublicKeyResponse{*key};
}

}  // namespace server
