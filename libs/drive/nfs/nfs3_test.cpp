/*
 * Drives the NFS program through encoded calls over an in-memory file system and checks the
 * decoded replies. status_of sends one call, expects it to be accepted and splits off the NFS
 * status; list builds READDIR and READDIRPLUS on top of it and decodes whole pages. Tests put
 * files straight into fs, some with chosen ids so that the cookies are known, then compare
 * replies, file contents and counts of file system calls. A count of 0 shows that a request was
 * refused before it got that far.
 */
#include "drive/nfs/nfs3.h"

#include <gtest/gtest.h>

#include <set>

#include "base/hex_test_support.h"
#include "drive/nfs/memory_fs_test_support.h"
#include "drive/nfs/rpc_test_support.h"

namespace drive::nfs::nfs3_tests {

using base::test_support::hex;
using testing::get_fattr3;
using testing::get_post_op_attr;
using testing::Programs;
using testing::Reply;
using testing::put_fh;
using testing::skip_wcc_data;

// Handles the tests build must carry this generation, since p is constructed with it and resolves
// handles against it.
constexpr std::uint64_t kGeneration = 0x0000018b0a1b2c3dull;

// Procedure numbers, which must match the positions in the program's dispatch table. RENAME, 14,
// is written as a number where it is used.
enum Proc : std::uint32_t {
  kGetattr = 1,
  kSetattr = 2,
  kLookup = 3,
  kAccess = 4,
  kReadlink = 5,
  kRead = 6,
  kWrite = 7,
  kCreate = 8,
  kMkdir = 9,
  kSymlink = 10,
  kRemove = 12,
  kRmdir = 13,
  kReaddir = 16,
  kReaddirplus = 17,
  kFsstat = 18,
  kFsinfo = 19,
  kPathconf = 20,
};

using Verifier = std::array<std::uint8_t, 8>;

// The status starts as an error, so that a page not filled in cannot pass for a good one.
struct Listing {
  nfsstat3 status = nfsstat3::NFS3ERR_IO;
  Verifier verifier{};
  std::vector<std::pair<std::uint64_t, std::string>> entries;  // cookie, name
  std::vector<std::uint64_t> fileids;
  bool eof = false;
};

class Nfs3Test : public ::testing::Test {
 protected:
  // Must stay declared before p and root, which are initialised from it; members are constructed
  // in this order.
  MemoryFs fs;
  Programs p{fs, kGeneration};
  base::Uuid root = fs.root_dir();

  // The status of a reply and a reader at what follows it.
  std::pair<nfsstat3, Reply> status_of(std::uint32_t proc,
                                       const std::function<void(XdrWriter&)>& args) {
    auto r = p.nfs3(proc, args);
    // NFS errors still arrive in an accepted call, so tests that expect a failure status go
    // through here too.
    EXPECT_EQ(r.stat, AcceptStat::Success);
    XdrReader in(r.rest);
    auto s = static_cast<nfsstat3>(in.get_u32());
    // The status word is cut off so that results() starts at what follows it. The reader above
    // looks at the same bytes and must not be used after this.
    r.rest.erase(r.rest.begin(), r.rest.begin() + 4);
    return {s, r};
  }

  // READDIR when `maxcount` is absent (`count` is its count), else READDIRPLUS.
  Listing list(const base::Uuid& dir, std::uint64_t cookie, const Verifier& v,
               std::uint32_t count, std::optional<std::uint32_t> maxcount) {
    auto [s, r] = status_of(maxcount ? kReaddirplus : kReaddir, [&](XdrWriter& w) {
      put_fh(w, kGeneration, dir);
      w.put_u64(cookie);
      w.put_fixed(v);
      w.put_u32(count);
      if (maxcount) w.put_u32(*maxcount);
    });
    Listing out;
    out.status = s;
    auto in = r.results();
    // The folder's attributes come next on failure as on success, so they are skipped ahead of the
    // status test.
    get_post_op_attr(in);
    if (s == nfsstat3::NFS3_OK) {
      auto vb = in.get_fixed(8);
      std::copy(vb.begin(), vb.end(), out.verifier.begin());
      while (in.get_bool()) {
        out.fileids.push_back(in.get_u64());
        auto name = std::string(in.get_string(1024));
        out.entries.emplace_back(in.get_u64(), name);
        if (!maxcount) continue;
        auto a = get_post_op_attr(in);
        // READDIRPLUS gives the fileid twice, in the entry and in its attributes, and both must
        // agree.
        EXPECT_TRUE(a && a->fileid == out.fileids.back());
        EXPECT_TRUE(in.get_bool());
        EXPECT_EQ(in.get_opaque(64).size(), kHandleSize);
      }
      out.eof = in.get_bool();
    }
    // Catches a reply with bytes left after the end flag, or after the attributes of a failure.
    EXPECT_TRUE(in.done());
    return out;
  }
  Listing readdir(const base::Uuid& dir, std::uint64_t cookie, const Verifier& v,
                  std::uint32_t count) {
    return list(dir, cookie, v, count, std::nullopt);
  }
  Listing readdirplus(const base::Uuid& dir, std::uint64_t cookie, const Verifier& v,
                      std::uint32_t dircount, std::uint32_t maxcount) {
    return list(dir, cookie, v, dircount, maxcount);
  }

  // Ids whose first 8 bytes are `key`, so that the file keys are known.
  static base::Uuid id_with_key(std::uint64_t key) {
    base::Uuid id = base::Uuid::new_v4();
    // Writes the key big-endian: i = 0 takes the top byte with a shift of 56, i = 7 the lowest
    // with 0. Key 258 ends up as 1 in byte 6 and 2 in byte 7. The other eight bytes stay random.
    for (int i = 0; i < 8; ++i) id.bytes[static_cast<std::size_t>(i)] = key >> (56 - 8 * i);
    return id;
  }
};

TEST_F(Nfs3Test, ListsChildrenWithTheirKeysAsFileidsAndCookies) {
  // The first eight bytes are zeros but for 01 and 02 at their end, so the key is 0x0102, or 258.
  const auto id = *base::Uuid::parse("00000000-0000-0102-8000-000000000001");
  fs.add_file(root, "a.md", "x", id);
  auto l = readdir(root, 0, {}, 4096);
  ASSERT_EQ(l.status, nfsstat3::NFS3_OK);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.fileids[0], 258u);
  EXPECT_EQ(l.entries[0].first, 258u);
  EXPECT_TRUE(l.eof);
  auto plus = readdirplus(root, 0, {}, 4096, 4096);
  ASSERT_EQ(plus.entries.size(), 1u);
  EXPECT_EQ(plus.fileids[0], 258u);
  EXPECT_EQ(plus.entries[0].first, 258u);

  // The verifier is the folder's mtime, seconds then nanoseconds, big-endian.
  auto attrs = *fs.getattr(root);
  XdrWriter w;
  w.put_u32(attrs.mtime.seconds);
  w.put_u32(attrs.mtime.nseconds);
  EXPECT_EQ(base::Bytes(l.verifier.begin(), l.verifier.end()), w.bytes());
}

TEST_F(Nfs3Test, PagesThroughAFolderYieldingEveryChildOnce) {
  std::set<std::string> made;
  for (int i = 0; i < 40; ++i) {
    auto name = "note-" + std::to_string(i) + ".md";
    fs.add_file(root, name, "x", id_with_key(1000 + static_cast<std::uint64_t>(i) * 7));
    made.insert(name);
  }
  for (bool plus : {false, true}) {
    std::multiset<std::string> seen;
    std::uint64_t cookie = 0;
    Verifier v{};
    int pages = 0;
    for (;;) {
      // The limits are small enough to force several pages. A name such as note-0.md costs 36
      // bytes, so a dircount of 200 takes at most five entries and 40 files need at least eight
      // pages.
      auto l = plus ? readdirplus(root, cookie, v, 200, 1000) : readdir(root, cookie, v, 300);
      ASSERT_EQ(l.status, nfsstat3::NFS3_OK);
      ++pages;
      for (auto& [c, name] : l.entries) seen.insert(name);
      if (l.eof) break;
      // An empty page that is not the last would leave the loop without a new cookie.
      ASSERT_FALSE(l.entries.empty());
      cookie = l.entries.back().first;
      v = l.verifier;
    }
    EXPECT_GT(pages, 2) << plus;
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made) << plus;
    EXPECT_EQ(seen.size(), made.size()) << plus << ": no child twice";
  }
  // Past every key: nothing more, and the end.
  auto past = readdir(root, ~std::uint64_t{0}, readdir(root, 0, {}, 4096).verifier, 4096);
  // The highest cookie with a current verifier is a valid request: it gets an empty page, not an
  // error.
  EXPECT_TRUE(past.entries.empty());
  EXPECT_TRUE(past.eof);
}

TEST_F(Nfs3Test, CookiesAndVerifiersThatDoNotMatchTheFolder) {
  for (std::uint64_t k : {3, 5, 9}) fs.add_file(root, "f" + std::to_string(k), "x", id_with_key(k));
  // Cookie 5 without a verifier: READDIR refuses, READDIRPLUS lists what follows.
  EXPECT_EQ(readdir(root, 5, {}, 4096).status, nfsstat3::NFS3ERR_BAD_COOKIE);
  auto plus = readdirplus(root, 5, {}, 4096, 4096);
  ASSERT_EQ(plus.status, nfsstat3::NFS3_OK);
  // Keys 3 and 5 lie at or before the cookie, which leaves 9.
  ASSERT_EQ(plus.entries.size(), 1u);
  EXPECT_EQ(plus.entries[0].second, "f9");

  // A verifier from before the folder changed.
  const auto old = readdir(root, 0, {}, 4096).verifier;
  // Moves the folder's mtime, so the verifier taken above no longer matches.
  fs.touch(root);
  EXPECT_EQ(readdir(root, 3, old, 4096).status, nfsstat3::NFS3ERR_BAD_COOKIE);
  // READDIRPLUS ignores the old verifier and goes on after key 3 with 5 and 9.
  EXPECT_EQ(readdirplus(root, 3, old, 4096, 4096).entries.size(), 2u);
  const auto now = readdir(root, 0, {}, 4096).verifier;
  auto after = readdir(root, 3, now, 4096);
  ASSERT_EQ(after.status, nfsstat3::NFS3_OK);
  EXPECT_EQ(after.entries.size(), 2u);
}

TEST_F(Nfs3Test, RepliesTooSmallForOneEntry) {
  const auto empty = fs.add_dir(root, "empty");
  fs.add_file(root, "a-rather-long-name-for-a-note.md", "x");
  // Status, attributes, verifier and the two closing words: 112 bytes, and 4 more.
  EXPECT_EQ(readdir(root, 0, {}, 115).status, nfsstat3::NFS3ERR_TOOSMALL);
  // A count of 116 is the least accepted, so 120 leaves 4 bytes, while an entry costs at least 24.
  EXPECT_EQ(readdir(root, 0, {}, 120).status, nfsstat3::NFS3ERR_TOOSMALL) << "no entry fits";
  EXPECT_EQ(readdirplus(root, 0, {}, 4096, 127).status, nfsstat3::NFS3ERR_TOOSMALL);
  EXPECT_EQ(readdirplus(empty, 0, {}, 4096, 127).status, nfsstat3::NFS3ERR_TOOSMALL);
  // The two names cost 32 and 56 bytes, so 30 admits neither, in whichever order they come.
  EXPECT_EQ(readdirplus(root, 0, {}, 30, 4096).status, nfsstat3::NFS3ERR_TOOSMALL)
      << "dircount too small for the name";
  // With no entries to fit, the smallest accepted limits succeed, a dircount of 0 included.
  for (auto l : {readdir(empty, 0, {}, 116), readdirplus(empty, 0, {}, 0, 128)}) {
    EXPECT_EQ(l.status, nfsstat3::NFS3_OK);
    EXPECT_TRUE(l.entries.empty());
    EXPECT_TRUE(l.eof);
  }
}

TEST_F(Nfs3Test, WriteChecksItsCountAndAnswersFileSync) {
  const auto f = fs.add_file(root, "w.md", "hello");
  auto write = [&](std::uint64_t offset, std::uint32_t count, std::string_view data) {
    return status_of(kWrite, [&](XdrWriter& w) {
      put_fh(w, kGeneration, f);
      w.put_u64(offset);
      w.put_u32(count);
      w.put_u32(0);  // UNSTABLE asked; FILE_SYNC answered
      w.put_opaque(base::as_bytes(data));
    });
  };
  auto [bad, _] = write(0, 10, "123456789");
  EXPECT_EQ(bad, nfsstat3::NFS3ERR_INVAL);
  EXPECT_EQ(fs.calls("write"), 0);

  // The file holds 5 bytes, so offset 7 leaves a gap of two and the result is 5 + 2 + 3 = 10 bytes
  // long.
  auto [ok, r] = write(7, 3, "abc");
  ASSERT_EQ(ok, nfsstat3::NFS3_OK);
  auto in = r.results();
  skip_wcc_data(in);
  EXPECT_EQ(in.get_u32(), 3u);
  EXPECT_EQ(in.get_u32(), 2u) << "FILE_SYNC";
  auto verf = in.get_fixed(8);
  const auto fh = make_handle(kGeneration, f);
  // The verifier is the generation, which is also what a handle's first eight bytes hold.
  EXPECT_EQ(base::Bytes(verf.begin(), verf.end()), base::Bytes(fh.begin(), fh.begin() + 8));
  EXPECT_TRUE(in.done());
  EXPECT_EQ(fs.content(f), std::string("hello\0\0abc", 10)) << "the gap is zeros";

  // Past the largest file, or wrapping round: refused before the file system sees it.
  EXPECT_EQ(write(kMaxFileSize - 2, 3, "abc").first, nfsstat3::NFS3ERR_FBIG);
  // The offset is 2^64 - 2, where adding 3 would wrap to 1 and look small.
  EXPECT_EQ(write(~std::uint64_t{0} - 1, 3, "abc").first, nfsstat3::NFS3ERR_FBIG);
  EXPECT_EQ(fs.calls("write"), 1);
}

TEST_F(Nfs3Test, SetattrGuardAndSizeLimit) {
  const auto f = fs.add_file(root, "s.md", "hello");
  const auto ctime = fs.getattr(f)->ctime;
  auto setattr = [&](std::optional<std::uint64_t> size, std::optional<nfstime3> guard) {
    return status_of(kSetattr, [&](XdrWriter& w) {
      put_fh(w, kGeneration, f);
      // Mode, uid and gid are left unset; the two zero words after the size leave atime and mtime
      // unchanged.
      w.put_bool(false);
      w.put_bool(false);
      w.put_bool(false);
      w.put_bool(size.has_value());
      if (size) w.put_u64(*size);
      w.put_u32(0);
      w.put_u32(0);
      w.put_bool(guard.has_value());
      if (guard) put_nfstime3(w, *guard);
    }).first;
  };
  // One nanosecond off is enough to fail the guard, and the content below shows that nothing was
  // cut.
  EXPECT_EQ(setattr(1, nfstime3{ctime.seconds, ctime.nseconds + 1}), nfsstat3::NFS3ERR_NOT_SYNC);
  EXPECT_EQ(fs.content(f), "hello");
  EXPECT_EQ(setattr(kMaxFileSize + 1, std::nullopt), nfsstat3::NFS3ERR_FBIG);
  // The refused calls left the ctime alone, so the time read at the start still matches.
  EXPECT_EQ(setattr(2, ctime), nfsstat3::NFS3_OK);
  EXPECT_EQ(fs.content(f), "he");
}

TEST_F(Nfs3Test, ExclusiveCreateRetransmittedGetsTheSameFile) {
  auto create = [&](std::string_view name, const Verifier& v) {
    auto [s, r] = status_of(kCreate, [&](XdrWriter& w) {
      put_fh(w, kGeneration, root);
      w.put_string(name);
      w.put_u32(2);  // EXCLUSIVE
      w.put_fixed(v);
    });
    std::optional<base::Bytes> fh;
    if (s == nfsstat3::NFS3_OK) {
      auto in = r.results();
      EXPECT_TRUE(in.get_bool());
      auto b = in.get_opaque(64);
      fh = base::Bytes(b.begin(), b.end());
    }
    return std::pair(s, fh);
  };
  const Verifier v1{1, 2, 3, 4, 5, 6, 7, 8};
  const Verifier v2{8, 7, 6, 5, 4, 3, 2, 1};
  auto first = create("new.md", v1);
  ASSERT_EQ(first.first, nfsstat3::NFS3_OK);
  auto again = create("new.md", v1);
  EXPECT_EQ(again.first, nfsstat3::NFS3_OK);
  EXPECT_EQ(again.second, first.second);
  // The repeat was answered from the program's own record, and the file system was asked to create
  // once.
  EXPECT_EQ(fs.calls("create_exclusive"), 1);
  EXPECT_EQ(create("new.md", v2).first, nfsstat3::NFS3ERR_EXIST) << "another client's create";

  // The file was replaced since: the old answer no longer holds.
  ASSERT_TRUE(fs.remove(root, "new.md"));
  fs.add_file(root, "new.md", "other");
  // Name and verifier match the record but the id does not, so the request goes to the file
  // system, which finds the name taken.
  EXPECT_EQ(create("new.md", v1).first, nfsstat3::NFS3ERR_EXIST);

  // GUARDED refuses an existing name, UNCHECKED takes it.
  auto plain = [&](std::uint32_t how) {
    return status_of(kCreate, [&](XdrWriter& w) {
      put_fh(w, kGeneration, root);
      w.put_string("new.md");
      w.put_u32(how);
      // Six zero words are an empty sattr3: four unset flags for mode, uid, gid and size, and two
      // times left as they are.
      for (int i = 0; i < 6; ++i) w.put_u32(0);
    }).first;
  };
  EXPECT_EQ(plain(1), nfsstat3::NFS3ERR_EXIST);
  EXPECT_EQ(fs.calls("create"), 0);
  EXPECT_EQ(plain(0), nfsstat3::NFS3_OK);
}

TEST_F(Nfs3Test, LookupAccessAndTheRefusedProcedures) {
  const auto docs = fs.add_dir(root, "docs");
  const auto f = fs.add_file(docs, "n.md", "body");
  auto lookup = [&](const base::Uuid& dir, std::string_view name) {
    return status_of(kLookup, [&](XdrWriter& w) {
      put_fh(w, kGeneration, dir);
      w.put_string(name);
    });
  };
  auto [found, r] = lookup(docs, "n.md");
  ASSERT_EQ(found, nfsstat3::NFS3_OK);
  auto in = r.results();
  auto fh = in.get_opaque(64);
  EXPECT_EQ(base::Bytes(fh.begin(), fh.end()), make_handle(kGeneration, f));
  EXPECT_EQ(get_post_op_attr(in)->size, 4u);
  EXPECT_EQ(get_post_op_attr(in)->type, ftype3::NF3DIR);
  EXPECT_TRUE(in.done());

  auto [missing, m] = lookup(docs, "gone.md");
  EXPECT_EQ(missing, nfsstat3::NFS3ERR_NOENT);
  auto mi = m.results();
  EXPECT_TRUE(get_post_op_attr(mi).has_value()) << "the folder's attributes";
  EXPECT_EQ(lookup(f, "x").first, nfsstat3::NFS3ERR_NOTDIR);
  EXPECT_EQ(lookup(docs, "\xff\xfe").first, nfsstat3::NFS3ERR_INVAL);

  auto [granted, a] = status_of(kAccess, [&](XdrWriter& w) {
    put_fh(w, kGeneration, f);
    w.put_u32(0x3f);
  });
  ASSERT_EQ(granted, nfsstat3::NFS3_OK);
  auto ai = a.results();
  get_post_op_attr(ai);
  EXPECT_EQ(ai.get_u32(), 0x3fu);

  auto [rl, rr] = status_of(kReadlink, [&](XdrWriter& w) { put_fh(w, kGeneration, f); });
  EXPECT_EQ(rl, nfsstat3::NFS3ERR_NOTSUPP);
  auto rli = rr.results();
  EXPECT_EQ(get_post_op_attr(rli)->size, 4u) << "with the file's attributes";
  auto [sl, _] = status_of(kSymlink, [&](XdrWriter& w) {
    put_fh(w, kGeneration, docs);
    w.put_string("link");
    for (int i = 0; i < 6; ++i) w.put_u32(0);
    w.put_string("n.md");
  });
  EXPECT_EQ(sl, nfsstat3::NFS3ERR_NOTSUPP);
}

// A NUL ends a name for every program that opens files: no procedure takes a name holding one,
// and nothing reaches the file system.
TEST_F(Nfs3Test, NamesHoldingNulAreInvalidEverywhere) {
  fs.add_file(root, "a", "body");
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal; taken as a plain C string, the first would
  // end after its a.
  for (const std::string& name : {"a\0b"s, "\0"s, "a\0"s}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto in_root = [&](std::uint32_t proc, const std::function<void(XdrWriter&)>& rest) {
      return status_of(proc, [&](XdrWriter& w) {
        put_fh(w, kGeneration, root);
        w.put_string(name);
        rest(w);
      }).first;
    };
    auto sattr = [](XdrWriter& w) {
      for (int i = 0; i < 6; ++i) w.put_u32(0);
    };
    EXPECT_EQ(in_root(kCreate, [&](XdrWriter& w) {
      w.put_u32(0);
      sattr(w);
    }),
              nfsstat3::NFS3ERR_INVAL) << "CREATE UNCHECKED";
    EXPECT_EQ(in_root(kCreate, [&](XdrWriter& w) {
      w.put_u32(1);
      sattr(w);
    }),
              nfsstat3::NFS3ERR_INVAL) << "CREATE GUARDED";
    EXPECT_EQ(in_root(kCreate, [&](XdrWriter& w) {
      // EXCLUSIVE takes eight verifier bytes in place of attributes; the 64-bit number fills them.
      w.put_u32(2);
      w.put_u64(7);
    }),
              nfsstat3::NFS3ERR_INVAL) << "CREATE EXCLUSIVE";
    EXPECT_EQ(in_root(kMkdir, sattr), nfsstat3::NFS3ERR_INVAL) << "MKDIR";
    EXPECT_EQ(in_root(kLookup, [](XdrWriter&) {}), nfsstat3::NFS3ERR_INVAL) << "LOOKUP";
    EXPECT_EQ(in_root(kRemove, [](XdrWriter&) {}), nfsstat3::NFS3ERR_INVAL) << "REMOVE";
    // 14 is RENAME, whose arguments are two pairs of folder and name. The source is valid, so the
    // error can come from the target name alone.
    auto [renamed, _] = status_of(14, [&](XdrWriter& w) {
      put_fh(w, kGeneration, root);
      w.put_string("a");
      put_fh(w, kGeneration, root);
      w.put_string(name);
    });
    EXPECT_EQ(renamed, nfsstat3::NFS3ERR_INVAL) << "RENAME to it";
  }
  EXPECT_EQ(fs.calls("create") + fs.calls("create_exclusive") + fs.calls("mkdir") +
                fs.calls("rename") + fs.calls("remove"),
            0);
}

TEST_F(Nfs3Test, RemoveAndRmdirAreTheSame) {
  // Each round makes the folder anew, because the one before removed it. REMOVE is expected to
  // take a folder just as RMDIR does.
  for (auto proc : {kRemove, kRmdir}) {
    const auto d = fs.add_dir(root, "d");
    auto [s, r] = status_of(proc, [&](XdrWriter& w) {
      put_fh(w, kGeneration, root);
      w.put_string("d");
    });
    EXPECT_EQ(s, nfsstat3::NFS3_OK) << proc;
    // Asking by the old id shows that the folder itself is gone, and not only its name.
    EXPECT_EQ(fs.getattr(d).error(), nfsstat3::NFS3ERR_STALE) << proc;
  }
}

TEST_F(Nfs3Test, ReadAtOffsets) {
  const auto f = fs.add_file(root, "r.md", "0123456789");
  auto read = [&](std::uint64_t offset, std::uint32_t count) {
    auto [s, r] = status_of(kRead, [&](XdrWriter& w) {
      put_fh(w, kGeneration, f);
      w.put_u64(offset);
      w.put_u32(count);
    });
    EXPECT_EQ(s, nfsstat3::NFS3_OK);
    auto in = r.results();
    EXPECT_EQ(get_post_op_attr(in)->size, 10u);
    const auto n = in.get_u32();
    const bool eof = in.get_bool();
    auto data = std::string(in.get_string(1 << 20));
    EXPECT_EQ(n, data.size());
    EXPECT_TRUE(in.done());
    return std::pair(data, eof);
  };
  EXPECT_EQ(read(0, 4), std::pair(std::string("0123"), false));
  // A read ending exactly at the last byte already reports the end, without a further empty read.
  EXPECT_EQ(read(6, 4), std::pair(std::string("6789"), true));
  EXPECT_EQ(read(8, 100), std::pair(std::string("89"), true));
  EXPECT_EQ(read(10, 1), std::pair(std::string(), true));
  // An offset past the end is an empty success, even at the highest value, and the huge count is
  // cut to kIoSize on the way.
  EXPECT_EQ(read(~std::uint64_t{0}, 0xffffffffu), std::pair(std::string(), true));
}

TEST_F(Nfs3Test, FixedFileSystemValues) {
  auto values = [&](std::uint32_t proc) {
    auto [s, r] = status_of(proc, [&](XdrWriter& w) { put_fh(w, kGeneration, root); });
    EXPECT_EQ(s, nfsstat3::NFS3_OK);
    auto in = r.results();
    EXPECT_EQ(get_post_op_attr(in)->type, ftype3::NF3DIR);
    auto rest = in.get_fixed(in.remaining());
    return base::Bytes(rest.begin(), rest.end());
  };
  // 2^40 three times for bytes, 2^30 three times for files, then invarsec.
  EXPECT_EQ(values(kFsstat), hex("0000010000000000 0000010000000000 0000010000000000 "
                                 "0000000040000000 0000000040000000 0000000040000000 ffffffff"));
  // Seven transfer sizes of 2^20, the largest file at 2^37, a time step of 1000000 ns (0xf4240)
  // and the properties 26 (0x1a).
  EXPECT_EQ(values(kFsinfo), hex("00100000 00100000 00100000 00100000 00100000 00100000 00100000 "
                                 "0000002000000000 00000000 000f4240 0000001a"));
  EXPECT_EQ(values(kPathconf), hex("00000000 00008000 00000001 00000001 00000000 00000001"));
  // A deleted file's handle: STALE and nothing after it.
  const auto f = fs.add_file(root, "gone", "");
  fs.forget(f);
  for (auto proc : {kGetattr, kFsstat, kFsinfo, kPathconf, kAccess}) {
    auto [s, r] = status_of(proc, [&](XdrWriter& w) {
      put_fh(w, kGeneration, f);
      // ACCESS needs its mask word, or the call would be garbage before its handle is looked at.
      if (proc == kAccess) w.put_u32(1);
    });
    EXPECT_EQ(s, nfsstat3::NFS3ERR_STALE) << proc;
  }
}

}  // namespace drive::nfs::nfs3_tests
