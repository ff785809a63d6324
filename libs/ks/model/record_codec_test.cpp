// The records' encodings, which derive from their field lists: golden layouts and round trips of
// random records in both binary encodings.
#include <gtest/gtest.h>

#include <random>

#include "base/codec/varint.h"
#include "ks/encoding/fixed.h"
#include "ks/model/account.h"
#include "ks/model/meta.h"
#include "base/hex_test_support.h"

namespace ks::model {
namespace {

using base::test_support::hex;

using ks::encoding::decode_fixed;
using ks::encoding::encode_fixed;


// Hand-written hex pins the fixed-width bytes, and error texts pin the refusal of unknown variant
// indexes. After that a seeded generator builds records, fixed_len works out their length apart
// from the encoder, and expect_round_trips takes each value through both encodings and compares
// the bytes written again. The generator's keys are made afresh in each run, so the seed does not
// repeat the key bytes.
TEST(RecordCodec, GoldenLayouts) {
  EXPECT_EQ(base::to_hex(encode_fixed(FileType{file_type::Folder{}})), "01000000");
  base::Uuid t = *base::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  // The index takes four little-endian bytes. The UUID is written as a byte sequence, so its
  // length 16 comes first in eight bytes: 28 bytes in all.
  EXPECT_EQ(base::to_hex(encode_fixed(FileType{file_type::Link{t}})),
            "02000000"
            "1000000000000000"
            "00112233445566778899aabbccddeeff");
  EXPECT_EQ(base::to_hex(encode_fixed(UserAccessMode::Owner)), "02000000");

  // A complete V2 record with small parts, field by field.
  PublicKey owner = SecretKey::parse(hex(std::string(63, '0') + "1"))->public_key();
  // 0x41 is 65, the length in front of the point, which makes 73 bytes. The secret scalar is 1, so
  // the point is the curve's generator and the expected bytes stay the same.
  const std::string owner_hex = "4100000000000000" + base::to_hex(owner.view());
  MetaV2 m;
  m.id = t;
  m.file_type = file_type::Document{};
  m.parent = t;
  m.name.encrypted_value = {{0xaa}, {0xbb, 0xcc}};
  m.name.hmac.fill(0x11);
  m.owner = owner;
  m.is_deleted = true;
  // 258 is 0x0102, so its two unequal bytes show the byte order: 01 for a present value, then 02
  // 01 and six zero bytes.
  m.doc_size = 258;
  m.doc_hmac.reset();
  m.user_access_keys = {{UserAccessMode::Write, owner, owner, {{1}, {2}}, false}};
  m.folder_access_key = {{3, 4}, {}};
  m.attachment_of = AttachmentAccessInfo{t, {{5}, {6}}};
  const std::string uuid_hex =
      "1000000000000000"
      "00112233445566778899aabbccddeeff";
  std::string expected = "01000000" + uuid_hex + "00000000" + uuid_hex +
                         "0100000000000000aa"
                         "0200000000000000bbcc" +
                         std::string(64, '1') + owner_hex + "01" +
                         "01"
                         "0201000000000000"
                         "00" +
                         "0100000000000000" + "01000000" + owner_hex + owner_hex +
                         "010000000000000001"
                         "010000000000000002"
                         "00" +
                         "02000000000000000304"
                         "0000000000000000" +
                         "01" + uuid_hex +
                         "010000000000000005"
                         "010000000000000006";
  // The leading index 1 selects MetaV2. Byte strings carry an eight-byte length even when empty,
  // like the last nonce here, while the HMAC has a fixed size and goes without one.
  EXPECT_EQ(base::to_hex(encode_fixed(Meta{m})), expected);
}

template <class T>
std::string failure_text(const base::Bytes& input) {
  // Success gives a text too, so an input accepted by mistake fails the comparison and no missing
  // error is read.
  auto r = decode_fixed<T>(input);
  return r ? "decoded" : r.error().text();
}

// The inputs end after the index, so the expected texts also show that it is refused before any
// content is read.
TEST(RecordCodec, VariantIndexFailures) {
  EXPECT_EQ(failure_text<FileType>(hex("03000000")),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(failure_text<UserAccessMode>(hex("03000000")),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(failure_text<Meta>(hex("02000000")),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// ---- Random records -------------------------------------------------------------------------

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest size.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool coin() { return below(2) == 1; }
  base::Bytes bytes(std::size_t max) {
    base::Bytes b(below(max + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(below(256));
    return b;
  }
  base::Uuid uuid() {
    base::Uuid u;
    for (auto& x : u.bytes) x = static_cast<std::uint8_t>(below(256));
    return u;
  }
  Hmac hmac() {
    Hmac h;
    for (auto& x : h) x = static_cast<std::uint8_t>(below(256));
    return h;
  }
  PublicKey key() { return keys_[below(keys_.size())]; }
  template <class T>
  AESEncrypted<T> aes() {
    // These are random bytes, not real ciphertexts. Nothing here decrypts them, so a nonce may
    // have any length from 0 to 14.
    return {bytes(80), bytes(14)};
  }
  FileType file_type() {
    switch (below(3)) {
      case 0:
        return file_type::Document{};
      case 1:
        return file_type::Folder{};
      default:
        return file_type::Link{uuid()};
    }
  }
  UserAccessInfo grant() {
    return {static_cast<UserAccessMode>(below(3)), key(), key(), aes<AesKey>(), coin()};
  }
  template <class M>
  M fill() {
    M m;
    m.id = uuid();
    m.file_type = file_type();
    m.parent = uuid();
    m.name = {aes<std::string>(), hmac()};
    m.owner = key();
    m.is_deleted = coin();
    // Two 32-bit draws fill the high and the low half, so sizes beyond 32 bits occur.
    if (coin()) m.doc_size = static_cast<std::uint64_t>(rng_()) << 32 | rng_();
    if (coin()) m.doc_hmac = hmac();
    for (std::size_t i = below(4); i > 0; --i) m.user_access_keys.push_back(grant());
    m.folder_access_key = aes<AesKey>();
    return m;
  }
  Meta meta() {
    if (coin()) return fill<MetaV1>();
    auto m = fill<MetaV2>();
    if (coin()) m.attachment_of = AttachmentAccessInfo{uuid(), aes<AesKey>()};
    return m;
  }
  SignedMeta signed_meta() {
    SignedMeta s;
    // Moves a 32-bit draw down by 2^31 so that negative times occur: a draw of 0 gives
    // -2147483648.
    s.timestamped_value = {meta(), static_cast<std::int64_t>(rng_()) - (1ll << 31)};
    s.signature = bytes(64);
    s.public_key = key();
    return s;
  }

 private:
  std::mt19937 rng_;
  std::vector<PublicKey> keys_ = [] {
    std::vector<PublicKey> k;
    for (int i = 0; i < 4; ++i) k.push_back(SecretKey::generate().public_key());
    return k;
  }();
};

// The fixed-width length of a record, by the layout rules.
std::size_t aes_len(const base::Bytes& v, const base::Bytes& n) {
  return 16 + v.size() + n.size();
}
// Adding up the layout by hand catches a field that the encoder drops or widens. The golden record
// above comes to 429 bytes.
std::size_t fixed_len(const Meta& m) {
  std::size_t n = 4 + 24;
  n += 4 + (as_link(meta_file_type(m)) ? 24 : 0);
  n += 24;
  const auto& name = meta_name(m);
  n += aes_len(name.encrypted_value.value, name.encrypted_value.nonce) + 32;
  n += 73 + 1;
  // An absent optional is its presence byte alone; a present size adds 8 bytes and a present HMAC
  // 32.
  n += meta_doc_size(m) ? 9 : 1;
  n += meta_doc_hmac(m) ? 33 : 1;
  n += 8;
  for (const auto& g : meta_user_access_keys(m)) {
    n += 4 + 73 + 73 + aes_len(g.access_key.value, g.access_key.nonce) + 1;
  }
  n += aes_len(meta_folder_access_key(m).value, meta_folder_access_key(m).nonce);
  if (is_v2(m)) {
    // The presence byte of attachment_of, which V1 records do not have at all.
    n += 1;
    if (const auto* a = meta_attachment_of(m)) n += 24 + aes_len(a->key.value, a->key.nonce);
  }
  return n;
}

template <class T>
void expect_round_trips(const T& value, std::size_t expected_fixed_len) {
  base::Bytes fixed = encode_fixed(value);
  EXPECT_EQ(fixed.size(), expected_fixed_len);
  EXPECT_EQ(ks::encoding::fixed_size(value), fixed.size());
  auto back = decode_fixed<T>(fixed);
  // A failed ASSERT leaves only this helper, so the calling loop has to look for failures itself.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(encode_fixed(*back), fixed);
  // Readers never return a partial value.
  for (std::size_t cut : {std::size_t{0}, fixed.size() / 3, fixed.size() - 1}) {
    // The cuts leave nothing, a third, and all but one byte. The encoding must not be empty, or
    // size - 1 would wrap.
    EXPECT_FALSE(decode_fixed<T>(base::ByteView(fixed).first(cut))) << cut;
  }

  base::Bytes varint = base::codec::encode_varint(value);
  auto vback = base::codec::decode_varint<T>(varint);
  ASSERT_TRUE(vback) << vback.error().message();
  EXPECT_EQ(base::codec::encode_varint(*vback), varint);
  EXPECT_EQ(encode_fixed(*vback), fixed);
  // This is no general law of the two encodings; it holds here because short counts save more than
  // a large number can cost.
  EXPECT_LT(varint.size(), fixed.size());
  EXPECT_FALSE(base::codec::decode_varint<T>(base::ByteView(varint).first(varint.size() - 1)));
}

TEST(RecordCodec, RandomRecordsRoundTripInBothEncodings) {
  Gen gen(20261215);
  for (int i = 0; i < 300; ++i) {
    SignedMeta s = gen.signed_meta();
    const Meta& m = s.timestamped_value.value;
    expect_round_trips(m, fixed_len(m));
    expect_round_trips(s, fixed_len(m) + 8 + 8 + s.signature.size() + 73);
    auto back = decode_fixed<SignedMeta>(encode_fixed(s));
    // The values are compared too, since a field skipped by both writer and reader would not show
    // in the bytes.
    EXPECT_TRUE(*back == s);
    EXPECT_TRUE(back->timestamped_value.value == m);
    // Stops at the first bad record, so one fault is not reported up to 300 times.
    if (HasFailure()) break;
  }
  for (int i = 0; i < 20; ++i) {
    Account a{std::string(gen.below(30), 'u'), "https://h/" + std::to_string(i),
              SecretKey::generate()};
    // The last 40 bytes are the secret key: an eight-byte count and 32 bytes.
    expect_round_trips(a, 8 + a.username.size() + 8 + a.api_url.size() + 40);
  }
}

}  // namespace
}  // namespace ks::model
