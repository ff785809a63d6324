// The account key text and the three forms that import reads.
#include "ks/service/account_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "ks/encoding/fixed.h"
#include "ks/model/account_phrase.h"

namespace ks::service {
namespace {

namespace m = ks::model;

// Both parses are dereferenced unchecked, so the hex must spell a valid 32-byte key.
m::SecretKey key_of(std::string_view hex) {
  return *m::SecretKey::parse(*base::from_hex(hex));
}

constexpr std::string_view kKeyHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Takes the phrase from an account whose username and server are empty, since reading a phrase
// back yields only a key. The separator goes between words and not at either end.
std::string phrase_text(const m::SecretKey& key, std::string_view separator) {
  auto words = *m::account_key_to_phrase(m::Account{"", "", key});
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

// Builds the older export form, with username, server and key in the fixed-width encoding and then
// base64.
std::string record_text(const m::Account& account) {
  return base::base64_encode(encoding::encode_fixed(account));
}

TEST(AccountKeyText, StandardBase64WithPaddingOfTheBigEndianKey) {
  // A leading zero byte is kept: still 44 characters.
  const m::SecretKey key = key_of(kKeyHex);
  const std::string text = account_key_text(key);
  // The first three bytes 00 11 22 are the six-bit groups 0, 1, 4 and 34, which give "ABEi".
  // Reversed key bytes would start differently.
  EXPECT_EQ(text, "ABEiM0RVZneImaq7zN3u/wARIjNEVWZ3iJmqu8zd7v8=");
  EXPECT_EQ(*base::base64_decode(text), base::Bytes(key.bytes().begin(), key.bytes().end()));
  // 32 bytes are ten groups of three, giving 40 symbols, plus two bytes that give three symbols
  // and one "=". That makes 44 characters with the first "=" at index 43, whatever the key.
  for (int i = 0; i < 50; ++i) {
    const std::string t = account_key_text(m::SecretKey::generate());
    ASSERT_EQ(t.size(), 44u);
    EXPECT_EQ(t.find('='), 43u);
  }
}

TEST(AccountText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(base::trim_white_space(" \t\r\n abc \n"), "abc");
  // These white space characters take two or three bytes in UTF-8, so trimming has to recognise
  // whole characters at both ends, not single bytes.
  EXPECT_EQ(base::trim_white_space("\u00A0\u3000abc\u2028\u0085"), "abc");
  EXPECT_EQ(base::trim_white_space("a b"), "a b");
  EXPECT_EQ(base::trim_white_space("\u200B"
                                   "abc"),
            "\u200B"
            "abc");  // zero width space is not white
  // A byte that is not valid UTF-8 counts as text: it stays, and the spaces around it still go.
  EXPECT_EQ(base::trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(base::trim_white_space(" \n "), "");
}

TEST(AccountText, PhraseSplitsAtSpacesAndCommasOnly) {
  // Runs such as ", " and "  ,, " produce empty pieces between separators; dropping them leaves
  // five.
  EXPECT_EQ(split_phrase("a b,c, d  ,, e"),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(split_phrase("a\nb\tc"), (std::vector<std::string_view>{"a\nb\tc"}));
  EXPECT_TRUE(split_phrase(" , ").empty());
}

TEST(AccountText, ReadsTheKeyTextInEitherPaddingAndWithSurroundingSpace) {
  const m::SecretKey key = key_of(kKeyHex);
  const std::string text = account_key_text(key);
  // The first 43 characters are the key text without its single "=", so both paddings are tried
  // with and without surrounding white space.
  for (const std::string& given :
       {text, text + "\n", "  " + text + " \r\n", text.substr(0, 43), "\t" + text.substr(0, 43)}) {
    auto parsed = parse_account_text(given);
    ASSERT_TRUE(parsed) << given;
    ASSERT_TRUE(std::holds_alternative<account_text::Key>(*parsed)) << given;
    EXPECT_EQ(std::get<account_text::Key>(*parsed).key, key);
  }
}

TEST(AccountText, ReadsPhrasesWithTheirSeparators) {
  const m::SecretKey key = m::SecretKey::generate();
  for (std::string_view sep : {" ", ",", ", ", "   ", " ,"}) {
    // The outer line ends must be trimmed before the split. They are not separators, so they would
    // otherwise stick to the first and last words.
    auto parsed = parse_account_text("\n" + phrase_text(key, sep) + "\n");
    ASSERT_TRUE(parsed) << sep;
    EXPECT_EQ(std::get<account_text::Key>(*parsed).key, key);
  }
}

TEST(AccountText, ReadsARecordAndIgnoresWhatFollowsIt) {
  const m::Account account{"alice", "http://127.0.0.1:1", key_of(kKeyHex)};
  auto parsed = parse_account_text(record_text(account) + "\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<account_text::Record>(*parsed).account, account);

  // The record decodes from the front and ends with its key, so four more bytes after it change
  // nothing in the account read.
  base::Bytes longer = encoding::encode_fixed(account);
  longer.insert(longer.end(), {1, 2, 3, 4});
  auto trailing = parse_account_text(base::base64_encode(longer));
  ASSERT_TRUE(trailing);
  EXPECT_EQ(std::get<account_text::Record>(*trailing).account, account);
}

TEST(AccountText, RefusesWhatIsNoneOfTheForms) {
  const m::SecretKey key = m::SecretKey::generate();
  const std::string phrase = phrase_text(key, " ");
  // These are views into phrase, which must therefore stay alive and unchanged; the cases below
  // edit copies of it.
  auto words = split_phrase(phrase);
  // Zero is outside the valid range of private keys, which starts at 1, although the length is
  // right.
  const std::string zero_key = base::base64_encode(base::Bytes(32, 0));
  // A record whose key is the group order: not a key, so not a record.
  base::Bytes bad_record = encoding::encode_fixed(m::Account{"alice", "http://x", key});
  const auto order =
      *base::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  // The key is the last 32 bytes of the record, so overwriting them leaves the username and server
  // readable and makes the key the sole reason for refusal.
  std::copy(order.begin(), order.end(), bad_record.end() - 32);
  // A record whose username's byte count runs past the end.
  base::Bytes overlong = encoding::encode_fixed(m::Account{"alice", "http://x", key});
  // The first byte belongs to the username's count, so 0xff there claims at least 255 bytes, more
  // than this short record holds.
  overlong[0] = 0xff;
  // The key text with unused bits set in its last symbol: not canonical, so not base64.
  std::string loose_bits = account_key_text(key);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Index 42 is the last symbol before the "=". 43 symbols carry 258 bits for a 256-bit key, so
  // the two lowest bits of that symbol must be zero. Flipping the lowest turns "8" (60) into "9"
  // (61), for example.
  loose_bits[42] = alphabet[alphabet.find(loose_bits[42]) ^ 1];
  // A record whose username is not UTF-8.
  base::Bytes bad_utf8 = encoding::encode_fixed(m::Account{"al\xffice", "http://x", key});

  struct Case {
    std::string text;
    const char* why;
  };
  // Each text misses the forms by one detail. 31 and 33 bytes lie on either side of the key
  // length, and 23 and 25 words on either side of the phrase length. The space inserted at index
  // 10 cuts the key text into two pieces, which are neither base64 nor 24 words.
  const std::vector<Case> cases = {
      {"", "empty"},
      {"not base64 at all", "four pieces"},
      {zero_key, "an all-zero key, one piece"},
      {base::base64_encode(base::Bytes(31, 7)), "31 bytes"},
      {base::base64_encode(base::Bytes(33, 7)), "33 bytes"},
      {account_key_text(key).substr(0, 42) + "==", "misplaced padding"},
      {std::string(account_key_text(key)).insert(10, " "), "white space inside"},
      {base::base64_encode(bad_record), "record with an invalid key"},
      {base::base64_encode(bad_utf8), "record with a name that is not UTF-8"},
      {base::base64_encode(overlong), "record whose name runs past the end"},
      {loose_bits, "unused bits set in the last symbol"},
      {phrase.substr(0, phrase.rfind(' ')), "23 words"},
      {phrase + " " + std::string(words[0]), "25 words"},
      {std::string(phrase).replace(phrase.find(' '), 1, "\n"), "a line end is no separator"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_account_text(c.text);
    // The assertion ends the test on an unexpected success, because the next line may read error()
    // only from a failed result.
    ASSERT_FALSE(parsed) << c.why;
    EXPECT_EQ(parsed.error().kind(), KsErrKind::AccountStringCorrupted) << c.why;
  }

  // Twenty-four pieces that are no phrase: the phrase reader's own error.
  std::string bad_word = phrase;
  // Swapping one word keeps the count at 24, so the text gets past the piece count and the phrase
  // reader gives the verdict.
  bad_word.replace(0, words[0].size(), "notaword");
  EXPECT_EQ(parse_account_text(bad_word).error().kind(), KsErrKind::KeyPhraseInvalid);
}

// Runs a shell command and returns its standard output, gathered in chunks of up to 511
// characters. A nonzero exit status puts "failed: " in front, so a comparison with the expected
// output fails and shows what was printed.
std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  return ::pclose(p) == 0 ? out : "failed: " + out;
}

// Python's cryptography derives the same public key from the key text, and every word of the
// phrase is one of python3-mnemonic's English words.
TEST(AccountKeyText, CheckedByPython) {
  const m::SecretKey key = m::SecretKey::generate();
  const std::string text = account_key_text(key);
  const std::string words = phrase_text(key, " ");
  // The script takes the key text as its first argument and the phrase as its second. It prints
  // the uncompressed public key in hex, then whether all words are in the list and how many there
  // are. Reading the bytes as big-endian checks the byte order independently.
  const std::string script =
      "import base64, sys\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "from mnemonic import Mnemonic\n"
      "raw = base64.b64decode(sys.argv[1], validate=True)\n"
      "assert len(raw) == 32\n"
      "k = ec.derive_private_key(int.from_bytes(raw, 'big'), ec.SECP256K1())\n"
      "print(k.public_key().public_bytes(serialization.Encoding.X962,\n"
      "      serialization.PublicFormat.UncompressedPoint).hex())\n"
      "wl = set(Mnemonic('english').wordlist)\n"
      "print(all(w in wl for w in sys.argv[2].split(' ')), len(sys.argv[2].split(' ')))\n";
  const std::string path = testing::TempDir() + "account_key_check.py";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  // Closing flushes the buffered script to disk before Python opens it.
  std::fclose(f);
  // The single quotes keep the 24 words together as one argument; neither base64 nor the English
  // words contain a quote.
  const std::string out = run("/usr/bin/python3 " + path + " '" + text + "' '" + words + "'");
  EXPECT_EQ(out, base::to_hex(key.public_key().view()) + "\nTrue 24\n");
}

}  // namespace
}  // namespace ks::service
