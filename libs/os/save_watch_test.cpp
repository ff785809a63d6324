/*
 * Runs SaveWatch against real files in a temporary folder and counts what it reports. Each test
 * hands the callbacks of a SaveCounter to SaveWatch::create(), watches doc.md, changes the folder
 * and then checks the totals. The callbacks and the waiting test share the counter's mutex. A
 * counter is declared before its watch, so it is destroyed after it and the callbacks never reach
 * a dead object.
 */
#include "os/save_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of its own, removed at the end.
struct WatchedFolder {
  fs::path dir;
  WatchedFolder() {
    // mkdtemp() writes the chosen name over the X's, so the template is a local array and not a
    // string literal.
    char t[] = "/tmp/ks-save-watch-XXXXXX";
    if (::mkdtemp(t) == nullptr) throw std::runtime_error("mkdtemp");
    dir = t;
  }
  ~WatchedFolder() { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so one call makes one open and
    // one close for writing, both finished before write() returns.
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
  }
};

// Counts the saves the watch reports and lets a test wait for the next one.
struct SaveCounter {
  std::mutex m;
  std::condition_variable cv;
  int saves = 0;
  std::vector<std::string> errors;

  SaveWatch::OnSave on_save() {
    return [this] {
      std::lock_guard l(m);
      ++saves;
      cv.notify_all();
    };
  }
  SaveWatch::OnError on_error() {
    return [this](const IoError& e) {
      std::lock_guard l(m);
      errors.push_back(e.message);
      cv.notify_all();
    };
  }
  // Waits (with a generous bound, not a timing assumption) until `n` saves were reported.
  bool wait_for(int n) {
    std::unique_lock l(m);
    // `saves` is a running total, so a test asks for 1 and then for 2; a total reached before the
    // call returns at once.
    return cv.wait_for(l, 60s, [&] { return saves >= n; });
  }
  int count() {
    std::lock_guard l(m);
    return saves;
  }
};

TEST(SaveWatch, WhatCountsAsASaveOfTheFile) {
  struct Case {
    const char* what;
    std::function<void(const WatchedFolder&)> act;
    int saves;
  };
  const std::vector<Case> cases = {
      {"written in place", [](const WatchedFolder& f) { f.write("doc.md", "new"); }, 1},
      {"a new file renamed over it",
       [](const WatchedFolder& f) {
         // The write goes to another name and must not count; only the rename does, so the case
         // expects 1 and not 2.
         f.write(".doc.md.tmp", "new");
         fs::rename(f.dir / ".doc.md.tmp", f.dir / "doc.md");
       },
       1},
      {"opened for writing and closed unchanged",
       [](const WatchedFolder& f) { ::close(::open((f.dir / "doc.md").c_str(), O_WRONLY)); }, 1},
      {"read only", [](const WatchedFolder& f) { std::ifstream(f.dir / "doc.md").get(); }, 0},
      {"other files of the folder",
       [](const WatchedFolder& f) {
         f.write(".doc.md.swp", "swap");
         f.write("doc.md~", "backup");
         fs::rename(f.dir / "doc.md~", f.dir / "old.md");
       },
       0},
      {"renamed away and removed",
       [](const WatchedFolder& f) {
         fs::rename(f.dir / "doc.md", f.dir / "gone.md");
         fs::remove(f.dir / "gone.md");
       },
       0},
  };
  for (const auto& c : cases) {
    WatchedFolder folder;
    // Written before watch(), so this first content adds nothing to the count.
    folder.write("doc.md", "old");
    SaveCounter counter;
    auto w = SaveWatch::create(counter.on_save(), counter.on_error());
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE((*w)->watch(folder.dir / "doc.md")) << c.what;
    c.act(folder);
    // Saves made before unwatch() are handled by the time it returns, debounce or not.
    EXPECT_TRUE((*w)->unwatch()) << c.what;
    EXPECT_EQ(counter.count(), c.saves) << c.what;
    EXPECT_TRUE(counter.errors.empty()) << c.what;
  }
}

TEST(SaveWatch, AFileReplacedByARenameStaysWatchedAndNothingRunsAfterUnwatch) {
  WatchedFolder folder;
  folder.write("doc.md", "v1");
  SaveCounter counter;
  auto w = SaveWatch::create(counter.on_save(), counter.on_error(), {.debounce = 10ms});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(folder.dir / "doc.md"));
  folder.write("next", "v2");
  fs::rename(folder.dir / "next", folder.dir / "doc.md");
  // The first save is awaited before the next write; otherwise the debounce could merge the two
  // and the total would stay at 1.
  ASSERT_TRUE(counter.wait_for(1));
  // The watch follows the name, not the file that was replaced.
  folder.write("doc.md", "v3");
  ASSERT_TRUE(counter.wait_for(2));
  ASSERT_TRUE((*w)->unwatch());
  folder.write("doc.md", "v4");
  w->reset();  // the thread has ended; nothing was reported for v4
  EXPECT_EQ(counter.count(), 2);
  EXPECT_TRUE(counter.errors.empty());
}

TEST(SaveWatch, AFolderThatIsMissingOrGoesAway) {
  SaveCounter counter;
  auto w = SaveWatch::create(counter.on_save(), counter.on_error());
  ASSERT_TRUE(w);
  auto missing = (*w)->watch("/nonexistent-ks-folder/doc.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);

  auto folder = std::make_unique<WatchedFolder>();
  // doc.md does not exist here: watch() needs the folder, not the file, and still works after the
  // failed call above.
  ASSERT_TRUE((*w)->watch(folder->dir / "doc.md"));
  folder.reset();
  {
    // The block frees the mutex before unwatch(), since a callback still to run would need it.
    std::unique_lock l(counter.m);
    ASSERT_TRUE(counter.cv.wait_for(l, 60s, [&] { return !counter.errors.empty(); }));
    EXPECT_EQ(counter.errors[0], "the watched folder was removed or unmounted");
  }
  EXPECT_TRUE((*w)->unwatch());
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace
}  // namespace os
