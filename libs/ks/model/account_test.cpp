// The account phrase, the word list, sub-account keys, the shared key and the user lists.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>

#include "ks/model/account_phrase.h"
#include "ks/model/bip39_words.h"
#include "ks/model/digest.h"
#include "ks/model/shared_key.h"
#include "ks/model/sub_account.h"
#include "ks/model/user_lists.h"

namespace ks::model {
namespace {

// The parse result is dereferenced unchecked, so k must be a valid secret key: not zero and below
// the curve order. The name and URL are fixed because the Account test below counts their 5 and 24
// bytes.
Account account_with(const std::array<std::uint8_t, 32>& k) {
  return Account{"alice", "https://api.example.test", *SecretKey::parse(k)};
}

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return k;
}

// Copies the words out of the static list into owned strings, so that a test can alter one word or
// drop the last.
std::vector<std::string> strings(const AccountPhrase& p) {
  return {p.begin(), p.end()};
}

// A phrase for raw key bytes (which need not be a valid key), built by the same bit layout.
std::vector<std::string> phrase_of_bits(const std::array<std::uint8_t, 32>& key) {
  Sha256 d = sha256(key);
  // Bits count from the top of byte 0, so bit 9 is key[1] >> 6 & 1. Bits 256 to 259 are the top
  // four of the digest's first byte.
  auto bit = [&](std::size_t i) {
    return i < 256 ? (key[i / 8] >> (7 - i % 8)) & 1 : (d[0] >> (7 - (i - 256))) & 1;
  };
  std::vector<std::string> out;
  for (std::size_t w = 0; w < 24; ++w) {
    std::size_t idx = 0;
    // Word 23 starts at bit 253 and the cap at 260 leaves it seven bits, taken as a plain number
    // below 128 with no padding on the right.
    for (std::size_t i = w * 11; i < std::min<std::size_t>(w * 11 + 11, 260); ++i)
      idx = idx << 1 | bit(i);
    out.emplace_back(bip39_english()[idx]);
  }
  return out;
}

TEST(Bip39Words, EqualThePackagedList) {
  std::ifstream in("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt");
  ASSERT_TRUE(in) << "python3-mnemonic is installed by scripts/bootstrap";
  std::vector<std::string> file;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) file.push_back(line);
  }
  // Stops here on a different length, because the loop below indexes the built-in table by
  // positions in the file.
  ASSERT_EQ(file.size(), kBip39WordCount);
  for (std::size_t i = 0; i < file.size(); ++i) {
    ASSERT_EQ(bip39_english()[i], file[i]) << i;
    ASSERT_EQ(bip39_index(file[i]), i);
  }
  EXPECT_FALSE(bip39_index("Abandon"));
}

TEST(AccountPhrase, RoundTripsAndTheLastWordCarriesSevenBits) {
  for (int i = 0; i < 50; ++i) {
    // Random keys give other words on each run; the properties checked must hold for every valid
    // key.
    Account acc{"u", "x", SecretKey::generate()};
    auto phrase = account_key_to_phrase(acc);
    ASSERT_TRUE(phrase);
    EXPECT_LT(*bip39_index((*phrase)[23]), 128u);
    auto key = account_key_from_phrase(strings(*phrase));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, acc.private_key);
  }
}

TEST(AccountPhrase, FirstElevenBitsPickTheFirstWord) {
  // Only the first two bytes matter to word 0. The 0x55 bytes after them keep the key from being
  // zero, and the leading zero byte keeps it below the curve order.
  auto k = filled(0x55);
  k[0] = 0x00;
  k[1] = 0x20;  // 00000000 001... -> 1
  auto phrase = *account_key_to_phrase(account_with(k));
  EXPECT_EQ(phrase[0], bip39_english()[1]);
  EXPECT_EQ(phrase[0], "ability");
}

TEST(AccountPhrase, TheTopFourBitsOfTheLastWordAreIgnored) {
  Account acc = account_with(filled(0x42));
  auto words = strings(*account_key_to_phrase(acc));
  // An index below 128 plus 128 stays below 256, so it is still in the list. It sets a bit just
  // above the seven that are read, and the key must come back unchanged.
  words[23] = std::string(bip39_english()[*bip39_index(words[23]) + 128]);
  EXPECT_EQ(account_key_from_phrase(words).value(), acc.private_key);
}

TEST(AccountPhrase, RefusedPhrases) {
  Account acc = account_with(filled(0x42));
  const auto good = strings(*account_key_to_phrase(acc));
  std::size_t last = *bip39_index(good[23]);
  // Swaps only the last word, which holds key bits 253 to 255 and then the four checksum bits.
  auto with_last = [&](std::size_t idx) {
    auto w = good;
    w[23] = std::string(bip39_english()[idx]);
    return w;
  };
  // Each of the four checksum bits (the lowest four of the last word).
  for (std::size_t b = 0; b < 4; ++b) {
    // Flipping bit 0 to 3 of the index leaves the three key bits alone, so the key is the same and
    // only the checksum disagrees.
    auto r = account_key_from_phrase(with_last(last ^ (std::size_t{1} << b)));
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().kind(), KsErrKind::KeyPhraseInvalid);
  }
  auto capital = good;
  capital[5][0] = static_cast<char>(std::toupper(capital[5][0]));
  EXPECT_EQ(account_key_from_phrase(capital).error().kind(), KsErrKind::KeyPhraseInvalid);
  auto unknown = good;
  unknown[0] = "notaword";
  EXPECT_EQ(account_key_from_phrase(unknown).error().kind(), KsErrKind::KeyPhraseInvalid);

  // The 23 words left are all in the list, so the refusal can only come from the count.
  auto short_phrase = good;
  short_phrase.pop_back();
  auto r = account_key_from_phrase(short_phrase);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), KsErrKind::Unexpected);
  // 264 is 24 words of 11 bits, four more than the 260 bits that carry data; 23 words give 253.
  EXPECT_EQ(*r.error().kind().unexpected_text(),
            "the number of bits after translating the phrase does not equal the expected amount "
            "(264)");
  // An unknown word is reported before the count.
  short_phrase[0] = "Zoo";
  EXPECT_EQ(account_key_from_phrase(short_phrase).error().kind(), KsErrKind::KeyPhraseInvalid);
}

TEST(AccountPhrase, KeysOutsideTheCurveOrderAreRefusedAfterTheChecksum) {
  // Correct checksums, but zero and the group order are no secret keys.
  std::array<std::uint8_t, 32> order{};
  auto bytes = *base::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  std::copy(bytes.begin(), bytes.end(), order.begin());
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  // A bad checksum and a bad key give the same error kind. The captured log line is what shows
  // that these phrases passed the checksum and failed at the key parse.
  auto capture = std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  // Level and message only: a timestamp would make the exact comparison below impossible.
  capture->set_pattern("%l %v");
  spdlog::set_default_logger(capture);
  for (const auto& k : {std::array<std::uint8_t, 32>{}, order}) {
    auto r = account_key_from_phrase(phrase_of_bits(k));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KsErrKind::KeyPhraseInvalid);
  }
  // The capturing sink refers to the local stream, so it must stop being the default logger before
  // this test returns.
  spdlog::set_default_logger(previous);
  EXPECT_EQ(log.str(),
            "error [vo_ra::model::account] unexpected secretkey parse error: InvalidSecretKey\n"
            "error [vo_ra::model::account] unexpected secretkey parse error: InvalidSecretKey\n");
}

TEST(SubAccount, DerivationIsDeterministicPerIndex) {
  Account parent = account_with(filled(0x11));
  // HMAC-SHA256(11 x 32, "dozi-derive-label-07" || index BE || 00000000), by Python's hmac.
  EXPECT_EQ(base::to_hex(derive_sub_account_key(parent.private_key, 0)->view()),
            "2f52d51f7cda217107ee5f20e76a340bdbdb1a56d699b8d4535b5b6f1d301f36");
  // Only the index differs from the call above, yet the whole key changes. These constants pin the
  // label and the byte layout: changing either would change the sub-account keys already derived.
  EXPECT_EQ(base::to_hex(derive_sub_account_key(parent.private_key, 1)->view()),
            "1424f6e75a92c2da29985fd916b2b62c1573fdfd47360593d9b2a86046e79e90");
  EXPECT_EQ(*derive_sub_account_key(parent.private_key, 7),
            *derive_sub_account_key(parent.private_key, 7));
  auto sub = derive_sub_account(parent, "alice+bot", 1);
  ASSERT_TRUE(sub);
  // The name is taken as given and the URL comes from the parent; only the key depends on the
  // index.
  EXPECT_EQ(sub->username, "alice+bot");
  EXPECT_EQ(sub->api_url, parent.api_url);
  EXPECT_EQ(sub->private_key, *derive_sub_account_key(parent.private_key, 1));
}

TEST(SubAccount, AnUnusableDigestMovesOnToTheNextCounter) {
  SecretKey parent = *SecretKey::parse(filled(0x11));
  // Builds the HMAC message by hand for index 1. Only the counter's first and last bytes are
  // filled in, which is enough for the counters 0 and 1 used here.
  auto counter_digest = [&](std::uint32_t counter) {
    std::array<std::uint8_t, 4> idx{0, 0, 0, 1};
    std::array<std::uint8_t, 4> ctr{static_cast<std::uint8_t>(counter >> 24), 0, 0,
                                    static_cast<std::uint8_t>(counter)};
    return *hmac_sha256(parent.view(), {base::as_bytes(kSubAccountLabel), idx, ctr});
  };
  Hmac first = counter_digest(0);
  int calls = 0;
  // A real digest is an invalid key with a chance of about 1 in 2^128, so the retry is reached by
  // passing in a test that refuses the first digest.
  auto key = detail::derive_sub_account_key_with(
      parent, 1,
      [&](const Hmac& d) {
        ++calls;
        return d != first;
      },
      std::source_location::current());
  ASSERT_TRUE(key);
  // One call refuses counter 0 and the second accepts counter 1; a third would mean that an
  // accepted digest was passed over.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(base::to_hex(key->view()), base::to_hex(counter_digest(1)));
  // With the ordinary validity test the digest for counter 0 is good, so the same parent and index
  // give that one.
  EXPECT_EQ(base::to_hex(derive_sub_account_key(parent, 1)->view()), base::to_hex(first));
}

TEST(SharedKey, BothSidesAgree) {
  SecretKey a = *SecretKey::parse(filled(0x21)), b = *SecretKey::parse(filled(0x22));
  // Each side multiplies the other's public point by its own secret, and a times bG is the same
  // point as b times aG.
  auto ab = shared_aes_key(a, b.public_key());
  auto ba = shared_aes_key(b, a.public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_NE(*shared_aes_key(a, a.public_key()), *ab);
  // Key 1 times G is G: SHA-256 of the compressed generator.
  std::array<std::uint8_t, 32> one{};
  one[31] = 1;
  SecretKey k1 = *SecretKey::parse(one);
  auto g = *base::from_hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // The digest covers 33 bytes, the prefix 02 for an even y and then x. Hashing x alone or the
  // uncompressed point would give another key.
  EXPECT_EQ(*shared_aes_key(k1, k1.public_key()), sha256(g));
}

TEST(SharedKey, TheZeroKeyIsUnexpected) {
  // A default-constructed key is all zero and has not been through parse, which would refuse it.
  auto r = shared_aes_key(SecretKey{}, SecretKey::generate().public_key());
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), KsErrKind::Unexpected);
  const std::string& text = *r.error().kind().unexpected_text();
  // Only the two ends of the text are compared; what stands between them is left open.
  EXPECT_TRUE(text.starts_with("unexpected error at ")) << text;
  EXPECT_TRUE(text.ends_with(" InvalidSecretKey")) << text;
}

TEST(UserLists, EmptyByDefaultAndExact) {
  // The lists are shared by the whole process, so these checks need every test run earlier to have
  // left them empty.
  EXPECT_FALSE(is_lock_report_user("alice"));
  EXPECT_FALSE(is_listed_user(""));
  set_listed_users({"alice", "bob"});
  set_lock_report_users({"carol"});
  EXPECT_TRUE(is_listed_user("alice"));
  EXPECT_FALSE(is_listed_user("Alice"));
  EXPECT_FALSE(is_listed_user(" alice"));
  EXPECT_FALSE(is_listed_user("carol"));
  EXPECT_TRUE(is_lock_report_user("carol"));
  EXPECT_FALSE(is_lock_report_user("alice"));
  // Setting a list replaces it, so an empty one clears the names for later tests.
  set_listed_users({});
  set_lock_report_users({});
  EXPECT_FALSE(is_listed_user("alice"));
}

TEST(Account, FormAndCopy) {
  Account acc = account_with(filled(0x42));
  // The key prints as a placeholder, so writing an account to a log does not reveal it.
  EXPECT_EQ(base::debug_string(acc),
            "Account { username: \"alice\", api_url: \"https://api.example.test\", private_key: "
            "SecretKey(..) }");
  Account copy = acc;
  copy.username += "x";
  EXPECT_EQ(acc.username, "alice");
  EXPECT_EQ(copy.private_key, acc.private_key);
  // username, api_url, then the key with its length.
  base::Bytes b = ks::encoding::encode_fixed(acc);
  // Each of the three fields has an 8-byte length in front: 13 + 32 + 40 = 85 bytes.
  EXPECT_EQ(b.size(), 8u + 5u + 8u + 24u + 8u + 32u);
  EXPECT_EQ(ks::encoding::decode_fixed<Account>(b).value(), acc);
}

}  // namespace
}  // namespace ks::model
