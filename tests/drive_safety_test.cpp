// The running `kestrelle fs` under what a hostile or unlucky machine does to it: killed right
// after it answered, flooded with connections while short of descriptors, reached by another
// user's process. What it answered for survives, it keeps serving, and it serves only its user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// libnfs.h first: the others use its macros.
#include <nfsc/libnfs.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "drive/journal.h"
#include "drive/nfs/peer_test_support.h"
#include "drive/nfs/record.h"
#include "drive/nfs/rpc_test_support.h"
#include "ks/core/test_support.h"
#include "ks/service/files.h"
#include "os/tcp.h"
#include "support/cli_fixture.h"
#include "support/fs_process.h"


namespace drive_safety_test {
namespace {

namespace sfs = std::filesystem;
using drive::nfs::kMountProgram;
using drive::nfs::testing::kCloseWait;
using drive::nfs::testing::kFinWait1;
using drive::nfs::kNfsProgram;
using drive::nfs::XdrReader;
using drive::nfs::XdrWriter;
using test_support::CliSession;

using Drive = test_support::FsProcess;

// ONC RPC by hand over one connection: the calls a client sends, with the stability it asks for.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    auto s = os::TcpStream::connect("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(s) << s.error().message;
    if (s) stream_ = std::move(*s);
  }
  std::optional<drive::nfs::testing::Reply> call(std::uint32_t prog, std::uint32_t proc,
                                                 const std::function<void(XdrWriter&)>& args) {
    if (!stream_.write_all(drive::nfs::frame_record(
            drive::nfs::testing::make_call(++xid_, prog, 3, proc, args))))
      return std::nullopt;
    drive::nfs::RecordAssembler records;
    std::uint8_t buf[64 * 1024];
    while (true) {
      if (auto r = records.next()) return drive::nfs::testing::parse_accepted(*r);
      auto n = stream_.read_some(buf);
      if (!n || *n == 0) return std::nullopt;
      records.feed(base::ByteView(buf, *n));
    }
  }
  // The export's root handle (MOUNT MNT "/").
  base::Bytes root() {
    auto r = call(kMountProgram, 1, [](XdrWriter& w) { w.put_string("/"); });
    if (!r) return {};
    auto res = r->results();
    EXPECT_EQ(res.get_u32(), 0u);
    auto fh = res.get_opaque(64);
    return base::Bytes(fh.begin(), fh.end());
  }
  base::Bytes lookup(const base::Bytes& dir, const std::string& name) {
    auto r = call(kNfsProgram, 3, [&](XdrWriter& w) {
      w.put_opaque(dir);
      w.put_string(name);
    });
    if (!r) return {};
    auto res = r->results();
    if (res.get_u32() != 0) return {};
    auto fh = res.get_opaque(64);
    return base::Bytes(fh.begin(), fh.end());
  }
  // WRITE with the stability asked for; the stability answered, or nothing on a failure.
  std::optional<std::uint32_t> write(const base::Bytes& fh, std::uint64_t offset,
                                     const std::string& data, std::uint32_t stable) {
    auto r = call(kNfsProgram, 7, [&](XdrWriter& w) {
      w.put_opaque(fh);
      w.put_u64(offset);
      w.put_u32(static_cast<std::uint32_t>(data.size()));
      w.put_u32(stable);
      w.put_opaque(base::to_bytes(data));
    });
    if (!r) return std::nullopt;
    auto res = r->results();
    if (res.get_u32() != 0) return std::nullopt;
    if (res.get_bool()) res.get_fixed(24);  // pre-operation size and times
    if (res.get_bool()) res.get_fixed(84);  // post-operation attributes
    if (res.get_u32() != data.size()) return std::nullopt;
    return res.get_u32();
  }

 private:
  os::TcpStream stream_;
  std::uint32_t xid_ = 0;
};

class DriveSafetyTest : public test_support::CliTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(HasFailure()) << "no account for the drive";
    port = test_support::free_port();
    env = {{"KESTRELLE_PATH", session.data_dir().string()},
           {"HOME", home.str()},
           {"KESTRELLE_DRIVE_PORT", std::to_string(port)},
           {"KESTRELLE_DRIVE_MOUNT", (sfs::path(home.str()) / "mnt").string()},
           {"NO_COLOR", "1"}};
  }

  // A libnfs client of the drive; null when it cannot mount.
  struct Client {
    nfs_context* nfs = nullptr;
    nfs_url* url = nullptr;
    ~Client() {
      if (url) nfs_destroy_url(url);
      if (nfs) nfs_destroy_context(nfs);
    }
  };
  std::unique_ptr<Client> client() {
    auto c = std::make_unique<Client>();
    c->nfs = nfs_init_context();
    const auto p = std::to_string(port);
    c->url = nfs_parse_url_dir(
        c->nfs, ("nfs://127.0.0.1/?nfsport=" + p + "&mountport=" + p + "&version=3").c_str());
    if (c->url == nullptr || nfs_mount(c->nfs, c->url->server, c->url->path) != 0) return nullptr;
    return c;
  }
  // Creates `path` holding `content`.
  static void put(nfs_context* nfs, const std::string& path, const std::string& content) {
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_creat(nfs, path.c_str(), 0600, &fh), 0) << nfs_get_error(nfs);
    ASSERT_EQ(nfs_pwrite(nfs, fh, 0, content.size(), content.data()),
              static_cast<int>(content.size()));
    nfs_close(nfs, fh);
  }
  // A socket connected to the drive, by system calls alone (for a child of another user); -1
  // when it cannot connect.
  int connect_raw() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    return -1;
  }
  static std::string read_all(nfs_context* nfs, const std::string& path) {
    nfsfh* fh = nullptr;
    if (nfs_open(nfs, path.c_str(), O_RDONLY, &fh) != 0) return "<not there>";
    std::string out;
    char buf[65536];
    while (true) {
      const int n = nfs_pread(nfs, fh, out.size(), sizeof buf, buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    nfs_close(nfs, fh);
    return out;
  }

  std::unique_ptr<CliSession> session_ = signed_in();
  CliSession& session = *session_;
  ks::test::TempDir home;
  std::uint16_t port = 0;
  std::map<std::string, std::string> env;
};

constexpr std::uint32_t kUnstable = 0;
constexpr std::uint32_t kFileSync = 2;

TEST_F(DriveSafetyTest, WhatItAnsweredForSurvivesKillAndOldHandlesStillWork) {
  base::Bytes committed_fh, stable_fh;
  {
    Drive fs(env);
    ASSERT_TRUE(fs.ready()) << fs.output();
    auto c = client();
    ASSERT_TRUE(c);
    for (const char* name : {"/committed.md", "/stable.md", "/unstable.md"}) {
      nfsfh* fh = nullptr;
      ASSERT_EQ(nfs_creat(c->nfs, name, 0600, &fh), 0) << nfs_get_error(c->nfs);
      nfs_close(c->nfs, fh);
    }
    RawClient raw(port);
    const auto root = raw.root();
    committed_fh = raw.lookup(root, "committed.md");
    stable_fh = raw.lookup(root, "stable.md");
    const auto unstable_fh = raw.lookup(root, "unstable.md");
    ASSERT_FALSE(committed_fh.empty());
    EXPECT_EQ(raw.write(committed_fh, 0, "committed", kUnstable), kUnstable);
    auto commit = raw.call(kNfsProgram, 21, [&](XdrWriter& w) {
      w.put_opaque(committed_fh);
      w.put_u64(0);
      w.put_u32(0);
    });
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->results().get_u32(), 0u) << "COMMIT answered OK";
    EXPECT_EQ(raw.write(stable_fh, 0, "stable", kFileSync), kFileSync);
    EXPECT_EQ(raw.write(unstable_fh, 0, "lost?", kUnstable), kUnstable);
    EXPECT_EQ(fs.stop(SIGKILL), 128 + SIGKILL);
  }
  Drive again(env);
  ASSERT_TRUE(again.ready()) << again.output();
  auto c = client();
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(c->nfs, "/committed.md"), "committed");
  EXPECT_EQ(read_all(c->nfs, "/stable.md"), "stable");
  // The handles of the run that was killed are still good: a client that resends what it had
  // not committed lands it.
  RawClient raw(port);
  EXPECT_EQ(raw.write(committed_fh, 9, " and more", kFileSync), kFileSync);
  EXPECT_EQ(read_all(c->nfs, "/committed.md"), "committed and more");

  // SIGHUP (the terminal closed) stops it as SIGTERM does: what was written is stored.
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(c->nfs, "/stable.md", O_WRONLY, &fh), 0);
  ASSERT_EQ(nfs_pwrite(c->nfs, fh, 6, 4, " hup"), 4);
  EXPECT_EQ(again.stop(SIGHUP), 0) << again.output();
  c.reset();
  auto cat = session.run({"cat", "/stable.md"});
  EXPECT_EQ(cat.out, "stable hup") << test_support::describe(cat);
}

TEST_F(DriveSafetyTest, AFloodOfConnectionsShortOfDescriptorsDoesNotStopIt) {
  Drive fs(env, {.max_files = 64});
  ASSERT_TRUE(fs.ready()) << fs.output();
  std::vector<int> flood;
  for (int i = 0; i < 200; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      flood.push_back(s);
    } else {
      ::close(s);
    }
  }
  EXPECT_FALSE(flood.empty());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(fs.running()) << fs.output();
  for (int s : flood) ::close(s);
  // Once the flood is gone a client is served again, by the same process.
  std::unique_ptr<Client> c;
  for (int attempt = 0; attempt < 50 && !c; ++attempt) {
    c = client();
    if (!c) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(c) << fs.output();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(c->nfs, "/after-flood.md", 0600, &fh), 0) << nfs_get_error(c->nfs);
  ASSERT_EQ(nfs_pwrite(c->nfs, fh, 0, 5, "still"), 5);
  nfs_close(c->nfs, fh);
  EXPECT_EQ(read_all(c->nfs, "/after-flood.md"), "still");
  EXPECT_TRUE(fs.running());
}

TEST_F(DriveSafetyTest, AnotherUsersProcessGetsNoFileData) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
  Drive fs(env);
  ASSERT_TRUE(fs.ready()) << fs.output();
  {
    auto c = client();
    ASSERT_TRUE(c);
    put(c->nfs, "/private.md", "secret");
    EXPECT_EQ(read_all(c->nfs, "/private.md"), "secret") << "this user's process is served";
  }
  // Another user asks for the export's root: the connection ends without an answer.
  const auto call = drive::nfs::frame_record(drive::nfs::testing::make_call(
      1, kMountProgram, 3, 1, [](XdrWriter& w) { w.put_string("/"); }));
  int verdict_pipe[2];
  ASSERT_EQ(::pipe(verdict_pipe), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    char verdict = 'x';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int s = connect_raw();
      if (s >= 0 && ::write(s, call.data(), call.size()) == static_cast<ssize_t>(call.size())) {
        unsigned char got[256];
        verdict = ::read(s, got, sizeof got) > 0 ? 'A' : 'R';
      }
    }
    (void)!::write(verdict_pipe[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(verdict_pipe[1]);
  char verdict = 0;
  ASSERT_EQ(::read(verdict_pipe[0], &verdict, 1), 1);
  ::close(verdict_pipe[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(verdict, 'R');
}

// Another user's process that sends one call and closes its socket at once: by the time the
// drive looks at the connection the peer's socket is gone, and what the system shows for it is a
// stand-in owned by uid 0. The drive is held (SIGSTOP) while the calls are sent and closed, so
// that every one of them is closed before it is looked at.
TEST_F(DriveSafetyTest, AnotherUsersCallsSentAndClosedAtOnceAreNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
  Drive fs(env);
  ASSERT_TRUE(fs.ready()) << fs.output();
  {
    auto c = client();
    ASSERT_TRUE(c);
    put(c->nfs, "/owned.md", "the owner's");
  }
  RawClient raw(port);
  const auto root = raw.root();
  const auto owned = raw.lookup(root, "owned.md");
  ASSERT_FALSE(owned.empty());

  constexpr int kRounds = 2, kPerRound = 20;
  std::uint32_t xid = 1000;
  for (int round = 0; round < kRounds; ++round) {
    // Round 0: CREATEs of new names; round 1: FILE_SYNC WRITEs over the owner's file.
    std::vector<base::Bytes> calls;
    for (int i = 0; i < kPerRound; ++i) {
      calls.push_back(drive::nfs::frame_record(
          round == 0 ? drive::nfs::testing::make_call(
                           ++xid, kNfsProgram, 3, 8,
                           [&](XdrWriter& w) {
                             w.put_opaque(root);
                             w.put_string("intruder-" + std::to_string(i) + ".md");
                             w.put_u32(0);  // UNCHECKED
                             for (int f = 0; f < 4; ++f) w.put_bool(false);
                             w.put_u32(0);
                             w.put_u32(0);
                           })
                     : drive::nfs::testing::make_call(++xid, kNfsProgram, 3, 7,
                                                      [&](XdrWriter& w) {
                                                        w.put_opaque(owned);
                                                        w.put_u64(0);
                                                        w.put_u32(8);
                                                        w.put_u32(kFileSync);
                                                        w.put_opaque(base::to_bytes("INTRUDER"));
                                                      })));
    }
    int ports_pipe[2];
    ASSERT_EQ(::pipe(ports_pipe), 0);
    fs.signal(SIGSTOP);
    const pid_t pid = ::fork();
    if (pid == 0) {
      int sent = 0;
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        for (const auto& call : calls) {
          const int s = connect_raw();
          if (s >= 0 && ::write(s, call.data(), call.size()) == static_cast<ssize_t>(call.size())) {
            sockaddr_in mine{};
            socklen_t len = sizeof mine;
            ::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len);
            const std::uint16_t p = ntohs(mine.sin_port);
            if (::write(ports_pipe[1], &p, sizeof p) == sizeof p) ++sent;
          }
          ::close(s);
        }
      }
      ::_exit(sent);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(ports_pipe[1]);
    std::set<std::uint16_t> ports;
    for (std::uint16_t p = 0; ::read(ports_pipe[0], &p, sizeof p) == sizeof p;) ports.insert(p);
    ::close(ports_pipe[0]);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), kPerRound) << "every call sent";
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(kPerRound));
    // Each peer's FIN acknowledged: what the system shows of it now is the stand-in.
    for (auto p : ports) ASSERT_TRUE(drive::nfs::testing::wait_while_any_in(p, port, kFinWait1));
    fs.signal(SIGCONT);
    // The drive's end of each stays in CLOSE_WAIT until the drive is done with it.
    for (auto p : ports) {
      for (int i = 0; i < 600 && drive::nfs::testing::any_in(port, p, kCloseWait); ++i) {
        fs.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_FALSE(drive::nfs::testing::any_in(port, p, kCloseWait))
          << "round " << round << ": taken and ended";
    }
  }

  // Nothing of theirs ran; this user (uid 0 here) is served as before.
  auto c = client();
  ASSERT_TRUE(c) << fs.output();
  EXPECT_EQ(read_all(c->nfs, "/owned.md"), "the owner's");
  for (int i = 0; i < kPerRound; ++i) {
    const auto name = "intruder-" + std::to_string(i) + ".md";
    EXPECT_TRUE(raw.lookup(root, name).empty()) << name;
  }
  EXPECT_EQ(raw.write(owned, 11, " still", kFileSync), kFileSync);
  EXPECT_EQ(read_all(c->nfs, "/owned.md"), "the owner's still");
  EXPECT_TRUE(fs.running());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The records of the drive's journal as their lengths frame them.
std::size_t framed_records(const base::Bytes& journal) {
  std::size_t n = 0;
  for (std::size_t at = 0; at + 4 <= journal.size(); ++n) {
    const std::size_t len = (std::size_t{journal[at]} << 24) | (std::size_t{journal[at + 1]} << 16) |
                            (std::size_t{journal[at + 2]} << 8) | journal[at + 3];
    at += 4 + len;
  }
  return n;
}

// A bit of the journal flipped on the disk while the drive was down: the next start says how
// much it could not read and where the file is kept, instead of emptying it without a word.
TEST_F(DriveSafetyTest, ADamagedJournalIsToldOfAndKept) {
  const auto journal = session.data_dir() / "drive-journal";
  {
    Drive fs(env);
    ASSERT_TRUE(fs.ready()) << fs.output();
    auto c = client();
    ASSERT_TRUE(c);
    for (const char* name : {"/one.md", "/two.md"}) put(c->nfs, name, "");
    RawClient raw(port);
    const auto root = raw.root();
    EXPECT_EQ(raw.write(raw.lookup(root, "one.md"), 0, "first", kFileSync), kFileSync);
    EXPECT_EQ(raw.write(raw.lookup(root, "two.md"), 0, "second", kFileSync), kFileSync);
    EXPECT_EQ(fs.stop(SIGKILL), 128 + SIGKILL);
  }
  auto bytes = ks::test::read_file(journal);
  ASSERT_GT(bytes.size(), 40u) << "the writes are in the journal";
  const auto records = framed_records(bytes);
  bytes[20] ^= 0x01;  // inside the first record's sealed bytes
  ks::test::write_file(journal, bytes);

  Drive again(env);
  ASSERT_TRUE(again.ready()) << again.output();
  const auto kept = journal.string() + ".damaged-1";
  const auto told = "the journal of written files is damaged: " + std::to_string(records) +
                    " records (" + std::to_string(bytes.size()) +
                    " bytes) from byte 0 on cannot be read and are not restored; the journal as "
                    "it was is kept in " + kept;
  EXPECT_EQ(occurrences(again.output(), told), 2u) << "on standard error and in the log\n" << again.output();
  EXPECT_EQ(ks::test::read_file(kept), bytes);
  EXPECT_EQ(ks::test::mode_of(kept) & 0777, 0600u);
}

// A restore that cannot store a document (its body cannot be fetched just now): the drive runs,
// stores what its clients write, empties its own journal, and the writes it could not restore
// are stored by a later start.
TEST_F(DriveSafetyTest, WritesARestoreCannotStoreOutliveTheRunAfterIt) {
  {
    // A document of another device of the account, whose body this data directory lacks.
    auto key = session.run({"account", "export", "--skip-check"});
    ASSERT_EQ(key.status, 0) << test_support::describe(key);
    CliSession other(server().base_url());
    ASSERT_EQ(other.run({"account", "import"}, {.input = key.out + "\n"}).status, 0);
    ASSERT_EQ(other.run({"sync"}).status, 0);
    auto written = other.run({"write", "/remote.md"}, {.input = "REMOTE"});
    ASSERT_EQ(written.status, 0) << test_support::describe(written);
    ASSERT_EQ(other.run({"sync"}).status, 0);
    ASSERT_EQ(session.run({"sync"}).status, 0);
  }
  const auto journal = session.data_dir() / "drive-journal";
  {
    // What a drive that died had journaled for it.
    test_support::SessionCore c(session);
    auto key = drive::journal_key(c.core());
    ASSERT_TRUE(key);
    auto j = drive::WriteJournal::open(journal, *key);
    ASSERT_TRUE(j);
    ASSERT_TRUE((*j)->append({c.id_of("/remote.md"), drive::JournalOp::Kind::Write, 0,
                              base::to_bytes("EDIT")}));
    ASSERT_TRUE((*j)->sync());
  }
  server().set_faults("/get-document error InternalError\n");
  {
    Drive fs(env);
    ASSERT_TRUE(fs.ready()) << fs.output();
    EXPECT_NE(fs.output().find("kept in " + journal.string() + ".unrestored-1"),
              std::string::npos)
        << fs.output();
    auto c = client();
    ASSERT_TRUE(c);
    put(c->nfs, "/meanwhile.md", "more");
    c.reset();
    EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
  }
  server().set_faults("");
  {
    Drive fs(env);
    ASSERT_TRUE(fs.ready()) << fs.output();
    EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
  }
  EXPECT_EQ(session.run({"cat", "/remote.md"}).out, "EDITTE");
  EXPECT_EQ(session.run({"cat", "/meanwhile.md"}).out, "more");
}

// Names holding NUL: no program could open such a file here or on another device.
TEST_F(DriveSafetyTest, NamesHoldingNulAreRefused) {
  Drive fs(env);
  ASSERT_TRUE(fs.ready()) << fs.output();
  RawClient raw(port);
  const auto root = raw.root();
  using namespace std::string_literals;
  for (const auto& name : {"a\0b.md"s, "\0"s}) {
    for (std::uint32_t proc : {8u, 9u}) {  // CREATE (UNCHECKED), MKDIR
      auto r = raw.call(kNfsProgram, proc, [&](XdrWriter& w) {
        w.put_opaque(root);
        w.put_string(name);
        if (proc == 8) w.put_u32(0);
        for (int f = 0; f < 6; ++f) w.put_u32(0);
      });
      ASSERT_TRUE(r);
      EXPECT_EQ(r->results().get_u32(), 22u) << "NFS3ERR_INVAL, procedure " << proc;
    }
  }
  EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
  auto listed = session.run({"sync"});
  EXPECT_EQ(listed.status, 0) << test_support::describe(listed);
  test_support::SessionCore c(session);
  auto all = ks::service::list_metadatas(c.core());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u) << "only the root";
}

}  // namespace
}  // namespace drive_safety_test
