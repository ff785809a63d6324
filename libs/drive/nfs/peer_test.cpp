#include "drive/nfs/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "drive/nfs/peer_test_support.h"
#include "os/tcp.h"

namespace drive::nfs::peer_tests {

namespace {

constexpr uid_t kOtherUid = 65534;

// A socket of this process connected to 127.0.0.1:`port`; -1 when it cannot connect.
int connect_loopback(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

// `body` in a child process of user `uid`; its exit status comes from wait().
class ChildAs {
 public:
  ChildAs(uid_t uid, const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
      ::_exit(body());
    }
  }
  ~ChildAs() { (void)wait(); }
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 200;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace

TEST(PeerTable, TheOwnerIsTheLiveRowOfThePeersSocket) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:2B67 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 100 1 0 100 0 0 10 0\n"
      "   1: 0100007F:2B67 0100007F:A001 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 101 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:A001 0100007F:2B67 01 00000000:00000000 00:00000000 00000000  1001        "
      "0 102 1 0 20 4 30 10 -1\n"
      // What a peer that closed its end at once leaves: a stand-in shown as uid 0, no inode.
      "   3: 0100007F:A003 0100007F:2B67 06 00000000:00000000 03:00001770 00000000     0        "
      "0 0 3 0000000000000000\n"
      "   4: 0100007F:A004 0100007F:2B67 05 00000000:00000000 03:00001770 00000000     0        "
      "0 0 3 0000000000000000\n"
      "   5: 0100007F:A005 0100007F:2B67 01 00000000:00000000 00:00000000 00000000  1002        "
      "0 0 1 0 20 4 30 10 -1\n"
      // A stand-in of an earlier connection whose ports a live one reuses.
      "   6: 0100007F:A006 0100007F:2B67 06 00000000:00000000 03:00001770 00000000     0        "
      "0 0 3 0000000000000000\n"
      "   7: 0100007F:A006 0100007F:2B67 01 00000000:00000000 00:00000000 00000000  1003        "
      "0 107 1 0 20 4 30 10 -1\n"
      "   8: 0100007F:A008 0100007F:2B67 08 00000000:00000000 00:00000000 00000000  1004        "
      "0 108 1 0 20 4 30 10 -1\n";
  struct Case {
    const char* local;
    const char* remote;
    std::optional<uid_t> uid;
  };
  const Case cases[] = {
      {"0100007F:A001", "0100007F:2B67", 1001},  // the client's socket
      {"0100007F:2B67", "0100007F:A001", 1000},  // ours, not the peer's
      {"0100007F:A002", "0100007F:2B67", std::nullopt},
      {"0100007F:A003", "0100007F:2B67", std::nullopt},  // TIME_WAIT, uid 0
      {"0100007F:A004", "0100007F:2B67", std::nullopt},  // FIN_WAIT2, uid 0
      {"0100007F:A005", "0100007F:2B67", std::nullopt},  // connected, but no inode
      {"0100007F:A006", "0100007F:2B67", 1003},          // the live row, not the stand-in
      {"0100007F:A008", "0100007F:2B67", std::nullopt},  // CLOSE_WAIT
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_owner_in_table(table, c.local, c.remote), c.uid) << c.local;
  }
  EXPECT_EQ(proc_net_address(htonl(0x7f000001), htons(11111)), "0100007F:2B67");
  EXPECT_EQ(proc_net6_mapped_address(htonl(0x7f000001), htons(11111)),
            "0000000000000000FFFF00000100007F:2B67");
}

// Real connections of processes of three kinds, checked as the server checks them: before
// anything of the connection is read. Needs root to run processes of other users.
TEST(PeerCheck, OnlyLiveConnectionsOfThisUserOrUidZeroAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
  auto listener = os::TcpListener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message;
  const auto port = listener->port();

  {
    // Another user's process that sends its call and closes at once, before the server looks:
    // its row is by then a stand-in shown as uid 0.
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    ChildAs other(kOtherUid, [&] {
      const int s = connect_loopback(port);
      if (s < 0) return 1;
      (void)!::write(s, "call", 4);
      sockaddr_in mine{};
      socklen_t len = sizeof mine;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len);
      const std::uint16_t p = ntohs(mine.sin_port);
      (void)!::write(port_pipe[1], &p, sizeof p);
      ::close(s);
      return 0;
    });
    ASSERT_EQ(other.wait(), 0);
    std::uint16_t peer_port = 0;
    ASSERT_EQ(::read(port_pipe[0], &peer_port, sizeof peer_port),
              static_cast<ssize_t>(sizeof peer_port));
    ::close(port_pipe[0]);
    ::close(port_pipe[1]);
    // Once its FIN is acknowledged, the row left of it is the stand-in.
    ASSERT_TRUE(testing::wait_while_any_in(peer_port, port, testing::kFinWait1));
    auto closed = listener->accept();
    ASSERT_TRUE(closed);
    EXPECT_EQ(loopback_peer_uid(closed->fd()), std::nullopt);
    EXPECT_FALSE(peer_is_trusted(closed->fd())) << "a peer that closed at once";
  }
  {
    // The same user with its connection still open.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    ChildAs other(kOtherUid, [&] {
      ::close(go[1]);
      const int s = connect_loopback(port);
      if (s < 0) return 1;
      char c;
      (void)!::read(go[0], &c, 1);  // open until the parent has looked
      ::close(s);
      return 0;
    });
    ::close(go[0]);
    auto open = listener->accept();
    ASSERT_TRUE(open);
    EXPECT_EQ(loopback_peer_uid(open->fd()), kOtherUid);
    EXPECT_FALSE(peer_is_trusted(open->fd())) << "another user";
    ::close(go[1]);
    EXPECT_EQ(other.wait(), 0);
  }
  {
    // This process: this user, and uid 0.
    const int s = connect_loopback(port);
    ASSERT_GE(s, 0);
    auto mine = listener->accept();
    ASSERT_TRUE(mine);
    EXPECT_TRUE(peer_is_trusted(mine->fd())) << "this user, uid 0";
    ::close(s);
  }
  {
    // A drive of a user other than root serves that user's processes and uid 0 (the kernel's
    // NFS client). Bit 0: its own connection was served; bit 1: root's was.
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    ChildAs server_user(kOtherUid, [&] {
      ::close(port_pipe[0]);
      auto l = os::TcpListener::bind("127.0.0.1:0");
      if (!l) return 64;
      int served = 0;
      const int own = connect_loopback(l->port());
      if (auto a = l->accept(); a && peer_is_trusted(a->fd())) served |= 1;
      const auto p = l->port();
      (void)!::write(port_pipe[1], &p, sizeof p);
      if (auto a = l->accept(); a && peer_is_trusted(a->fd())) served |= 2;
      ::close(own);
      return served;
    });
    ::close(port_pipe[1]);
    std::uint16_t p = 0;
    ASSERT_EQ(::read(port_pipe[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
    const int s = connect_loopback(p);
    ASSERT_GE(s, 0);
    EXPECT_EQ(server_user.wait(), 3) << "1: its own process, 2: root";
    ::close(s);
    ::close(port_pipe[0]);
  }
}

}  // namespace drive::nfs::peer_tests
