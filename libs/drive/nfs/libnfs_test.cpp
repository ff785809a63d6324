// The server against an independent client: libnfs, over TCP on a free loopback port, mounting
// through our MOUNT program and then speaking NFS version 3 to the same port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

// libnfs.h first: the others use its macros.
#include <nfsc/libnfs.h>

#include <nfsc/libnfs-raw.h>

#include <nfsc/libnfs-raw-nfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <thread>

#include "drive/nfs/memory_fs_test_support.h"
#include "drive/nfs/handle.h"
#include "drive/nfs/server.h"

// libnfs 4.0 keeps 24 bytes of every mount's set-up for good; the leak checker is not to blame
// our server for the client's bookkeeping.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnfs.so"; }

namespace drive::nfs::libnfs_tests {

// Each name is at least 59 characters, so the names alone come to over 17,700 bytes, far more than
// one reply of 4096 bytes holds.
constexpr int kManyFiles = 300;

std::string many_name(int i) {
  return "a-name-long-enough-that-the-listing-takes-several-replies-" + std::to_string(i);
}

// The server over a small tree, serving on its own thread, and a mounted libnfs client.
class LibnfsTest : public ::testing::Test {
 protected:
  // The tree is complete before the server starts, so the tests find it whole. Port 0 lets the
  // system pick a free port, which url_of then asks the server for.
  void SetUp() override {
    const auto root = fs->root_dir();
    docs = fs->add_dir(root, "docs");
    note = fs->add_file(docs, "note.md", "hello, drive");
    many = fs->add_dir(root, "many");
    for (int i = 0; i < kManyFiles; ++i) fs->add_file(many, many_name(i), "");
    // The letters repeat every 26 bytes, so a read from a slightly wrong offset returns text that
    // differs from the expected slice.
    for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>('a' + i % 26));
    fs->add_file(root, "big.txt", big);

    auto bound = Server::bind("127.0.0.1:0", fs);
    ASSERT_TRUE(bound) << bound.error().message;
    server = std::move(*bound);
    // serve() occupies this thread until TearDown calls stop(), which leaves the test's own thread
    // free to drive the client.
    serving = std::thread([this] { EXPECT_TRUE(server->serve()); });

    nfs = nfs_init_context();
    ASSERT_NE(nfs, nullptr);
    url = nfs_parse_url_dir(nfs, this->url_of("/").c_str());
    ASSERT_NE(url, nullptr) << nfs_get_error(nfs);
    ASSERT_EQ(nfs_mount(nfs, url->server, url->path), 0) << nfs_get_error(nfs);
  }

  // An ASSERT that fails in SetUp returns early, so each part is checked before it is taken down.
  // The client unmounts while the server can still answer, and stop() comes before join(), which
  // would otherwise wait for a server that is still serving.
  void TearDown() override {
    if (url) nfs_destroy_url(url);
    if (nfs) {
      nfs_umount(nfs);
      nfs_destroy_context(nfs);
    }
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }

  // Both ports are given because one port answers MOUNT and NFS; libnfs then need not ask a
  // portmapper for either.
  std::string url_of(std::string_view path) const {
    const auto port = std::to_string(server->port());
    return "nfs://127.0.0.1" + std::string(path) + "?nfsport=" + port + "&mountport=" + port +
           "&version=3";
  }

  // Sends one raw call on the mounted connection and waits for its reply; `on_reply` sees the
  // decoded result while it is valid.
  void raw(const std::function<int(rpc_context*, rpc_cb, void*)>& send,
           const std::function<void(void*)>& on_reply) {
    // The callback has to be a plain function pointer and so cannot capture anything; this struct
    // reaches it through the private data pointer instead.
    struct Pending {
      const std::function<void(void*)>* on_reply;
      bool done = false;
      int status = 0;
    } pending{&on_reply};
    auto* rpc = nfs_get_rpc_context(nfs);
    rpc_cb cb = [](rpc_context*, int status, void* data, void* priv) {
      auto* p = static_cast<Pending*>(priv);
      p->status = status;
      // The data is a decoded result only when the call succeeded, so on_reply is left out for
      // every other status.
      if (status == RPC_STATUS_SUCCESS) (*p->on_reply)(data);
      p->done = true;
    };
    ASSERT_EQ(send(rpc, cb, &pending), 0) << rpc_get_error(rpc);
    while (!pending.done) {
      // libnfs does its work only inside rpc_service, so this loop drives both the sending of the
      // call and the reading of its reply, polling for whichever event libnfs wants next.
      pollfd pfd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
      ASSERT_GE(::poll(&pfd, 1, 10000), 0);
      ASSERT_EQ(rpc_service(rpc, pfd.revents), 0) << rpc_get_error(rpc);
    }
    EXPECT_EQ(pending.status, RPC_STATUS_SUCCESS);
  }

  nfs_fh3 handle_of(const base::Uuid& id) {
    // The returned nfs_fh3 only points at the handle's bytes. The list owns them until the test
    // ends, and since a std::list does not move its elements, earlier handles stay valid as more
    // are added.
    handles.push_back(make_handle(server->generation(), id));
    nfs_fh3 fh{};
    fh.data.data_len = static_cast<u_int>(handles.back().size());
    fh.data.data_val = reinterpret_cast<char*>(handles.back().data());
    return fh;
  }

  std::shared_ptr<MemoryFs> fs = std::make_shared<MemoryFs>();
  base::Uuid docs, note, many;
  std::string big;
  std::unique_ptr<Server> server;
  std::thread serving;
  nfs_context* nfs = nullptr;
  nfs_url* url = nullptr;
  std::list<base::Bytes> handles;
};

TEST_F(LibnfsTest, StatsLooksUpAndChecksAccess) {
  struct nfs_stat_64 st {};
  ASSERT_EQ(nfs_stat64(nfs, "/", &st), 0) << nfs_get_error(nfs);
  EXPECT_TRUE(S_ISDIR(st.nfs_mode));
  ASSERT_EQ(nfs_stat64(nfs, "/docs/note.md", &st), 0) << nfs_get_error(nfs);
  EXPECT_TRUE(S_ISREG(st.nfs_mode));
  // "hello, drive" is 12 bytes long.
  EXPECT_EQ(st.nfs_size, 12u);
  EXPECT_EQ(st.nfs_ino, file_key(note));
  EXPECT_EQ(st.nfs_mode & 0777, 0644u);
  EXPECT_EQ(nfs_access(nfs, "/docs/note.md", R_OK | W_OK), 0) << nfs_get_error(nfs);

  // The two failures differ: a name missing from a folder is ENOENT, while a name looked up below
  // a file is ENOTDIR, because MemoryFs checks that the parent is a folder before it searches.
  EXPECT_EQ(nfs_stat64(nfs, "/docs/missing.md", &st), -ENOENT);
  EXPECT_EQ(nfs_stat64(nfs, "/docs/note.md/below", &st), -ENOTDIR);
}

TEST_F(LibnfsTest, FileSystemValues) {
  struct nfs_statvfs_64 vfs {};
  ASSERT_EQ(nfs_statvfs64(nfs, "/", &vfs), 0) << nfs_get_error(nfs);
  EXPECT_EQ(vfs.f_files, std::uint64_t{1} << 30);
  // Only the product is fixed, at 1 TiB, so the test does not depend on the block size.
  EXPECT_EQ(vfs.f_blocks * vfs.f_bsize, std::uint64_t{1} << 40);
  // What libnfs learned from FSINFO at mount.
  EXPECT_EQ(nfs_get_readmax(nfs), 1u << 20);
  EXPECT_EQ(nfs_get_writemax(nfs), 1u << 20);

  // The remaining values are checked with raw calls, which show the fields of the reply as the
  // server sent them.
  auto root = handle_of(fs->root_dir());
  PATHCONF3args pc{};
  pc.object = root;
  raw([&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_pathconf_async(rpc, cb, &pc, p); },
      [&](void* data) {
        auto* res = static_cast<PATHCONF3res*>(data);
        ASSERT_EQ(res->status, NFS3_OK);
        const auto& ok = res->PATHCONF3res_u.resok;
        EXPECT_EQ(ok.linkmax, 0u);
        EXPECT_EQ(ok.name_max, 32768u);
        EXPECT_TRUE(ok.no_trunc);
        EXPECT_TRUE(ok.chown_restricted);
        EXPECT_FALSE(ok.case_insensitive);
        EXPECT_TRUE(ok.case_preserving);
      });
  FSINFO3args fi{};
  fi.fsroot = root;
  raw([&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_fsinfo_async(rpc, cb, &fi, p); },
      [&](void* data) {
        auto* res = static_cast<FSINFO3res*>(data);
        ASSERT_EQ(res->status, NFS3_OK);
        const auto& ok = res->FSINFO3res_u.resok;
        EXPECT_EQ(ok.maxfilesize, std::uint64_t{1} << 37);
        EXPECT_EQ(ok.properties, 26u);
        // 1,000,000 nanoseconds: times are kept to the millisecond.
        EXPECT_EQ(ok.time_delta.nseconds, 1000000u);
      });
}

TEST_F(LibnfsTest, ListsAFolderOverSeveralReplies) {
  // READDIRPLUS, as libnfs lists.
  nfsdir* dir = nullptr;
  ASSERT_EQ(nfs_opendir(nfs, "/many", &dir), 0) << nfs_get_error(nfs);
  // A multiset keeps duplicates, so an entry repeated at the seam between two replies would show
  // in the counts below.
  std::multiset<std::string> seen;
  while (auto* e = nfs_readdir(nfs, dir)) {
    std::string name = e->name;
    if (name == "." || name == "..") continue;
    seen.insert(name);
    EXPECT_EQ(e->type, NF3REG) << name;
  }
  nfs_closedir(nfs, dir);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kManyFiles));
  // Together with the total above, one of each name proves that nothing is missing, repeated or
  // extra.
  for (int i = 0; i < kManyFiles; ++i) EXPECT_EQ(seen.count(many_name(i)), 1u) << i;

  // READDIR by hand, with the cookie and verifier of each reply.
  auto fh = handle_of(many);
  std::multiset<std::string> plain;
  // Cookie 0 with a zero verifier starts the listing; each later call sends back the last entry's
  // cookie and the verifier of the reply it came in.
  std::uint64_t cookie = 0;
  char verifier[8] = {};
  int replies = 0;
  for (bool eof = false; !eof;) {
    READDIR3args args{};
    args.dir = fh;
    args.cookie = cookie;
    std::copy(std::begin(verifier), std::end(verifier), args.cookieverf);
    args.count = 4096;
    raw([&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_readdir_async(rpc, cb, &args, p); },
        [&](void* data) {
          auto* res = static_cast<READDIR3res*>(data);
          ASSERT_EQ(res->status, NFS3_OK);
          const auto& ok = res->READDIR3res_u.resok;
          std::copy(std::begin(ok.cookieverf), std::end(ok.cookieverf), verifier);
          // libnfs lays the entries out without regard to their alignment: copy each out.
          for (auto* at = ok.reply.entries; at != nullptr;) {
            entry3 e;
            std::memcpy(&e, static_cast<const void*>(at), sizeof e);
            plain.insert(e.name);
            // Both are the child's file_key, which is what lets the server find its place again
            // from the cookie alone.
            EXPECT_EQ(e.cookie, e.fileid);
            cookie = e.cookie;
            at = e.nextentry;
          }
          eof = ok.reply.eof;
        });
    // An ASSERT that fails in the callback leaves only the callback and eof stays false, so this
    // bound is what ends the loop; it also catches a cookie that does not advance.
    ASSERT_LT(++replies, 100);
  }
  EXPECT_GT(replies, 2);
  EXPECT_EQ(plain, seen);
}

TEST_F(LibnfsTest, ReadsAtOffsets) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/big.txt", O_RDONLY, &fh), 0) << nfs_get_error(nfs);
  std::string buf(1000, '\0');
  // The first two reads are full. The one at 99500 has only 500 of the 100,000 bytes left, and
  // substr shortens the expected text in the same way.
  for (std::uint64_t offset : {0ull, 777ull, 99500ull}) {
    const auto n = nfs_pread(nfs, fh, offset, buf.size(), buf.data());
    const auto want = big.substr(offset, buf.size());
    ASSERT_EQ(n, static_cast<int>(want.size())) << offset;
    EXPECT_EQ(buf.substr(0, want.size()), want) << offset;
  }
  EXPECT_EQ(nfs_pread(nfs, fh, 200000, buf.size(), buf.data()), 0) << "past the end";
  nfs_close(nfs, fh);
}

TEST_F(LibnfsTest, AHandleOfADeletedFileIsStale) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/docs/note.md", O_RDONLY, &fh), 0) << nfs_get_error(nfs);
  // The client still holds a handle of the current generation, so the handle itself resolves; the
  // stale status comes from the file system, which no longer knows the id.
  fs->forget(note);
  struct nfs_stat_64 st {};
  EXPECT_EQ(nfs_fstat64(nfs, fh, &st), -ESTALE) << nfs_get_error(nfs);
  nfs_close(nfs, fh);
}

// The command-line tools of libnfs-utils, as a user would run them.
TEST_F(LibnfsTest, NfsLsAndNfsCat) {
  // Returns what the command printed and expects exit status 0. The URLs are passed in single
  // quotes because the shell would otherwise act on the "&" between their parameters.
  auto run = [](const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
  };
  const auto ls = run("nfs-ls '" + url_of("/docs") + "'");
  EXPECT_NE(ls.find("note.md"), std::string::npos) << ls;
  EXPECT_EQ(run("nfs-cat '" + url_of("/docs/note.md") + "'"), "hello, drive");
}

}  // namespace drive::nfs::libnfs_tests
