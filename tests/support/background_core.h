#pragma once
// A core over a data directory the test owns, on a runtime with two workers, with or without
// background work. The directory outlives the core, so a test can start the same device again.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/debug.h"
#include "ks/core/ks.h"
#include "ks/core/test_support.h"
#include "ks/runtime/runtime.h"
#include "ks/start/start.h"

namespace test_support {

struct BackgroundCore {
  std::unique_ptr<ks::runtime::Runtime> rt =
      std::move(*ks::runtime::Runtime::build({.workers = 2}));
  std::optional<ks::core::Ks> core;

  BackgroundCore(const ks::test::TempDir& dir, bool background) {
    ks::core::Config c;
    c.writeable_path = dir.str();
    c.client_type = ks::core::ClientType::Cli;
    c.background_work = background;
    auto k = ks::start::init(c, *rt);
    EXPECT_TRUE(k) << base::debug_string(k.error());
    if (k) core.emplace(std::move(*k));
  }
  BackgroundCore(const BackgroundCore&) = delete;
  BackgroundCore& operator=(const BackgroundCore&) = delete;
  ~BackgroundCore() {
    // The tasks hold copies of the handle; they end with the runtime.
    rt->shutdown();
    core.reset();
  }
};

}  // namespace test_support
