#pragma once
// The API's front door: finds the route, applies injected faults, checks the client version,
// reads the envelope in the format the request names, checks its signature and its time, runs
// the route's handler in one transaction and writes the reply in the same format.
//
// Besides the routes of the API it answers, for tests on loopback only:
//   POST /__admin/faults      replace the fault rules (faults.h); DELETE clears them
//   GET  /__admin/faults      the rules in force
//   GET  /__admin/debug-info  the debug uploads kept, as JSON
//   POST /__admin/lose-files  forget the files whose ids the body lists, one a line
//   POST /__admin/put-metadata store the body's signed metadata (JSON) unchecked, as a change
//   POST /__admin/forge-metadata hand the body's signed metadata out in pulls instead of the
//                             stored record, until that file changes (store.h, ForgedRecord);
//                             /__admin/forge-metadata-twice hands out both, forged first;
//   DELETE /__admin/forge-metadata  hand out the stored records again
//   GET  /billing/...         the pages the billing routes link to
#include <cstdint>
#include <functional>
#include <string>

#include "faults.h"
#include "http_server.h"
#include "options.h"
#include "store.h"

namespace server {

class Api {
 public:
  Api(Store& store, Faults& faults, Options options);

  // Known once the listener is bound.
  void set_port(std::uint16_t port) { base_url_ = "http://127.0.0.1:" + std::to_string(port); }
  // The server's clock, replaceable by tests.
  void set_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

  HttpResponse handle(const HttpRequest& request);

  // Used by the route table.
  struct Context;

 private:
  HttpResponse admin(const HttpRequest& request, const std::string& path);

  Store& store_;
  Faults& faults_;
  Options options_;
  std::string base_url_;
  std::function<std::int64_t()> clock_;
};

}  // namespace server
