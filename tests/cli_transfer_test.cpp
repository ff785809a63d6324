// kestrelle import, export and migrate-from bear, the built program against the local server:
// folder trees in and out compared byte for byte, what is refused on the way, links on disk and
// in the tree, and a hand-made Bear export.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/model/aes_gcm.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/service/paths.h"
#include "ks/transfer/transfer_test_support.h"
#include "ks/tree/edits.h"
#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using ks::transfer::testing::disk_snapshot;
using ks::transfer::testing::DiskDir;
using ks::transfer::testing::read_text;
using ks::transfer::testing::tree_snapshot;
using test_support::CliResult;
using test_support::CliSession;
using test_support::describe;

// A link named `name` in the folder `parent` to the file `target`, written without the tree's
// checks (which refuse links to one's own files) as a server could send it.
void raw_link(const test_support::SessionCore& c, const base::Uuid& parent, const std::string& name,
              const base::Uuid& target) {
  // Staging and committing share one write transaction, so the link is made in a single step.
  // `CommitWithoutValidation` is what lets a link through that the ordinary commit would turn
  // down, and the cycle test depends on it.
  auto made =
      ks::core::in_write_transaction(c.core(), [&](ks::core::WriteTx& tx) -> ks::Result<void> {
        auto tree = ks::service::local_view(tx.db());
        auto keychain = c.core().keychain;
        auto m = ks::tree::stage_new_file(tree, base::Uuid::new_v4(), ks::model::new_aes_key(),
                                          parent, name, ks::model::file_type::Link{target},
                                          std::nullopt, keychain);
        // A failed staging returns its error from the callback before `commit_one` is reached, and
        // the caller sees it as an empty `made`.
        if (!m) return std::unexpected(std::move(m.error()));
        return ks::tree::detail::commit_one(tree, std::move(*m), keychain,
                                            ks::tree::CommitWithoutValidation{});
      });
  // Throwing ends the test at once. Going on without the link would leave a tree with no cycle in
  // it, and the checks that follow would say nothing about cycles.
  if (!made) throw std::runtime_error("cannot link " + name);
}

class CliTransferTest : public test_support::CliTest {};

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Keeping the low
// byte of each generator value yields binary data, zero bytes and invalid UTF-8 included, which
// shows any text handling on the way in or out.
std::string five_megabytes() {
  std::mt19937 rng(5);
  std::string s(5 * 1000 * 1000, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Status 0 means both trees hold the same names and the same bytes. An empty directory found on
// one side only also counts as a difference, which is how a lost `nested/hollow` would be noticed.
CliResult diff_r(const fs::path& a, const fs::path& b) {
  return test_support::run_program({"/usr/bin/diff", "-r", a.string(), b.string()});
}

// One folder goes through four steps that build on each other: a first import, a repeat that finds
// nothing new, an export compared with a saved copy, and an import after one edit. The order
// matters, since the repeat and the edit are judged against what the first import stored.
TEST_F(CliTransferTest, AFolderTreeGoesInAndComesOutTheSame) {
  auto s = signed_in();
  DiskDir d;
  const fs::path src = d.folder("src");
  d.file("src/a.md", "alpha\n");
  d.file("src/empty.txt", "");
  d.file("src/nested/deeper/deepest.md", "deep");
  d.folder("src/nested/hollow");
  d.file("src/ünï cødé ñame.md", "unicode");
  d.file("src/big.bin", five_megabytes());
  // Hidden files are passed over without a word: this one is in neither the nine progress lines
  // nor the count of refused items.
  d.file("src/.hidden", "left out");
  // Kept for the comparison below, before the items import cannot take are added.
  std::error_code ec;
  fs::copy(src, d.at("expected"), fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The saved copy must hold just what import accepts, or the diff at the end would report the
  // hidden file as present on one side only.
  fs::remove(d.at("expected/.hidden"));
  // The byte 0xff can't occur in UTF-8, so the item is refused and its name is printed with U+FFFD
  // in place of that byte.
  d.file("src/bad\xff", "a name that is not UTF-8");
  d.link("src/elsewhere", "/etc");
  const bool can_lock = ::geteuid() != 0;  // root reads any file
  if (can_lock) ::chmod(d.file("src/locked.md", "no").c_str(), 0);

  const std::string p = src.string();
  // The nine are four folders (src, nested, deeper, hollow) and five files. Refused items are not
  // part of this total. Parents come before their children and siblings are in name order, so the
  // whole output can be compared as one string.
  const std::string progress = "(1/9) importing: " + p + "... done.\n" +
                               "(2/9) importing: " + p + "/a.md... done.\n" +
                               "(3/9) importing: " + p + "/big.bin... done.\n" +
                               "(4/9) importing: " + p + "/empty.txt... done.\n" +
                               "(5/9) importing: " + p + "/nested... done.\n" +
                               "(6/9) importing: " + p + "/nested/deeper... done.\n" +
                               "(7/9) importing: " + p + "/nested/deeper/deepest.md... done.\n" +
                               "(8/9) importing: " + p + "/nested/hollow... done.\n" +
                               "(9/9) importing: " + p + "/ünï cødé ñame.md... done.\n";
  // This total does include the refused items: nine accepted plus the bad name, the link and the
  // locked file make 12. Run as root there is no locked file, which gives 2 of 11.
  const std::string failed =
      can_lock ? "3 of 12 files couldn't be imported, including bad\uFFFD\n"
               : "2 of 11 files couldn't be imported, including bad\uFFFD\n";
  auto first = s->run({"import", p, "/"});
  // One refused item is enough for status 1, even though the other nine were imported.
  EXPECT_EQ(first.status, 1) << describe(first);
  EXPECT_EQ(first.out, progress);
  EXPECT_EQ(first.err, failed);

  // The same folder again: everything equal is left alone (and not counted); the refused items
  // are refused again.
  auto again = s->run({"import", p, "/"});
  EXPECT_EQ(again.status, 1) << describe(again);
  EXPECT_EQ(again.out, "");
  // Equal items drop out of the total as well, so 3 of 12 becomes 3 of 3.
  EXPECT_EQ(again.err, can_lock ? "3 of 3 files couldn't be imported, including bad\uFFFD\n"
                                : "2 of 2 files couldn't be imported, including bad\uFFFD\n");

  const fs::path out = d.at("out");
  auto exported = s->run({"export", "/src", out.string()});
  ASSERT_EQ(exported.status, 0) << describe(exported);
  // Only the heading and the line of the top folder are compared as text. The lines after them are
  // just counted, which leaves their order open.
  EXPECT_TRUE(exported.out.starts_with(
      "exporting 'src'...\nExportFileInfo { disk_path: \"" + out.string() +
      "\", kestrelle_path: \"/src/\" }\n"))
      << exported.out;
  // One heading, then one line for each of the nine items imported.
  EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), 1 + 9);
  auto same = diff_r(d.at("expected"), out / "src");
  EXPECT_EQ(same.status, 0) << describe(same);

  // A file changed on disk is written over; an unchanged one is not counted.
  d.file("src/a.md", "alpha, edited\n");
  // The total is 1 because the edited file is the only item that differs from the stored tree.
  auto edited = s->run({"import", p, "/"});
  EXPECT_EQ(edited.out, "(1/1) importing: " + p + "/a.md... done.\n");
  test_support::SessionCore core(*s);
  EXPECT_EQ(tree_snapshot(core.core(), "/src").at("a.md"), "alpha, edited\n");
  // A sibling called `src-1` would mean that a repeated import had made a second folder instead of
  // merging into the first.
  EXPECT_EQ(tree_snapshot(core.core(), "/").count("src-1/"), 0u);
}

TEST_F(CliTransferTest, ImportRefusalsAndTheirMessages) {
  auto s = signed_in();
  DiskDir d;
  d.file("one.md", "1");
  ASSERT_EQ(s->run({"new", "doc.md"}).status, 0);
  // Messages name the item by the last part of its path, as `missing` and `ln` show. For "." that
  // name comes out empty, so the message starts with a space. `ln` points to a readable regular
  // file and is still refused: a link given as the source is not followed.
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"import", d.at("missing").string(), "/"}, "", "missing couldn't be imported\n"},
      {{"import", ".", "/"}, "", " couldn't be imported\n"},
      {{"import", d.at("one.md").string(), "doc.md"},
       "",
       "A document or a link was treated as a folder.\n"},
      {{"import", d.at("one.md").string(), "/nowhere"}, "", "That file does not exist\n"},
      {{"import", d.link("ln", d.at("one.md")).string(), "/"}, "", "ln couldn't be imported\n"},
  };
  for (const auto& c : cases) {
    auto r = s->run(c.args);
    EXPECT_EQ(r.status, 1) << describe(r);
    // Output stays empty in each case, so the refusal comes before any progress line is printed.
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

TEST_F(CliTransferTest, ExportModesAndWhatTheyRefuse) {
  auto s = signed_in();
  DiskDir d;
  ASSERT_EQ(s->run({"new", "notes.md"}).status, 0);
  ASSERT_EQ(s->run({"new", "F/sub/"}).status, 0);
  ASSERT_EQ(s->run({"new", "F/doc.md"}).status, 0);
  ASSERT_EQ(s->run({"new", "Empty/"}).status, 0);
  d.file("plain.txt", "x");
  d.folder("dir");
  // A destination that names a file is answered with "wrote", while an existing directory gets an
  // `ExportFileInfo` line. The cases below cover both forms.
  const std::string to_file = d.at("a/b/notes.md").string();
  const std::string taken = "destination '" + to_file + "' already exists (pass --force to overwrite)\n";
  // The cases run in order and share one disk, so they must not be rearranged. The first writes
  // `to_file`, the second finds it taken, the third replaces it with --force. In the same way the
  // first export into `dir` succeeds and the second meets the document it left there. That second
  // one still prints its `ExportFileInfo` line, as the line comes before the write fails. A
  // missing document fails before even the heading.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"export", "notes.md", to_file}, 0, "exporting 'notes.md'...\nwrote " + to_file + "\n", ""},
      {{"export", "notes.md", to_file}, 1, "exporting 'notes.md'...\n", taken},
      {{"export", "notes.md", to_file, "--force"},
       0,
       "exporting 'notes.md'...\nwrote " + to_file + "\n",
       ""},
      {{"export", "F", d.at("plain.txt").string()},
       1,
       "exporting 'F'...\n",
       "destination exists as a file; use a directory as dest, or export a single document to "
       "that file path\n"},
      {{"export", "notes.md", d.at("dir").string(), "--contents"},
       1,
       "exporting 'notes.md'...\n",
       "--contents only applies when exporting a folder\n"},
      {{"export", "Empty", d.at("new/place").string(), "--contents"},
       0,
       "exporting 'Empty'...\nfolder is empty, nothing to export\n",
       ""},
      {{"export", "notes.md", d.at("dir").string()},
       0,
       "exporting 'notes.md'...\nExportFileInfo { disk_path: \"" + d.at("dir").string() +
           "\", kestrelle_path: \"/notes.md\" }\n",
       ""},
      {{"export", "notes.md", d.at("dir").string()},
       1,
       "exporting 'notes.md'...\nExportFileInfo { disk_path: \"" + d.at("dir").string() +
           "\", kestrelle_path: \"/notes.md\" }\n",
       "That disk path is not available\n"},
      {{"export", "missing.md", d.at("dir").string()}, 1, "", "That file does not exist\n"},
  };
  for (const auto& c : cases) {
    auto r = s->run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << describe(r);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // An empty folder still gets its destination directory, although the output says there was
  // nothing to export.
  EXPECT_TRUE(fs::is_directory(d.at("new/place")));

  // --contents puts the folder's children straight into dest.
  auto contents = s->run({"export", "F", d.at("flat").string(), "--contents"});
  ASSERT_EQ(contents.status, 0) << describe(contents);
  // Keys that end in a slash are directories, with an empty value. There is no `F/` level here,
  // and `doc.md` is empty because `new` gave it no content.
  EXPECT_EQ(disk_snapshot(d.at("flat")),
            (std::map<std::string, std::string>{{"doc.md", ""}, {"sub/", ""}}));
}

TEST_F(CliTransferTest, ExportNeverWritesOutsideItsDestinationAndEndsOnLinkCycles) {
  auto s = signed_in();
  DiskDir d;
  ASSERT_EQ(s->run({"new", "notes.md"}).status, 0);
  ASSERT_EQ(s->run({"new", "A/x.md"}).status, 0);
  ASSERT_EQ(s->run({"new", "B/"}).status, 0);
  ASSERT_EQ(s->run({"new", "F/f.md"}).status, 0);
  // The id outlives the block because the export further down names the folder by it: once the
  // links exist, the path /A need not lead there. The block also ends the in-process core before
  // the program runs again.
  std::string a_id;
  {
    test_support::SessionCore core(*s);
    // Once linked, a folder shows in its link's place: take the ids first.
    const auto a = core.id_of("/A"), b = core.id_of("/B");
    a_id = a.to_string();
    raw_link(core, a, "up", a);   // a link to its own ancestor
    raw_link(core, a, "toB", b);  // and two folders that link to each other
    raw_link(core, b, "toA", a);
  }
  // Anything written through one of the two links below would change this folder, so comparing its
  // snapshot afterwards catches it.
  const fs::path outside = d.folder("outside");
  d.file("outside/keep.txt", "untouched");
  const fs::path out = d.folder("out");
  // `out` itself is a real directory. What stands in the way is an entry inside it with the name
  // of the exported item, once as a link to a file and once as a link to a folder.
  d.link("out/notes.md", outside / "keep.txt");
  d.link("out/F", outside);

  // The first element spells out its type because a list made only of nested braces gives the
  // compiler nothing to deduce the element type from.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"export", "notes.md", out.string() + "/"},
        {"export", "notes.md", out.string() + "/", "--force"},
        {"export", "F", out.string(), "--force"}}) {
    auto r = s->run(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "That disk path is not available\n") << ::testing::PrintToString(args);
  }
  // Naming the link itself as the destination takes the single-file route, which refuses it with a
  // message of its own. --force doesn't override that.
  auto file_mode = s->run({"export", "notes.md", (out / "notes.md").string(), "--force"});
  EXPECT_EQ(file_mode.status, 1) << describe(file_mode);
  EXPECT_EQ(file_mode.err, "destination '" + (out / "notes.md").string() +
                               "' is a symbolic link; export to the file it points to instead\n");
  // Checked after all four attempts, so one comparison covers each of them.
  EXPECT_EQ(disk_snapshot(outside), (std::map<std::string, std::string>{{"keep.txt", "untouched"}}));

  // A shows in the place of one of the links to it, so its directory bears that link's name.
  const fs::path fresh = d.folder("fresh");
  auto cycle = s->run({"export", a_id, fresh.string()});
  ASSERT_EQ(cycle.status, 0) << describe(cycle);
  auto disk = disk_snapshot(fresh);
  // Tracing the export: `x.md` is written, `up` leads back to A and is skipped, `toB` becomes a
  // directory, and the `toA` inside it leads back to A and is skipped too. That leaves three
  // entries: the top directory, `x.md` and `toB/`.
  ASSERT_EQ(disk.size(), 3u) << describe(cycle);
  // The map is sorted and the top directory's key is a prefix of the other two, so it comes first.
  const std::string top = disk.begin()->first;
  EXPECT_TRUE(top == "toA/" || top == "up/") << top;
  EXPECT_EQ(disk.count(top + "x.md"), 1u);
  EXPECT_EQ(disk.count(top + "toB/"), 1u);
  // Both ways back to A are reported, one line each.
  EXPECT_EQ(std::count(cycle.err.begin(), cycle.err.end(), '\n'), 2) << cycle.err;
  // Each step moves to the character after the next newline, the start of a line. 14 is the length
  // of the prefix, so the link names that follow are left open.
  for (std::size_t at = 0; at < cycle.err.size(); at = cycle.err.find('\n', at) + 1)
    EXPECT_EQ(cycle.err.compare(at, 14, "skipped link '"), 0) << cycle.err;
}

TEST_F(CliTransferTest, MigrateFromBearPutsNotesWhereTheirLongestTagSays) {
  auto s = signed_in();
  DiskDir d;
  const fs::path bear = d.folder("bear");
  // Tags are lowercased and the comma isn't part of one, which gives `travel` and `travel/2024`.
  // The longer tag decides the destination.
  d.file("bear/Trip.md", "Day one #Travel #travel/2024, beach");
  // A note's images are looked for in the folder that bears its name without `.md`.
  d.file("bear/Trip/photo.jpg", "\x89PNG");
  d.file("bear/Trip/inner.md", "an .md among the images");
  // The `#` of a heading is followed by a space and gives no tag. Here the longer tag comes first
  // in the text, in `Trip.md` it comes last, so position plays no part in the choice.
  d.file("bear/Work.md", "# Plan\n#work/projects and #work");
  d.file("bear/Plain.md", "no tags here");
  // The replaced characters matter only for the reading of tags and the message: the tree check at
  // the end expects the original bytes.
  d.file("bear/bad.md", "#x \xff\xfe");
  // Without its extension this note has an empty name, so its image folder would be `bear/` itself
  // and the whole export would count as its images. The search is therefore left out and the
  // output says so.
  d.file("bear/.md", "#dot");
  d.file("bear/list.txt", "not a note");
  // The extension is matched by case, so `.MD` is reported as skipped.
  d.file("bear/Notes.MD", "not a note either");
  // A directory whose name ends in `.md` is neither imported nor mentioned in the output.
  d.file("bear/Folder.md/inside.md", "a folder is passed over");

  auto r = s->run({"migrate-from", "bear", bear.string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::string b = bear.string();
  // The listing's order is the system's: compare note by note.
  std::vector<std::string> blocks;
  std::string rest = r.out;
  const std::string tail = "6 notes imported\n";
  ASSERT_TRUE(rest.ends_with(tail)) << rest;
  rest.resize(rest.size() - tail.size());
  // A blank line ends the report on each entry. The block keeps its own last newline (`at + 1`),
  // and the erase drops the blank line as well (`at + 2`), so "Skipping list.txt, not a markdown
  // file\n\n" is stored with one newline.
  for (std::size_t at; (at = rest.find("\n\n")) != std::string::npos;) {
    blocks.push_back(rest.substr(0, at + 1));
    rest.erase(0, at + 2);
  }
  // Nothing may be left over, which shows that every line before the summary belonged to a block.
  EXPECT_EQ(rest, "");
  std::sort(blocks.begin(), blocks.end());
  std::vector<std::string> want = {
      "Importing .md\nDestination dot, candidates: [\"dot\"]\nImages of .md not looked for: " + b +
          "/ is not a folder of its own\n",
      "Importing Plain.md\nDestination /, candidates: []\nNo images found\n",
      "Importing Trip.md\nDestination travel/2024, candidates: [\"travel\", \"travel/2024\"]\n"
      "Images from: " + b + "/Trip\n",
      "Importing Work.md\nDestination work/projects, candidates: [\"work/projects\", \"work\"]\n"
      "No images found\n",
      "Importing bad.md\nbad.md contained invalid characters that were replaced\n"
      "Destination x, candidates: [\"x\"]\nNo images found\n",
      "Skipping Notes.MD, not a markdown file\n",
      "Skipping list.txt, not a markdown file\n",
  };
  // Both lists are sorted, so the comparison still fails on a missing, extra or doubled block but
  // not on a different order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(blocks, want);

  test_support::SessionCore core(*s);
  // The whole tree is compared, so a skipped file that got in would fail here. It also shows that
  // images follow their note to `travel/2024/Trip/`, with `inner.md` kept among them and not filed
  // as a note at the top.
  EXPECT_EQ(tree_snapshot(core.core(), "/"), (std::map<std::string, std::string>{
                                                  {"Plain.md", "no tags here"},
                                                  {"dot/", ""},
                                                  {"dot/.md", "#dot"},
                                                  {"travel/", ""},
                                                  {"travel/2024/", ""},
                                                  {"travel/2024/Trip.md",
                                                   "Day one #Travel #travel/2024, beach"},
                                                  {"travel/2024/Trip/", ""},
                                                  {"travel/2024/Trip/inner.md",
                                                   "an .md among the images"},
                                                  {"travel/2024/Trip/photo.jpg", "\x89PNG"},
                                                  {"work/", ""},
                                                  {"work/projects/", ""},
                                                  {"work/projects/Work.md",
                                                   "# Plan\n#work/projects and #work"},
                                                  {"x/", ""},
                                                  {"x/bad.md", "#x \xff\xfe"},
                                              }));
}

TEST_F(CliTransferTest, MigrateFromBearOfAnEmptyOrMissingFolder) {
  auto s = signed_in();
  DiskDir d;
  auto empty = s->run({"migrate-from", "bear", d.folder("empty").string()});
  EXPECT_EQ(empty.status, 0) << describe(empty);
  // An empty folder is a success with a count of zero, while a missing one fails with the system's
  // own error.
  EXPECT_EQ(empty.out, "0 notes imported\n");
  auto missing = s->run({"migrate-from", "bear", d.at("missing").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "No such file or directory (os error 2)\n");
  // This session has never signed in. The folder it names exists, so the error can only come from
  // the check for an account.
  CliSession fresh(server().base_url());
  auto gated = fresh.run({"migrate-from", "bear", d.at("empty").string()});
  EXPECT_EQ(gated.err, "no account found, run kestrelle account import\n");
}

}  // namespace
