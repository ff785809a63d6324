#pragma once
// The printable forms in which an account's secret leaves the client and comes back.
//
// Written: the account key text (standard base64 with padding of the 32 big-endian key bytes,
// always 44 characters ending in one "=") and the 24-word phrase.
// Read: the key text (padding optional), the 24 words separated by spaces and/or commas, and
// the base64 of a whole account record in the fixed-width encoding (username, server and key),
// which older exports wrote.
//
//   std::string text = account_key_text(account.private_key);
//   auto parsed = parse_account_text("  " + text + "\n");   // account_text::Key
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ks/model/account.h"
#include "ks/model/errors.h"
#include "ks/model/secret_key.h"

namespace ks::service {

std::string account_key_text(const model::SecretKey& key);

namespace account_text {
// A whole account: its username and server come from the text, not from the caller.
struct Record {
  model::Account account;
  static constexpr std::string_view kName = "Record";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("account", &Record::account)}; }
};
// Only the key (from the key text or the phrase): the username is the server's to tell.
struct Key {
  model::SecretKey key;
  static constexpr std::string_view kName = "Key";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("key", &Key::key)}; }
};
}  // namespace account_text
using ParsedAccountText = std::variant<account_text::Record, account_text::Key>;

// The phrase's pieces: the text cut at every U+0020 and U+002C, empty pieces dropped. Tabs and
// line ends are not separators.
std::vector<std::string_view> split_phrase(std::string_view text);

// Tries, on the trimmed text: base64 of a record; base64 of exactly one valid key; 24 words.
// AccountStringCorrupted when none fits; a phrase of 24 words that is not a phrase fails as the
// phrase reader says (KeyPhraseInvalid).
Result<ParsedAccountText> parse_account_text(std::string_view text);

}  // namespace ks::service
