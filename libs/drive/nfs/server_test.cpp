#include "drive/nfs/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "drive/nfs/memory_fs_test_support.h"
#include "drive/nfs/record.h"
#include "drive/nfs/rpc_test_support.h"

namespace drive::nfs::server_tests {

using testing::make_call;
using testing::parse_accepted;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = Server::bind("127.0.0.1:0", std::make_shared<MemoryFs>());
    ASSERT_TRUE(bound) << bound.error().message;
    server = std::move(*bound);
    serving = std::thread([this] { EXPECT_TRUE(server->serve()); });
  }
  void TearDown() override {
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
    const auto h = static_cast<std::uint32_t>(part.size()) | (last ? 0x80000000u : 0);
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(h >> shift));
    stream.insert(stream.end(), part.begin(), part.end());
  };
  put_fragment(base::ByteView(call1).first(10), false);
  put_fragment(base::ByteView(call1).subspan(10), true);
  ASSERT_TRUE(s.write_all(base::ByteView(stream).first(7)));
  ASSERT_TRUE(s.write_all(base::ByteView(stream).subspan(7)));
  base::Bytes two;
  for (std::uint32_t xid : {2u, 3u}) {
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
  auto second = Server::bind("127.0.0.1:" + std::to_string(server->port()),
                             std::make_shared<MemoryFs>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, os::IoErrorKind::AddrInUse);
  auto bad = Server::bind("localhost:11111", std::make_shared<MemoryFs>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, os::IoErrorKind::InvalidInput);
}

}  // namespace drive::nfs::server_tests
