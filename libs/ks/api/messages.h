/*
 * Declares plain value types that carry their own description: a `kName` and a `fields()` tuple
 * pairing each wire name with a pointer to the member. Generic code can walk a message through
 * that tuple without code written for the type. A request value is wrapped in `model::ECSigned`,
 * which goes into `SignedRequestEnvelope` next to the client version. The member declarations and
 * the tuple are kept in step by hand: a member left out of `fields()` still compiles but is
 * invisible to whatever works from the list.
 */
#pragma once
// The request and response messages of the server API and the envelope every request travels in.
// Field lists drive every encoding and the diagnostic forms; field order is wire order, and the
// request bodies' order is also part of what is signed.
//
// The routes, with their paths, methods and message types, are in ks/api/messages_routes.h.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/digest.h"
#include "ks/model/file_diff.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"
#include "ks/model/signed.h"
#include "ks/model/symkey.h"

namespace ks::api {

// An encrypted document body as the server stores and returns it.
using EncryptedDocument = model::AESEncrypted<base::Bytes>;

// The body of every request: the signed request value and the version of the client that sent it.
template <class T>
struct SignedRequestEnvelope {
  // The signature belongs to this member alone. `client_version` sits beside it, outside the
  // signed value, so changing the version does not alter what was signed.
  model::ECSigned<T> signed_request;
  std::string client_version;

  static constexpr std::string_view kName = "SignedRequestEnvelope";
  static constexpr auto fields() {
    // Member pointers need no object, so the list can be built at compile time. The unqualified
    // class name means the current instantiation, which lets one list serve every `T`.
    return std::tuple{base::field("signed_request", &SignedRequestEnvelope::signed_request),
                      base::field("client_version", &SignedRequestEnvelope::client_version)};
  }
};

// One change of a file's signed metadata, as the upsert and document-change requests carry it:
// only `old` and `new` travel.
using FileDiff = model::FileDiff;

// ---- request values ----

struct EmptyRequest {
  static constexpr std::string_view kName = "EmptyRequest";
  // An empty tuple rather than no list at all, so that code walking the fields handles this type
  // like the others and simply visits nothing.
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const EmptyRequest&) const = default;
};

// Names one version of a document's content, not just the file. `hmac` is not optional: if the
// caller leaves it unset, a value of 32 zero bytes is sent, not an absent field.
struct GetDocumentRequest {
  base::Uuid id;
  // The doc_hmac of the content version wanted.
  model::Hmac hmac{};

  static constexpr std::string_view kName = "GetDocumentRequest";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &GetDocumentRequest::id),
                      base::field("hmac", &GetDocumentRequest::hmac)};
  }
  bool operator==(const GetDocumentRequest&) const = default;
};

// Looks up by key, where `GetPublicKeyRequest` looks up by name.
struct GetUsernameRequest {
  model::PublicKey key;

  static constexpr std::string_view kName = "GetUsernameRequest";
  static constexpr auto fields() {
    return std::tuple{base::field("key", &GetUsernameRequest::key)};
  }
  bool operator==(const GetUsernameRequest&) const = default;
};

// Also the body of "/delete-sub-account", naming the sub-account.
struct GetPublicKeyRequest {
  // The body looks the same for a key lookup and for a deletion; only the route tells them apart.
  // A field added here for one of them changes the signed body of the other as well.
  std::string username;

  static constexpr std::string_view kName = "GetPublicKeyRequest";
  static constexpr auto fields() {
    return std::tuple{base::field("username", &GetPublicKeyRequest::username)};
  }
  bool operator==(const GetPublicKeyRequest&) const = default;
};

struct GetUpdatesRequestV2 {
  // Has the same width as `as_of_metadata_version` in `GetUpdatesResponseV2`, so a version can be
  // carried from a response to a request without narrowing. A default-constructed request starts
  // at 0.
  std::uint64_t since_metadata_version = 0;

  static constexpr std::string_view kName = "GetUpdatesRequestV2";
  static constexpr auto fields() {
    return std::tuple{
        base::field("since_metadata_version", &GetUpdatesRequestV2::since_metadata_version)};
  }
  bool operator==(const GetUpdatesRequestV2&) const = default;
};

struct UpsertRequestV2 {
  // The vector keeps the order of the changes and any repeats. The envelope's signature covers the
  // whole batch at once, in addition to the signature each `SignedMeta` carries itself.
  std::vector<FileDiff> updates;

  static constexpr std::string_view kName = "UpsertRequestV2";
  static constexpr auto fields() {
    return std::tuple{base::field("updates", &UpsertRequestV2::updates)};
  }
};

// Metadata change and new body are members of one value, so a single request signature covers both
// and neither can be swapped without invalidating it.
struct ChangeDocRequestV2 {
  FileDiff diff;
  EncryptedDocument new_content;

  static constexpr std::string_view kName = "ChangeDocRequestV2";
  static constexpr auto fields() {
    return std::tuple{base::field("diff", &ChangeDocRequestV2::diff),
                      base::field("new_content", &ChangeDocRequestV2::new_content)};
  }
};

// `root_folder` is already signed metadata when it is put in here, so it has to be built and
// signed before the request itself is signed. Like the other messages holding `SignedMeta`, this
// one declares no equality; compare its members instead.
struct NewAccountRequestV2 {
  std::string username;
  model::PublicKey public_key;
  model::SignedMeta root_folder;

  static constexpr std::string_view kName = "NewAccountRequestV2";
  static constexpr auto fields() {
    return std::tuple{base::field("username", &NewAccountRequestV2::username),
                      base::field("public_key", &NewAccountRequestV2::public_key),
                      base::field("root_folder", &NewAccountRequestV2::root_folder)};
  }
};

// Repeats the three fields of `NewAccountRequestV2` in the same order and adds `counter` last. The
// two are separate types, so a change to the shared part has to be made in both.
struct NewSubAccountRequest {
  std::string username;
  model::PublicKey public_key;
  model::SignedMeta root_folder;
  // The index the sub-account's key was derived from; 32 bits on the wire.
  std::uint32_t counter = 0;

  static constexpr std::string_view kName = "NewSubAccountRequest";
  static constexpr auto fields() {
    return std::tuple{base::field("username", &NewSubAccountRequest::username),
                      base::field("public_key", &NewSubAccountRequest::public_key),
                      base::field("root_folder", &NewSubAccountRequest::root_folder),
                      base::field("counter", &NewSubAccountRequest::counter)};
  }
};

// The debug information of this client as it is uploaded; the collector fills it in. Every field
// is always written.
struct DebugInfo {
  base::Uuid ks_id;
  // Free text as far as this type is concerned: nothing here parses or checks the format. The same
  // goes for `last_synced`, which is a string here but a 64-bit number in `NewAccountResponse`.
  std::string time;
  std::string name;
  std::string last_synced;
  std::string ks_version;
  // The target the client was built for.
  std::string rust_triple;
  std::string os_info;
  std::string ks_dir;
  std::string server_url;
  std::string integrity;
  // The initializer matters because `DebugInfo info;` would otherwise leave the flag
  // indeterminate, while the strings and the vector start out empty by themselves.
  bool is_syncing = false;
  std::string status;
  std::vector<std::string> panics;

  static constexpr std::string_view kName = "DebugInfo";
  static constexpr auto fields() {
    // Eleven of the thirteen members are strings or an id, and most share one type, so pairing a
    // name with the wrong member, such as "time" with `&DebugInfo::name`, would compile without
    // complaint. Check each pair when editing.
    return std::tuple{base::field("ks_id", &DebugInfo::ks_id),
                      base::field("time", &DebugInfo::time),
                      base::field("name", &DebugInfo::name),
                      base::field("last_synced", &DebugInfo::last_synced),
                      base::field("ks_version", &DebugInfo::ks_version),
                      base::field("rust_triple", &DebugInfo::rust_triple),
                      base::field("os_info", &DebugInfo::os_info),
                      base::field("ks_dir", &DebugInfo::ks_dir),
                      base::field("server_url", &DebugInfo::server_url),
                      base::field("integrity", &DebugInfo::integrity),
                      base::field("is_syncing", &DebugInfo::is_syncing),
                      base::field("status", &DebugInfo::status),
                      base::field("panics", &DebugInfo::panics)};
  }
  bool operator==(const DebugInfo&) const = default;
};

struct UpsertDebugInfoRequest {
  // Nested rather than flattened: the signed value has the single field `debug_info`, whose value
  // holds the record's own fields.
  DebugInfo debug_info;

  static constexpr std::string_view kName = "UpsertDebugInfoRequest";
  static constexpr auto fields() {
    return std::tuple{base::field("debug_info", &UpsertDebugInfoRequest::debug_info)};
  }
  bool operator==(const UpsertDebugInfoRequest&) const = default;
};

// ---- response records ----

struct FileUsage {
  base::Uuid file_id;
  std::uint64_t size_bytes = 0;

  static constexpr std::string_view kName = "FileUsage";
  static constexpr auto fields() {
    return std::tuple{base::field("file_id", &FileUsage::file_id),
                      base::field("size_bytes", &FileUsage::size_bytes)};
  }
  bool operator==(const FileUsage&) const = default;
};

// Per-file sizes and the limit only; there is no total, so a reader has to add up `size_bytes`.
// Being a vector, `usages` keeps repeated ids: entries of 1 and 2 bytes for the same id stay two
// entries.
struct GetUsageResponse {
  std::vector<FileUsage> usages;
  std::uint64_t cap = 0;

  static constexpr std::string_view kName = "GetUsageResponse";
  static constexpr auto fields() {
    return std::tuple{base::field("usages", &GetUsageResponse::usages),
                      base::field("cap", &GetUsageResponse::cap)};
  }
  bool operator==(const GetUsageResponse&) const = default;
};

struct GetFileIdsResponse {
  // A repeated id is held once; the order on the wire carries no meaning.
  std::set<base::Uuid> ids;

  static constexpr std::string_view kName = "GetFileIdsResponse";
  static constexpr auto fields() {
    // Iterating the set yields the ids in ascending order, so two responses with the same ids list
    // them identically however they were filled.
    return std::tuple{base::field("ids", &GetFileIdsResponse::ids)};
  }
  bool operator==(const GetFileIdsResponse&) const = default;
};

// The metadata list comes with the version it reflects, so the two should be stored together:
// advancing the version without keeping the list would skip those changes.
struct GetUpdatesResponseV2 {
  std::uint64_t as_of_metadata_version = 0;
  std::vector<model::SignedMeta> file_metadata;

  static constexpr std::string_view kName = "GetUpdatesResponseV2";
  static constexpr auto fields() {
    return std::tuple{
        base::field("as_of_metadata_version", &GetUpdatesResponseV2::as_of_metadata_version),
        base::field("file_metadata", &GetUpdatesResponseV2::file_metadata)};
  }
};

struct NewAccountResponse {
  std::uint64_t last_synced = 0;

  static constexpr std::string_view kName = "NewAccountResponse";
  static constexpr auto fields() {
    return std::tuple{base::field("last_synced", &NewAccountResponse::last_synced)};
  }
  bool operator==(const NewAccountResponse&) const = default;
};

struct SubAccountInfo {
  std::string username;
  model::PublicKey public_key;
  // Same 32-bit width as `NewSubAccountRequest::counter`; widening one without the other would let
  // through values the other side cannot hold.
  std::uint32_t counter = 0;
  std::uint64_t usage = 0;

  static constexpr std::string_view kName = "SubAccountInfo";
  static constexpr auto fields() {
    return std::tuple{base::field("username", &SubAccountInfo::username),
                      base::field("public_key", &SubAccountInfo::public_key),
                      base::field("counter", &SubAccountInfo::counter),
                      base::field("usage", &SubAccountInfo::usage)};
  }
  bool operator==(const SubAccountInfo&) const = default;
};

struct ListSubAccountsResponse {
  std::vector<SubAccountInfo> sub_accounts;
  // Sent as a field of its own, so it is available even when `sub_accounts` is empty.
  std::uint32_t next_counter = 0;

  static constexpr std::string_view kName = "ListSubAccountsResponse";
  static constexpr auto fields() {
    return std::tuple{base::field("sub_accounts", &ListSubAccountsResponse::sub_accounts),
                      base::field("next_counter", &ListSubAccountsResponse::next_counter)};
  }
  bool operator==(const ListSubAccountsResponse&) const = default;
};

enum class GooglePlayAccountState : std::uint8_t { Ok, Canceled, GracePeriod, OnHold };
// The names stand in enumerator order, so index and value agree: `GracePeriod` is 2 and so is the
// index of its name. Insert a new state at the same place in both and raise the array size. The
// unnamed parameter only selects the overload by type.
constexpr auto enum_names(GooglePlayAccountState) {
  return std::array<std::string_view, 4>{"Ok", "Canceled", "GracePeriod", "OnHold"};
}

enum class AppStoreAccountState : std::uint8_t { Ok, GracePeriod, FailedToRenew, Expired };
// The order differs from the Google Play list: `GracePeriod` is 1 here and 2 there, so numeric
// values must not be carried from one enum to the other.
constexpr auto enum_names(AppStoreAccountState) {
  return std::array<std::string_view, 4>{"Ok", "GracePeriod", "FailedToRenew", "Expired"};
}

namespace payment_platform {

struct Stripe {
  // Text rather than a number, because digits such as "0042" would lose their leading zeros as an
  // integer.
  std::string card_last_4_digits;

  static constexpr std::string_view kName = "Stripe";
  static constexpr auto fields() {
    return std::tuple{base::field("card_last_4_digits", &Stripe::card_last_4_digits)};
  }
  bool operator==(const Stripe&) const = default;
};

struct GooglePlay {
  // The default is `Ok`, so an object nobody filled in looks like an account in good standing; set
  // the state explicitly. `AppStore` behaves the same way.
  GooglePlayAccountState account_state = GooglePlayAccountState::Ok;

  static constexpr std::string_view kName = "GooglePlay";
  static constexpr auto fields() {
    return std::tuple{base::field("account_state", &GooglePlay::account_state)};
  }
  bool operator==(const GooglePlay&) const = default;
};

struct AppStore {
  AppStoreAccountState account_state = AppStoreAccountState::Ok;

  static constexpr std::string_view kName = "AppStore";
  static constexpr auto fields() {
    return std::tuple{base::field("account_state", &AppStore::account_state)};
  }
  bool operator==(const AppStore&) const = default;
};

}  // namespace payment_platform

using PaymentPlatformV2 = std::variant<payment_platform::Stripe, payment_platform::GooglePlay,
                                       payment_platform::AppStore>;

struct SubscriptionInfoV2 {
  // A default-constructed variant holds its first alternative, here `Stripe` with an empty digit
  // string. Reordering the alternatives would change both that default and the indexes.
  PaymentPlatformV2 payment_platform;
  std::uint64_t period_end = 0;

  static constexpr std::string_view kName = "SubscriptionInfoV2";
  static constexpr auto fields() {
    return std::tuple{base::field("payment_platform", &SubscriptionInfoV2::payment_platform),
                      base::field("period_end", &SubscriptionInfoV2::period_end)};
  }
  bool operator==(const SubscriptionInfoV2&) const = default;
};

struct GetSubscriptionInfoResponseV2 {
  // An empty optional is the only way to express that there is no subscription. A default
  // `SubscriptionInfoV2` would instead read as a Stripe subscription with `period_end` 0.
  std::optional<SubscriptionInfoV2> subscription_info;

  static constexpr std::string_view kName = "GetSubscriptionInfoResponseV2";
  static constexpr auto fields() {
    return std::tuple{
        base::field("subscription_info", &GetSubscriptionInfoResponseV2::subscription_info)};
  }
  bool operator==(const GetSubscriptionInfoResponseV2&) const = default;
};

struct GetDocumentResponse {
  // Still encrypted, and the message carries no key for it. Equality therefore compares the
  // encrypted form, so the same text encrypted under two different nonces counts as different.
  EncryptedDocument content;

  static constexpr std::string_view kName = "GetDocumentResponse";
  static constexpr auto fields() {
    return std::tuple{base::field("content", &GetDocumentResponse::content)};
  }
  bool operator==(const GetDocumentResponse&) const = default;
};

struct GetUsernameResponse {
  std::string username;

  static constexpr std::string_view kName = "GetUsernameResponse";
  static constexpr auto fields() {
    return std::tuple{base::field("username", &GetUsernameResponse::username)};
  }
  bool operator==(const GetUsernameResponse&) const = default;
};

// Mirrors `GetUsernameRequest`, with the key now in the answer; a field list describes a type in
// either direction.
struct GetPublicKeyResponse {
  model::PublicKey key;

  static constexpr std::string_view kName = "GetPublicKeyResponse";
  static constexpr auto fields() {
    return std::tuple{base::field("key", &GetPublicKeyResponse::key)};
  }
  bool operator==(const GetPublicKeyResponse&) const = default;
};

struct StripeCheckoutResponse {
  std::string url;

  static constexpr std::string_view kName = "StripeCheckoutResponse";
  static constexpr auto fields() {
    return std::tuple{base::field("url", &StripeCheckoutResponse::url)};
  }
  bool operator==(const StripeCheckoutResponse&) const = default;
};

// Has the same layout as `StripeCheckoutResponse` but is a distinct type, so the compiler rejects
// one where the other is expected and each keeps its own `kName`.
struct StripeBillingPortalResponse {
  std::string url;

  static constexpr std::string_view kName = "StripeBillingPortalResponse";
  static constexpr auto fields() {
    return std::tuple{base::field("url", &StripeBillingPortalResponse::url)};
  }
  bool operator==(const StripeBillingPortalResponse&) const = default;
};

// Carries no data, so receiving it says only that the call was answered with this type; any two
// objects compare equal.
struct CancelSubscriptionResponse {
  static constexpr std::string_view kName = "CancelSubscriptionResponse";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const CancelSubscriptionResponse&) const = default;
};

}  // namespace ks::api
