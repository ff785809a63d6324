// Listing and path creation through the kestrelle program: names that would drive a terminal,
// "." and ".." as names, many processes making one path at once, and deep trees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/model/aes_gcm.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/service/paths.h"
#include "ks/tree/edits.h"
#include "support/cli_fixture.h"

namespace {

using test_support::CliResult;
using test_support::describe;

class CliListingTest : public test_support::CliTest {};

// The lines of a listing without the padding that aligns them.
std::vector<std::string> listing_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    while (line.ends_with(' ')) line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}
using Lines = std::vector<std::string>;

TEST_F(CliListingTest, NamesReachATerminalWithTheirControlsEscapedAndAPipeAsTheyAre) {
  auto s = signed_in();
  const std::string esc = "red\x1b]0;owned\x07.md";
  const std::string line_feed = "two\nlines.md";
  const std::string rlo = "evil\xE2\x80\xAEgpj.md";
  for (const auto& name : {esc, line_feed, rlo}) ok(*s, {"new", "d/" + name});

  // A pipe: the bytes as they are.
  auto piped = ok(*s, {"list", "d"});
  for (const auto& name : {esc, line_feed, rlo})
    EXPECT_NE(piped.out.find(name + (name == esc ? "\n" : " ")), std::string::npos) << piped.out;

  // A terminal: nothing of the names reaches it as a control or a direction override.
  auto shown = ok(*s, {"list", "-r"}, {.terminal = true});
  for (const std::string raw : {"\x1b", "\x07", "\xE2\x80\xAE", "two\n", "two\r"})
    EXPECT_EQ(shown.out.find(raw), std::string::npos) << shown.out;
  for (const std::string escaped :
       {"/d/red\\u{1b}]0;owned\\u{7}.md", "/d/two\\u{a}lines.md", "/d/evil\\u{202e}gpj.md"})
    EXPECT_NE(shown.out.find(escaped), std::string::npos) << escaped << "\n" << shown.out;
}

TEST_F(CliListingTest, DotAndDotDotAreNeverTheNameOfAFileMadeHere) {
  auto s = signed_in();
  ok(*s, {"new", "a/b.md"});
  const std::string refused = "A file name cannot be \".\" or \"..\"\n";
  const std::vector<std::vector<std::string>> cases = {
      {"new", "a/../b2.md"}, {"new", "./c.md"},        {"new", "a/.."},
      {"new", "x/./y/"},     {"rename", "a/b.md", ".."}, {"rename", "a", "."},
  };
  for (const auto& args : cases) {
    auto r = s->run(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args) << describe(r);
    EXPECT_EQ(r.err, refused) << ::testing::PrintToString(args);
  }
  // Nothing was made on the way, and nothing renamed.
  EXPECT_EQ(listing_lines(ok(*s, {"list", "-r"}).out), (Lines{"/a/", "/a/b.md"}));
  // Names with dots in them are ordinary.
  ok(*s, {"new", "a/.../..x"});
  ok(*s, {"rename", "a/b.md", ".b.md"});
  EXPECT_EQ(listing_lines(ok(*s, {"list", "-r"}).out),
            (Lines{"/a/", "/a/.../", "/a/.../..x", "/a/.b.md"}));

  // A folder of that name that came from elsewhere (another client, the server) is kept and
  // read like any other: it is listed, and paths go through it.
  {
    test_support::SessionCore k(*s);
    auto root = ks::service::root(k.core());
    ASSERT_TRUE(root);
    auto made = ks::core::in_write_transaction(k.core(), [&](ks::core::WriteTx& tx) {
      auto tree = ks::service::local_view(tx.db());
      auto keychain = k.core().keychain;
      return ks::tree::stage_create(tree, base::Uuid::new_v4(), ks::model::new_aes_key(),
                                     root->id, "..", ks::model::file_type::Folder{}, keychain,
                                     ks::service::ServiceCommit{});
    });
    ASSERT_TRUE(made);
  }
  ok(*s, {"new", "../in.md"});
  EXPECT_EQ(listing_lines(ok(*s, {"list", "-r", ".."}).out), (Lines{"/../in.md"}));
}

TEST_F(CliListingTest, ManyProcessesMakingOnePathAllSucceedAndMakeItOnce) {
  auto s = signed_in();
  constexpr int kProcesses = 10;
  for (const std::string path : {"same.md", "deep/er/same/"}) {
    std::vector<CliResult> results(kProcesses);
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i)
      threads.emplace_back([&, i] { results[i] = s->run({"new", path}); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r.status, 0) << path << describe(r);
  }
  // Each file and each folder on the way exactly once.
  EXPECT_EQ(listing_lines(ok(*s, {"list", "-r"}).out),
            (Lines{"/deep/", "/deep/er/", "/deep/er/same/", "/same.md"}));
}

TEST_F(CliListingTest, DeepAndWideTreesListWhole) {
  auto s = signed_in();
  constexpr int kDepth = 300;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "f" + std::to_string(i) + "/";
  ok(*s, {"new", deep + "leaf.md"});
  for (int i = 0; i < 12; ++i) ok(*s, {"new", "wide/n" + std::to_string(i) + ".md"});

  auto lines = listing_lines(ok(*s, {"list", "-r", "f0"}).out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kDepth));  // f1/ .. f299/ and the leaf
  std::string expected = "/f0/";
  for (int i = 1; i < kDepth; ++i) {
    expected += "f" + std::to_string(i) + "/";
    EXPECT_EQ(lines[i - 1], expected);
  }
  EXPECT_EQ(lines.back(), "/" + deep + "leaf.md");

  auto wide = ok(*s, {"list", "wide"});
  EXPECT_EQ(std::count(wide.out.begin(), wide.out.end(), '\n'), 12);
  EXPECT_TRUE(wide.out.starts_with("n0.md \nn1.md \nn10.md\n")) << wide.out;
}

}  // namespace
