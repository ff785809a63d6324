#include "ks/service/account_welcome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ks::service {
namespace {

// Python's hash of bytes is SipHash-1-3, with both keys zero when PYTHONHASHSEED is 0: an
// independent reckoning of the variant, byte for byte the same input.
TEST(WelcomeVariant, AgreesWithPythonsSiphash) {
  const std::vector<std::string> names = {"alice", "bob", "\u03C3\u03BF\u03C6\u03BF\u03C2",
                                          "a-name-of-exactly-thirty-two-b!!", "x"};
  std::string args;
  std::string expected;
  for (const auto& n : names) {
    std::string hex;
    for (unsigned char c : n) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    args += " " + hex;
    std::string bytes = n + '\xff';
    char line[64];
    std::snprintf(line, sizeof line, "%llu %u\n",
                  static_cast<unsigned long long>(siphash13(0, 0, bytes)),
                  unsigned{welcome_variant(n)});
    expected += line;
  }
  const std::string cmd =
      "PYTHONHASHSEED=0 /usr/bin/python3 -c 'import sys\n"
      "for a in sys.argv[1:]:\n"
      "    h = hash(bytes.fromhex(a) + b\"\\xff\") % 2**64\n"
      "    print(h, h & 3)'" +
      args;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) got += buf;
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(siphash13(0, 0, "alice\xff"), 200341070530370144ULL);
}

}  // namespace
}  // namespace ks::service
