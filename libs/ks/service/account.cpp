#include "ks/service/account.h"

#include "ks/api/error_convert.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/diag/logging.h"
#include "ks/diag/url_text.h"
#include "ks/model/meta_builders.h"
#include "ks/model/username.h"
#include "ks/service/account_pending.h"
#include "ks/service/account_text.h"
#include "ks/tree/tree.h"

namespace ks::service {
namespace {

template <class T>
Result<T> logged(Result<T> r) {
  if (!r) KS_LOG(diag::Level::Error, kAccountTarget, "", diag::field("error", r.error()));
  return r;
}

// A staging failure carries the database's own form of the error.
template <class T, class E>
Result<void> staged(const std::expected<T, E>& r) {
  if (!r) return fail(KsErrKind::unexpected(base::debug_string(r.error())));
  return {};
}

// Whether the server holds `account`'s public key for its username: the answer to "did an
// earlier attempt register this account?". UserNotFound and another key are a no; any other
// failure leaves the question open and is returned.
Result<bool> registered_with_this_key(const core::Ks& core, const AccountSeams& seams,
                                      const model::Account& account) {
  auto held = seams.api->fetch_public_key(core, account, account.username);
  if (held) return *held == model::account_public_key(account);
  if (const auto* e = held.error().endpoint_error();
      e != nullptr && *e == api::GetPublicKeyError::UserNotFound) {
    return false;
  }
  return std::unexpected(
      api::ks_err_from_api_error<api::Route::GetPublicKey>(std::move(held.error())));
}

// Failures after which the server may have registered the account all the same.
template <class E>
bool reply_may_be_lost(const api::RequestError<E>& e) {
  switch (e.tag()) {
    case api::RequestErrorTag::SendFailed:
    case api::RequestErrorTag::ReceiveFailed:
    case api::RequestErrorTag::Deserialize:
    case api::RequestErrorTag::InternalError:
      return true;
    default:
      return false;
  }
}

Result<model::Account> create_with_key(const core::Ks& core, std::string_view username,
                                       std::string_view api_url, model::SecretKey private_key,
                                       bool welcome_doc, const AccountSeams& seams) {
  std::string lowered = model::lower_username(username);
  if (!model::username_fits(lowered)) return fail(KsErrKind::UsernameInvalid);

  const std::filesystem::path data_dir = core.config.writeable_path;
  base::Uuid root_id;
  // Everything from the check for a stored account to the commit happens under one write
  // transaction, the server round trip included. Any failure after the account row is staged
  // aborts it: an account without its root, or one the keychain refused, is never stored.
  // The key is kept in the data directory before the server is asked (account_pending.h), so
  // that a lost reply or a failed commit cannot lose a registered account.
  auto account = core::in_write_transaction(core, [&](core::WriteTx& tx) -> Result<model::Account> {
    if (const auto& stored = tx->table<core::kAccount>().get()) {
      if (auto pending = load_pending_account(data_dir);
          pending && pending->account.private_key == stored->private_key) {
        discard_pending_account(data_dir);  // left behind by a creation that did finish
      }
      return fail(KsErrKind::AccountExists);
    }

    std::optional<PendingAccount> resumed;
    if (auto pending = load_pending_account(data_dir)) {
      auto held = registered_with_this_key(core, seams, pending->account);
      if (!held) return std::unexpected(std::move(held.error()));  // undecided: keep the key
      if (*held) {
        if (pending->account.username != lowered) {
          KS_LOG(diag::Level::Warn, kAccountTarget,
                 "finishing the creation of account " + pending->account.username +
                     ", registered by an earlier attempt, instead of " + lowered);
        }
        resumed = std::move(*pending);
      } else {
        discard_pending_account(data_dir);
      }
    }

    std::optional<model::Account> made;
    std::optional<model::SignedMeta> made_root;
    std::uint64_t last_synced = 0;  // unknown for a resumed account: its first sync reads all
    if (resumed) {
      made = std::move(resumed->account);
      made_root = std::move(resumed->root);
    } else {
      model::Account fresh{std::move(lowered), std::string(api_url), std::move(private_key)};
      auto root = model::new_root_meta(fresh);
      if (!root) return std::unexpected(std::move(root.error()));
      auto signed_root = model::sign_file_metadata_with_account(std::move(*root), fresh);
      if (!signed_root) return std::unexpected(std::move(signed_root.error()));
      if (auto kept = store_pending_account(data_dir, {fresh, *signed_root}); !kept) {
        return std::unexpected(std::move(kept.error()));
      }

      const model::PublicKey public_key = model::account_public_key(fresh);
      auto reply = seams.api->new_account(
          core, fresh, api::NewAccountRequestV2{fresh.username, public_key, *signed_root});
      if (reply) {
        last_synced = reply->last_synced;
      } else {
        bool registered = false;
        if (reply_may_be_lost(reply.error())) {
          auto held = registered_with_this_key(core, seams, fresh);
          if (held) registered = *held;
          if (!held) {
            // Neither answer came: the key stays kept for the next attempt.
            return std::unexpected(
                api::ks_err_from_api_error<api::Route::NewAccountV2>(std::move(reply.error())));
          }
        }
        if (!registered) {
          discard_pending_account(data_dir);
          return std::unexpected(
              api::ks_err_from_api_error<api::Route::NewAccountV2>(std::move(reply.error())));
        }
      }
      made = std::move(fresh);
      made_root = std::move(*signed_root);
    }
    model::Account& account = *made;
    const model::PublicKey public_key = model::account_public_key(account);
    root_id = tree::signed_id(*made_root);

    if (auto s = staged(tx->table<core::kAccount>().set(account)); !s)
      return std::unexpected(s.error());
    if (auto s = staged(tx->table<core::kBaseMetadata>().insert(root_id, std::move(*made_root)));
        !s) {
      return std::unexpected(s.error());
    }
    if (auto s =
            staged(tx->table<core::kLastSynced>().set(static_cast<std::int64_t>(last_synced)));
        !s) {
      return std::unexpected(s.error());
    }
    if (auto s = staged(tx->table<core::kRoot>().set(root_id)); !s) return std::unexpected(s.error());
    if (auto s = staged(tx->table<core::kUsernames>().insert(public_key, account.username)); !s) {
      return std::unexpected(s.error());
    }
    if (auto c = core.keychain.cache_account(account); !c) return std::unexpected(c.error());
    return std::move(account);
  });
  // Stored: the kept key has done its work.
  if (account) discard_pending_account(data_dir);
  if (!account) return account;

  if (welcome_doc) {
    if (auto w = seams.welcome(core, account->username, root_id); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  core::queue_event(core.events, core::core_event::MetadataChanged{core::actor::User{}});
  core::queue_event(core.events, core::core_event::UserSignedIn{});
  return account;
}

// The record path and import_account_finish end here. The request is made before this begins,
// so the write lock is never held across one.
Result<model::Account> store_and_cache(const core::Ks& core, model::Account account) {
  return core::in_write_transaction(core, [&](core::WriteTx& tx) -> Result<model::Account> {
    if (auto s = staged(tx->table<core::kAccount>().set(account)); !s)
      return std::unexpected(s.error());
    // A refusal means this process signed in meanwhile (another import, or the transaction's
    // catch-up found another process's account): the row written above is dropped with the
    // transaction, so the stored account stays the signed-in one.
    if (auto c = core.keychain.cache_account(account); !c) return std::unexpected(c.error());
    return account;
  });
}

Result<model::Account> finish(const core::Ks& core, model::SecretKey private_key,
                              std::string api_url, const AccountSeams& seams) {
  model::Account account{"", std::move(api_url), std::move(private_key)};
  const model::PublicKey public_key = model::account_public_key(account);
  auto username = seams.api->fetch_username(core, account, public_key);
  if (!username) {
    return std::unexpected(
        api::ks_err_from_api_error<api::Route::GetUsername>(std::move(username.error())));
  }
  account.username = std::move(*username);
  return store_and_cache(core, std::move(account));
}

Result<model::Account> import_record(const core::Ks& core, model::Account account,
                                     const AccountSeams& seams) {
  auto server_key = seams.api->fetch_public_key(core, account, account.username);
  if (!server_key) {
    return std::unexpected(
        api::ks_err_from_api_error<api::Route::GetPublicKey>(std::move(server_key.error())));
  }
  if (*server_key != model::account_public_key(account)) {
    return fail(KsErrKind::UsernamePublicKeyMismatch);
  }
  return store_and_cache(core, std::move(account));
}

Result<model::Account> import(const core::Ks& core, std::string_view key,
                              std::optional<std::string> api_url, const AccountSeams& seams) {
  if (core.keychain.cached_account()) {
    KS_LOG(diag::Level::Warn, kAccountTarget,
           "tried to import an account, but account exists already.");
    return fail(KsErrKind::AccountExists);
  }
  auto parsed = parse_account_text(key);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto* record = std::get_if<account_text::Record>(&*parsed)) {
    return import_record(core, std::move(record->account), seams);
  }
  return finish(core, std::get<account_text::Key>(*parsed).key,
                api_url ? std::move(*api_url) : std::string(kDefaultApiUrl), seams);
}

std::vector<diag::Field> creation_fields(std::string_view username, std::string_view api_url,
                                         bool welcome_doc) {
  return {diag::field("username", username), diag::field("api_url", diag::url_for_log(api_url)),
          diag::field("welcome_doc", welcome_doc)};
}

}  // namespace

Result<model::Account> create_account(const core::Ks& core, std::string_view username,
                                      std::string_view api_url, bool welcome_doc,
                                      const AccountSeams& seams) {
  diag::InSpan span(diag::Level::Debug, kAccountTarget, "create_account",
                    creation_fields(username, api_url, welcome_doc));
  return logged(create_account_with_key(core, username, api_url, model::SecretKey::generate(),
                                        welcome_doc, seams));
}

Result<model::Account> create_account_with_key(const core::Ks& core, std::string_view username,
                                               std::string_view api_url,
                                               model::SecretKey private_key, bool welcome_doc,
                                               const AccountSeams& seams) {
  diag::InSpan span(diag::Level::Debug, kAccountTarget, "create_account_with_key",
                    creation_fields(username, api_url, welcome_doc));
  return logged(
      create_with_key(core, username, api_url, std::move(private_key), welcome_doc, seams));
}

Result<model::Account> import_account(const core::Ks& core, std::string_view key,
                                      std::optional<std::string> api_url,
                                      const AccountSeams& seams) {
  diag::InSpan span(diag::Level::Debug, kAccountTarget, "import_account",
                    {diag::field("api_url", diag::optional_url_for_log(api_url))});
  return logged(import(core, key, std::move(api_url), seams));
}

Result<model::Account> import_account_finish(const core::Ks& core, model::SecretKey private_key,
                                             std::string api_url, const AccountSeams& seams) {
  return finish(core, std::move(private_key), std::move(api_url), seams);
}

Result<std::string> export_account_private_key(const core::Ks& core) {
  diag::InSpan span(diag::Level::Debug, kAccountTarget, "export_account_private_key");
  auto account = core.keychain.cached_account();
  if (!account) return logged<std::string>(std::unexpected(std::move(account.error())));
  return account_key_text((*account)->private_key);
}

Result<model::AccountPhrase> export_account_phrase(const core::Ks& core) {
  diag::InSpan span(diag::Level::Debug, kAccountTarget, "export_account_phrase");
  auto account = core.keychain.cached_account();
  if (!account) return logged<model::AccountPhrase>(std::unexpected(std::move(account.error())));
  return logged(model::account_key_to_phrase(**account));
}

}  // namespace ks::service
