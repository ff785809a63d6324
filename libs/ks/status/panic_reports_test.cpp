/*
 * Checks the names, order, texts and errors of the panic report listing. The first test works on
 * names alone; the next two fill a temporary directory by hand and list it with and without
 * contents. The last one lets a child process panic with the real hook installed and reads its
 * report from the parent, which ties the name format of the writer to the one parsed here.
 */
#include "ks/status/panic_reports.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/debug.h"
#include "ks/core/test_support.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/diag/panic.h"

namespace ks::status {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// test lists the directory.
void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(PanicReports, NamesAndTimes) {
  // The rejected names each break one rule, such as letter case, the suffix, the length of a
  // field, a date the calendar lacks or an hour past 23.
  const struct {
    const char* name;
    bool listed;
  } cases[] = {
      {"panic---2025-05-02---14-03-09.log", true},
      {"panic---2024-02-29---00-00-00.log", true},
      {"Panic---2025-05-02---14-03-09.log", false},
      {"panic---2025-05-02---14-03-09.LOG", false},
      {"panic---2025-05-02---14-03-09.txt", false},
      {"panic---2025-05-02---14-03-09.log.old", false},
      {"panic---today.log", false},
      {"panic---2025-05-02.log", false},
      {"panic---2025-02-30---10-00-00.log", false},
      {"panic---2025-13-01---10-00-00.log", false},
      {"panic---2025-05-02---24-00-00.log", false},
      {"panic---2025-5-02---14-03-09.log", false},
      {"panic---.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_time_of_name(c.name).has_value(), c.listed) << c.name;
  // 2024-01-02 is day 19724, and 03:04:05 is 11045 seconds: 19724 * 86400 + 11045 = 1704164645.
  EXPECT_EQ(panic_time_ms(*panic_time_of_name("panic---2024-01-02---03-04-05.log")),
            1704164645000);
  // Day -1 plus 86399 seconds is one second before the epoch.
  EXPECT_EQ(panic_time_ms(*panic_time_of_name("panic---1969-12-31---23-59-59.log")), -1000);
  EXPECT_EQ(panic_time_ms(*panic_time_of_name("panic---1970-01-01---00-00-00.log")), 0);
}

TEST(PanicReports, ListedNewestFirstWithTheirTexts) {
  test::TempDir tmp;
  // The files are not created in the order expected back, so the sort has work to do.
  put(tmp.path / "panic---2024-12-31---23-59-59.log", "older");
  put(tmp.path / "panic---2025-05-02---14-03-09.log", "newer");
  put(tmp.path / "panic---2025-01-01---00-00-00.log", std::string("bad \xff\xfe bytes"));
  // Its date is later than the others, so it would come first if the prefix were matched without
  // regard to case.
  put(tmp.path / "Panic---2026-05-02---14-03-09.log", "not one");
  put(tmp.path / "notes.txt", "not one");
  // A folder whose name is no report is skipped before anything tries to read it, so the listing
  // with contents still succeeds.
  fs::create_directory(tmp.path / "documents");

  auto names = list_panic_files_in(tmp.path, false);
  ASSERT_TRUE(names) << base::debug_string(names.error());
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0].path, tmp.path / "panic---2025-05-02---14-03-09.log");
  EXPECT_EQ((*names)[0].time, (PanicTime{2025, 5, 2, 14, 3, 9}));
  EXPECT_EQ((*names)[1].path.filename(), "panic---2025-01-01---00-00-00.log");
  EXPECT_EQ((*names)[2].path.filename(), "panic---2024-12-31---23-59-59.log");
  for (const auto& f : *names) EXPECT_TRUE(f.content.empty());

  // A report that is not UTF-8 does not hide the others: it comes lossily, marked.
  auto texts = list_panic_files_in(tmp.path, true);
  ASSERT_TRUE(texts) << base::debug_string(texts.error());
  ASSERT_EQ(texts->size(), 3u);
  EXPECT_EQ((*texts)[0].content, "newer");
  EXPECT_FALSE((*texts)[0].lossy);
  // Each of the two bad bytes becomes one U+FFFD, which is EF BF BD in UTF-8; the text around them
  // stays.
  EXPECT_EQ((*texts)[1].content, "bad \xef\xbf\xbd\xef\xbf\xbd bytes");
  EXPECT_TRUE((*texts)[1].lossy);
  EXPECT_EQ((*texts)[2].content, "older");
}

TEST(PanicReports, WhatCannotBeRead) {
  test::TempDir tmp;
  auto missing = list_panic_files_in(tmp.path / "nowhere", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KsErrKind::DiskPathInvalid);
  // A folder named like a report is listed by name and cannot be read as one.
  fs::create_directory(tmp.path / "panic---2025-05-02---14-03-09.log");
  auto names = list_panic_files_in(tmp.path, false);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u);
  // One entry that cannot be read fails the whole listing, unlike a report with damaged text.
  EXPECT_FALSE(list_panic_files_in(tmp.path, true));
}

// A real panic in a child process, with the core's own hook, writes the report that is read
// back.
TEST(PanicReports, WrittenByARealPanicAndRead) {
  test::TempDir tmp;
  // The runtime and the core are built inside the child, so the panic ends that process and the
  // test goes on to read what it left.
  const int status = test::in_child([&] {
    auto rt = runtime::Runtime::build({.workers = 1});
    // The codes 3 and 4 tell in a failed status check which step of the set-up went wrong.
    if (!rt) return 3;
    core::Config c;
    c.writeable_path = tmp.str();
    c.client_type = core::ClientType::Cli;
    c.logs = true;  // the panic hook comes with the log
    auto core = start::init(c, **rt);
    if (!core) return 4;
    runtime::fatal("the invariant broke");
  });
  EXPECT_EQ(status, runtime::kPanicExitStatus);
  auto reports = list_panic_files_in(tmp.path, true);
  ASSERT_TRUE(reports) << base::debug_string(reports.error());
  // The start-up's other files in the directory, the log among them, must not be taken for
  // reports.
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_TRUE((*reports)[0].content.starts_with("26.12.2 panicked at ")) << (*reports)[0].content;
  EXPECT_NE((*reports)[0].content.find("the invariant broke"), std::string::npos);
  EXPECT_NE((*reports)[0].content.find("\n\ntime: "), std::string::npos);
}

}  // namespace
}  // namespace ks::status
