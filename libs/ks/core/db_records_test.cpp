/*
 * Pins the stored byte form of the core's records and checks the tables built on them. The
 * encoding tests compare hex strings with the encoder's output and feed altered bytes back to the
 * decoder. The table tests go through insert, lookup, apply and pending output, and the last one
 * writes a database to a temporary directory and reopens it. A shared id and a sample metadata
 * builder supply the records, while keys are generated afresh in the tests that need them, so
 * expected bytes holding a key are assembled at run time.
 */
#include "ks/core/db_records.h"

#include <gtest/gtest.h>

#include "base/codec/varint.h"
#include "ks/model/secret_key.h"

namespace {

using namespace ks::core;
using namespace ks::encoding;
using base::from_hex;
using base::to_hex;
using base::codec::decode_varint;
using base::codec::encode_varint;
namespace m = ks::model;

const base::Uuid kRecordId =
    base::Uuid::from_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
// The leading 10 is the length, 16 in hex, so an encoded id takes 17 bytes.
const std::string kIdHex = "100102030405060708090a0b0c0d0e0f10";

// Gives the decoder's message, or a marker no real message equals, so an input that unexpectedly
// decodes shows up as an ordinary mismatch. The hex must be valid, since the result of from_hex is
// dereferenced unchecked.
template <class T>
std::string decode_error(std::string_view hex) {
  auto r = decode_varint<T>(*from_hex(hex));
  return r ? "<decoded>" : r.error().message();
}

m::AESEncrypted<m::AesKey> sealed(std::string_view value_hex, std::string_view nonce_hex) {
  return {*from_hex(value_hex), *from_hex(nonce_hex)};
}

// Fields not set here keep their defaults, and the golden string depends on that: not deleted, no
// document hmac, no attachment_of. The one grant uses the owner for both of its keys.
m::MetaV2 sample_meta(const m::PublicKey& owner) {
  m::MetaV2 v;
  v.id = kRecordId;
  v.file_type = m::file_type::Folder{};
  v.parent = kRecordId;
  v.name = m::SecretFileName{{*from_hex("aabb"), *from_hex("0c")}, m::Hmac{}};
  v.owner = owner;
  v.doc_size = 5;
  v.user_access_keys.push_back({m::UserAccessMode::Owner, owner, owner, sealed("01", "02"), false});
  v.folder_access_key = sealed("0304", "05");
  return v;
}

TEST(DbRecords, GoldenForms) {
  // Signed integers are zigzag coded, so -1 becomes 1. The whole is variant index 1, the 17-byte
  // id and that one byte, 19 in all.
  EXPECT_EQ(to_hex(encode_varint(DocEvent{doc_event::Write{kRecordId, -1}})), "01" + kIdHex + "01");
  EXPECT_EQ(encode_varint(DocEvent{doc_event::Write{kRecordId, -1}}).size(), 19u);
  EXPECT_EQ(to_hex(encode_varint(m::FileType{m::file_type::Folder{}})), "01");
  EXPECT_EQ(to_hex(encode_varint(m::FileType{m::file_type::Link{kRecordId}})), "02" + kIdHex);

  tallydb::SingleTable<std::int64_t> last_synced;
  EXPECT_EQ(to_hex(last_synced.snapshot().value()), "00");
  ASSERT_TRUE(last_synced.set(1700000000000));
  // The first 01 marks a present value, where the empty table above gave 00. Zigzag doubles
  // 1700000000000 to 3400000000000, which is 0x03179fcad000; fd announces eight little-endian
  // bytes.
  EXPECT_EQ(to_hex(last_synced.take_pending(1)), "01fd00d0ca9f17030000");

  // Each input is a lone index one past the last alternative, so the index has to be refused
  // before any payload is read. For UserAccessInfo the mode is the first field, which is why one
  // byte is enough.
  const struct {
    std::string_view name;
    std::string error;
    std::string expected;
  } failures[] = {
      {"DocEvent index", decode_error<DocEvent>("02"),
       "OtherString(\"invalid value: integer `2`, expected variant index 0 <= i < 2\")"},
      {"Meta index", decode_error<m::Meta>("02"),
       "OtherString(\"invalid value: integer `2`, expected variant index 0 <= i < 2\")"},
      {"FileType index", decode_error<m::FileType>("03"),
       "OtherString(\"invalid value: integer `3`, expected variant index 0 <= i < 3\")"},
      {"UserAccessMode index", decode_error<m::UserAccessInfo>("03"),
       "OtherString(\"invalid value: integer `3`, expected variant index 0 <= i < 3\")"},
  };
  for (const auto& f : failures) EXPECT_EQ(f.error, f.expected) << f.name;
}

TEST(DbRecords, SignedMetaRoundTripsFieldByField) {
  const auto key = m::SecretKey::generate();
  const auto pk = key.public_key();
  m::SignedMeta sm{{m::Meta{sample_meta(pk)}, -7}, base::Bytes(64, 0x5A), pk};
  const base::Bytes b = encode_varint(sm);
  // 0x41 is 65, the length of an uncompressed public key, so each key takes 66 bytes here.
  const std::string pk_hex = "41" + to_hex(pk.view());
  // The name's hmac is a fixed array and carries no length, unlike the byte strings around it.
  // Optional fields start with 00 or 01, and the timestamp -7 zigzags to 13, written 0d.
  const std::string expected = "01" + kIdHex + "01" + kIdHex +  // V2, id, Folder, parent
                               "02aabb"
                               "010c" +
                               std::string(64, '0') +  // name: ciphertext, nonce, hmac
                               pk_hex +
                               "00"
                               "0105"
                               "00" +  // owner, not deleted, doc_size 5, no hmac
                               "01"
                               "02" +
                               pk_hex + pk_hex +
                               "0101"
                               "0102"
                               "00" +  // one grant
                               "020304"
                               "0105" +  // folder_access_key
                               "00" +    // attachment_of absent
                               "0d"
                               "40" +
                               to_hex(base::Bytes(64, 0x5A)) +
                               pk_hex;  // timestamp -7, signature, key
  EXPECT_EQ(to_hex(b), expected);
  auto back = decode_varint<m::SignedMeta>(b);
  ASSERT_TRUE(back) << back.error().message();
  // Encoding the decoded value again compares every encoded field at once.
  EXPECT_EQ(encode_varint(*back), b);

  // A grant whose deleted byte is 2.
  base::Bytes bad = b;
  // Sums the encoded sizes of everything before the grant's deleted byte: 73 up to the end of the
  // name, 66 for the owner, 5 through the grant count, then 1 for the mode, 132 for two keys and 4
  // for the sealed key, giving 281.
  const std::size_t deleted_at =
      1 + 17 + 1 + 17 + 3 + 2 + 32 + 66 + 1 + 2 + 1 + 1 + 1 + 66 + 66 + 2 + 2;
  // Catches a layout change that moves the offset onto a nonzero byte, before the wrong field is
  // altered.
  ASSERT_EQ(bad[deleted_at], 0u);
  bad[deleted_at] = 2;
  EXPECT_EQ(decode_varint<m::SignedMeta>(bad).error().message(), "InvalidBooleanValue(2)");
}

TEST(DbRecords, GetFileGivesTheStoredMetadataOrFileNonexistent) {
  const auto pk = m::SecretKey::generate().public_key();
  MetadataTable table;
  m::SignedMeta sm{{m::Meta{sample_meta(pk)}, 3}, base::Bytes(64, 1), pk};
  ASSERT_TRUE(table.insert(kRecordId, sm));
  auto found = get_file(table, kRecordId);
  ASSERT_TRUE(found);
  // Equal addresses show that the result refers to the table's own value and not to a copy.
  EXPECT_EQ(&found->get(), table.get(kRecordId));
  auto missing = get_file(table, base::Uuid::new_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ks::KsErrKind::FileNonexistent);
}

TEST(DbRecords, MetadataTableRejectsATrailingByte) {
  MetadataTable t;
  const auto pk = m::SecretKey::generate().public_key();
  base::Bytes diff;
  base::codec::VarintWriter w(diff);
  tallydb::encode_diff<0>(w, kRecordId, m::SignedMeta{{m::Meta{sample_meta(pk)}, 1}, {}, pk});
  // Added before framing, so the frame's length covers the extra byte and the complaint comes from
  // decoding the record, with 1 byte left over.
  diff.push_back(0);
  base::Bytes payload;
  tallydb::append_framed(payload, diff);
  EXPECT_EQ(t.apply(1, payload).error(), tallydb::DbError(tallydb::db_error::TrailingBytes{1}));
}

TEST(DbRecords, MetadataReadsReportMissingFiles) {
  MetadataTable t;
  const auto pk = m::SecretKey::generate().public_key();
  auto missing = get_meta(t, kRecordId);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ks::KsErrKind::FileNonexistent);
  ASSERT_TRUE(t.insert(kRecordId, m::SignedMeta{{m::Meta{sample_meta(pk)}, 1}, {}, pk}));
  EXPECT_EQ(get_meta(t, kRecordId).value(), t.get(kRecordId));
  EXPECT_EQ(all_metas(t).value(), std::vector<const m::SignedMeta*>{t.get(kRecordId)});
}

TEST(DbRecords, CompressedUsernameKeysAreRewrittenUncompressed) {
  const auto pk = m::SecretKey::generate().public_key();
  base::Bytes compressed(33);
  // A compressed point is 02 or 03 by the parity of y, followed by the 32 bytes of x. Byte 64 is
  // the last of y, so its low bit is the parity.
  compressed[0] = static_cast<std::uint8_t>(0x02 | (pk.bytes()[64] & 1));
  std::copy(pk.bytes().begin() + 1, pk.bytes().begin() + 33, compressed.begin() + 1);

  // Built by hand so that the key goes in with its 33-byte form.
  base::Bytes diff = *from_hex("00");  // Insert
  base::codec::VarintWriter w(diff);
  w.write_byte_string(compressed);
  w.write_text("alice");
  base::Bytes payload;
  tallydb::append_framed(payload, diff);

  UsernameTable names;
  ASSERT_TRUE(names.apply(1, payload));
  ASSERT_NE(names.get(pk), nullptr);
  EXPECT_EQ(*names.get(pk), "alice");
  ASSERT_TRUE(names.insert(pk, "alice"));
  const base::Bytes written = names.take_pending(2);
  // Sixteen hex digits skip the 8-byte frame header; then come 00 for Insert and 41, the
  // uncompressed key length.
  EXPECT_EQ(to_hex(written).substr(16, 4), "0041");
  // Header, tag, key with its length, and the text with its length: 81 bytes.
  EXPECT_EQ(written.size(), 8u + 1 + 66 + 6);
}

TEST(DbRecords, CoreV5OpensAndKeepsEveryTable) {
  // mkdtemp overwrites the six X characters in place, so this has to be a writable array.
  char t[] = "/tmp/ks-db-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(t);
  const auto key = m::SecretKey::generate();
  {
    auto db = CoreV5Schema::open({.path = dir / "CoreV5", .create_dir = true});
    ASSERT_TRUE(db) << db.error().message();
    auto tx = db->begin_transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->table<0>().set(m::Account{"alice", "https://api.example", key}));
    ASSERT_TRUE(db->table<3>().insert(
        kRecordId, m::SignedMeta{{m::Meta{sample_meta(key.public_key())}, 3}, {}, key.public_key()}));
    ASSERT_TRUE(db->table<5>().insert(key.public_key(), "alice"));
    ASSERT_TRUE(db->table<6>().push(doc_event::Read{kRecordId, 9}));
    ASSERT_TRUE(db->table<10>().push(kRecordId));
    ASSERT_TRUE(db->commit_transaction(std::move(*tx)));
  }
  // The first database object is gone at the end of the block above, so the values below come from
  // what was stored on disk.
  auto db = CoreV5Schema::open({.path = dir / "CoreV5", .read_only = true});
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->table<0>().get()->username, "alice");
  EXPECT_EQ(db->table<3>().get(kRecordId)->timestamped_value.timestamp, 3);
  EXPECT_EQ(*db->table<5>().get(key.public_key()), "alice");
  EXPECT_EQ(db->table<6>().get(), (std::vector<DocEvent>{doc_event::Read{kRecordId, 9}}));
  EXPECT_EQ(db->table<10>().get(), std::vector<base::Uuid>{kRecordId});
  std::filesystem::remove_all(dir);
}

}  // namespace
