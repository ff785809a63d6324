// `kestrelle edit` end to end: the built program runs a stand-in editor (a shell script) on a
// signed-in account against the local server. The scripts save the way editors do (in place,
// or a new file renamed over the old one), change the document from another process meanwhile,
// write what cannot be stored, and exit with success or failure; the tests check the document
// afterwards, what the program said, its status, and what it left in the temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::CliOptions;
using test_support::CliSession;
using test_support::describe;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder for the scripts, the editor's report and the run's TMPDIR, removed at the end.
struct EditPlace {
  fs::path dir;
  fs::path tmp;     // TMPDIR of the edit
  fs::path report;  // what the editor wrote about what it was given
  EditPlace() {
    char t[] = "/tmp/ks-edit-test-XXXXXX";
    if (::mkdtemp(t) == nullptr) throw std::runtime_error("mkdtemp");
    dir = t;
    tmp = dir / "tmp";
    report = dir / "report";
    fs::create_directory(tmp);
  }
  ~EditPlace() { fs::remove_all(dir); }

  // An executable script: a few helpers, then `body`. "$1" is the file to edit.
  fs::path editor(const std::string& body) const {
    const fs::path p = dir / "editor.sh";
    std::ofstream(p)
        << "#!/bin/sh\n"
           "f=\"$1\"\n"
           // What the editor was given: the path, the modes of the file and its
           // folder, and the content.
           "{ printf '%s\\n' \"$f\"; stat -c %a \"$f\" \"$(dirname \"$f\")\"; "
           "cat \"$f\"; } > \"$REPORT\"\n"
           // Waits until the document holds the given text (an autosave stored it).
           "stored() {\n"
           "  i=0\n"
           "  while [ \"$(\"$KS_BIN\" cat \"$DOC\")\" != \"$1\" ]; do\n"
           "    i=$((i+1)); [ $i -gt 1200 ] && { echo \"never stored: $1\" >&2; exit 9; }\n"
           "    sleep 0.1\n"
           "  done\n"
           "}\n"
        << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // The files left in TMPDIR, below the run's own folder.
  std::vector<fs::path> left_over() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp)) out.push_back(e.path());
    return out;
  }
};

class CliEditTest : public test_support::CliTest {
 protected:
  void SetUp() override {
    session_ = signed_in();
    ASSERT_FALSE(HasFailure());
  }
  void put(const std::string& path, const std::string& content) {
    auto r = session_->run({"write", path}, {.input = content});
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  std::string cat(const std::string& path) {
    auto r = session_->run({"cat", path});
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.out;
  }
  // Runs `edit doc` with the script as KESTRELLE_EDITOR.
  test_support::CliResult edit(const EditPlace& place, const fs::path& editor,
                               const std::string& doc, CliOptions::Env env = {}) {
    CliOptions o;
    o.env = {{"KESTRELLE_EDITOR", editor.string()},
             {"TMPDIR", place.tmp.string()},
             {"REPORT", place.report.string()},
             {"KS_BIN", KESTRELLE_BIN},
             {"DOC", doc}};
    for (auto& [k, v] : env) o.env[k] = v;
    return session_->run({"edit", doc}, o);
  }

  std::unique_ptr<CliSession> session_;
};

const std::string kSaved = "Document encrypted and saved. Cleaning up temporary file.\n";
const std::string kProblem = "Your editor indicated a problem, aborting and cleaning up\n";

TEST_F(CliEditTest, EverySaveIsStoredAndNothingIsLeftBehind) {
  put("notes/plan.md", "one two three\n");
  EditPlace place;
  // Saves in place, waits until that is stored, then saves by renaming a new file over it.
  auto editor = place.editor(
      "printf 'one 2 three\\n' > \"$f\"\n"
      "stored 'one 2 three'\n"
      "printf 'one 2 three four\\n' > \"$f.new\" && mv \"$f.new\" \"$f\"\n"
      "stored 'one 2 three four'\n");
  auto r = edit(place, editor, "notes/plan.md");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, kSaved);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cat("notes/plan.md"), "one 2 three four\n");

  // The editor got the document in a file of its own name, in a folder of its own in TMPDIR,
  // both private to the user.
  std::istringstream report(slurp(place.report));
  std::string path, file_mode, dir_mode;
  std::getline(report, path);
  std::getline(report, file_mode);
  std::getline(report, dir_mode);
  EXPECT_EQ(fs::path(path).filename(), "plan.md");
  EXPECT_EQ(fs::path(path).parent_path().parent_path(), place.tmp);
  EXPECT_EQ(fs::path(path).parent_path().filename().string().size(), 36u);  // a UUID
  EXPECT_EQ(file_mode, "600");
  EXPECT_EQ(dir_mode, "700");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(report), {}), "one two three\n");
  // The file and its folder are gone.
  EXPECT_TRUE(place.left_over().empty());
}

TEST_F(CliEditTest, ChoiceOfTheEditorAndNamesTheShellMustNotRead) {
  // VISUAL comes before EDITOR; a name full of shell syntax reaches the editor as one path.
  const std::string name = "it's a \"plan\" & $(touch pwned); `x` *.md";
  put(name, "before\n");
  EditPlace place;
  auto editor = place.editor("printf 'after\\n' > \"$f\"");
  auto r =
      edit(place, editor, name,
           {{"KESTRELLE_EDITOR", std::nullopt}, {"VISUAL", editor.string()}, {"EDITOR", "false"}});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, kSaved);
  EXPECT_EQ(cat(name), "after\n");
  std::string path;
  std::istringstream report(slurp(place.report));
  std::getline(report, path);
  EXPECT_EQ(fs::path(path).filename(), name);
  EXPECT_FALSE(fs::exists(place.dir / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_TRUE(place.left_over().empty());
}

TEST_F(CliEditTest, ChangesMadeElsewhereMeanwhileAreMerged) {
  put("plan.md", "one two three\n");
  EditPlace place;
  // Another process writes the document while the editor runs.
  auto editor = place.editor(
      "printf 'zero one two three\\n' | \"$KS_BIN\" write \"$DOC\" || exit 7\n"
      "printf 'one two three four\\n' > \"$f\"\n");
  auto r = edit(place, editor, "plan.md");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, kSaved);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cat("plan.md"), "zero one two three four\n");
  EXPECT_TRUE(place.left_over().empty());
}

// An editor that fails, or a save that cannot be stored: what the user sees, the status, the
// document afterwards, and the file kept (with what it holds) when it holds an unstored save.
TEST_F(CliEditTest, FailuresKeepWhatWasNotStored) {
  const std::string refused =
      "CliError { msg: \"report.pdf changed since it was read and the changes can't be merged; "
      "nothing was written, read it again and redo the edit\", status: 1 }\n";
  struct Case {
    std::string what;
    std::string script;
    std::string err;  // "{kept}" stands for the kept file's path
    std::string doc;  // report.pdf afterwards
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"fails without saving", "exit 1", kProblem, "v1", std::nullopt},
      // The save made before the editor failed is stored, and stays.
      {"saves, then fails", "printf 'v2' > \"$f\"; exit 3", kProblem, "v2", std::nullopt},
      {"cannot be started", "exec /nonexistent/editor", "", "v1", std::nullopt},
      // A document of a kind that does not merge, changed elsewhere: nothing is stored and the
      // user's text stays on disk.
      {"saves what cannot be merged, exits 0",
       "printf 'other' | \"$KS_BIN\" write \"$DOC\" || exit 7; printf 'v2' > \"$f\"",
       "autosave failed: " + refused + refused + "your copy is kept at {kept}\n", "other", "v2"},
      {"saves what cannot be merged, then fails",
       "printf 'other' | \"$KS_BIN\" write \"$DOC\" || exit 7; printf 'v2' > \"$f\"; exit 1",
       "autosave failed: " + refused + kProblem + "your copy is kept at {kept}\n", "other", "v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("report.pdf", "v1");
    EditPlace place;
    auto r = edit(place, place.editor(c.script), "report.pdf");
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cat("report.pdf"), c.doc);
    auto left = place.left_over();
    if (!c.kept) {
      EXPECT_TRUE(left.empty());
      if (c.what == "cannot be started") {
        // The shell's own words about the missing program, then the editor's failure.
        EXPECT_TRUE(r.err.ends_with(kProblem)) << r.err;
      } else {
        EXPECT_EQ(r.err, c.err);
      }
      continue;
    }
    ASSERT_EQ(left.size(), 2u) << r.err;  // the folder and the file in it
    const fs::path kept = left[0].filename() == "report.pdf" ? left[0] : left[1];
    EXPECT_EQ(kept.filename(), "report.pdf");
    EXPECT_EQ(slurp(kept), *c.kept);
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::string err = c.err;
    err.replace(err.find("{kept}"), 6, kept.string());
    EXPECT_EQ(r.err, err);
  }
}

TEST_F(CliEditTest, TextThatIsNotUtf8IsNeverStored) {
  put("plan.md", "text\n");
  EditPlace place;
  auto r = edit(place, place.editor("printf 'bad \\377\\n' > \"$f\""), "plan.md");
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  const std::string prefix =
      "autosave failed: CliError { msg: \"could not read from temporary file, not deleting ";
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_NE(r.err.find("InvalidData"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nyour copy is kept at "), std::string::npos) << r.err;
  EXPECT_EQ(cat("plan.md"), "text\n");
  EXPECT_EQ(place.left_over().size(), 2u);
}

TEST_F(CliEditTest, RefusalsBeforeTheEditorStarts) {
  put("notes/plan.md", "x");
  EditPlace place;
  auto editor = place.editor("exit 0");
  struct Case {
    std::string target;
    std::string err;
  };
  for (const Case& c : {Case{"notes", "That file is not a document\n"},
                        Case{"nothing.md", "That file does not exist\n"}}) {
    auto r = edit(place, editor, c.target);
    EXPECT_EQ(r.status, 1) << c.target << describe(r);
    EXPECT_EQ(r.err, c.err) << c.target;
    EXPECT_FALSE(fs::exists(place.report)) << c.target;
    EXPECT_TRUE(place.left_over().empty()) << c.target;
  }
}

}  // namespace
