#include "base/backtrace.h"

#include <gtest/gtest.h>

namespace base {
namespace {

[[gnu::noinline]] Backtrace capture_here() {
  Backtrace bt = Backtrace::capture();
  asm volatile("");  // keep this frame a real call
  return bt;
}

TEST(Backtrace, CapturesAddressesAndNamesThemLazily) {
  Backtrace bt = capture_here();
  ASSERT_FALSE(bt.empty());
  const std::string& text = bt.text();
  EXPECT_NE(text.find("capture_here"), std::string::npos) << text;
  // Where the binary has line tables, the first frame says where the call was made.
  const std::size_t second_line = text.find('\n') + 1;
  if (text.compare(second_line, 6, "   1: ") != 0) {
    EXPECT_EQ(text.compare(second_line, 16, "             at "), 0) << text;
    EXPECT_NE(text.find("backtrace_test.cpp:", second_line), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("Backtrace::capture"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("   0: ")) << text;
  // Rendered once; copies share the text.
  Backtrace copy = bt;
  EXPECT_EQ(&copy.text(), &text);
}

TEST(Backtrace, EmptyPrintsNothing) {
  EXPECT_EQ(Backtrace().text(), "");
  EXPECT_TRUE(Backtrace::capture(100000).empty());
}

}  // namespace
}  // namespace base
