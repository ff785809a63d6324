/*
 * Turns text into either a full account record or a bare secret key, and writes a key out as
 * base64. Parsing tries base64 first, then reads the text as a phrase of words. The error returned
 * therefore comes from the phrase route, even for damaged base64.
 */
#include "ks/service/account_text.h"

#include "base/utf8.h"

#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/base64.h"
#include "ks/encoding/fixed.h"
#include "ks/model/account_phrase.h"

namespace ks::service {
namespace {

// The bytes are wiped when the decoded text goes out of scope: they hold a key.
struct WipedBytes {
  base::Bytes bytes;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<model::Account> as_record(base::ByteView bytes) {
  auto record = encoding::decode_fixed<model::Account>(bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::string account_key_text(const model::SecretKey& key) {
  return base::base64_encode(key.view(), base::kBase64Standard);
}

// The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_phrase(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text counts as a separator, so the last word is kept. In "a, b" the comma at
    // 1 yields "a"; the space at 2 equals start and adds nothing.
    if (i == text.size() || text[i] == ' ' || text[i] == ',') {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

Result<ParsedAccountText> parse_account_text(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  // Both paddings are accepted, each strictly: a text is base64 in at most one of them.
  auto decoded = base::base64_decode(trimmed, base::kBase64Standard);
  if (!decoded) decoded = base::base64_decode(trimmed, base::kBase64StandardNoPad);
  if (decoded) {
    WipedBytes bytes{std::move(*decoded)};
    if (auto record = as_record(bytes.bytes)) return account_text::Record{std::move(*record)};
    if (auto key = model::SecretKey::parse(bytes.bytes)) return account_text::Key{*key};
  }
  // Text that decoded but held neither a record nor a key also lands here.
  const auto words = split_phrase(trimmed);
  if (words.size() != model::kPhraseWords) return fail(KsErrKind::AccountStringCorrupted);
  auto key = model::account_key_from_phrase(std::span<const std::string_view>(words));
  if (!key) return std::unexpected(std::move(key.error()));
  return account_text::Key{std::move(*key)};
}

}  // namespace ks::service
