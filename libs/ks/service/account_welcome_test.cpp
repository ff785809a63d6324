#include "ks/service/account_welcome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ks/merge/drawing.h"
#include "ks/service/welcome_contents.h"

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

// The welcome drawing is one users draw on, on more than one device: changed on two sides it
// must merge, not end in a conflict copy.
TEST(WelcomeDrawing, ChangedOnTwoDevicesItMerges) {
  const std::string& base = welcome_drawing();
  // Local erases the first stroke; remote draws a new one.
  const auto first_end = base.find("/>");
  ASSERT_NE(first_end, std::string::npos);
  const auto first_start = base.rfind("<path", first_end);
  const std::string erased = base.substr(first_start, first_end + 2 - first_start);
  const auto id_at = erased.find("id=\"") + 4;
  const std::string erased_id = erased.substr(id_at, erased.find('"', id_at) - id_at);
  std::string local = base;
  local.erase(first_start, erased.size());
  const std::string added_id = "0b8e1f3a-5c2d-4e6f-8a9b-0c1d2e3f4a5b";
  std::string remote = base;
  remote.insert(remote.rfind("</svg>"),
                "<path d=\"M 1 1 L 9 9\" stroke-width=\"2\" stroke=\"rgba(0,0,0,1)\" "
                "stroke-linecap=\"round\" stroke-linejoin=\"round\" fill=\"none\" id=\"" +
                    added_id + "\"/>");
  auto merged = merge::merge_drawing_texts(base, local, remote);
  ASSERT_TRUE(merged.has_value());
  EXPECT_NE(merged->find(added_id), std::string::npos);
  EXPECT_EQ(merged->find(erased_id), std::string::npos);
  // Every other stroke is still there.
  std::size_t strokes = 0;
  for (auto at = merged->find("<path"); at != std::string::npos; at = merged->find("<path", at + 1))
    ++strokes;
  EXPECT_EQ(strokes, 208u);
}

}  // namespace
}  // namespace ks::service
