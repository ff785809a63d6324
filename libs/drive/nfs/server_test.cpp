/*
 * Runs a real server on a loopback port and checks, through sockets, how it frames, answers,
 * limits and closes connections. The fixture binds the server, runs its accept loop on a second
 * thread, and ends it by stopping the server before joining that thread. Tests write framed calls
 * as a client would and collect whole reply records until enough have come or the stream ends, so
 * an early end is how a refusal or a close shows. Derived fixtures change only the options, to
 * bring limits and timeouts within a test's reach.
 */
#include "drive/nfs/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "drive/nfs/memory_fs_test_support.h"
#include "drive/nfs/record.h"
#include "drive/nfs/rpc_test_support.h"

namespace drive::nfs::server_tests {

using testing::make_call;
using testing::parse_accepted;

// Runs out of memory on every GETATTR while `starve` is set.
class StarvedFs : public MemoryFs {
 public:
  NfsResult<fattr3> getattr(const base::Uuid& id) override {
    // Thrown on the connection's thread in the middle of a call, so it tests that the failure
    // becomes a reply and does not end the thread.
    if (starve) throw std::bad_alloc();
    return MemoryFs::getattr(id);
  }
  // Atomic because the test's thread sets it while a connection's thread reads it.
  std::atomic<bool> starve = false;
};

class ServerTest : public ::testing::Test {
 protected:
  // Called from SetUp and not from a constructor, so an override in a derived fixture takes
  // effect.
  virtual ServerOptions options() const { return {}; }

  void SetUp() override {
    fs = std::make_shared<StarvedFs>();
    // Port 0 lets the system pick a free one; tests ask server->port() for the result.
    auto bound = Server::bind("127.0.0.1:0", fs, options());
    ASSERT_TRUE(bound) << bound.error().message;
    server = std::move(*bound);
    // serve() returns success only after stop(), so a listener that fails during a test is
    // reported here.
    serving = std::thread([this] { EXPECT_TRUE(server->serve()); });
  }
  void TearDown() override {
    // The order matters: serve() returns only once stop() has been called, so joining first would
    // wait forever.
    server->stop();
    serving.join();
  }

  os::TcpStream connect() {
    auto s = os::TcpStream::connect("127.0.0.1:" + std::to_string(server->port()));
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }

  // Reads whole records until `n` have come or the stream ends.
  static std::vector<base::Bytes> read_records(os::TcpStream& s, std::size_t n) {
    // The assembler lives for one call, so bytes of a record still incomplete on return are lost.
    // Callers therefore ask for as many replies as they have calls outstanding, or for more when
    // they expect the server to end the stream.
    RecordAssembler a;
    std::vector<base::Bytes> out;
    std::uint8_t buf[4096];
    while (out.size() < n) {
      auto got = s.read_some(buf);
      if (!got || *got == 0) break;
      EXPECT_TRUE(a.feed(base::ByteView(buf, *got)));
      while (auto r = a.next()) out.push_back(std::move(*r));
    }
    return out;
  }

  // Whether the server answers a NULL call on a new connection.
  bool answers_a_new_connection() {
    auto s = connect();
    if (!s.write_all(frame_record(make_call(42, kNfsProgram, 3, 0)))) return false;
    return read_records(s, 1).size() == 1;
  }

  std::shared_ptr<StarvedFs> fs;
  std::unique_ptr<Server> server;
  std::thread serving;
};

TEST_F(ServerTest, AnswersCallsSplitAndBatchedAcrossWrites) {
  auto s = connect();
  // One call in two fragments, the first split across two writes; then two whole calls in one
  // write.
  const auto call1 = make_call(1, kNfsProgram, 3, 0);
  base::Bytes stream;
  auto put_fragment = [&](base::ByteView part, bool last) {
    // The top bit marks a record's last fragment and the other 31 carry the length: 10 bytes with
    // more to follow give 00 00 00 0a.
    const auto h = static_cast<std::uint32_t>(part.size()) | (last ? 0x80000000u : 0);
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(h >> shift));
    stream.insert(stream.end(), part.begin(), part.end());
  };
  put_fragment(base::ByteView(call1).first(10), false);
  put_fragment(base::ByteView(call1).subspan(10), true);
  // Seven bytes are the 4-byte mark and 3 of the first fragment's 10, so the write ends inside a
  // fragment.
  ASSERT_TRUE(s.write_all(base::ByteView(stream).first(7)));
  ASSERT_TRUE(s.write_all(base::ByteView(stream).subspan(7)));
  base::Bytes two;
  for (std::uint32_t xid : {2u, 3u}) {
    // xid 2 asks for version 3 and succeeds; xid 3 asks for version 2, which must give
    // ProgMismatch and still be answered.
    auto f = frame_record(make_call(xid, kNfsProgram, xid == 2 ? 3 : 2, 0));
    two.insert(two.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(s.write_all(two));

  auto replies = read_records(s, 3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(parse_accepted(replies[0]).xid, 1u);
  EXPECT_EQ(parse_accepted(replies[0]).stat, AcceptStat::Success);
  EXPECT_EQ(parse_accepted(replies[1]).stat, AcceptStat::Success);
  EXPECT_EQ(parse_accepted(replies[2]).xid, 3u);
  EXPECT_EQ(parse_accepted(replies[2]).stat, AcceptStat::ProgMismatch);
}

TEST_F(ServerTest, ClosesAConnectionThatAnnouncesAnOversizedRecord) {
  auto s = connect();
  auto ok = frame_record(make_call(9, kNfsProgram, 3, 0));
  // A mark with the last-fragment bit and a length of 0x7fffffff, then one byte of body. It goes
  // out in the same write as a good call, which the server must answer before it closes.
  ok.insert(ok.end(), {0xff, 0xff, 0xff, 0xff, 0x00});
  ASSERT_TRUE(s.write_all(ok));
  auto replies = read_records(s, 2);
  EXPECT_EQ(replies.size(), 1u) << "the call before the bad mark is answered, then the end";

  // The server itself goes on.
  auto again = connect();
  ASSERT_TRUE(again.write_all(frame_record(make_call(10, kNfsProgram, 3, 0))));
  EXPECT_EQ(read_records(again, 1).size(), 1u);
}

TEST_F(ServerTest, APortInUseIsAnErrorAndNotAnotherPort) {
  // The fixture's server still holds this port, so the second bind must fail.
  auto second = Server::bind("127.0.0.1:" + std::to_string(server->port()),
                             std::make_shared<MemoryFs>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, os::IoErrorKind::AddrInUse);
  // A host name is refused because bind takes only a numeric address.
  auto bad = Server::bind("localhost:11111", std::make_shared<MemoryFs>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, os::IoErrorKind::InvalidInput);
}

TEST_F(ServerTest, ACallThatRunsOutOfMemoryFailsAloneAndTheServerGoesOn) {
  auto s = connect();
  const auto getattr_root = [&](std::uint32_t xid) {
    // Procedure 1 is GETATTR. The handle must carry this server's own generation.
    return frame_record(make_call(xid, kNfsProgram, 3, 1, [&](XdrWriter& w) {
      w.put_opaque(make_handle(server->generation(), fs->root_dir()));
    }));
  };
  fs->starve = true;
  ASSERT_TRUE(s.write_all(getattr_root(1)));
  auto failed = read_records(s, 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(parse_accepted(failed[0]).stat, AcceptStat::SystemErr);
  // Cleared only after the failed reply has been read, so the first call cannot miss the shortage.
  fs->starve = false;
  ASSERT_TRUE(s.write_all(getattr_root(2)));
  auto ok = read_records(s, 1);
  ASSERT_EQ(ok.size(), 1u) << "the same connection is still served";
  EXPECT_EQ(parse_accepted(ok[0]).stat, AcceptStat::Success);
}

TEST_F(ServerTest, AConnectionThatSendsNoCallIsClosed) {
  // A reply where a call belongs: there is nothing to answer, and the connection ends.
  auto s = connect();
  // Eight bytes: xid 5, then message type 1, which is a reply; a call has type 0.
  ASSERT_TRUE(s.write_all(frame_record(std::vector<std::uint8_t>{0, 0, 0, 5, 0, 0, 0, 1})));
  EXPECT_TRUE(read_records(s, 1).empty());
  EXPECT_TRUE(answers_a_new_connection());
}

// A small server: three connections at most, and short timeouts.
class LimitedServerTest : public ServerTest {
  ServerOptions options() const override {
    ServerOptions o;
    o.max_connections = 3;
    // Long enough for the held connections to outlast the five excess attempts, short enough to
    // wait for.
    o.idle_timeout = std::chrono::milliseconds(1500);
    o.record_timeout = std::chrono::milliseconds(300);
    return o;
  }
};

TEST_F(LimitedServerTest, ConnectionsBeyondTheCapAreClosedAtOnceAndQuietOnesAfterATimeout) {
  std::vector<os::TcpStream> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(held.back().write_all(frame_record(make_call(1, kNfsProgram, 3, 0))));
    // Waiting for the answer proves that this connection is being served and takes up a place
    // before the next one is tried.
    ASSERT_EQ(read_records(held.back(), 1).size(), 1u) << "within the cap";
  }
  for (int i = 0; i < 5; ++i) {
    // The server may close this one before the write, so the write's result is ignored and only
    // the lack of a reply counts.
    auto excess = connect();
    (void)excess.write_all(frame_record(make_call(2, kNfsProgram, 3, 0)));
    EXPECT_TRUE(read_records(excess, 1).empty()) << "beyond the cap: closed unanswered";
  }
  // The held ones go quiet; the server closes them, and then serves again.
  for (auto& h : held) EXPECT_TRUE(read_records(h, 1).empty()) << "closed when idle";
  EXPECT_TRUE(answers_a_new_connection());
}

// Connections are never idle long enough to be closed for it; a record must come whole quickly.
class RecordTimeoutServerTest : public ServerTest {
  ServerOptions options() const override {
    ServerOptions o;
    // With an hour's idle limit, a close seen in this test can only come from the record timeout.
    o.idle_timeout = std::chrono::hours(1);
    o.record_timeout = std::chrono::milliseconds(200);
    return o;
  }
};

// Whether the server ends the stream (rather than the wait giving up, bounded at a minute).
bool closed_by_server(os::TcpStream& s) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return false;
  std::uint8_t b[16];
  auto n = s.read_some(b);
  // Only an orderly end counts: data or a read error gives false.
  return n && *n == 0;
}

TEST_F(RecordTimeoutServerTest, AHalfSentRecordDoesNotHoldItsConnection) {
  const auto whole = frame_record(make_call(3, kNfsProgram, 3, 0));
  struct Case {
    const char* what;
    std::size_t sent;
  };
  // Two bytes stop inside the 4-byte mark and nine stop 5 bytes into the body. Both must start the
  // record's clock, including the first, where the length is not yet known.
  for (const Case& c : {Case{"a part of the record mark", 2}, Case{"the mark and a part", 9}}) {
    auto s = connect();
    ASSERT_TRUE(s.write_all(base::ByteView(whole).first(c.sent)));
    EXPECT_TRUE(closed_by_server(s)) << c.what;
  }
  auto quiet = connect();
  ASSERT_TRUE(quiet.write_all(whole));
  ASSERT_EQ(read_records(quiet, 1).size(), 1u);
  // A whole record answered leaves nothing half-sent: the connection stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The pause was twice the record timeout, so a clock left running by the first record would have
  // closed the connection by now.
  ASSERT_TRUE(quiet.write_all(whole));
  EXPECT_EQ(read_records(quiet, 1).size(), 1u);
}

TEST(AcceptErrors, ShortagesAndAbortedConnectionsPassTheListenersOwnFailuresDoNot) {
  for (int code : {EMFILE, ENFILE, ECONNABORTED, ENOBUFS, ENOMEM, EINTR}) {
    EXPECT_TRUE(accept_error_passes(os::IoError::from_errno(code))) << code;
  }
  // These concern the listening descriptor itself, so trying again would never succeed.
  for (int code : {EBADF, EINVAL, ENOTSOCK}) {
    EXPECT_FALSE(accept_error_passes(os::IoError::from_errno(code))) << code;
  }
  // An error not made from an errno has no system code to judge by and does not pass.
  EXPECT_FALSE(accept_error_passes(os::IoError::custom(os::IoErrorKind::Other, "ours")));
}

// The admission check itself, with processes of two users. Needs root to become another user.
TEST_F(ServerTest, OnlyThisUsersProcessesAreServed) {
  // Checked before the skip, so this half runs without root too.
  EXPECT_TRUE(answers_a_new_connection()) << "this user";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
  const auto port = server->port();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the parent has threads.
    char verdict = 'x';
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. If either call or the connect fails, the verdict stays 'x', which fails the test and
    // does not pass for a refusal.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // A NULL call of the NFS program, record-marked.
        const unsigned char call[] = {0x80, 0, 0, 40, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2,
                                      0,    1, 0x86, 0xa3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0, 0,   0,    0, 0, 0, 0, 0, 0, 0, 0};
        (void)!::write(s, call, sizeof call);
        unsigned char got[64];
        const auto n = ::read(s, got, sizeof got);
        // An end of stream or a read error both count as refused; a single byte of reply counts as
        // answered.
        verdict = n > 0 ? 'A' : 'R';
      }
    }
    (void)!::write(pipe_fds[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char verdict = 0;
  // The parent has closed its own write end, so a child that dies without a verdict gives a read
  // of 0 here and not a hang.
  ASSERT_EQ(::read(pipe_fds[0], &verdict, 1), 1);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(verdict, 'R') << "another user's process is refused without an answer";
  EXPECT_TRUE(answers_a_new_connection()) << "this user still";
}

}  // namespace drive::nfs::server_tests
