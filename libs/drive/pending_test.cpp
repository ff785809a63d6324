#include "drive/pending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace drive {
namespace {

// The content as a plain byte string would be after the same changes.
struct Model {
  base::Bytes bytes;
  void write(std::uint64_t at, base::ByteView data) {
    if (bytes.size() < at + data.size()) bytes.resize(at + data.size(), 0);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

constexpr std::uint64_t kPiece = PendingContent::kPiece;

// Writes, truncations and growth that land on, across and between pieces, in random order
// from a fixed seed: reads and the whole content agree with a plain byte string throughout.
TEST(PendingContent, AgreesWithAPlainByteStringAcrossPieces) {
  std::mt19937_64 rng(20261216);
  // Bytes from a seed, cheaply: which byte is where is what is checked.
  auto fill = [&](base::Bytes& b) {
    const auto seed = rng();
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131);
  };
  // The later runs keep near the heap buffer's bound: a small file that grows into pieces and
  // is cut back into the heap again.
  for (int run = 0; run < 12; ++run) {
    const std::uint64_t unit = run < 8 ? kPiece : PendingContent::kHeapBytes / 2;
    PendingContent content;
    Model model;
    if (run % 2 == 1) {
      // Started from a stored document, as the drive's first WRITE to a file does.
      base::Bytes start(static_cast<std::size_t>(rng() % (3 * unit)));
      fill(start);
      content = PendingContent(start);
      model.bytes = start;
    }
    for (int step = 0; step < 25; ++step) {
      const auto pick = rng() % 10;
      // Offsets near piece edges are where a slip would show.
      const std::uint64_t edge = (rng() % 4) * unit;
      const std::uint64_t at = (rng() % 2 ? edge + rng() % 64 - std::min<std::uint64_t>(edge, 32)
                                          : rng() % (4 * unit));
      if (pick < 7) {
        base::Bytes data(static_cast<std::size_t>(rng() % (unit + 100)));
        fill(data);
        content.write(at, data);
        model.write(at, data);
      } else {
        content.resize(at);
        model.bytes.resize(static_cast<std::size_t>(at), 0);
      }
      ASSERT_EQ(content.size(), model.bytes.size()) << "run " << run << " step " << step;
      const auto from = rng() % (model.bytes.size() + 10);
      const auto count = rng() % (2 * kPiece);
      const auto got = content.read(from, count);
      base::Bytes expected;
      if (from < model.bytes.size()) {
        const auto end = std::min<std::uint64_t>(model.bytes.size(), from + count);
        expected.assign(model.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                        model.bytes.begin() + static_cast<std::ptrdiff_t>(end));
      }
      ASSERT_TRUE(got == expected) << "run " << run << " step " << step << " read at " << from;
    }
    ASSERT_TRUE(content.whole() == model.bytes) << "run " << run;
  }
}

TEST(PendingContent, AGrowthBySizeIsNotHeldAndReadsAsZeros) {
  PendingContent content(base::to_bytes("abc"));
  content.resize(std::uint64_t{1} << 40);
  EXPECT_EQ(content.held(), 3u);
  EXPECT_EQ(content.read((std::uint64_t{1} << 40) - 2, 10), base::Bytes(2, 0));
  content.resize(2);
  content.write(5, base::to_bytes("z"));
  EXPECT_EQ(content.whole(), base::to_bytes(std::string("ab\0\0\0z", 6)));
}

// A write far past the end makes a piece for what it writes, not for the gap before it; the gap
// reads as zeros, also once written over in part or cut back into.
TEST(PendingContent, AGapBeforeAWriteIsNotHeldAndReadsAsZeros) {
  PendingContent content(base::to_bytes("abc"));
  content.write(700 * kPiece + 5, base::to_bytes("zz"));
  EXPECT_EQ(content.size(), 700 * kPiece + 7);
  EXPECT_EQ(content.resident(), 2 * kPiece);
  EXPECT_EQ(content.read(700 * kPiece + 3, 10), base::to_bytes(std::string("\0\0zz", 4)));
  EXPECT_EQ(content.read(3, 4), base::Bytes(4, 0));
  content.write(kPiece - 1, base::to_bytes("xy"));  // into the first piece and one not held
  EXPECT_EQ(content.resident(), 3 * kPiece);
  EXPECT_EQ(content.read(kPiece - 2, 4), base::to_bytes(std::string("\0xy\0", 4)));
  content.resize(kPiece + 1);
  EXPECT_EQ(content.resident(), 2 * kPiece);
  content.write(kPiece + 4, base::to_bytes("w"));  // what was cut off reads as zeros again
  Model model;
  model.write(0, base::to_bytes("abc"));
  model.write(kPiece - 1, base::to_bytes("x"));
  model.write(kPiece, base::to_bytes("y"));
  model.write(kPiece + 4, base::to_bytes("w"));
  EXPECT_TRUE(content.whole() == model.bytes);
}

// The pieces of a large file that went are taken again by the next one, holding what they held:
// where the new file's writes do not cover them they still read as zeros. Left alone, they go
// back to the system.
TEST(PendingContent, APieceTakenAgainReadsAsZerosWhereNotWritten) {
  const base::Bytes ones(static_cast<std::size_t>(3 * kPiece), 0xff);
  (void)release_spare_pieces(std::chrono::seconds(0));
  { PendingContent gone(ones); }
  ASSERT_GT(spare_piece_bytes(), 0u) << "a large file's pieces are kept for the next one";
  PendingContent content;
  const base::Bytes half(static_cast<std::size_t>(kPiece / 2), 'h');
  content.write(100, half);                              // the first piece, from its 100th byte
  content.write(2 * kPiece + 7, base::to_bytes("t"));    // a gap, then a byte into a third
  Model model;
  model.write(100, half);
  model.write(2 * kPiece + 7, base::to_bytes("t"));
  EXPECT_TRUE(content.whole() == model.bytes);
  EXPECT_EQ(content.read(0, 100), base::Bytes(100, 0));
  EXPECT_EQ(content.read(2 * kPiece, 8), base::to_bytes(std::string("\0\0\0\0\0\0\0t", 8)));
  EXPECT_EQ(release_spare_pieces(std::chrono::hours(1)), 0u) << "kept while in use";
  EXPECT_GT(release_spare_pieces(std::chrono::seconds(0)), 0u);
  EXPECT_EQ(spare_piece_bytes(), 0u);
}

// So are the pieces of files past the heap buffer and still small (a copy of many of them maps
// one each otherwise): such a file after another reads as zeros wherever it was not written,
// whatever the one before held.
TEST(PendingContent, ASmallFilesPieceTakenAgainReadsAsZerosWhereNotWritten) {
  (void)release_spare_pieces(std::chrono::seconds(0));
  constexpr std::size_t kPast = PendingContent::kHeapBytes;
  const base::Bytes ones(kPast + 64 * 1024, 0xff);
  { PendingContent gone(ones); }
  ASSERT_GT(spare_piece_bytes(), 0u) << "a small file's piece is kept for the next one";
  PendingContent content;
  content.write(5000, base::to_bytes("small"));
  content.write(kPast + 20000, base::to_bytes("x"));
  content.resize(kPast + 30000);
  Model model;
  model.write(5000, base::to_bytes("small"));
  model.write(kPast + 20000, base::to_bytes("x"));
  model.bytes.resize(kPast + 30000, 0);
  EXPECT_TRUE(content.whole() == model.bytes);
  EXPECT_EQ(content.read(0, 5000), base::Bytes(5000, 0));
  EXPECT_EQ(content.read(kPast + 20001, 100), base::Bytes(100, 0));
  EXPECT_EQ(spare_piece_bytes(), 0u) << "taken again, not mapped anew";
}

// A small file takes no piece, only what its bytes need of the heap; written on past the heap
// buffer, in steps that cross it and with a gap left before a write, it keeps every byte, and
// cut back it holds its bytes in the heap again.
TEST(PendingContent, ASmallFileGrownPastTheHeapBufferKeepsEveryByte) {
  constexpr std::size_t kHeap = PendingContent::kHeapBytes;
  auto bytes = [](std::size_t n, std::uint8_t seed) {
    base::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::size_t>> writes;  // offset, length
  };
  const Case cases[] = {
      {"front to back in 4 KiB", {}},
      {"one write across the bound", {{0, 1024}, {kHeap - 100, 300}}},
      {"a gap up to the bound, then past it", {{0, 10}, {kHeap, 1}}},
      {"a gap past the bound", {{0, 1024}, {kHeap + 5000, 10}, {kHeap - 3, 6}}},
      {"far past the first piece", {{0, 1024}, {3 * kPiece + 1, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto writes = c.writes;
    if (writes.empty())
      for (std::uint64_t at = 0; at < 2 * kHeap; at += 4096) writes.emplace_back(at, 4096);
    PendingContent content;
    Model model;
    content.write(0, bytes(1024, 1));
    model.write(0, bytes(1024, 1));
    EXPECT_FALSE(content.in_pieces());
    EXPECT_LT(content.resident(), kPiece) << "a small file maps no piece";
    std::uint8_t seed = 2;
    for (const auto& [at, n] : writes) {
      const auto data = bytes(n, seed++);
      content.write(at, data);
      model.write(at, data);
      ASSERT_EQ(content.size(), model.bytes.size());
    }
    EXPECT_TRUE(content.in_pieces());
    ASSERT_TRUE(content.whole() == model.bytes);
    const auto mid = content.read(kHeap - 50, 100);
    EXPECT_TRUE(std::equal(mid.begin(), mid.end(),
                           model.bytes.begin() + static_cast<std::ptrdiff_t>(kHeap - 50)));
    content.resize(0);
    model.bytes.clear();
    content.write(7, bytes(100, 9));
    model.write(7, bytes(100, 9));
    EXPECT_FALSE(content.in_pieces()) << "emptied, it starts in the heap again";
    EXPECT_TRUE(content.whole() == model.bytes);
  }
}

TEST(SharedTotal, SharesTakeWithinTheLimitAndGiveBackWhenTheyGo) {
  SharedTotal total(100);
  SharedTotal::Share a(total);
  EXPECT_TRUE(a.set(60));
  {
    SharedTotal::Share b(total);
    EXPECT_FALSE(b.set(41)) << "past the limit";
    EXPECT_EQ(b.amount(), 0u);
    EXPECT_TRUE(b.set(40));
    EXPECT_FALSE(a.set(61));
    EXPECT_EQ(total.total(), 100u);
    total.set_limit(50);
    EXPECT_TRUE(a.set(30)) << "a smaller share always";
    SharedTotal::Share moved(std::move(b));
    EXPECT_EQ(total.total(), 70u);
  }
  EXPECT_EQ(total.total(), 30u) << "a share that goes gives back";
}

}  // namespace
}  // namespace drive
