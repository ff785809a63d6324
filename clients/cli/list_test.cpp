/*
 * Pins down the exact text of the listing by building small in-memory trees and comparing whole
 * lines, padding included. A test fills a tree, passes a context with the signed-in name and
 * flags, and gets back the printed lines. Building the rows raises the widths in that context and
 * formatting then reads them, so the rows must be complete before a line is made. The failure and
 * cycle tests call the row builder directly with a path lookup of their own, and the share and
 * time texts are checked without a tree.
 */
#include "cli/list.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrelle {
namespace {

using ks::tree::File;
using ks::tree::Share;
using ks::tree::ShareMode;
namespace ft = ks::model::file_type;

// The parse result is dereferenced unchecked, so pass only well-formed UUID text.
base::Uuid id(const char* text) {
  return *base::Uuid::parse(text);
}

// Never added to a tree: files name it as their parent, and path lookups stop at it.
const base::Uuid kRoot = id("00000000-0000-4000-8000-000000000000");

// A tiny tree whose paths come from the names and parents alone.
struct Tree {
  std::vector<File> files;
  // Maps an id to its index in `files`; an index stays right when the vector reallocates, a
  // pointer would not.
  std::map<base::Uuid, std::size_t> at;

  // The reference points into `files` and may dangle after the next add, so set extra fields
  // before adding again, or copy the id out.
  const File& add(const char* uuid, const base::Uuid& parent, std::string name,
                  ks::model::FileType type = ft::Document{}) {
    File f;
    f.id = id(uuid);
    f.parent = parent;
    f.name = std::move(name);
    f.file_type = type;
    // Taken before the push, so the size is the index the new file will get.
    at[f.id] = files.size();
    files.push_back(f);
    return files.back();
  }
  // The lookup captures `this`, so the tree must outlive it. Each call resolves the parent first:
  // "/" becomes "/notes/", then "/notes/sub/", then "/notes/sub/deep.md". Parents that form a
  // cycle would recurse without end.
  PathOf path_of() const {
    return [this](const base::Uuid& u) -> std::expected<std::string, CliError> {
      if (u == kRoot) return "/";
      auto it = at.find(u);
      if (it == at.end()) return std::unexpected(cli_error("That file does not exist"));
      const File& f = files[it->second];
      auto parent = path_of()(f.parent);
      if (!parent) return parent;
      return *parent + f.name + (ks::model::is_folder(f.file_type) ? "/" : "");
    };
  }
  std::vector<std::string> lines(ListContext& ctx) const {
    auto rows = build_list_rows(kRoot, files, ctx, path_of());
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (const auto& r : *rows) list_lines(r, ctx, out);
    return out;
  }
};

TEST(ListLayout, LongFormOfTheDocumentExample) {
  Tree t;
  File& f = const_cast<File&>(t.add("1a2b3c4d-0000-4000-8000-000000000001", kRoot, "notes.md"));
  f.size_bytes = 1200;
  f.last_modified = 1714571100000;  // 2024-05-01 13:45 UTC
  ListContext ctx{.username = "me", .long_form = true};
  EXPECT_EQ(t.lines(ctx),
            std::vector<std::string>{"1a2b3c4d  doc     1.2 KB  2024-05-01 13:45  notes.md  "});
}

// "B" (0x42) sorts before "a" (0x61), and "a.md" before the longer name it begins. The widest
// name, "longer.md", sets the column to 9 bytes.
TEST(ListLayout, FoldersFirstThenByteOrderAndShortNamesPadded) {
  Tree t;
  t.add("00000000-0000-4000-8000-000000000001", kRoot, "a.md.txt");
  t.add("00000000-0000-4000-8000-000000000002", kRoot, "a.md");
  t.add("00000000-0000-4000-8000-000000000003", kRoot, "z", ft::Folder{});
  t.add("00000000-0000-4000-8000-000000000004", kRoot, "B.md");
  t.add("00000000-0000-4000-8000-000000000005", kRoot, "longer.md");
  ListContext ctx{.username = "me"};
  EXPECT_EQ(t.lines(ctx), (std::vector<std::string>{"z/       ", "B.md     ", "a.md     ",
                                                    "a.md.txt ", "longer.md"}));
}

TEST(ListLayout, RecursiveListingIsDepthFirstWithFullPaths) {
  Tree t;
  const base::Uuid notes =
      t.add("00000000-0000-4000-8000-000000000001", kRoot, "notes", ft::Folder{}).id;
  const base::Uuid sub =
      t.add("00000000-0000-4000-8000-000000000002", notes, "sub", ft::Folder{}).id;
  t.add("00000000-0000-4000-8000-000000000003", notes, "a.md");
  t.add("00000000-0000-4000-8000-000000000004", sub, "deep.md");
  t.add("00000000-0000-4000-8000-000000000005", kRoot, "top.md");
  // A link to a folder is listed like a file: after the folders, without a trailing slash and
  // without the target's children below it.
  t.add("00000000-0000-4000-8000-000000000006", kRoot, "link", ft::Link{notes});
  ListContext ctx{.username = "me", .long_form = true, .paths = true};
  auto lines = t.lines(ctx);
  // The comparisons below skip ten bytes, the eight of the short id and the two spaces after it.
  ASSERT_EQ(lines.size(), 6u);
  // Widest name column: "/notes/sub/deep.md" (18 bytes); a folder's size is "-" in 4 columns.
  EXPECT_EQ(lines[0].substr(10), "dir        -  1970-01-01 00:00  /notes/             ");
  EXPECT_EQ(lines[1].substr(10), "dir        -  1970-01-01 00:00  /notes/sub/         ");
  EXPECT_EQ(lines[2].substr(10), "doc      0 B  1970-01-01 00:00  /notes/sub/deep.md  ");
  EXPECT_EQ(lines[3].substr(10), "doc      0 B  1970-01-01 00:00  /notes/a.md         ");
  EXPECT_EQ(lines[4].substr(10), "link     0 B  1970-01-01 00:00  /link               ");
  EXPECT_EQ(lines[5].substr(10), "doc      0 B  1970-01-01 00:00  /top.md             ");
}

TEST(ListLayout, SharesShowTheSharerAndTheShortestRecipientsFirst) {
  Tree t;
  File& a = const_cast<File&>(t.add("00000000-0000-4000-8000-000000000001", kRoot, "a.md"));
  a.shares = {{ShareMode::Read, "usera", "userc1"}, {ShareMode::Write, "usera", "userb"}};
  File& b = const_cast<File&>(t.add("00000000-0000-4000-8000-000000000002", kRoot, "b.md"));
  // The signed-in user made these shares, so the line names no sharer and starts at the arrow.
  b.shares = {{ShareMode::Read, "userb", "carol"},
              {ShareMode::Read, "userb", "bob"},
              {ShareMode::Read, "userb", "dave"},
              {ShareMode::Read, "userb", "al"}};
  ListContext ctx{.username = "userb", .long_form = true};
  auto lines = t.lines(ctx);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("a.md  @usera -> me and @userc1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("b.md  -> @al, @bob, and 2 more")) << lines[1];
}

TEST(ListLayout, ShareSummaryCounts) {
  EXPECT_EQ(share_summary({}), "");
  EXPECT_EQ(share_summary({"@bob"}), "@bob");
  EXPECT_EQ(share_summary({"@bob", "@al"}), "@al and @bob");
  // Two recipients at most are named; even a single one left over is counted.
  EXPECT_EQ(share_summary({"@carol", "me", "@bob"}), "me, @bob, and 1 more");
}

TEST(ListLayout, MultiByteNamesWidenTheColumnByTheirBytes) {
  Tree t;
  t.add("00000000-0000-4000-8000-000000000001", kRoot, "\xc3\xa9t\xc3\xa9.md");  // 8 bytes, 6 chars
  t.add("00000000-0000-4000-8000-000000000002", kRoot, "x.md");
  ListContext ctx{.username = "me"};
  // The column is 8 wide by bytes but padding counts characters, so the 6-character name gets two
  // spaces. "x" (0x78) sorts before the lead byte 0xc3.
  EXPECT_EQ(t.lines(ctx), (std::vector<std::string>{"x.md    ", "\xc3\xa9t\xc3\xa9.md  "}));
}

TEST(ListLayout, AFailedPathLookupFailsTheWholeListing) {
  Tree t;
  t.add("00000000-0000-4000-8000-000000000001", kRoot, "a.md");
  ListContext ctx{.username = "me"};
  auto rows = build_list_rows(kRoot, t.files, ctx, [](const base::Uuid&) {
    return std::expected<std::string, CliError>(std::unexpected(cli_error("Could not reach")));
  });
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().msg, "Could not reach");
}

TEST(ListLayout, AParentCycleEndsTheDescent) {
  Tree t;
  const base::Uuid a = id("00000000-0000-4000-8000-00000000000a");
  const base::Uuid b = id("00000000-0000-4000-8000-00000000000b");
  t.add("00000000-0000-4000-8000-00000000000a", b, "a", ft::Folder{});
  t.add("00000000-0000-4000-8000-00000000000b", a, "b", ft::Folder{});
  ListContext ctx{.username = "me"};
  // A fixed path is used because the tree's own lookup would follow the cycle forever.
  auto rows = build_list_rows(a, t.files, ctx, [](const base::Uuid&) {
    return std::expected<std::string, CliError>("/x/");
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Under `a` comes `b`, whose only child would be `a` again; the descent stops there.
  EXPECT_TRUE((*rows)[0].children.empty());
}

TEST(ListLayout, TimesAreUtcAndFallBackToTheNumberOutsideTheCalendar) {
  struct Case {
    std::uint64_t ms;
    std::string text;
  };
  // Values are read as signed milliseconds and cut down to the minute, so 13:45:59.999 still shows
  // 13:45. Both calendar limits are tested with their outside neighbour, which prints as the
  // unsigned number.
  const std::vector<Case> cases = {
      {0, "1970-01-01 00:00"},
      {1714571100000, "2024-05-01 13:45"},
      {1714571159999, "2024-05-01 13:45"},
      {951782400000, "2000-02-29 00:00"},
      {static_cast<std::uint64_t>(-1), "1969-12-31 23:59"},  // one ms before the epoch
      {253402300800000, "+10000-01-01 00:00"},
      {static_cast<std::uint64_t>(-62198755200000LL), "-0001-01-01 00:00"},
      {8210266876799999, "+262142-12-31 23:59"},
      {8210266876800000, "8210266876800000"},
      {static_cast<std::uint64_t>(-8334601228800000LL), "-262143-01-01 00:00"},
      {static_cast<std::uint64_t>(-8334601228800001LL), "18438409472480751615"},
      {static_cast<std::uint64_t>(INT64_MIN), "9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_time_text(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace kestrelle
