#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>

#include "ks/core/logging_init.h"
#include "ks/diag/logging.h"
#include "ks/diag/logging_test_support.h"
#include "ks/diag/trace_writer.h"

namespace ks::diag {
namespace {

using diag::testing::in_child;
using diag::testing::read_file;

// protoc's own reading of the file, field numbers only: an independent check of the encoding.
std::string decode_raw(const std::filesystem::path& file) {
  const std::string cmd = "/usr/bin/protoc --decode_raw < '" + file.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  if (st != 0) out = "protoc failed: " + out;
  return out;
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(ProtoWire, Varints) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, std::string("\x00", 1)},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"}};
  for (const auto& [v, want] : cases) {
    std::string out;
    diag::proto::varint(out, v);
    EXPECT_EQ(out, want) << v;
  }
  std::string f;
  diag::proto::bytes_field(f, 23, "Ks::init");
  EXPECT_EQ(f, std::string("\xba\x01\x08Ks::init"));
}

TEST(TraceWriter, FileDecodesAsSlicesAndInstants) {
  const auto dir = diag::testing::temp_dir();
  const auto path = dir / "t.pftrace";
  {
    auto w = TraceWriter::create(path);
    ASSERT_TRUE(w.has_value());
    const auto track = (*w)->thread_track();
    (*w)->slice_begin(track, "Ks::init", "vo_ra", {{"rw", "true"}});
    (*w)->instant(track, "hello", "vo_ra::x", {{"n", "1"}});
    (*w)->slice_end(track);
  }
  const auto text = decode_raw(path);
  ASSERT_EQ(text.find("protoc failed"), std::string::npos) << text;
  EXPECT_EQ(count("\n" + text, "\n1 {"), 5u) << "process, thread, begin, instant, end\n" << text;
  EXPECT_NE(text.find("60 {"), std::string::npos) << text;  // track descriptors
  EXPECT_NE(text.find("23: \"Ks::init\""), std::string::npos) << text;
  EXPECT_NE(text.find("22: \"vo_ra\""), std::string::npos) << text;
  EXPECT_NE(text.find("23: \"hello\""), std::string::npos) << text;
  EXPECT_NE(text.find("10: \"rw\""), std::string::npos) << text;   // annotation name
  EXPECT_NE(text.find("6: \"true\""), std::string::npos) << text;  // and its value
  EXPECT_EQ(count(text, "9: 1\n"), 1u) << text;                    // one slice begin
  EXPECT_EQ(count(text, "9: 2\n"), 1u) << text;                    // one slice end
  EXPECT_EQ(count(text, "9: 3\n"), 1u) << text;                    // one instant
  EXPECT_EQ(count(text, "13: 1\n"), 1u) << "only the first packet clears the state\n" << text;
  std::filesystem::remove_all(dir);
}

TEST(TraceWriter, KsTraceOnWritesTheDefaultFile) {
  const auto dir = diag::testing::temp_dir();
  auto r = in_child([&] {
    core::LoggingConfig cfg;
    cfg.client_name = "cli";
    cfg.ks_version = "26.12.2";
    cfg.writeable_path = (dir / "data").string();
    cfg.logs = true;
    // The file log takes nothing at off, the trace still records every level.
    if (!core::init_logging(cfg, core::LoggingEnv{"off", "1"})) std::_Exit(3);
    {
      InSpan s(Level::Info, "vo_ra", "Ks::init", {field("n", 7)});
      KS_LOG(Level::Trace, "vo_ra::io", "fine detail", field("k", std::string("v")));
      KS_LOG(Level::Info, "kestrelle_desktop::ui", "desktop only in traces");
      KS_LOG(Level::Info, "hyper", "not traced");
    }
    std::exit(0);  // the trace is flushed at exit
  });
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::filesystem::path> traces;
  for (const auto& e : std::filesystem::directory_iterator(dir / "data" / "traces")) {
    traces.push_back(e.path());
  }
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(traces[0].filename().string(), std::regex(R"(\d{8}-\d{6}\.pftrace)")))
      << traces[0];
  EXPECT_EQ(r.err,
            "KS_TRACE: writing " + traces[0].string() + " (open in https://ui.perfetto.dev)\n");
  EXPECT_EQ(read_file(dir / "data" / "kestrelle-cli.log"), "");

  const auto text = decode_raw(traces[0]);
  ASSERT_EQ(text.find("protoc failed"), std::string::npos) << text;
  EXPECT_NE(text.find("23: \"startup \""), std::string::npos) << text;
  EXPECT_NE(text.find("23: \"Ks::init\""), std::string::npos) << text;
  EXPECT_NE(text.find("23: \"fine detail\""), std::string::npos) << text;
  EXPECT_NE(text.find("23: \"desktop only in traces\""), std::string::npos) << text;
  EXPECT_EQ(text.find("not traced"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

TEST(TraceWriter, UnopenableTraceIsReportedAndTheRunGoesOn) {
  const auto dir = diag::testing::temp_dir();
  std::ofstream(dir / "file") << "x";
  const auto bad = dir / "file" / "sub" / "t.pftrace";
  auto r = in_child([&] {
    core::LoggingConfig cfg;
    cfg.writeable_path = (dir / "data").string();
    cfg.logs = true;
    if (!core::init_logging(cfg, core::LoggingEnv{std::nullopt, bad.string()})) std::_Exit(3);
    KS_LOG(Level::Info, "vo_ra", "still logging");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "KS_TRACE: failed to open " + bad.string() + ": Not a directory (os error 20)\n");
  EXPECT_NE(read_file(dir / "data" / "kestrelle.log").find("still logging"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(TraceWriter, UpperCaseTrueIsAPath) {
  const auto dir = diag::testing::temp_dir();
  auto r = in_child([&] {
    if (::chdir(dir.c_str()) != 0) std::_Exit(2);
    core::LoggingConfig cfg;
    cfg.writeable_path = (dir / "data").string();
    cfg.logs = true;
    if (!core::init_logging(cfg, core::LoggingEnv{std::nullopt, "TRUE"})) std::_Exit(3);
    std::exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "TRUE"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "traces"));
  std::filesystem::remove_all(dir);
}

// A link planted at the trace's path (another user's, in a shared folder) is not followed: the
// file it names keeps its bytes and the run goes on without a trace. A FIFO there is refused
// without waiting for a reader.
TEST(TraceWriter, ALinkOrAFifoAtTheTracePathIsRefused) {
  const auto dir = diag::testing::temp_dir();
  std::ofstream(dir / "mine.txt") << "precious";
  std::filesystem::create_symlink(dir / "mine.txt", dir / "linked.pftrace");
  ASSERT_EQ(::mkfifo((dir / "fifo.pftrace").c_str(), 0600), 0);
  for (const char* name : {"linked.pftrace", "fifo.pftrace"}) {
    const auto at = dir / name;
    auto w = TraceWriter::create(at);
    EXPECT_FALSE(w) << name;
  }
  EXPECT_EQ(read_file(dir / "mine.txt"), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "linked.pftrace"));
  // A regular file there is the trace, cut and written again.
  std::ofstream(dir / "old.pftrace") << "an older trace, longer than the new one's start";
  auto w = TraceWriter::create(dir / "old.pftrace");
  ASSERT_TRUE(w);
  w->reset();
  EXPECT_EQ(read_file(dir / "old.pftrace").find("an older trace"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ks::diag
