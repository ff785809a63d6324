#pragma once
// One device in an end-to-end test: a core over a fresh data directory of its own, on a runtime
// with one worker. The core is empty until the test creates or imports an account.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/debug.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/core/test_support.h"
#include "ks/runtime/runtime.h"

namespace test_support {

struct CoreDevice {
  ks::test::TempDir dir;
  std::unique_ptr<ks::runtime::Runtime> rt =
      std::move(*ks::runtime::Runtime::build({.workers = 1}));
  std::optional<ks::core::Ks> core;

  CoreDevice() {
    ks::core::Config c;
    c.writeable_path = dir.str();
    c.client_type = ks::core::ClientType::Cli;
    auto k = ks::start::init(c, *rt);
    EXPECT_TRUE(k) << base::debug_string(k.error());
    if (k) core.emplace(std::move(*k));
  }
};

}  // namespace test_support
