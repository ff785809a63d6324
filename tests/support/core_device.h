#pragma once
// One device in an end-to-end test: a core over a fresh data directory of its own, on a runtime
// with one worker. The core is empty until the test creates or imports an account.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/debug.h"
#include "ks/io/test_support.h"
#include "ks/ks.h"
#include "ks/runtime.h"

namespace test_support {

struct CoreDevice {
  ks::test::TempDir dir;
  std::unique_ptr<ks::Runtime> rt = std::move(*ks::Runtime::build({.workers = 1}));
  std::optional<ks::Ks> core;

  CoreDevice() {
    ks::Config c;
    c.writeable_path = dir.str();
    c.client_type = ks::ClientType::Cli;
    auto k = ks::Ks::init(c, *rt);
    EXPECT_TRUE(k) << base::debug_string(k.error());
    if (k) core.emplace(std::move(*k));
  }
};

}  // namespace test_support
