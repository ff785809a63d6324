/*
 * Pins the byte form of frames, events and diffs by comparing encoded output with hand-written
 * hex, then reads frames back through FrameCursor and single values through decode_exact. Failures
 * are compared as error values or as debug text, so the wording of decoder errors is fixed here
 * too. An expected literal that has to change means the stored format changed.
 */
#include "tallydb/frame.h"

#include <gtest/gtest.h>

#include "tallydb/views/diff.h"

namespace {

using namespace tallydb;
using base::from_hex;
using base::to_hex;

// The result is dereferenced unchecked, so the literal has to be valid hex.
Bytes hex(std::string_view h) {
  return *from_hex(h);
}

TEST(Frame, WorkedExampleByteForByte) {
  // Transaction 300 sets single-value table 1 to the signed integer 5.
  Bytes table_payload = base::codec::encode_varint(std::optional<std::int64_t>{5});
  // 01 says the optional holds a value; 0a is the signed 5 in zigzag form, 5 * 2 = 10.
  EXPECT_EQ(to_hex(table_payload), "010a");
  Bytes events;
  encode_framed_event(events, Event{1, std::nullopt, table_payload});
  // Five body bytes: table id 01, 00 for the absent last_modified, payload length 02, then the
  // payload 010a.
  EXPECT_EQ(to_hex(events),
            "0000000000000005"
            "010002010a");
  Bytes record;
  encode_framed_entry(record, EventsEntry{300, events});
  // The body is 0x12 = 18 bytes: variant index 00, three bytes of seq_no, payload length 0d and 13
  // payload bytes. 300 is above 250, so it takes the marker fb and two little-endian bytes, 2c 01.
  const std::string expected =
      "0000000000000012"
      "00"
      "fb2c01"
      "0d"
      "0000000000000005010002010a";
  EXPECT_EQ(to_hex(record), expected);
  EXPECT_EQ(record.size(), 26u);

  FrameCursor c(record);
  auto e = c.next_log_entry();
  ASSERT_TRUE(e && *e);
  auto& ev = std::get<EventsEntry>(**e);
  EXPECT_EQ(ev.seq_no, 300u);
  EXPECT_EQ(to_hex(Bytes(ev.payload.begin(), ev.payload.end())), to_hex(events));
  // The end of the input is a success holding an empty optional, hence the dereference before the
  // test.
  EXPECT_FALSE(*c.next_log_entry());

  Bytes rotated;
  encode_framed_entry(rotated, RotatedEntry{});
  EXPECT_EQ(to_hex(rotated), "000000000000000101");
}

TEST(Frame, SeqNoForms) {
  // 250 is the largest one-byte value; 251, 65536 and 2^32 are the first to need two, four and
  // eight bytes behind a marker.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {250, "fa"}, {251, "fbfb00"}, {65536, "fc00000100"}, {1ull << 32, "fd0000000001000000"}};
  for (auto [seq, form] : cases) {
    Bytes b;
    encode_framed_entry(b, EventsEntry{seq, {}});
    // Cuts off the 8-byte header and the variant index in front, and the zero length of the empty
    // payload behind.
    EXPECT_EQ(to_hex(Bytes(b.begin() + 9, b.end() - 1)), form);
  }
  Bytes one;
  encode_framed_entry(one, EventsEntry{1, hex("000102030405060708090a0b")});
  EXPECT_EQ(to_hex(Bytes(one.begin() + 8, one.end())), "00010c000102030405060708090a0b");
}

TEST(Frame, ShortFramesAreIncomplete) {
  struct Case {
    std::string_view bytes;
    std::uint64_t remaining;
  };
  // The count covers the short frame's header as well: in the last case 8 + 17 = 25.
  const Case cases[] = {
      {"00", 1},
      {"00000000000000", 7},
      {"fffffffffffffff8", 8},  // 2^64 - 8: n + 8 would not fit
      {"ffffffffffffffff00", 9},
      {"0000000000000012"
       "0000000000000000000000000000000000",
       25},  // 18 announced, 17 there
  };
  for (const auto& c : cases) {
    auto in = hex(c.bytes);
    FrameCursor cur(in);
    auto f = cur.next_frame();
    ASSERT_FALSE(f) << c.bytes;
    EXPECT_EQ(f.error(), DbError(db_error::IncompleteLog{c.remaining})) << c.bytes;
    FrameCursor cur2(in);
    EXPECT_EQ(cur2.next_log_entry().error(), DbError(db_error::IncompleteLog{c.remaining}));
  }
  FrameCursor empty(Bytes{});
  EXPECT_FALSE(*empty.next_frame());
  EXPECT_FALSE(*empty.next_log_entry());
}

TEST(Frame, BadBodiesDoNotMoveTheCursor) {
  struct Case {
    std::string_view bytes;
    std::string_view debug;
  };
  // In order: a Rotated marker with a byte over, an unknown variant index, a 64-bit marker where
  // the 32-bit variant index belongs, and a payload announcing 5 bytes with 1 there, so 4 are
  // missing.
  const Case cases[] = {
      {"0000000000000002"
       "0101",
       "TrailingBytes { remaining_bytes: 1 }"},
      {"0000000000000001"
       "02",
       "Decode(OtherString(\"invalid value: integer `2`, expected variant index 0 <= i < 2\"))"},
      {"0000000000000009"
       "fd0000000000000000",
       "Decode(InvalidIntegerType { expected: U32, found: U64 })"},
      {"0000000000000004"
       "00010500",
       "Decode(UnexpectedEnd { additional: 4 })"},
  };
  for (const auto& c : cases) {
    auto in = hex(c.bytes);
    FrameCursor cur(in);
    auto e = cur.next_log_entry();
    ASSERT_FALSE(e) << c.bytes;
    EXPECT_EQ(base::debug_string(e.error()), c.debug);
    EXPECT_EQ(cur.position(), 0u);
  }
  // 253 in front of seq_no is fine.
  auto ok =
      hex("000000000000000b"
          "00fd0000000001000000"
          "00");
  FrameCursor cur(ok);
  auto e = cur.next_log_entry();
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(std::get<EventsEntry>(**e).seq_no, 1ull << 32);
}

TEST(Frame, DiffForms) {
  auto id = base::Uuid::from_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // The leading 10 is the length, 16, of the id's bytes.
  const std::string idh = "100102030405060708090a0b0c0d0e0f10";
  using L = ListDiff<base::Uuid>;
  using M = LookupDiff<base::Uuid, std::string>;
  EXPECT_EQ(to_hex(base::codec::encode_varint(L{DiffClear{}})), "03");
  EXPECT_EQ(to_hex(base::codec::encode_varint(L{ListRemove{300}})), "02fb2c01");
  EXPECT_EQ(to_hex(base::codec::encode_varint(L{ListPush<base::Uuid>{id}})), "00" + idh);
  EXPECT_EQ(to_hex(base::codec::encode_varint(M{DiffClear{}})), "02");
  EXPECT_EQ(to_hex(base::codec::encode_varint(M{LookupRemove<base::Uuid>{id}})), "01" + idh);
  EXPECT_EQ(
      base::debug_string(decode_exact<L>(hex("04")).error()),
      "Decode(OtherString(\"invalid value: integer `4`, expected variant index 0 <= i < 4\"))");
  EXPECT_EQ(
      base::debug_string(decode_exact<M>(hex("03")).error()),
      "Decode(OtherString(\"invalid value: integer `3`, expected variant index 0 <= i < 3\"))");
  // 02 alone is a complete clear, which leaves the 00 over.
  EXPECT_EQ(decode_exact<M>(hex("0200")).error(), DbError(db_error::TrailingBytes{1}));

  Bytes ev;
  encode_framed_event(ev, Event{6, std::nullopt, Bytes(20, 0xAB)});
  EXPECT_EQ(to_hex(Bytes(ev.begin() + 8, ev.begin() + 11)), "060014");
}

}  // namespace
