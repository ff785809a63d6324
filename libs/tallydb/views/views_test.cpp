/*
 * Runs list, lookup and single tables through direct writes, payloads applied as if read from a
 * log, snapshots and rollbacks, and compares content, errors and, in places, the exact bytes. List
 * and lookup payloads are a run of length-prefixed diffs, while a single table's payload is one
 * bare optional value. Most tests go round the same loop: write to one table, take its pending
 * bytes or snapshot, apply them to another and compare. Where a starting state is needed,
 * take_pending is called first, so that the setup writes no longer count as pending.
 */
#include <gtest/gtest.h>

#include "tallydb/views/list.h"
#include "tallydb/views/lookup.h"
#include "tallydb/views/single.h"
#include "tallydb/test_support.h"

namespace {

using namespace tallydb::test_support;

using namespace tallydb;
using base::Uuid;

// Appends to `out`, so several calls on one buffer build a single payload of several changes,
// applied in call order.
template <class D>
void frame(Bytes& out, const D& diff) {
  encode_framed(out, diff);
}

TEST(ListTable, ApplyEdgeCases) {
  using L = ListDiff<std::int64_t>;
  struct Case {
    std::vector<std::int64_t> start;
    std::vector<L> diffs;
    std::optional<DbError> error;
    std::vector<std::int64_t> end;
  };
  // An insert takes an index from 0 up to and including the length: on {1, 2}, index 2 appends and
  // index 3 fails with the index and the length. A remove needs an existing element, so index 2
  // already fails there.
  const Case cases[] = {
      {{1, 2}, {ListInsert<std::int64_t>{2, 9}}, std::nullopt, {1, 2, 9}},
      {{1, 2}, {ListInsert<std::int64_t>{0, 9}}, std::nullopt, {9, 1, 2}},
      {{1, 2}, {ListInsert<std::int64_t>{3, 9}}, DbError{db_error::IndexOutOfBounds{3, 2}}, {1, 2}},
      {{1, 2}, {ListRemove{2}}, DbError{db_error::IndexOutOfBounds{2, 2}}, {1, 2}},
      {{}, {ListRemove{0}}, DbError{db_error::IndexOutOfBounds{0, 0}}, {}},
      {{1, 2, 3}, {ListRemove{1}}, std::nullopt, {1, 3}},
      {{}, {DiffClear{}}, std::nullopt, {}},
      {{4}, {DiffClear{}, ListPush<std::int64_t>{5}}, std::nullopt, {5}},
      // Earlier diffs of a failing payload stay applied.
      {{},
       {ListPush<std::int64_t>{1}, ListPush<std::int64_t>{2}, ListRemove{5}},
       DbError{db_error::IndexOutOfBounds{5, 2}},
       {1, 2}},
      {{7}, {}, std::nullopt, {7}},
  };
  for (const auto& c : cases) {
    ListTable<std::int64_t> t;
    for (auto v : c.start) ASSERT_TRUE(t.push(v));
    (void)t.take_pending(3);
    // 3 when the case has a starting row; with an empty start nothing was pending, so the table
    // keeps its initial value.
    const auto before = t.last_modified();
    Bytes payload;
    for (const auto& d : c.diffs) frame(payload, d);
    auto r = t.apply(10, payload);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(t.last_modified(), before);
    } else {
      // The case without diffs gets here too: an empty payload is valid for a list, and still
      // moves last_modified to 10.
      EXPECT_TRUE(r);
      EXPECT_EQ(t.last_modified(), 10u);
    }
    EXPECT_EQ(t.get(), c.end);
  }
}

TEST(ListTable, MalformedFrames) {
  ListTable<std::int64_t> t;
  Bytes trailing;
  append_framed(trailing, *base::from_hex("0002aabbcc"));  // Push(1) and 3 bytes more
  EXPECT_EQ(t.apply(1, trailing).error(), DbError(db_error::TrailingBytes{3}));
  // A frame starts with an eight-byte length, so seven bytes cannot hold even the header; the
  // error carries the 7 bytes found.
  Bytes short_frame = *base::from_hex("00000000000000");
  EXPECT_EQ(t.apply(1, short_frame).error(), DbError(db_error::IncompleteLog{7}));
  Bytes bad;
  // The frame itself is whole here, but its one byte does not decode as a diff, hence Decode and
  // not IncompleteLog.
  append_framed(bad, *base::from_hex("04"));
  EXPECT_TRUE(t.apply(1, bad).error().is<db_error::Decode>());
}

TEST(LookupTable, ApplyAndWrites) {
  LookupTable<Uuid, std::string> t;
  Bytes payload;
  frame(payload, LookupDiff<Uuid, std::string>{LookupInsert<Uuid, std::string>{id(1), "a"}});
  frame(payload, LookupDiff<Uuid, std::string>{LookupInsert<Uuid, std::string>{id(1), "b"}});
  // Replaying a remove of a key that is not there is no error; the apply below must succeed with
  // it.
  frame(payload, LookupDiff<Uuid, std::string>{LookupRemove<Uuid>{id(9)}});
  ASSERT_TRUE(t.apply(4, payload));
  EXPECT_EQ(*t.get(id(1)), "b");
  EXPECT_EQ(t.get().size(), 1u);

  Bytes clear_then_insert;
  frame(clear_then_insert, LookupDiff<Uuid, std::string>{DiffClear{}});
  frame(clear_then_insert,
        LookupDiff<Uuid, std::string>{LookupInsert<Uuid, std::string>{id(2), "c"}});
  ASSERT_TRUE(t.apply(5, clear_then_insert));
  EXPECT_EQ(t.keys(), std::vector<Uuid>{id(2)});

  // An absent key records nothing; a clear of an empty map records one frame.
  EXPECT_EQ(t.remove(id(7)).value(), std::nullopt);
  EXPECT_FALSE(t.has_pending());
  LookupTable<Uuid, std::string> empty;
  ASSERT_TRUE(empty.clear());
  // Eight big-endian bytes of length, here 1, then the single byte 02 of the clear itself.
  EXPECT_EQ(base::to_hex(empty.take_pending(1)), "000000000000000102");

  EXPECT_EQ(t.insert(id(2), "d").value(), "c");
  EXPECT_EQ(t.remove(id(2)).value(), "d");
  Bytes pending = t.take_pending(6);
  EXPECT_EQ(t.last_modified(), 6u);
  // Starts with another value under the same key, to show that the pending insert and remove leave
  // nothing behind whatever the table held for that key.
  LookupTable<Uuid, std::string> replayed;
  ASSERT_TRUE(replayed.insert(id(2), "x"));
  (void)replayed.take_pending(1);
  ASSERT_TRUE(replayed.apply(6, pending));
  EXPECT_TRUE(replayed.get().empty());
}

// A transaction's pending bytes, however many, are whole changes in pieces of about a megabyte,
// the same bytes in the same order whether taken whole or in pieces, and apply as one payload.
TEST(LookupTable, PendingBytesComeInPiecesOfWholeChanges) {
  // Values average several hundred bytes, so the three runs give well under one megabyte, a little
  // over one, and several.
  for (const std::size_t writes : {std::size_t{3}, std::size_t{3000}, std::size_t{9000}}) {
    LookupTable<std::int64_t, std::string> whole, pieces;
    for (std::size_t i = 0; i < writes; ++i) {
      // Keys wrap at 2500, so the longer runs also overwrite and reinsert keys.
      const auto k = static_cast<std::int64_t>(i % 2500);
      const std::string v(100 + i % 900, static_cast<char>('a' + i % 26));
      for (auto* t : {&whole, &pieces}) {
        // Removes the key inserted one step earlier: i = 10 removes key 9. The steps where k wraps
        // to 0 (0, 2500, 5000, 7500) leave other remainders by 11, so k - 1 is not negative here.
        if (i % 11 == 10) {
          ASSERT_TRUE(t->remove(k - 1));
        } else if (i == 5000) {
          // Reached in the 9000 run alone, which puts a clear in the middle of the pending bytes,
          // with changes on both sides of it.
          ASSERT_TRUE(t->clear());
        } else {
          ASSERT_TRUE(t->insert(k, v));
        }
      }
    }
    const Bytes want = whole.take_pending(2);
    const std::vector<Bytes> got = pieces.take_pending_pieces(2);
    EXPECT_EQ(pieces.last_modified(), 2u);
    EXPECT_FALSE(pieces.has_pending());
    Bytes joined;
    for (const Bytes& p : got) {
      EXPECT_FALSE(p.empty());
      // A piece may pass one megabyte by the change that fills it, so the bound is two; values
      // here are at most 999 bytes long.
      EXPECT_LE(p.size(), std::size_t{2} << 20) << writes;
      // Each piece is whole frames: it applies on its own.
      LookupTable<std::int64_t, std::string> alone;
      // Later pieces may remove keys that this empty table never had, which applies without error.
      EXPECT_TRUE(alone.apply(1, p)) << writes;
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(joined, want) << writes;
    // The split must happen exactly when the total passes one megabyte: the small run stays in one
    // piece.
    EXPECT_EQ(got.size() > 1, want.size() > (std::size_t{1} << 20)) << writes;
    LookupTable<std::int64_t, std::string> replayed;
    ASSERT_TRUE(replayed.apply(2, want));
    EXPECT_TRUE(replayed.get() == whole.get()) << writes;
    EXPECT_TRUE(pieces.get() == whole.get()) << writes;
  }
}

TEST(LookupTable, ValuesFollowTheKeysOrder) {
  LookupTable<std::int64_t, std::string> t;
  EXPECT_TRUE(t.values().empty());
  for (std::int64_t k = 0; k < 50; ++k) ASSERT_TRUE(t.insert(k, std::to_string(k)));
  // No order is assumed for the keys, just that values() lists its entries in the same one.
  const auto keys = t.keys();
  const auto values = t.values();
  ASSERT_EQ(values.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(values[i].get(), std::to_string(keys[i]));
    EXPECT_EQ(&values[i].get(), t.get(keys[i]));  // the stored value itself, not a copy
  }
}

TEST(LookupTable, UuidKeysHashByTheirFirstEightBytes) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  // Bytes 01 to 08 read as a little-endian number; bytes 09 to 10 hex play no part in the hash.
  EXPECT_EQ(UuidHasher{}(Uuid::from_bytes(b)), 0x0807060504030201ull);
}

TEST(SingleTable, OnlyTheLastSetIsPending) {
  SingleTable<std::int64_t> t;
  EXPECT_EQ(t.set(1).value(), std::nullopt);
  EXPECT_EQ(t.set(5).value(), 1);
  // 01 says a value is present and 0a is 5 in zigzag form (5 doubled). There is no length prefix,
  // and the earlier set(1) leaves no trace.
  EXPECT_EQ(base::to_hex(t.take_pending(2)), "010a");
  EXPECT_EQ(t.last_modified(), 2u);
  // With nothing pending, the sequence number 3 is ignored.
  EXPECT_TRUE(t.take_pending(3).empty());
  EXPECT_EQ(t.last_modified(), 2u);

  struct Case {
    std::string_view payload;
    std::string_view error;  // empty: applies
  };
  // The cases share one table and run in order: the first empties it, the second sets 10 (hex 14
  // is 20, halved), and the failing ones must leave that 10 in place. Unlike a list, a single
  // table rejects an empty payload.
  const Case cases[] = {
      {"00", ""},
      {"0114", ""},
      {"010a00", "TrailingBytes { remaining_bytes: 1 }"},
      {"", "Decode(UnexpectedEnd { additional: 1 })"},
      {"02",
       "Decode(UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, "
       "found: 2 })"},
  };
  for (const auto& c : cases) {
    auto r = t.apply(9, *base::from_hex(c.payload));
    EXPECT_EQ(r ? std::string() : base::debug_string(r.error()), c.error) << c.payload;
  }
  EXPECT_EQ(t.get(), 10);
}

TEST(Views, SnapshotsRebuildTheContent) {
  SingleTable<Uuid> s;
  // An empty single table still has one byte to say that it holds no value; empty lists and
  // lookups give no bytes.
  EXPECT_EQ(base::to_hex(s.snapshot().value()), "00");
  ListTable<Uuid> l;
  LookupTable<Uuid, std::int64_t> m;
  EXPECT_TRUE(l.snapshot().value().empty());
  EXPECT_TRUE(m.snapshot().value().empty());
  ASSERT_TRUE(s.set(id(1)));
  for (std::uint8_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(l.push(id(i)));
    ASSERT_TRUE(m.insert(id(i), -i));
  }
  SingleTable<Uuid> s2;
  ListTable<Uuid> l2;
  LookupTable<Uuid, std::int64_t> m2;
  ASSERT_TRUE(s2.apply(1, s.snapshot().value()));
  ASSERT_TRUE(l2.apply(1, l.snapshot().value()));
  ASSERT_TRUE(m2.apply(1, m.snapshot().value()));
  EXPECT_EQ(s2.get(), s.get());
  EXPECT_EQ(l2.get(), l.get());
  EXPECT_EQ(m2.get(), m.get());
}

TEST(Views, RollbackReturnsToTheLastTakenState) {
  SingleTable<std::int64_t> s;
  ListTable<std::int64_t> l;
  LookupTable<Uuid, std::int64_t> m;
  ASSERT_TRUE(s.set(1));
  ASSERT_TRUE(l.push(1));
  ASSERT_TRUE(m.insert(id(1), 1));
  ASSERT_TRUE(m.insert(id(2), 2));
  (void)s.take_pending(1);
  (void)l.take_pending(1);
  (void)m.take_pending(1);
  // `auto` makes a copy, so the changes below cannot alter what the rollback is compared with.
  const auto m_before = m.get();

  ASSERT_TRUE(s.set(2));
  ASSERT_TRUE(s.set(3));
  ASSERT_TRUE(l.push(2));
  ASSERT_TRUE(l.push(3));
  ASSERT_TRUE(m.insert(id(1), 10));
  ASSERT_TRUE(m.remove(id(2)));
  ASSERT_TRUE(m.insert(id(3), 3));
  // The clear comes after an overwrite, a remove and an insert and is followed by another insert,
  // so the rollback must restore entries lost in different ways.
  ASSERT_TRUE(m.clear());
  ASSERT_TRUE(m.insert(id(4), 4));
  s.rollback();
  l.rollback();
  m.rollback();
  EXPECT_EQ(s.get(), 1);
  EXPECT_EQ(l.get(), std::vector<std::int64_t>{1});
  EXPECT_EQ(m.get(), m_before);
  EXPECT_FALSE(s.has_pending() || l.has_pending() || m.has_pending());

  // A value that was absent before returns to absent.
  SingleTable<std::int64_t> fresh;
  ASSERT_TRUE(fresh.set(4));
  fresh.rollback();
  EXPECT_EQ(fresh.get(), std::nullopt);
}

}  // namespace
