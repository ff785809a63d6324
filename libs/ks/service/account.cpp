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

// Stages what a new or imported account stores, commits, and only then signs in, while the
// write transaction's lock is still held: the keychain never holds an account that is not on
// disk, so nobody reports success for a commit that failed. AccountExists, with nothing stored,
// when this data directory got an account meanwhile (another process's, seen through the
// transaction's catch-up, or one this process signed in with).
struct StoredRoot {
  base::Uuid id;
  model::SignedMeta meta;
  std::int64_t last_synced = 0;
};

Result<void> store_then_sign_in(const core::Ks& core, const model::Account& account,
                                std::optional<StoredRoot> root) {
  auto tx = core::rw_transaction(core);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto refuse = [&](Result<void> r) {
    (void)tx->abort();
    return r;
  };
  if ((*tx)->table<core::kAccount>().get() || core.keychain.cached_account())
    return refuse(fail(KsErrKind::AccountExists));
  if (auto s = staged((*tx)->table<core::kAccount>().set(account)); !s) return refuse(s);
  if (root) {
    const model::PublicKey public_key = model::account_public_key(account);
    if (auto s =
            staged((*tx)->table<core::kBaseMetadata>().insert(root->id, std::move(root->meta)));
        !s)
      return refuse(s);
    if (auto s = staged((*tx)->table<core::kLastSynced>().set(root->last_synced)); !s)
      return refuse(s);
    if (auto s = staged((*tx)->table<core::kRoot>().set(root->id)); !s) return refuse(s);
    if (auto s = staged((*tx)->table<core::kUsernames>().insert(public_key, account.username)); !s)
      return refuse(s);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
  // Only a keychain filled behind every transaction's back can refuse here; the account is
  // stored and the next start signs in with it.
  if (auto c = core.keychain.cache_account(account); !c) {
    KS_LOG(diag::Level::Error, kAccountTarget,
           "the account is stored but another one is signed in for the rest of this run");
    return std::unexpected(std::move(c.error()));
  }
  return {};
}

// AccountExists when the data directory holds an account, before anything is sent. A write
// transaction, held only for the check, so that another process's account is seen.
Result<void> no_account_yet(const core::Ks& core, const std::filesystem::path& data_dir) {
  auto tx = core::rw_transaction(core);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::optional<model::Account> stored = (*tx)->table<core::kAccount>().get();
  (void)tx->abort();
  if (!stored && !core.keychain.cached_account()) return {};
  if (auto pending = load_pending_account(data_dir)) {
    if (stored && pending->account.private_key == stored->private_key) {
      discard_pending_account(data_dir, stored->private_key);  // a creation that did finish
    } else {
      set_aside_pending_account(data_dir, *pending, "this data directory already has an account");
    }
  }
  return fail(KsErrKind::AccountExists);
}

// The key an earlier attempt kept: the account to finish when the server holds it, nothing when
// it does not (the key is dropped: no account was made with it). It never stands in the way of
// this attempt: when it names another server, or its server cannot say, it is moved aside.
// A key that cannot be moved aside is not overwritten by this attempt's: the attempt fails.
Result<std::optional<PendingAccount>> earlier_attempt(const core::Ks& core,
                                                      const AccountSeams& seams,
                                                      const std::filesystem::path& data_dir,
                                                      std::string_view api_url,
                                                      const std::string& lowered) {
  auto pending = load_pending_account(data_dir);
  if (!pending) return std::nullopt;
  auto move_aside = [&](const std::string& why) -> Result<std::optional<PendingAccount>> {
    if (!set_aside_pending_account(data_dir, *pending, why)) {
      return fail(KsErrKind::unexpected(
          "the key of an unfinished account creation could not be moved out of the way in " +
          data_dir.string()));
    }
    return std::nullopt;
  };
  if (pending->account.api_url != api_url)
    return move_aside("a new account is being made at " + std::string(api_url));
  auto held = registered_with_this_key(core, seams, pending->account);
  if (!held) {
    return move_aside("its server could not say whether it was registered: " +
                      held.error().user_text());
  }
  if (!*held) {
    discard_pending_account(data_dir, pending->account.private_key);
    return std::nullopt;
  }
  if (pending->account.username != lowered) {
    KS_LOG(diag::Level::Warn, kAccountTarget,
           "finishing the creation of account " + pending->account.username +
               ", registered by an earlier attempt, instead of " + lowered);
  }
  return pending;
}

Result<model::Account> create_with_key(const core::Ks& core, std::string_view username,
                                       std::string_view api_url, model::SecretKey private_key,
                                       bool welcome_doc, const AccountSeams& seams) {
  std::string lowered = model::lower_username(username);
  if (!model::username_fits(lowered)) return fail(KsErrKind::UsernameInvalid);

  const std::filesystem::path data_dir = core.config.writeable_path;
  // The key is kept in the data directory before the server is asked (account_pending.h), so a
  // lost reply or a failed commit cannot lose a registered account. Only the lock that orders
  // creations is held across the requests, so that a second creation cannot take this one's kept
  // key for an abandoned one; the other commands of this data directory go on meanwhile. The
  // write transaction is taken twice, briefly: to see whether an account is stored already, and
  // to store what came back.
  auto creation = lock_account_creations(data_dir);
  if (!creation) return std::unexpected(std::move(creation.error()));
  if (auto none = no_account_yet(core, data_dir); !none) return std::unexpected(none.error());

  std::optional<model::Account> made;
  std::optional<model::SignedMeta> made_root;
  std::int64_t last_synced = 0;  // unknown for a resumed account: its first sync reads all
  auto resumed = earlier_attempt(core, seams, data_dir, api_url, lowered);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  if (*resumed) {
    made = std::move((*resumed)->account);
    made_root = std::move((*resumed)->root);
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
      last_synced = static_cast<std::int64_t>(reply->last_synced);
    } else {
      bool registered = false;
      if (reply_may_be_lost(reply.error())) {
        auto held = registered_with_this_key(core, seams, fresh);
        if (!held) {
          // Neither answer came: the key stays kept for the next attempt.
          return std::unexpected(
              api::ks_err_from_api_error<api::Route::NewAccountV2>(std::move(reply.error())));
        }
        registered = *held;
      }
      if (!registered) {
        discard_pending_account(data_dir, fresh.private_key);
        return std::unexpected(
            api::ks_err_from_api_error<api::Route::NewAccountV2>(std::move(reply.error())));
      }
    }
    made = std::move(fresh);
    made_root = std::move(*signed_root);
  }
  model::Account& account = *made;
  const base::Uuid root_id = tree::signed_id(*made_root);

  if (auto stored = store_then_sign_in(core, account,
                                       StoredRoot{root_id, std::move(*made_root), last_synced});
      !stored) {
    // Registered but not stored: the kept key is what is left of the account. When another
    // account took the data directory meanwhile, the key is moved out of its way.
    if (stored.error().kind() == KsErrKind::AccountExists) {
      if (auto pending = load_pending_account(data_dir))
        set_aside_pending_account(data_dir, *pending,
                                  "another account was stored in this data directory meanwhile");
    }
    return std::unexpected(std::move(stored.error()));
  }
  // Stored: the kept keys of this account have done their work.
  remove_kept_keys_of(data_dir, account.private_key);
  // The welcome documents are ordinary writes of a signed-in account.
  creation->unlock();

  if (welcome_doc) {
    if (auto w = seams.welcome(core, account.username, root_id); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  core::queue_event(core.events, core::core_event::MetadataChanged{core::actor::User{}});
  core::queue_event(core.events, core::core_event::UserSignedIn{});
  return std::move(account);
}

// The record path and import_account_finish end here. The request is made before this begins,
// so the write lock is never held across one.
Result<model::Account> store_and_cache(const core::Ks& core, model::Account account) {
  if (auto s = store_then_sign_in(core, account, std::nullopt); !s)
    return std::unexpected(std::move(s.error()));
  const std::filesystem::path data_dir = core.config.writeable_path;
  // After a creation still waiting for its reply: its key is its own until it ends.
  auto creation = lock_account_creations(data_dir);
  if (!creation) {
    // The account is stored; the kept keys are looked at by the next creation or import.
    log_and_ignore(Result<void>(std::unexpected(std::move(creation.error()))));
    return account;
  }
  remove_kept_keys_of(data_dir, account.private_key);
  // A creation left unfinished for another account has no data directory to finish in now.
  if (auto pending = load_pending_account(data_dir))
    set_aside_pending_account(data_dir, *pending, "another account was imported");
  return account;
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
