/*
 * Starts a core by handing it a network client, the sync function and the steps to run at start.
 * Both entry points use the same `parts` and differ in whether the caller supplies the runtime.
 */
#include "ks/start/start.h"

#include <memory>
#include <mutex>
#include <utility>

#include "ks/net/curl_transport.h"
#include "ks/status/status.h"
#include "ks/sync/background.h"
#include "ks/sync/run.h"

namespace ks::start {

namespace {

// Starting libcurl (its global set-up, TLS included) is left to the first request: most commands
// are local and never send one.
class FirstUseTransport final : public net::HttpTransport {
 public:
  std::expected<net::HttpReply, net::TransportError> send(net::HttpRequest request) const override {
    // Threads that send a first request together wait until one of them has filled `inner_`; after
    // that it is never written again.
    std::call_once(once_, [this] { inner_ = net::new_network_client().http; });
    return inner_->send(std::move(request));
  }

 private:
  mutable std::once_flag once_;
  mutable std::shared_ptr<const net::HttpTransport> inner_;
};

}  // namespace

core::StartParts parts(Needs needs) {
  core::StartParts p;
  p.client.http = std::make_shared<FirstUseTransport>();
  p.sync = &sync::sync;
  p.on_start.push_back([](const core::Ks& ks, runtime::Runtime& rt) -> Result<void> {
    // A read-only core gets no background work, even when the configuration asks for it.
    if (!ks.config.read_only && ks.config.background_work) sync::start_background_work(ks, rt);
    return {};
  });
  if (needs.status) p.on_start.push_back(&status::compute_status);
  return p;
}

Result<core::Ks> init(core::Config config, runtime::Runtime& runtime, Needs needs) {
  return core::Ks::init(std::move(config), runtime, parts(needs));
}

Result<core::BlockingKs> init_blocking(core::Config config, Needs needs) {
  return core::BlockingKs::init(std::move(config), parts(needs));
}

}  // namespace ks::start
