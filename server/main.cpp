// kestrelle-test-server: a local server of the kestrelle API for tests and trials.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "api.h"
#include "faults.h"
#include "http_server.h"
#include "options.h"
#include "store.h"

int main(int argc, char** argv) {
  auto options = server::parse_options(std::span<const char* const>(argv + 1, argc - 1));
  if (!options) {
    std::fprintf(stderr, "kestrelle-test-server: %s\n%s", options.error().c_str(), server::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(server::kUsage, stdout);
    return 0;
  }

  server::Faults faults;
  if (options->faults_file) {
    std::ifstream in(*options->faults_file);
    if (!in) {
      std::fprintf(stderr, "kestrelle-test-server: cannot read %s\n", options->faults_file->c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto rules = server::parse_fault_rules(text.str());
    if (!rules) {
      std::fprintf(stderr, "kestrelle-test-server: %s\n", rules.error().c_str());
      return 1;
    }
    faults.replace(std::move(*rules));
  }

  auto store = server::Store::open(options->data_dir);
  if (!store) {
    std::fprintf(stderr, "kestrelle-test-server: %s\n", store.error().c_str());
    return 1;
  }

  // Signals are taken by sigwait below, so every thread started from here on blocks them; a
  // test that closes our standard output must not end us either.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  server::Api api(**store, faults, *options);
  auto http = server::HttpServer::start(options->port, [&api](const server::HttpRequest& r) {
    return api.handle(r);
  }, options->max_request_body);
  if (!http) {
    std::fprintf(stderr, "kestrelle-test-server: %s\n", http.error().c_str());
    return 1;
  }
  api.set_port((*http)->port());
  std::printf("%u\n", static_cast<unsigned>((*http)->port()));
  std::fflush(stdout);
  std::fprintf(stderr, "kestrelle-test-server: listening on http://127.0.0.1:%u, data in %s\n",
               static_cast<unsigned>((*http)->port()), options->data_dir.c_str());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*http)->stop();
  // Every accepted request has been committed before it was answered; connection threads still
  // running hold nothing that needs an orderly end.
  std::fflush(stderr);
  std::_Exit(0);
}
