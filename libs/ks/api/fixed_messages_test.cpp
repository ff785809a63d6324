/*
 * Checks the fixed binary wire format byte by byte, size by size, and on input that stops too
 * early. envelope_of wraps a value with a set timestamp, signature and version, and the encoded
 * body is compared with bytes built by hand or with a sum of lengths. For wider coverage,
 * RandomValues with a set seed makes the values: round_trip encodes, decodes and encodes again,
 * while every_cut_fails decodes prefixes. The key of some_key is generated when the tests run, so
 * expected bytes are built from it and never written out.
 */
#include <gtest/gtest.h>

#include "base/hex_test_support.h"

#include <string>

#include "ks/api/fixed_envelope.h"
#include "ks/api/messages.h"
#include "ks/api/messages_routes.h"
#include "ks/encoding/fixed.h"
#include "ks/encoding/fixed_test_random.h"
#include "ks/model/account.h"

namespace ks::encoding {
namespace {

using base::Bytes;

using base::test_support::hex;

// Generated on the first call and then kept, so the envelope and the expected bytes built later in
// the same test hold an equal key.
model::PublicKey some_key() {
  static const model::PublicKey key = model::SecretKey::generate().public_key();
  return key;
}

// The timestamp 1000, the filler 0x5a and the seven-character version are repeated in the expected
// bytes and sums below, so a change here has to be made there too.
template <class T>
api::SignedRequestEnvelope<T> envelope_of(T value, std::size_t signature_len = 64) {
  api::SignedRequestEnvelope<T> e;
  e.signed_request.timestamped_value = {std::move(value), 1000};
  e.signed_request.signature = Bytes(signature_len, 0x5a);
  e.signed_request.public_key = some_key();
  e.client_version = "26.12.2";
  return e;
}

// An empty value adds no bytes, which leaves 97 + 64 + 7 = 168.
TEST(FixedMessages, EmptyRequestEnvelopeIsLaidOutFieldByField) {
  auto body = encode_envelope_fixed(envelope_of(api::EmptyRequest{}));
  ASSERT_EQ(body.size(), 168u);
  // Equal only when the size counted beforehand is exact: too low and the buffer grows while
  // writing, too high and room is left over.
  EXPECT_EQ(body.capacity(), body.size());
  // 1000 is 0x3e8, written lowest byte first as e8 03 and six zeros; then comes the signature's
  // length, 64 = 0x40, also in 8 bytes.
  Bytes want = hex("e803000000000000 4000000000000000");
  want.insert(want.end(), 64, 0x5a);
  // The key carries a length as well: 65 = 0x41.
  auto tail = hex("4100000000000000");
  want.insert(want.end(), tail.begin(), tail.end());
  const model::PublicKey key = some_key();
  want.insert(want.end(), key.view().begin(), key.view().end());
  tail = hex("0700000000000000");
  want.insert(want.end(), tail.begin(), tail.end());
  auto version = base::to_bytes("26.12.2");
  want.insert(want.end(), version.begin(), version.end());
  EXPECT_EQ(base::to_hex(body), base::to_hex(want));
}

TEST(FixedMessages, SigningBytesAreTheValueThenTheTimestamp) {
  model::Timestamped<api::GetUpdatesRequestV2> stamped{{5}, 1000};
  EXPECT_EQ(base::to_hex(signing_bytes(stamped)), "0500000000000000e803000000000000");
  // A negative timestamp is written in two's complement, so -1 is eight ff bytes; nothing of the
  // empty value stands before them.
  model::Timestamped<api::EmptyRequest> empty{{}, -1};
  EXPECT_EQ(base::to_hex(signing_bytes(empty)), "ffffffffffffffff");

  // 56 bytes of value and 8 of timestamp. The next two are 8 + 65 + 8 = 81 for a key and 8 + 5 + 8
  // = 21 for a text of five characters.
  EXPECT_EQ(signing_bytes(model::Timestamped<api::GetDocumentRequest>{}).size(), 64u);
  EXPECT_EQ(signing_bytes(model::Timestamped<api::GetUsernameRequest>{{some_key()}, 0}).size(),
            81u);
  EXPECT_EQ(signing_bytes(model::Timestamped<api::GetPublicKeyRequest>{{"parth"}, 0}).size(),
            16u + 5);
}

TEST(FixedMessages, EnvelopeSizesFollowTheirFormulas) {
  // 64-byte signature and the 7-byte version on top of each constant.
  constexpr std::size_t extra = 64 + 7;
  // Each constant is the fixed 97 plus the value's own fixed bytes: 153 = 97 + 56 here, 170 = 97 +
  // 8 + 65 for a key, and 105 = 97 + 8 for a counter or a text's length.
  EXPECT_EQ(encode_envelope_fixed(envelope_of(api::GetDocumentRequest{})).size(), 153 + extra);
  EXPECT_EQ(encode_envelope_fixed(envelope_of(api::EmptyRequest{})).size(), 97 + extra);
  EXPECT_EQ(encode_envelope_fixed(envelope_of(api::GetUsernameRequest{some_key()})).size(),
            170 + extra);
  EXPECT_EQ(encode_envelope_fixed(envelope_of(api::GetUpdatesRequestV2{9})).size(), 105 + extra);
  EXPECT_EQ(encode_envelope_fixed(envelope_of(api::GetPublicKeyRequest{"ab"})).size(),
            105 + 2 + extra);
  // Any signature length is carried as it is.
  EXPECT_EQ(encode_envelope_fixed(envelope_of(api::EmptyRequest{}, 3)).size(), 97 + 3 + 7u);
}

TEST(FixedMessages, AccountRequestsCountTheirRootFolder) {
  testing::RandomValues rnd(7);
  for (int i = 0; i < 20; ++i) {
    auto root = rnd.make<model::SignedMeta>();
    // The random root folder differs in length each round, so its two variable parts are measured
    // and the rest is a constant.
    const std::size_t meta_len = fixed_size(root.timestamped_value.value);
    const std::size_t sig_len = root.signature.size();

    api::NewAccountRequestV2 account{"user", some_key(), root};
    auto body = encode_envelope_fixed(envelope_of(account));
    // 4 is the length of "user". 81 + 186 = 267 is the envelope's 97, the name's length (8), the
    // account key (73), and the root's timestamp (8), signature length (8) and key (73).
    EXPECT_EQ(body.size(), 4 + 81 + meta_len + sig_len + 186 + 64 + 7);
    EXPECT_EQ(body.capacity(), body.size());

    api::NewSubAccountRequest sub{"user", some_key(), root, 1};
    auto sub_body = encode_envelope_fixed(envelope_of(sub));
    // Four bytes more than above, 190 against 186, for the 32-bit counter.
    EXPECT_EQ(sub_body.size(), 4 + 81 + meta_len + sig_len + 190 + 64 + 7);
    // The counter closes the value, right before the envelope's signature length.
    auto value = encode_fixed(sub);
    // Stops the test before last(4) could ask for more bytes than there are.
    ASSERT_GE(value.size(), 4u);
    EXPECT_EQ(base::to_hex(base::ByteView(value).last(4)), "01000000");
  }
}

// 113 is the id with its length (24), ten text lengths (80), one byte for the flag and the count
// of panics (8).
TEST(FixedMessages, DebugInfoTakesItsFixedPartAndItsTexts) {
  api::DebugInfo info;
  info.time = "t";
  info.name = "nm";
  info.rust_triple = "x86_64";
  info.status = "Status { .. }";
  info.panics = {"p1", "panic two"};
  std::size_t texts = info.time.size() + info.name.size() + info.last_synced.size() +
                      info.ks_version.size() + info.rust_triple.size() + info.os_info.size() +
                      info.ks_dir.size() + info.server_url.size() + info.integrity.size() +
                      info.status.size();
  std::size_t panics = 0;
  // Each list entry has its own 8-byte length: (8 + 2) + (8 + 9) = 27.
  for (const auto& p : info.panics) panics += 8 + p.size();
  EXPECT_EQ(encode_fixed(api::UpsertDebugInfoRequest{info}).size(), 113 + texts + panics);
}

// An absent optional is a single zero byte, with no padding for the missing value, so the new
// metadata starts at offset 1.
TEST(FixedMessages, FileDiffWithoutOldStartsWithAnAbsentTag) {
  testing::RandomValues rnd(11);
  api::FileDiff diff{std::nullopt, rnd.make<model::SignedMeta>()};
  auto bytes = encode_fixed(diff);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], 0);
  auto rest = encode_fixed(diff.new_);
  EXPECT_EQ(base::to_hex(base::ByteView(bytes).subspan(1)), base::to_hex(rest));
}

TEST(FixedMessages, ResponseRecordsHaveTheirLayouts) {
  base::Uuid id;
  id.bytes[15] = 1;
  // In order: the count of usages (1), the id's length (16 = 0x10), the id, 300 = 0x12c as 2c 01,
  // then the cap 1000.
  api::GetUsageResponse usage{{{id, 300}}, 1000};
  EXPECT_EQ(base::to_hex(encode_fixed(usage)),
            base::to_hex(hex("0100000000000000 1000000000000000 00000000000000000000000000000001"
                             " 2c01000000000000 e803000000000000")));
  // One byte marks the info as present; the platform's variant index (2) and the account state's
  // (3) take four bytes each, and the period end takes eight.
  api::GetSubscriptionInfoResponseV2 sub{api::SubscriptionInfoV2{
      api::payment_platform::AppStore{api::AppStoreAccountState::Expired}, 7}};
  EXPECT_EQ(base::to_hex(encode_fixed(sub)),
            base::to_hex(hex("01 02000000 03000000 0700000000000000")));
  EXPECT_EQ(encode_fixed(api::GetSubscriptionInfoResponseV2{}), Bytes{0});
  // An empty list is still an 8-byte count of zero; the counter after it takes four bytes.
  api::ListSubAccountsResponse list{{}, 3};
  EXPECT_EQ(base::to_hex(encode_fixed(list)), "000000000000000003000000");
  EXPECT_EQ(encode_fixed(api::CancelSubscriptionResponse{}).size(), 0u);
}

TEST(FixedMessages, ModelRecordsHaveTheirLayouts) {
  base::Uuid target;
  // Sixteen different bytes, so that a swapped or shifted byte shows in the comparison.
  for (std::size_t i = 0; i < 16; ++i) target.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto link = encode_fixed(model::FileType{model::file_type::Link{target}});
  EXPECT_EQ(base::to_hex(link),
            "02000000"
            "1000000000000000"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // A variant without data is its four-byte index alone.
  EXPECT_EQ(base::to_hex(encode_fixed(model::FileType{model::file_type::Folder{}})), "01000000");
  model::AESEncrypted<base::Bytes> sealed{{1, 2, 3}, Bytes(12, 0xcc)};
  EXPECT_EQ(base::to_hex(encode_fixed(sealed)),
            "0300000000000000010203"
            "0c00000000000000cccccccccccccccccccccccc");

  // Each entry wraps a different decode_fixed instance, so one loop can feed them all the index 3.
  // It is the first index past the three variants of FileType and UserAccessMode, and the bound in
  // the text follows the type: 2 for Meta.
  const std::vector<std::pair<std::function<std::string(base::ByteView)>, std::string>> fails = {
      {[](base::ByteView b) { return decode_fixed<model::FileType>(b).error().text(); },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {[](base::ByteView b) { return decode_fixed<model::UserAccessMode>(b).error().text(); },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {[](base::ByteView b) { return decode_fixed<model::Meta>(b).error().text(); },
       "invalid value: integer `3`, expected variant index 0 <= i < 2"},
  };
  for (const auto& [decode, text] : fails) EXPECT_EQ(decode(hex("03000000")), text);

  // A compressed key is accepted and written back uncompressed.
  const model::PublicKey key = some_key();
  // 0x21 = 33, the length of a compressed key: a prefix byte and the 32 bytes of X.
  Bytes compressed = hex("2100000000000000");
  // The prefix is 0x02 for an even Y and 0x03 for an odd one. Byte 64 is the last of Y, so its
  // lowest bit tells which.
  compressed.push_back(static_cast<std::uint8_t>(0x02 | (key.bytes()[64] & 1)));
  compressed.insert(compressed.end(), key.bytes().begin() + 1, key.bytes().begin() + 33);
  auto read = decode_fixed<api::GetUsernameRequest>(compressed);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->key, key);
  // 8 + 65 = 73, although only 8 + 33 = 41 bytes were read.
  EXPECT_EQ(encode_fixed(*read).size(), 73u);

  // The account string: two texts and the secret key with its length.
  model::Account account{"u", "http://x", model::SecretKey::generate()};
  Bytes acc = encode_fixed(account);
  EXPECT_EQ(acc.size(), 8 + 1 + 8 + 8 + 8 + 32u);
  auto back = decode_fixed<model::Account>(acc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, account);
}

// Eight zero bytes read as an empty list, which leaves two of the counter's four bytes.
TEST(FixedMessages, CutNextCounterFailsAtTheEndOfInput) {
  auto bytes = hex("0000000000000000 0300");
  auto r = decode_fixed<api::ListSubAccountsResponse>(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "io error: unexpected end of file");
}

// Encode, decode, encode again: the bytes are the same, the sizes agree and the reader consumed
// exactly what the writer wrote.
template <class T>
void round_trip(testing::RandomValues& rnd, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    T v = rnd.make<T>();
    Bytes bytes = encode_fixed(v);
    ASSERT_EQ(fixed_size(v), bytes.size());
    // The reader is used directly because decode_fixed does not give out the position checked
    // below.
    FixedReader r(bytes);
    auto back = r.read<T>();
    // Leaves only this helper on failure; the calling test goes on with its next type.
    ASSERT_TRUE(back.has_value()) << base::debug_string(v) << "\n" << back.error().text();
    EXPECT_EQ(r.position(), bytes.size());
    EXPECT_EQ(base::to_hex(encode_fixed(*back)), base::to_hex(bytes));
    // Types without == are covered by the byte comparison alone; the branch is dropped for them,
    // as it would not compile.
    if constexpr (std::equality_comparable<T>) {
      EXPECT_TRUE(*back == v);
    }
  }
}

// One generator is passed through all the calls, so adding or moving a line changes the values
// that later lines get.
TEST(FixedMessages, EveryMessageRoundTrips) {
  testing::RandomValues rnd(2026);
  constexpr int kRounds = 40;
  round_trip<api::EmptyRequest>(rnd, kRounds);
  round_trip<api::GetDocumentRequest>(rnd, kRounds);
  round_trip<api::GetUsernameRequest>(rnd, kRounds);
  round_trip<api::GetPublicKeyRequest>(rnd, kRounds);
  round_trip<api::GetUpdatesRequestV2>(rnd, kRounds);
  round_trip<api::UpsertRequestV2>(rnd, kRounds);
  round_trip<api::ChangeDocRequestV2>(rnd, kRounds);
  round_trip<api::NewAccountRequestV2>(rnd, kRounds);
  round_trip<api::NewSubAccountRequest>(rnd, kRounds);
  round_trip<api::UpsertDebugInfoRequest>(rnd, kRounds);
  round_trip<api::GetUsageResponse>(rnd, kRounds);
  round_trip<api::GetFileIdsResponse>(rnd, kRounds);
  round_trip<api::GetUpdatesResponseV2>(rnd, kRounds);
  round_trip<api::NewAccountResponse>(rnd, kRounds);
  round_trip<api::ListSubAccountsResponse>(rnd, kRounds);
  round_trip<api::GetSubscriptionInfoResponseV2>(rnd, kRounds);
  round_trip<api::GetDocumentResponse>(rnd, kRounds);
  round_trip<api::GetUsernameResponse>(rnd, kRounds);
  round_trip<api::GetPublicKeyResponse>(rnd, kRounds);
  round_trip<api::StripeCheckoutResponse>(rnd, kRounds);
  round_trip<api::StripeBillingPortalResponse>(rnd, kRounds);
  round_trip<api::CancelSubscriptionResponse>(rnd, kRounds);
  round_trip<api::SignedRequestEnvelope<api::UpsertRequestV2>>(rnd, kRounds);
}

// A reader takes exactly the bytes the writer wrote, so every shorter input runs out of bytes.
template <class T>
void every_cut_fails(testing::RandomValues& rnd, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Bytes bytes = encode_fixed(rnd.make<T>());
    // An empty encoding has no shorter prefix, so there is nothing to cut.
    for (int k = 0; k < 40 && !bytes.empty(); ++k) {
      // keep has to stay below the full length, since the whole input would decode.
      const std::size_t keep = rnd.below(bytes.size());
      auto r = decode_fixed<T>(base::ByteView(bytes).first(keep));
      ASSERT_FALSE(r.has_value()) << keep << " of " << bytes.size();
      // A cut must be reported as missing input, not as a wrong value made from the bytes that
      // were left.
      EXPECT_EQ(r.error().kind(), FixedErrorKind::Io) << r.error().text();
    }
  }
}

TEST(FixedMessages, EveryCutMessageFailsAsEndOfInput) {
  testing::RandomValues rnd(404);
  every_cut_fails<api::GetUpdatesResponseV2>(rnd, 10);
  every_cut_fails<api::ListSubAccountsResponse>(rnd, 10);
  every_cut_fails<api::GetSubscriptionInfoResponseV2>(rnd, 10);
  every_cut_fails<api::UpsertRequestV2>(rnd, 10);
  every_cut_fails<api::UpsertDebugInfoRequest>(rnd, 10);
}

TEST(FixedMessages, EnvelopeSizeIsCountedExactlyForRandomBodies) {
  testing::RandomValues rnd(99);
  for (int i = 0; i < 30; ++i) {
    auto e = rnd.make<api::SignedRequestEnvelope<api::ChangeDocRequestV2>>();
    auto body = encode_envelope_fixed(e);
    EXPECT_EQ(body.size(), envelope_fixed_size(e));
    EXPECT_EQ(body.capacity(), body.size());
    // Counting first changes only the allocation: the plain encoder gives the same bytes.
    EXPECT_EQ(base::to_hex(body), base::to_hex(encode_fixed(e)));
  }
}

}  // namespace
}  // namespace ks::encoding
