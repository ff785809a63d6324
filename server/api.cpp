/*
 * Turns an HTTP request into a reply. Api::handle sends admin and billing paths to `admin` and
 * looks up the rest in a table built at start from the list of routes, where each entry points to
 * `serve` for its own route type. `serve` goes through a fixed series of checks (injected fault,
 * client version, decoding, signature, clock) and then runs the route's handler inside one store
 * transaction. What the steps share for one request travels in a Context, and the checked identity
 * goes on to the handler in a Caller. The admin pages change the fault rules or the stored tables
 * directly, so that tests can make the server misbehave on purpose.
 */
#include "api.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>

#include "handlers.h"
#include "ks/api/json.h"
#include "ks/api/wire.h"
#include "ks/model/signed.h"
#include "ks/runtime/parallel_map.h"
#include "ks/tree/tree.h"

namespace server {

using ks::api::ServerErrorReply;
using ks::api::ServerErrorReplyTag;
using ks::api::WireFormat;

// Lives for one request and borrows the store, options and base URL from the Api. `now_ms` is
// filled in after any injected delay, so it must not be read before that.
struct Api::Context {
  Store& store;
  const Options& options;
  const std::string& base_url;
  std::int64_t now_ms;
  FaultDecision fault;
};

namespace {

// Without a '?' find gives npos, and substr then keeps the whole target; "/a?b=1" gives "/a". The
// result is a view into the argument.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

HttpResponse text(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// Relies on kNames being in the order of the enum's values, since the index found is cast straight
// to the error.
template <class E>
std::optional<E> endpoint_by_name(std::string_view name) {
  const auto& names = ks::api::EndpointErrorInfo<E>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    if constexpr (std::is_same_v<E, ks::api::UpsertError>) {
      // A validation failure carries data that a rule line cannot name.
      if (i == static_cast<std::size_t>(ks::api::UpsertErrorTag::Validation)) return std::nullopt;
      // UpsertError is built from a tag and is not itself an enum, so it cannot take the plain
      // cast used for the others.
      return E(static_cast<ks::api::UpsertErrorTag>(i));
    } else {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// The entry at index 0 is not compared, so a rule cannot ask for it by name.
std::optional<ServerErrorReplyTag> general_by_name(std::string_view name) {
  for (std::size_t i = 1; i < ks::api::kServerErrorReplyCount; ++i) {
    if (ks::api::kServerErrorReplyNames[i] == name) return static_cast<ServerErrorReplyTag>(i);
  }
  return std::nullopt;
}

template <class Route>
HttpResponse reply(WireFormat format, const ks::api::RouteReply<Route>& r) {
  HttpResponse out;
  out.content_type = format == WireFormat::Json ? "application/json" : "application/octet-stream";
  auto bytes = ks::api::encode_reply(format, r);
  out.body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!r) {
    // The client reads the body whatever the status; the status is for people reading logs.
    out.status = r.error().tag() == ServerErrorReplyTag::InternalError ? 500 : 400;
    // Replaces the 400 set just above: 500 is for internal errors, 409 for a route's own errors
    // and 400 for the other general ones. A success keeps the default status.
    if (r.error().tag() == ServerErrorReplyTag::Endpoint) out.status = 409;
  }
  return out;
}

// The route type is needed even for a general error, because the reply's encoding depends on the
// route's error type.
template <class Route>
HttpResponse general(WireFormat format, ServerErrorReplyTag tag) {
  return reply<Route>(format, ks::api::RouteReply<Route>(
                                  std::unexpect, ServerErrorReply<typename Route::Error>(tag)));
}

// What a request can be refused for before its handler runs.
template <class Route>
std::optional<HttpResponse> fault_reply(const FaultDecision& fault, WireFormat format) {
  // An empty result means that the request goes on as usual.
  if (!fault.outcome) return std::nullopt;
  const FaultRule& rule = *fault.outcome;
  using E = typename Route::Error;
  switch (rule.action) {
    case FaultRule::Action::Drop: {
      HttpResponse r;
      // No status or body is set; the flag alone asks for the connection to be dropped.
      r.drop = true;
      return r;
    }
    case FaultRule::Action::Garbage:
      // Sent with status 200, so that a client finds the fault in the body and not in the status.
      return text(200, "this is not a reply");
    case FaultRule::Action::Error:
      if (auto tag = general_by_name(rule.name)) return general<Route>(format, *tag);
      // A rule with an unknown name answers in plain text instead of being ignored, so a misspelt
      // rule shows up in the test that uses it.
      return text(500, "fault rule names no general error: " + rule.name);
    case FaultRule::Action::Endpoint:
      if (auto e = endpoint_by_name<E>(rule.name)) {
        return reply<Route>(format, ks::api::RouteReply<Route>(
                                        std::unexpect, ServerErrorReply<E>::endpoint(*e)));
      }
      return text(500, "fault rule names no endpoint error of " + std::string(Route::kPath) + ": " +
                           rule.name);
    case FaultRule::Action::Delay:
      // The wait has already taken place in Api::handle, so the request is served normally from
      // here.
      break;
  }
  return std::nullopt;
}

// What `Caller::verified` holds for a request of `Route`: nothing for a route whose request
// brings no signed record.
template <class Route>
std::vector<char> verify_signed_records(const typename Route::Request& request) {
  // The result is a vector of char: threads can write neighbouring chars at the same time, which
  // the packed bits of a vector<bool> do not allow.
  if constexpr (std::is_same_v<Route, ks::api::ChangeDocRoute>) {
    return {static_cast<char>(ks::model::verify(request.diff.new_).has_value())};
  } else if constexpr (std::is_same_v<Route, ks::api::UpsertRoute>) {
    // hardware_concurrency may return 0 when the count is unknown, hence the lower limit of one
    // thread.
    return ks::runtime::parallel_map(
        request.updates, std::max(1u, std::thread::hardware_concurrency()),
        [](const ks::api::FileDiff& diff) {
          return static_cast<char>(ks::model::verify(diff.new_).has_value());
        });
  } else {
    return {};
  }
}

// The order of the checks matters: the fault comes first so that it applies to any request, and
// nothing from the body is used as the caller's identity before its signature has been verified.
// Refusals before the transaction do not touch the store.
template <class Route>
HttpResponse serve(Api::Context& ctx, const HttpRequest& http, WireFormat format) {
  if (auto r = fault_reply<Route>(ctx.fault, format)) return *r;

  // A client that does not say its version, or is older than the server accepts, must update.
  const std::string* version = http.header("accept-version");
  if (!version) return general<Route>(format, ServerErrorReplyTag::ClientUpdateRequired);
  // A version that cannot be compared gives an empty result and is treated like one that is too
  // old.
  auto order = compare_versions(*version, ctx.options.min_client_version);
  if (!order || *order < 0) return general<Route>(format, ServerErrorReplyTag::ClientUpdateRequired);

  auto envelope = ks::api::decode_envelope<typename Route::Request>(
      format, base::as_bytes(std::string_view(http.body)));
  if (!envelope) return general<Route>(format, ServerErrorReplyTag::BadRequest);

  const auto& signed_request = envelope->signed_request;
  // Shows that the holder of `public_key` signed this request; the Caller below takes its key from
  // here.
  if (!ks::model::verify(signed_request)) {
    return general<Route>(format, ServerErrorReplyTag::InvalidAuth);
  }
  // Positive when the client's clock is ahead, negative when it is behind. With a limit of 1000,
  // differences from -1000 to 1000 pass and 1001 is refused, so an old signed request cannot be
  // sent again later.
  const std::int64_t skew = signed_request.timestamped_value.timestamp - ctx.now_ms;
  if (skew > ctx.options.max_clock_skew_ms || -skew > ctx.options.max_clock_skew_ms) {
    return general<Route>(format, ServerErrorReplyTag::ExpiredAuth);
  }

  // The signatures of the records inside the request are verified here, before the transaction
  // starts, so that this slow work does not hold up the store. Handlers find the results in the
  // Caller.
  Caller caller{signed_request.public_key, ctx.now_ms, &ctx.options, ctx.base_url,
                &ctx.store.usage_ledger(),
                verify_signed_records<Route>(signed_request.timestamped_value.value)};
  // Filled from inside the transaction: when it succeeds, either `encoded` or `result` holds the
  // reply.
  std::optional<ks::api::RouteReply<Route>> result;
  std::optional<base::Bytes> encoded;
  auto ok = ctx.store.transact([&](ServerDb& db) {
    // Updates in the binary format can come back already encoded, which skips building and
    // encoding a reply object. When encoded_updates gives nothing, the ordinary handler below
    // answers.
    if constexpr (std::is_same_v<Route, ks::api::GetUpdatesRoute>) {
      if (format == WireFormat::Bincode) {
        encoded = encoded_updates(db, caller, signed_request.timestamped_value.value);
        if (encoded) return true;
      }
    }
    result.emplace(handle<Route>(db, caller, signed_request.timestamped_value.value));
    // False for a request that the handler refused, so that its changes are not kept. This is not
    // a failure of the transaction: `ok` still holds and the error reply goes out below.
    return result->has_value();
  });
  // The store itself failed, so whatever the handler answered is dropped; a success must not be
  // reported for changes that were not kept.
  if (!ok) return general<Route>(format, ServerErrorReplyTag::InternalError);
  if (encoded) {
    HttpResponse out;
    out.content_type = "application/octet-stream";
    out.body.assign(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    return out;
  }
  // `result` has a value here: the transaction ran, and the path that leaves it empty has returned
  // above.
  return reply<Route>(format, *result);
}

using Server = HttpResponse (*)(Api::Context&, const HttpRequest&, WireFormat);

struct RouteEntry {
  std::string_view path;
  std::string_view method;
  Server serve;
};

// The pointer is there for its type, from which the compiler deduces the routes; it is not
// dereferenced, so a null one will do. A route added to the tuple gets its entry without a change
// here.
template <class... Routes>
constexpr auto make_table(std::tuple<Routes...>*) {
  return std::array<RouteEntry, sizeof...(Routes)>{RouteEntry{
      Routes::kPath, enum_names(Routes::kMethod)[static_cast<std::size_t>(Routes::kMethod)],
      &serve<Routes>}...};
}

const auto kRoutes = make_table(static_cast<ks::api::AllRoutes*>(nullptr));

}  // namespace

// The clock is a member, read once per request in `handle`, so that all time checks of a request
// use the same moment.
Api::Api(Store& store, Faults& faults, Options options)
    : store_(store), faults_(faults), options_(std::move(options)), clock_(ks::model::get_time) {}

HttpResponse Api::handle(const HttpRequest& request) {
  const std::string path(path_of(request.target));
  // Decided before the route table and the fault rules, so a rule that breaks every route cannot
  // block the page that removes it.
  if (path.starts_with("/__admin/") || path.starts_with("/billing/")) return admin(request, path);

  const RouteEntry* entry = nullptr;
  for (const auto& e : kRoutes) {
    if (e.path == path) entry = &e;
  }
  if (!entry) return text(404, "no such route: " + path);
  // A known path with the wrong method is told apart from an unknown path: 405 here, 404 above.
  if (entry->method != request.method) {
    return text(405, "route " + path + " takes " + std::string(entry->method));
  }

  // Binary unless the header says otherwise. An unknown format is answered in plain text, as there
  // is no agreed format for encoding an error.
  WireFormat format = WireFormat::Bincode;
  if (const std::string* f = request.header("x-kestrelle-wire-format")) {
    if (*f == "json") {
      format = WireFormat::Json;
    } else if (*f != "bincode") {
      return text(400, "unknown wire format: " + *f);
    }
  }

  // The fault rules are asked after the path, method and format have been accepted, so requests
  // refused above do not count against them. The time stays 0 until the delay is over.
  Context ctx{store_, options_, base_url_, 0, faults_.take(path)};
  if (ctx.fault.delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ctx.fault.delay_ms));
  }
  // Read after the delay, so a long enough one makes a request expire: a request stamped on
  // arrival, delayed by 5000 ms under a limit of 3000, has a difference of at least 5000 and gets
  // ExpiredAuth.
  ctx.now_ms = clock_();
  return entry->serve(ctx, request, format);
}

HttpResponse Api::admin(const HttpRequest& request, const std::string& path) {
  if (path == "/__admin/faults") {
    if (request.method == "DELETE") {
      faults_.clear();
      return text(200, "ok");
    }
    if (request.method == "POST" || request.method == "PUT") {
      // The whole body is parsed before anything is replaced, so a bad rule leaves the current
      // ones in force.
      auto rules = parse_fault_rules(request.body);
      if (!rules) return text(400, rules.error());
      faults_.replace(std::move(*rules));
      return text(200, "ok");
    }
    if (request.method == "GET") {
      std::string out;
      for (const auto& r : faults_.rules()) {
        // The action is printed as its enum number, not its name, so this text is not the form to
        // send back.
        out += r.route + " " + std::to_string(static_cast<int>(r.action)) + " " + r.name + "\n";
      }
      return text(200, out);
    }
    return text(405, "faults take GET, POST or DELETE");
  }
  if (path == "/__admin/lose-files" && request.method == "POST") {
    // Forgets files as a server that lost them would: gone from every listing and every pull.
    std::vector<base::Uuid> ids;
    std::istringstream lines(request.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto id = base::Uuid::parse(line);
      // One bad line refuses the whole request; the removal starts after the loop, so no file has
      // been lost yet.
      if (!id) return text(400, "not a file id: " + line);
      ids.push_back(*id);
    }
    auto ok = store_.transact([&](ServerDb& db) {
      // An id that is not stored is no error, and the request still answers "ok".
      for (const auto& id : ids) {
        (void)db.table<kMetadata>().remove(id);
        (void)db.table<kMetaVersions>().remove(id);
      }
      return true;
    });
    if (!ok) return text(500, ok.error());
    return text(200, "ok");
  }
  if (path == "/__admin/put-metadata" && request.method == "POST") {
    // Stores a file's metadata as given, unchecked, as a new change: what a tampering server
    // would hand out.
    auto meta = ks::encoding::from_json_text<ks::model::SignedMeta>(request.body);
    if (!meta) return text(400, "not signed metadata");
    auto ok = store_.transact([&](ServerDb& db) {
      // Drawn inside the transaction, so the record and its version are kept or dropped together.
      const std::uint64_t version = next_metadata_version(db);
      const base::Uuid id = ks::tree::signed_id(*meta);
      (void)db.table<kMetadata>().insert(id, *meta);
      (void)db.table<kMetaVersions>().insert(id, version);
      return true;
    });
    if (!ok) return text(500, ok.error());
    return text(200, "ok");
  }
  if (path == "/__admin/forge-metadata" && request.method == "DELETE") {
    // The lying ends: pulls hand out the stored records again, each as a new change, so that a
    // reader that took a forged record in (one its signer could have made) is handed the stored
    // one too.
    auto ok = store_.transact([&](ServerDb& db) {
      std::vector<base::Uuid> lied_about;
      // Picks the files whose latest change is still the forged one. If a forgery got version 7
      // and the file has since been written as version 9, readers are already due the stored
      // record and it needs no new version. This must run before the clear, which drops the forged
      // versions it compares.
      for (const auto& [id, forged] : db.table<kForged>().get())
        if (const std::uint64_t* v = db.table<kMetaVersions>().get(id); v && *v == forged.version)
          lied_about.push_back(id);
      (void)db.table<kForged>().clear();
      // Each file gets a version of its own, and the stored metadata itself is left as it is.
      for (const auto& id : lied_about)
        (void)db.table<kMetaVersions>().insert(id, next_metadata_version(db));
      return true;
    });
    if (!ok) return text(500, ok.error());
    return text(200, "ok");
  }
  if ((path == "/__admin/forge-metadata" || path == "/__admin/forge-metadata-twice") &&
      request.method == "POST") {
    // Hands the body's signed metadata out in pulls in place of the stored record, which stays
    // what the server's own checks judge: a server lying to its readers.
    auto meta = ks::encoding::from_json_text<ks::model::SignedMeta>(request.body);
    if (!meta) return text(400, "not signed metadata");
    // Both paths share this code; the difference is passed on as a flag in the forged record.
    const bool twice = path.ends_with("-twice");
    // Carries the reason out of the transaction, which itself can just say true or false.
    std::string missing;
    auto ok = store_.transact([&](ServerDb& db) {
      const base::Uuid id = ks::tree::signed_id(*meta);
      if (!db.table<kMetadata>().get(id)) {
        missing = id.to_string();
        return false;
      }
      // The same number goes into the version table and the forged record. While the two agree,
      // the forgery is the file's latest change, which is what the DELETE above tests.
      const std::uint64_t version = next_metadata_version(db);
      (void)db.table<kMetaVersions>().insert(id, version);
      (void)db.table<kForged>().insert(id, ForgedRecord{*meta, version, twice});
      return true;
    });
    if (!ok) return text(500, ok.error());
    // Checked apart from `ok`, because a transaction that ended by returning false has not failed.
    if (!missing.empty()) return text(404, "no such file: " + missing);
    return text(200, "ok");
  }
  if (path == "/__admin/debug-info" && request.method == "GET") {
    std::vector<DebugUpload> uploads;
    auto ok = store_.transact([&](ServerDb& db) {
      uploads = db.table<kDebugUploads>().get();
      // Nothing was written, so there is nothing to keep; the list has been copied out by now.
      return false;
    });
    if (!ok) return text(500, ok.error());
    HttpResponse r = text(200, ks::encoding::to_json(uploads));
    r.content_type = "application/json";
    return r;
  }
  if (path.starts_with("/billing/") && request.method == "GET") {
    HttpResponse r = text(200,
                          "<!doctype html><title>kestrelle test server</title>"
                          "<p>This is the local test server: no payment is taken here.</p>");
    r.content_type = "text/html; charset=utf-8";
    return r;
  }
  // Also reached by a known admin path with a method it does not take, except for the faults page,
  // which answers 405 itself.
  return text(404, "no such page: " + path);
}

}  // namespace server
