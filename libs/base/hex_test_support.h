#pragma once
// For tests only: golden byte vectors written as hex with spaces between groups for reading,
// e.g. hex("01000000 04000000").

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base::test_support {

inline Bytes hex(std::string_view h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean.push_back(c);
  }
  auto b = from_hex(clean);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or(Bytes{});
}

}  // namespace base::test_support
