// The drive's writes against what the machine and the account can take: a gap is a length, not
// memory; what all pending documents would take to store is bounded; a store short of memory
// keeps the writes; and the account's data cap counts what is pending. The drive's operations
// are called directly, on a core of its own without a server.
#include "drive/drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include "ks/service/documents.h"
#include "ks/service/files_test_support.h"
#include "ks/status/usage.h"

namespace {

// Every allocation of this program through operator new, measured against a budget while a
// test sets one, so that it can refuse memory as a machine that has run short does. Only the
// allocation that does not fit is refused: smaller ones after it (a warning's text) still get
// what is left.
std::atomic<bool> g_limited = false;
std::atomic<std::size_t> g_left = 0;
std::atomic<int> g_refused = 0;

void* counted(std::size_t n) {
  if (g_limited.load(std::memory_order_relaxed)) {
    auto left = g_left.load();
    do {
      if (n > left) {
        ++g_refused;
        return nullptr;
      }
    } while (!g_left.compare_exchange_weak(left, left - n));
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* counted_or_throw(std::size_t n) {
  if (auto* p = counted(n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_or_throw(n); }
void* operator new[](std::size_t n) { return counted_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace drive {
namespace {

using nfs::nfsstat3;
using IfTaken = nfs::FileSystem::IfTaken;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// While it lives, at most `bytes` more may be allocated.
struct MemoryShort {
  explicit MemoryShort(std::size_t bytes) {
    g_refused = 0;
    g_left = bytes;
    g_limited = true;
  }
  ~MemoryShort() { g_limited = false; }
  int refused() const { return g_refused.load(); }
};

// The process's store budget at `limit` while it lives.
struct StoreLimit {
  explicit StoreLimit(std::uint64_t limit) : was(store_budget().limit()) {
    store_budget().set_limit(limit);
  }
  ~StoreLimit() { store_budget().set_limit(was); }
  std::uint64_t was;
};

template <class T>
nfsstat3 status(const nfs::NfsResult<T>& r) {
  return r ? nfsstat3::NFS3_OK : r.error();
}

template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

base::Bytes noise(std::size_t n, std::uint32_t seed) {
  base::Bytes b(n);
  for (auto& c : b) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(seed >> 24);
  }
  return b;
}

class DriveLimitsTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds idle_flush = std::chrono::milliseconds(0)) {
    DriveOptions o;
    o.idle_flush = idle_flush;
    drive = std::make_unique<Drive>(c.ks(), c.root(), o);
    ASSERT_TRUE(drive->prepare_cache());
  }
  base::Uuid made(const std::string& name) {
    auto r = drive->create(c.root(), name, {}, IfTaken::Fail);
    EXPECT_TRUE(r);
    return r ? r->first : base::Uuid{};
  }
  nfs::NfsResult<nfs::fattr3> resize(const base::Uuid& id, std::uint64_t size) {
    nfs::sattr3 a;
    a.size = size;
    return drive->setattr(id, a);
  }
  base::Bytes read(const base::Uuid& id, std::uint64_t at, std::uint32_t n) {
    auto r = drive->read(id, at, n);
    EXPECT_TRUE(r);
    return r ? base::Bytes(r->bytes().begin(), r->bytes().end()) : base::Bytes{};
  }
  std::optional<base::Bytes> stored(const base::Uuid& id) {
    auto r = ks::service::read_document(c.ks(), id, false);
    if (!r) return std::nullopt;
    return *r;
  }

  ks::service::testing::ServiceCore c;
  std::unique_ptr<Drive> drive;
};

TEST_F(DriveLimitsTest, AWriteFarPastTheEndTakesMemoryOnlyForWhatItWrites) {
  start();
  const auto id = made("far.bin");
  const std::uint64_t far = 500 * kMiB;  // within what the service takes
  {
    // Before, the 500 MiB in front of these two bytes were made as zeros.
    MemoryShort short_of(8 * kMiB);
    auto written = drive->write_unstable(id, far, base::to_bytes("zz"));
    ASSERT_TRUE(written) << static_cast<int>(written.error());
    EXPECT_EQ(written->size, far + 2);
    drive->settle();
    EXPECT_EQ(short_of.refused(), 0);
  }
  EXPECT_EQ(read(id, far - 2, 10), base::to_bytes(std::string("\0\0zz", 4)));
  EXPECT_EQ(read(id, 5 * kMiB, 4), base::Bytes(4, 0));
  ASSERT_TRUE(drive->write(id, 3 * kMiB + 5, base::to_bytes("mid")));
  EXPECT_EQ(read(id, 3 * kMiB + 4, 5), base::to_bytes(std::string("\0mid\0", 5)));
  // Cut short, the gap is stored as the zeros it reads as.
  ASSERT_TRUE(resize(id, 3 * kMiB + 8));
  ASSERT_TRUE(drive->flush_all());
  base::Bytes expected(3 * kMiB + 8, 0);
  expected[3 * kMiB + 5] = 'm';
  expected[3 * kMiB + 6] = 'i';
  expected[3 * kMiB + 7] = 'd';
  EXPECT_EQ(stored(id), expected);
}

TEST_F(DriveLimitsTest, WhatAllPendingDocumentsWouldTakeToStoreIsBounded) {
  // Storing n bytes takes four times n (store_need): a limit of 64 MiB holds 16 MiB pending.
  StoreLimit limit(64 * kMiB);
  start();
  const auto a = made("a.bin");
  const auto b = made("b.bin");
  struct Step {
    const char* what;
    std::function<bool()> call;
    bool ok;
  };
  const Step steps[] = {
      {"a gap of 20 MiB needs 80", [&] { return !!drive->write(a, 20 * kMiB, base::to_bytes("x")); },
       false},
      {"a size of 20 MiB needs the same", [&] { return !!resize(a, 20 * kMiB); }, false},
      {"10 MiB in a", [&] { return !!drive->write(a, 10 * kMiB - 1, base::to_bytes("x")); }, true},
      {"7 MiB more in b, 68 in all", [&] { return !!resize(b, 7 * kMiB); }, false},
      {"6 MiB in b, 64 in all", [&] { return !!resize(b, 6 * kMiB); }, true},
      {"within what a holds", [&] { return !!drive->write(a, 0, noise(kMiB, 1)); }, true},
      {"a cut to nothing gives its share back", [&] { return !!resize(a, 0); }, true},
      {"so b may grow", [&] { return !!resize(b, 14 * kMiB); }, true},
  };
  for (const auto& s : steps) EXPECT_EQ(s.call(), s.ok) << s.what;
  EXPECT_EQ(store_budget().total(), store_need(14 * kMiB, 0));
  ASSERT_TRUE(drive->flush_all());
  EXPECT_EQ(store_budget().total(), 0u) << "stored documents take no share";
  EXPECT_EQ(stored(b)->size(), 14 * kMiB);
  // A document started from a large stored version takes its share at once.
  {
    StoreLimit lower(store_need(14 * kMiB, 14 * kMiB) - 1);
    EXPECT_EQ(status(drive->write(b, 0, base::to_bytes("y"))), nfsstat3::NFS3ERR_NOSPC);
  }
  StoreLimit enough(store_need(14 * kMiB, 14 * kMiB));
  EXPECT_TRUE(drive->write(b, 0, base::to_bytes("y")));
  ASSERT_TRUE(drive->remove(c.root(), "b.bin"));
  EXPECT_EQ(store_budget().total(), 0u) << "a removed document gives its share back";
}

TEST_F(DriveLimitsTest, AStoreShortOfMemoryKeepsTheWritesAndTriesAgain) {
  start(std::chrono::milliseconds(20));
  const auto id = made("doc.bin");
  // Incompressible: its compressed copy is as large as it is, and made after the whole one.
  const auto content = noise(8 * kMiB, 7);
  for (std::size_t at = 0; at < content.size(); at += kMiB) {
    ASSERT_TRUE(drive->write_unstable(id, at, base::ByteView(content).subspan(at, kMiB)));
  }
  drive->settle();
  {
    // The whole content fits; the store's next copy does not. The idle flush, which a failed
    // store used to end the drive from, meets it first.
    MemoryShort short_of(content.size() + content.size() / 2);
    ASSERT_TRUE(eventually([&] { return short_of.refused() > 0; }));
    ASSERT_TRUE(eventually([&] { return short_of.refused() > 1; })) << "tried again";
    EXPECT_EQ(drive->pending_count(), 1u);
    EXPECT_EQ(read(id, 5 * kMiB, 4),
              base::Bytes(content.begin() + 5 * kMiB, content.begin() + 5 * kMiB + 4));
    // A commit or a flush before a sync that cannot store says so, and keeps them too.
    EXPECT_EQ(status(drive->commit(id)), nfsstat3::NFS3ERR_NOSPC);
    EXPECT_EQ(status(drive->flush_all()), nfsstat3::NFS3ERR_NOSPC);
  }
  EXPECT_TRUE(eventually([&] { return drive->pending_count() == 0; }));
  EXPECT_EQ(stored(id), content);
}

TEST_F(DriveLimitsTest, AWriteThatWouldTakeTheAccountPastItsCapIsNoSpace) {
  start();
  const auto a = made("a.bin");
  const auto b = made("b.bin");
  auto usage = ks::status::get_usage(c.ks());
  ASSERT_TRUE(usage);
  {
    std::lock_guard lock(c.ks().usage_refresh->mu);
    c.ks().usage_refresh->value.data_cap = usage->local.exact + 100'000;
  }
  struct Step {
    const char* what;
    std::function<bool()> call;
    bool ok;
  };
  const Step steps[] = {
      {"60 kB in a", [&] { return !!drive->write(a, 0, noise(60'000, 1)); }, true},
      {"60 kB more in b", [&] { return !!drive->write(b, 0, noise(60'000, 2)); }, false},
      {"nor once a is stored",
       [&] { return drive->flush_all() && drive->write(b, 0, noise(60'000, 2)); }, false},
      {"within a, growing nothing", [&] { return !!drive->write(a, 10, noise(100, 3)); }, true},
      {"a size past the cap", [&] { return !!resize(b, 50'000); }, false},
      {"the room left", [&] { return !!drive->write(b, 0, noise(30'000, 4)); }, true},
  };
  for (const auto& s : steps) EXPECT_EQ(s.call(), s.ok) << s.what;
  ASSERT_TRUE(drive->flush_all());
  EXPECT_EQ(stored(a)->size(), 60'000u);
  EXPECT_EQ(stored(b)->size(), 30'000u);
  EXPECT_EQ(drive->pending_growth(), 0u);
}

}  // namespace
}  // namespace drive
