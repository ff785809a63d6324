// Several kestrelle processes on one data directory at once, and processes killed part-way:
// what each acknowledged is kept, and nothing they leave behind piles up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/child_process.h"
#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::CliResult;
using test_support::CliSession;
using test_support::describe;

// How many random rounds a stress test runs: a few in the suite, more when the variable asks.
int rounds(const char* variable, int in_the_suite) {
  if (const char* v = std::getenv(variable)) return std::max(1, std::atoi(v));
  return in_the_suite;
}

std::uint64_t seed_of(const char* variable) {
  if (const char* v = std::getenv(variable)) return std::strtoull(v, nullptr, 10);
  return std::random_device{}();
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `kestrelle args...` on the session's data directory, with nothing on standard input; killed
// with SIGKILL after `delay` unless it ended before. True when the kill ended it.
bool run_killed_after(const CliSession& s, const std::vector<std::string>& args,
                      std::chrono::microseconds delay) {
  std::vector<std::string> argv{KESTRELLE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = os::spawn({.argv = argv,
                          .env = std::vector<std::string>{"KESTRELLE_PATH=" + s.data_dir().string(),
                                                          "API_URL=" + s.api_url(),
                                                          "PATH=/usr/bin:/bin"},
                          .stdin_mode = os::ChildStdin::Null,
                          .stdout_mode = os::ChildOutput::Null,
                          .stderr_mode = os::ChildOutput::Null});
  EXPECT_TRUE(child);
  if (!child) return false;
  std::this_thread::sleep_for(delay);
  ::kill(child->pid, SIGKILL);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Times one run to its end, so kill points can be spread over it.
std::chrono::microseconds time_of(const CliSession& s, const std::vector<std::string>& args) {
  const auto began = std::chrono::steady_clock::now();
  auto r = s.run(args);
  EXPECT_EQ(r.status, 0) << describe(r);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               began);
}

// A folder of the test's own, removed at the end.
struct Scratch {
  fs::path dir;
  Scratch() {
    char t[] = "/tmp/ks-device-races-XXXXXX";
    if (::mkdtemp(t) == nullptr) throw std::runtime_error("mkdtemp");
    dir = t;
  }
  ~Scratch() { fs::remove_all(dir); }
};

class CliDeviceRacesTest : public test_support::CliTest {
 protected:
  static std::string cat(const CliSession& s, const std::string& path) {
    auto r = s.run({"cat", path});
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.out;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    while (line.ends_with(' ')) line.pop_back();  // the padding of listings
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

// Processes appending to one document at once (one that exists, and one the first appends race
// to make) each keep every line they appended, in their order, exactly once.
TEST_F(CliDeviceRacesTest, ConcurrentAppendsKeepEveryLine) {
  auto s = signed_in();
  ok(*s, {"write", "log.md"}, {.input = "head\n"});
  constexpr int kWriters = 3;
  constexpr int kAppends = 12;
  for (const std::string target : {"log.md", "fresh/log.md"}) {
    std::vector<std::vector<CliResult>> results(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < kAppends; ++i)
          results[w].push_back(s->run(
              {"write", target, "--append"},
              {.input = "w" + std::to_string(w) + " line " + std::to_string(i) + "\n"}));
      });
    for (auto& t : writers) t.join();
    for (const auto& rs : results)
      for (const auto& r : rs) ASSERT_EQ(r.status, 0) << target << describe(r);

    auto lines = lines_of(cat(*s, target));
    if (target == "log.md") {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), "head");
      lines.erase(lines.begin());
    }
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kAppends)) << target;
    std::map<int, int> next;  // writer -> the line it must show next
    for (const auto& line : lines) {
      const int w = line[1] - '0';
      EXPECT_EQ(line, "w" + std::to_string(w) + " line " + std::to_string(next[w]++)) << target;
    }
  }
}

// A sync of thousands of changes reads them in several batches while other processes of the
// device go on writing, and is killed part-way every other round: documents appended to, made
// and renamed beside it all reach another device of the account, with every change of the
// sync's own, once the device has synced again.
TEST_F(CliDeviceRacesTest, WritesBesideASyncOfManyChangesAllReachAnotherDevice) {
  // A server of its own: the notes are more than the suite's server lets a free account keep.
  test_support::TestServer roomy({"--free-data-cap", "1000000000"});
  auto s = std::make_unique<CliSession>(roomy.base_url());
  ok(*s, {"account", "new", test_support::empty_welcome_username()});
  Scratch scratch;
  const fs::path corpus = scratch.dir / "bulk";
  constexpr int kFiles = 2601;  // more than one of the push's batches
  for (int d = 0; d < 3; ++d) {
    fs::create_directories(corpus / ("d" + std::to_string(d)));
    for (int i = d; i < kFiles; i += 3)
      std::ofstream(corpus / ("d" + std::to_string(d)) / ("n" + std::to_string(i) + ".md"))
          << "note " << i << "\n";
  }
  ok(*s, {"import", corpus.string(), "/"});
  ok(*s, {"write", "log.md"}, {.input = "head\n"});

  const std::uint64_t seed = seed_of("KS_SYNC_BESIDE_SEED");
  std::mt19937_64 rng(seed);
  const int n = rounds("KS_SYNC_BESIDE_ROUNDS", 3);
  std::vector<std::string> appended{"head"};
  std::set<std::string> made;
  for (int round = 0; round < n; ++round) {
    std::vector<CliResult> writes;
    const int delay_ms = std::uniform_int_distribution<int>(0, 300)(rng);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      for (int i = 0; i < 10; ++i) {
        const std::string line = "r" + std::to_string(round) + " line " + std::to_string(i);
        writes.push_back(s->run({"write", "log.md", "--append"}, {.input = line + "\n"}));
        appended.push_back(line);
        const std::string doc = "/made/r" + std::to_string(round) + "-" + std::to_string(i) + ".md";
        writes.push_back(s->run({"write", doc}, {.input = doc + "\n"}));
        made.insert(doc);
        if (i % 3 == 0) {
          const std::string from = "/bulk/d0/n" + std::to_string(3 * (round * 10 + i)) + ".md";
          writes.push_back(
              s->run({"rename", from, "renamed-" + std::to_string(round * 10 + i) + ".md"}));
        }
      }
    });
    // Every other round the sync is killed at a random point of its run; the next one goes on
    // from what it left.
    if (round % 2 == 1) {
      run_killed_after(*s, {"sync"},
                       std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng)));
    } else {
      auto synced = s->run({"sync"});
      ASSERT_EQ(synced.status, 0) << "seed " << seed << describe(synced);
    }
    writer.join();
    for (const auto& w : writes) ASSERT_EQ(w.status, 0) << "seed " << seed << describe(w);
  }
  ok(*s, {"sync"});

  auto key = s->run({"account", "export", "--skip-check"});
  ASSERT_EQ(key.status, 0) << describe(key);
  CliSession other(roomy.base_url());
  ASSERT_EQ(other.run({"account", "import"}, {.input = key.out + "\n"}).status, 0);
  ok(other, {"sync"});
  EXPECT_EQ(lines_of(cat(other, "/log.md")), appended) << "seed " << seed;
  for (const auto& doc : made) EXPECT_EQ(cat(other, doc), doc + "\n") << "seed " << seed;
  // Every note is there once, under its new name where it was renamed.
  auto listed = ok(other, {"list", "-r", "/bulk"}).out;
  std::size_t notes = 0;
  for (const auto& line : lines_of(listed)) notes += line.ends_with(".md");
  EXPECT_EQ(notes, static_cast<std::size_t>(kFiles)) << "seed " << seed;
  for (int round = 0; round < n; ++round)
    for (int i = 0; i < 10; i += 3) {
      const int k = round * 10 + i;
      EXPECT_EQ(cat(other, "/bulk/d0/renamed-" + std::to_string(k) + ".md"),
                "note " + std::to_string(3 * k) + "\n")
          << "seed " << seed;
    }
  EXPECT_EQ(cat(other, "/bulk/d1/n" + std::to_string(kFiles - 2) + ".md"),
            "note " + std::to_string(kFiles - 2) + "\n");
}

// An export killed at any moment leaves each file whole under its name or not there at all
// (never a cut-short file that a rerun without --force would keep), in file mode and in
// directory mode; the rerun then finishes the job.
TEST_F(CliDeviceRacesTest, AKilledExportLeavesNoCutShortFile) {
  auto s = signed_in();
  std::string big;
  for (int i = 0; big.size() < (6u << 20); ++i) big += "row " + std::to_string(i) + " of many\n";
  ok(*s, {"write", "big.txt"}, {.input = big});
  ok(*s, {"write", "box/a.txt"}, {.input = big.substr(0, 3u << 20)});
  ok(*s, {"write", "box/b.txt"}, {.input = big.substr(1u << 20)});
  const std::map<std::string, std::string> in_box{{"a.txt", big.substr(0, 3u << 20)},
                                                  {"b.txt", big.substr(1u << 20)}};
  Scratch scratch;
  const auto full_file = time_of(*s, {"export", "big.txt", (scratch.dir / "timed.txt").string()});
  const auto full_dir = time_of(*s, {"export", "box", (scratch.dir / "timed").string()});

  const std::uint64_t seed = seed_of("KS_EXPORT_KILL_SEED");
  std::mt19937_64 rng(seed);
  const int n = rounds("KS_EXPORT_KILL_ROUNDS", 6);
  for (int round = 0; round < n; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const fs::path file = scratch.dir / ("file" + std::to_string(round)) / "out.txt";
    const fs::path dir = scratch.dir / ("dir" + std::to_string(round));
    std::uniform_int_distribution<long> at_file(0, full_file.count() * 5 / 4);
    std::uniform_int_distribution<long> at_dir(0, full_dir.count() * 5 / 4);
    run_killed_after(*s, {"export", "big.txt", file.string()},
                     std::chrono::microseconds(at_file(rng)));
    run_killed_after(*s, {"export", "box", dir.string()}, std::chrono::microseconds(at_dir(rng)));

    if (fs::exists(file)) {
      EXPECT_EQ(file_text(file), big) << "a cut-short file under its name";
    }
    for (const auto& [name, content] : in_box) {
      if (fs::exists(dir / "box" / name)) {
        EXPECT_EQ(file_text(dir / "box" / name), content) << name;
      }
    }

    // The rerun: what is whole stays as it is, what is missing is written.
    auto again = s->run({"export", "big.txt", file.string()});
    EXPECT_EQ(again.status == 0, again.err.empty()) << describe(again);
    EXPECT_EQ(file_text(file), big);
    s->run({"export", "box", dir.string()});
    for (const auto& [name, content] : in_box) EXPECT_EQ(file_text(dir / "box" / name), content);
  }
}

// Two imports of one folder at once: the second sees what the first made, and the folder is
// in the tree once ("corpus", never "corpus-1" beside it), holding every file once.
TEST_F(CliDeviceRacesTest, TwoImportsOfOneFolderAtOnceImportItOnce) {
  auto s = signed_in();
  Scratch scratch;
  const fs::path corpus = scratch.dir / "corpus";
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories(corpus / ("d" + std::to_string(i % 4)));
    std::ofstream(corpus / ("d" + std::to_string(i % 4)) / ("n" + std::to_string(i) + ".md"))
        << "note " << i;
  }
  const int n = rounds("KS_IMPORT_RACE_ROUNDS", 2);
  for (int round = 0; round < n; ++round) {
    const std::string dest = "/round" + std::to_string(round);
    ok(*s, {"new", dest + "/"});
    std::vector<CliResult> results(2);
    std::vector<std::thread> importers;
    for (int i = 0; i < 2; ++i)
      importers.emplace_back([&, i] { results[i] = s->run({"import", corpus.string(), dest}); });
    for (auto& t : importers) t.join();
    for (const auto& r : results) EXPECT_EQ(r.status, 0) << describe(r);
    auto listed = ok(*s, {"list", dest});
    EXPECT_EQ(lines_of(listed.out), (std::vector<std::string>{"corpus/"})) << listed.out;
    auto all = lines_of(ok(*s, {"list", "-r", dest + "/corpus"}).out);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kFiles + 4)) << round;
  }
}

std::vector<std::string> pending_bodies(const CliSession& s) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.data_dir() / "documents", ec))
    if (e.path().filename().string().ends_with(".pending"))
      out.push_back(e.path().filename().string());
  return out;
}

// Imports killed part-way leave pending bodies; the next sync's clean-up takes every one no live
// process writes. One that a running import writes is never taken from under it: an import and
// syncs running at once lose nothing.
TEST_F(CliDeviceRacesTest, PendingBodiesOfKilledWritersGoAndLiveOnesStay) {
  auto s = signed_in();
  Scratch scratch;
  const fs::path corpus = scratch.dir / "bulk";
  fs::create_directories(corpus);
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(corpus / ("f" + std::to_string(i) + ".txt"))
        << std::string(2000 + i, static_cast<char>('a' + i % 26));
  const auto whole = time_of(*s, {"import", corpus.string(), "/"});
  ok(*s, {"new", "/killed/"});

  const std::uint64_t seed = seed_of("KS_PENDING_KILL_SEED");
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<long> at(0, whole.count());
  const int n = rounds("KS_PENDING_KILL_ROUNDS", 4);
  for (int round = 0; round < n; ++round)
    run_killed_after(*s, {"import", corpus.string(), "/killed"}, std::chrono::microseconds(at(rng)));
  // A stand-in for what a writer killed between its write and its rename leaves, however the
  // kills above fell.
  const std::string left =
      "00000000-0000-4000-8000-000000000001-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=."
      "00000000-0000-4000-8000-000000000002.pending";
  fs::create_directories(s->data_dir() / "documents");
  std::ofstream(s->data_dir() / "documents" / left) << "cut";
  ASSERT_FALSE(pending_bodies(*s).empty());
  ok(*s, {"sync"});
  EXPECT_EQ(pending_bodies(*s), std::vector<std::string>{}) << "seed " << seed;

  // An import with syncs running beside it: each file arrives whole.
  ok(*s, {"new", "/beside/"});
  CliResult imported;
  std::thread importer([&] { imported = s->run({"import", corpus.string(), "/beside"}); });
  for (int i = 0; i < 3; ++i) s->run({"sync"});
  importer.join();
  ASSERT_EQ(imported.status, 0) << describe(imported);
  for (int i : {0, kFiles / 2, kFiles - 1})
    EXPECT_EQ(cat(*s, "/beside/bulk/f" + std::to_string(i) + ".txt"),
              std::string(2000 + i, static_cast<char>('a' + i % 26)));
  ok(*s, {"sync"});
  EXPECT_EQ(pending_bodies(*s), std::vector<std::string>{});
}

// A FIFO (or a folder) where a file the core derives should be is set aside with a warning in
// the log, and no command waits on it.
TEST_F(CliDeviceRacesTest, AFifoWhereADerivedFileShouldBeHangsNothing) {
  auto s = signed_in();
  ok(*s, {"write", "a.md"}, {.input = "one\n"});
  ok(*s, {"sync"});
  const fs::path db = s->data_dir() / "CoreV5";
  for (const char* name : {"valid-tree", "clean-documents", "usage-figures", "pending-shares"}) {
    fs::remove(db / name);
    ASSERT_EQ(::mkfifo((db / name).c_str(), 0600), 0) << name;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"write", "b.md"}, {"sync"}, {"write", "c.md"}, {"sync"}}) {
    std::vector<std::string> argv{KESTRELLE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = os::spawn({.argv = argv,
                            .env = std::vector<std::string>{
                                "KESTRELLE_PATH=" + s->data_dir().string(),
                                "API_URL=" + s->api_url(), "PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(child);
    auto io = os::exchange(*child, {.input = "two\n",
                                    .deadline = std::chrono::steady_clock::now() +
                                                std::chrono::minutes(2)});
    const int code = os::exit_code(os::wait_child(child->pid, io.timed_out));
    EXPECT_FALSE(io.timed_out) << args[0] << " waited on a FIFO";
    EXPECT_EQ(code, 0) << args[0];
  }
  // Written again, or (a clean-up that cannot vouch for the store yet) not there at all.
  for (const char* name : {"valid-tree", "clean-documents", "usage-figures", "pending-shares"}) {
    const auto kind = fs::symlink_status(db / name).type();
    EXPECT_TRUE(kind == fs::file_type::regular || kind == fs::file_type::not_found) << name;
  }
  const std::string log = file_text(s->data_dir() / "kestrelle-cli.log");
  EXPECT_NE(log.find("is not a regular file; set aside"), std::string::npos)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(cat(*s, "c.md"), "two\n");
}

// A migration run again over an export whose notes are there already imports them again, as
// copies, and says how many it imported.
TEST_F(CliDeviceRacesTest, AMigrationRunAgainCountsWhatItImported) {
  auto s = signed_in();
  Scratch scratch;
  const fs::path bear = scratch.dir / "bear";
  fs::create_directories(bear / "two");
  for (int i = 0; i < 5; ++i) std::ofstream(bear / ("note " + std::to_string(i) + ".md")) << "#tag";
  std::ofstream(bear / "two" / "inner.md") << "an image folder's markdown";
  std::ofstream(bear / "two.md") << "with images";
  for (int run = 0; run < 3; ++run) {
    auto r = s->run({"migrate-from", "bear", bear.string()});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.out.ends_with("\n7 notes imported\n")) << run << r.out;
  }
  EXPECT_EQ(lines_of(ok(*s, {"list", "/tag"}).out).size(), 15u);
}

// Plain http to a server that is not this machine is said once a command on standard error;
// the loopback every other test uses stays quiet.
TEST_F(CliDeviceRacesTest, PlainHttpBeyondLoopbackIsSaidOnceACommand) {
  const std::string loopback = server().base_url();
  ASSERT_TRUE(loopback.starts_with("http://127.0.0.1:")) << loopback;
  // 0.0.0.0 reaches this machine's listeners, but is no loopback name.
  const std::string url = "http://0.0.0.0:" + loopback.substr(std::string("http://127.0.0.1:").size());
  CliSession s(url);
  const std::string warning =
      "warning: " + url + " is plain http: your user name, keys and encrypted files travel "
      "unprotected\n";
  auto made = s.run({"account", "new", test_support::empty_welcome_username()});
  ASSERT_EQ(made.status, 0) << describe(made);
  EXPECT_EQ(made.err, warning);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync"}, {"account", "status"}}) {
    auto r = s.run(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, warning) << args[0];
  }
  auto local = s.run({"list"});  // talks to no server
  EXPECT_EQ(local.err, "");
}

}  // namespace
