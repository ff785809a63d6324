#pragma once
// What each route does, once its envelope has been read and its signature checked. A handler
// works on the tables inside the request's transaction: an Ok reply commits what it changed,
// an Err reply drops it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "ks/api/messages_reply.h"
#include "ks/api/messages_routes.h"
#include "ks/model/public_key.h"
#include "options.h"
#include "store.h"

namespace server {

struct Caller {
  // The key that signed the envelope.
  ks::model::PublicKey key;
  std::int64_t now_ms = 0;
  const Options* options = nullptr;
  // "http://127.0.0.1:PORT", for the links of the billing routes.
  std::string base_url;
  // The store's cost ledger, when the handler runs inside the store's transaction.
  UsageLedger* usage = nullptr;
  // Whether the signature of each signed record the request brings verifies (the `new` value
  // of each of its changes, in request order), when checked before the store's lock: a
  // signature is most of what a change costs to judge and needs nothing of the tables, so
  // requests check theirs side by side instead of one after another under the lock. Empty: the
  // handler checks them itself.
  std::vector<char> verified;
};

template <class Route>
ks::api::RouteReply<Route> handle(ServerDb& db, const Caller& caller,
                                  const typename Route::Request& request);

#define KS_SERVER_HANDLER(ROUTE)                                        \
  template <>                                                           \
  ks::api::RouteReply<ks::api::ROUTE> handle<ks::api::ROUTE>(           \
      ServerDb & db, const Caller& caller, const ks::api::ROUTE::Request& request);
KS_SERVER_HANDLER(GetDocumentRoute)
KS_SERVER_HANDLER(GetUsageRoute)
KS_SERVER_HANDLER(GetFileIdsRoute)
KS_SERVER_HANDLER(GetUsernameRoute)
KS_SERVER_HANDLER(GetPublicKeyRoute)
KS_SERVER_HANDLER(GetUpdatesRoute)
KS_SERVER_HANDLER(UpsertRoute)
KS_SERVER_HANDLER(ChangeDocRoute)
KS_SERVER_HANDLER(NewAccountRoute)
KS_SERVER_HANDLER(NewSubAccountRoute)
KS_SERVER_HANDLER(ListSubAccountsRoute)
KS_SERVER_HANDLER(DeleteSubAccountRoute)
KS_SERVER_HANDLER(UpsertDebugInfoRoute)
KS_SERVER_HANDLER(StripeCheckoutRoute)
KS_SERVER_HANDLER(StripeBillingPortalRoute)
KS_SERVER_HANDLER(CancelSubscriptionRoute)
KS_SERVER_HANDLER(GetSubscriptionInfoRoute)
#undef KS_SERVER_HANDLER

// What "/get-updates-v2" hands the caller, in the reply's order: pointers into the tables, good
// within the transaction that found them. Nothing for a caller with no account.
struct UpdatesFound {
  std::uint64_t as_of_metadata_version = 0;
  std::vector<const ks::model::SignedMeta*> records;
};
std::optional<UpdatesFound> updates_for(const ServerDb& db, const Caller& caller,
                                        const ks::api::GetUpdatesRequestV2& request);

// The binary wire body of handle<GetUpdatesRoute>'s reply when it is Ok, byte for byte, written
// from the stored records inside the transaction: a first pull after a first sync names every
// file of the account, and a copy of each, made under the store's lock to be encoded after it,
// cost more than the encoding. Nothing when the reply is an error.
std::optional<base::Bytes> encoded_updates(const ServerDb& db, const Caller& caller,
                                           const ks::api::GetUpdatesRequestV2& request);

}  // namespace server
