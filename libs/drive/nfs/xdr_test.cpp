#include "drive/nfs/xdr.h"

#include <gtest/gtest.h>

#include "base/hex_test_support.h"
#include "drive/nfs/record.h"

namespace drive::nfs::xdr_tests {

using base::test_support::hex;
using base::to_hex;

// The example file of RFC 4506, section 7: a name, an enumeration, an owner and data, each
// variable-length item padded to four bytes.
TEST(Xdr, EncodesAndDecodesTheRfcExample) {
  XdrWriter w;
  w.put_string("sillyprog");
  w.put_u32(2);  // EXEC
  w.put_string("john");
  w.put_opaque(base::as_bytes("(quit)"));
  EXPECT_EQ(w.bytes(), hex("00000009 73696c6c 7970726f 67000000 00000002 00000004 6a6f686e "
                           "00000006 28717569 74290000"));

  XdrReader r(w.bytes());
  EXPECT_EQ(r.get_string(255), "sillyprog");
  EXPECT_EQ(r.get_u32(), 2u);
  EXPECT_EQ(r.get_string(255), "john");
  EXPECT_EQ(base::as_text(r.get_opaque(1024)), "(quit)");
  EXPECT_TRUE(r.done());
}

TEST(Xdr, IntegersAreBigEndianAndHypersTwoWords) {
  XdrWriter w;
  w.put_u32(0x01020304);
  w.put_i32(-2);
  w.put_u64(0x1122334455667788ull);
  w.put_bool(true);
  EXPECT_EQ(to_hex(w.bytes()), "01020304fffffffe112233445566778800000001");
  XdrReader r(w.bytes());
  EXPECT_EQ(r.get_u32(), 0x01020304u);
  EXPECT_EQ(r.get_i32(), -2);
  EXPECT_EQ(r.get_u64(), 0x1122334455667788ull);
  EXPECT_TRUE(r.get_bool());
  EXPECT_TRUE(r.done());
}

// Every way input can fall short or overstate itself fails the reader, and nothing sized by
// the input is allocated.
TEST(Xdr, RefusesLengthsOverTheBoundOrTheInput) {
  struct Case {
    const char* what;
    std::string hex;
    std::size_t max;
  };
  const Case cases[] = {
      {"length over the bound", "00000005 68656c6c 6f000000", 4},
      {"length over the input", "ffffffff 00", 0xffffffff},
      {"padding missing", "00000001 41", 16},
      {"cut inside the length", "0000", 16},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.hex);
    XdrReader r(bytes);
    r.get_opaque(c.max);
    EXPECT_FALSE(r.ok()) << c.what;
    // A failed reader stays failed and reads zeros.
    EXPECT_EQ(r.get_u32(), 0u) << c.what;
    EXPECT_FALSE(r.done()) << c.what;
  }
  auto two = hex("00000002");
  XdrReader r(two);
  EXPECT_FALSE(r.get_bool());
  EXPECT_FALSE(r.ok()) << "only 0 and 1 are booleans";
}

TEST(Xdr, DoneOnlyAtTheLastByte) {
  auto bytes = hex("0000000100");
  XdrReader r(bytes);
  r.get_u32();
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.done());
}

std::vector<base::Bytes> drain(RecordAssembler& a) {
  std::vector<base::Bytes> out;
  while (auto r = a.next()) out.push_back(std::move(*r));
  return out;
}

TEST(RecordMarking, ReassemblesFragmentsSplitAcrossReads) {
  // One record in two fragments ("abc", then the last "de"), fed one byte at a time.
  auto stream = hex("00000003 616263 80000002 6465");
  RecordAssembler a;
  for (auto b : stream) {
    ASSERT_TRUE(a.feed(base::ByteView(&b, 1)));
  }
  auto records = drain(a);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(base::as_text(records[0]), "abcde");
}

TEST(RecordMarking, SeveralRecordsInOneRead) {
  auto stream = base::Bytes{};
  for (std::string_view s : {"one", "", "three"}) {
    auto f = frame_record(base::as_bytes(s));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // And half of a fourth, completed by the next read.
  auto fourth = frame_record(base::as_bytes("four"));
  stream.insert(stream.end(), fourth.begin(), fourth.begin() + 5);
  RecordAssembler a;
  ASSERT_TRUE(a.feed(stream));
  auto records = drain(a);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(base::as_text(records[0]), "one");
  EXPECT_TRUE(records[1].empty());
  EXPECT_EQ(base::as_text(records[2]), "three");
  ASSERT_TRUE(a.feed(base::ByteView(fourth).subspan(5)));
  records = drain(a);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(base::as_text(records[0]), "four");
}

TEST(RecordMarking, RefusesARecordOverTheBound) {
  // A garbage mark announcing 2 GiB, and a record grown past the bound fragment by fragment.
  RecordAssembler a(64);
  ASSERT_TRUE(a.feed(frame_record(base::as_bytes("fine"))));
  EXPECT_FALSE(a.feed(hex("ffffffff00")));
  EXPECT_FALSE(a.feed(frame_record(base::as_bytes("after")))) << "the stream stays refused";
  auto records = drain(a);
  ASSERT_EQ(records.size(), 1u) << "what came whole before the bad mark is still answered";

  RecordAssembler b(64);
  const base::Bytes part(40, 'x');
  base::Bytes first = hex("00000028");
  first.insert(first.end(), part.begin(), part.end());
  ASSERT_TRUE(b.feed(first));
  EXPECT_FALSE(b.feed(hex("80000028")));
}

TEST(RecordMarking, FramesOneLastFragment) {
  EXPECT_EQ(to_hex(frame_record(base::as_bytes("ab"))), "800000026162");
}

}  // namespace drive::nfs::xdr_tests

namespace drive::nfs {
namespace {

// A READ's data left where it is goes on the wire as put_opaque would have put it: the length,
// the bytes, the padding, after what came before it.
TEST(XdrWriterTail, TakesTheSameBytesAsOpaqueDataWrittenIn) {
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 1000u}) {
    auto content = std::make_shared<const base::Bytes>(n + 7, std::uint8_t{0xab});
    const auto view = base::ByteView(*content).subspan(7, n);
    XdrWriter copied, kept;
    for (auto* w : {&copied, &kept}) {
      w->put_u32(1);
      w->put_bool(true);
    }
    copied.put_opaque(view);
    kept.put_opaque_tail(view, content);
    EXPECT_EQ(kept.size(), copied.size()) << n;
    EXPECT_EQ(kept.tail().size(), n);
    EXPECT_EQ(kept.tail_padding(), xdr_pad(n));
    EXPECT_EQ(kept.take(), copied.take()) << n;
  }
}

}  // namespace
}  // namespace drive::nfs
