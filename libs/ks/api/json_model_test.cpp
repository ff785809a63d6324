// JSON of the model and API records: golden texts, the leaf types' rules and the reading edge
// cases of file metadata, keys, encrypted values, validation failures and replies' records.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <variant>

#include "base/base64.h"
#include "ks/api/json.h"
#include "ks/api/messages.h"
#include "ks/api/messages_routes.h"

namespace ks::encoding {
namespace {

using namespace ks::model;  // NOLINT: the records under test

// The generator point: its uncompressed form and its compressed form.
constexpr std::string_view kKeyB64 =
    "BHm+Zn753LusVaBilc6HCwcCm/zbLc4o2VnygVsW+BeYSDradyajxGVdpPv8DhEIqP0XtEimhVQZnEfQj/sQ1Lg=";
// 33 bytes are eleven groups of three, so this text ends without padding, unlike the 65 bytes
// above.
constexpr std::string_view kCompressedB64 = "Anm+Zn753LusVaBilc6HCwcCm/zbLc4o2VnygVsW+BeY";

// Both results are used without a check, so the constant has to be valid base64 of a point on the
// curve.
PublicKey key_g() {
  auto bytes = base::base64_decode(kKeyB64);
  return *PublicKey::parse(*bytes);
}

base::Uuid uuid(std::string_view text) {
  return *base::Uuid::parse(text);
}

const base::Uuid kJsonModelId = uuid("00112233-4455-6677-8899-aabbccddeeff");
const base::Uuid kOther = uuid("10000000-0000-4000-8000-000000000001");

// Adds quotes but escapes nothing, so it fits only texts without quotes, backslashes or control
// characters.
std::string q(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// The JSON of a 32-byte array filled with 7: 32 digits, 31 commas and two brackets, 65 characters.
// The length tests below count their columns from this.
std::string sevens() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += i ? ",7" : "7";
  return s + "]";
}

// Each value here appears literally in sample_v1_members, so the two have to change together. The
// hash of the document is left unset to show that an absent optional is written as null.
MetaV1 sample_v1() {
  MetaV1 m;
  m.id = kJsonModelId;
  m.file_type = file_type::Document{};
  m.parent = kJsonModelId;
  m.name.encrypted_value = {{1, 2}, {3}};
  // The same 32 sevens that sevens() writes.
  m.name.hmac.fill(7);
  m.owner = key_g();
  m.doc_size = 5;
  m.user_access_keys.push_back(
      UserAccessInfo{UserAccessMode::Owner, key_g(), key_g(), {{9}, {8}}, false});
  // An empty value beside a filled nonce, so that [] is covered too.
  m.folder_access_key = {{}, {0}};
  return m;
}

// The ten members of a V1, as written.
std::string sample_v1_members() {
  return R"("id":"00112233-4455-6677-8899-aabbccddeeff","file_type":"Document",)"
         R"("parent":"00112233-4455-6677-8899-aabbccddeeff",)"
         R"("name":{"encrypted_value":{"value":[1,2],"nonce":[3]},"hmac":)" +
         sevens() + "},\"owner\":" + q(kKeyB64) +
         R"(,"is_deleted":false,"doc_size":5,"doc_hmac":null,"user_access_keys":[{"mode":"Owner",)"
         R"("encrypted_by":)" +
         q(kKeyB64) + ",\"encrypted_for\":" + q(kKeyB64) +
         R"(,"access_key":{"value":[9],"nonce":[8]},"deleted":false}],)"
         R"("folder_access_key":{"value":[],"nonce":[0]})";
}

// Gives the error's text, or "(read)" when the input is accepted, so that one table can hold
// refused and accepted inputs side by side.
template <class T>
std::string failure(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? "(read)" : r.error().text();
}

// Written, read back and written again, the text does not change.
template <class T>
void expect_round_trip(const T& v) {
  // Texts are compared instead of values, which also serves records that have no ==.
  const std::string text = to_json(v);
  auto back = from_json_text<T>(text);
  // Returns from this helper only; the test goes on with its next record.
  ASSERT_TRUE(back) << text << "\n" << back.error().text();
  EXPECT_EQ(to_json(*back), text);
  // The indented form has to read as the same value, so it is written back compactly and compared
  // with the first text.
  auto pretty = from_json_text<T>(to_json_pretty(v));
  ASSERT_TRUE(pretty) << pretty.error().text();
  EXPECT_EQ(to_json(*pretty), text);
}

TEST(JsonModel, GoldenTextsOfMetadata) {
  // The timestamp of -1 shows that the sign is kept.
  SignedMeta signed_meta{{Meta{sample_v1()}, -1}, {1, 2, 3}, key_g()};
  const std::string want = R"({"timestamped_value":{"value":{"V1":{)" + sample_v1_members() +
                           R"(}},"timestamp":-1},"signature":[1,2,3],"public_key":)" + q(kKeyB64) +
                           "}";
  EXPECT_EQ(to_json(signed_meta), want);

  MetaV1 v1 = sample_v1();
  // Covers what the first sample does not: a link with its target, a set deletion flag, no size, a
  // present document hash and no grants.
  MetaV2 v2{v1.id,        file_type::Link{kOther},
            v1.parent,    v1.name,
            v1.owner,     true,
            std::nullopt, v1.name.hmac,
            {},           v1.folder_access_key,
            std::nullopt};
  std::string v2_text = to_json(Meta{v2});
  // Only both ends of the text are compared; the name and owner between them are taken from the
  // first sample.
  EXPECT_TRUE(v2_text.starts_with(
      R"({"V2":{"id":"00112233-4455-6677-8899-aabbccddeeff","file_type":{"Link":{"target":)"
      R"("10000000-0000-4000-8000-000000000001"}},)"));
  EXPECT_TRUE(v2_text.ends_with(
      R"("is_deleted":true,"doc_size":null,"doc_hmac":)" + sevens() +
      R"(,"user_access_keys":[],"folder_access_key":{"value":[],"nonce":[0]},"attachment_of":null}})"));
  // The attachment is the last member of the second version, so filling it changes the end of the
  // text from null to an object.
  v2.attachment_of = AttachmentAccessInfo{kOther, {{4}, {5}}};
  EXPECT_TRUE(to_json(Meta{v2}).ends_with(
      R"("attachment_of":{"id":"10000000-0000-4000-8000-000000000001","key":{"value":[4],"nonce":[5]}}}})"));

  // The member is called "new" in the text although the field is new_, and an absent old side is
  // written as null, not left out.
  api::FileDiff diff{std::nullopt, signed_meta};
  EXPECT_EQ(to_json(diff), "{\"old\":null,\"new\":" + want + "}");
}

TEST(JsonModel, GoldenPrettyText) {
  // Each level is indented by two spaces and each array element gets its own line, but an empty
  // array stays as [] on the line of its key.
  UserAccessInfo grant{UserAccessMode::Read, key_g(), key_g(), {{1}, {}}, true};
  EXPECT_EQ(to_json_pretty(grant),
            "{\n"
            "  \"mode\": \"Read\",\n"
            "  \"encrypted_by\": " +
                q(kKeyB64) +
                ",\n"
                "  \"encrypted_for\": " +
                q(kKeyB64) +
                ",\n"
                "  \"access_key\": {\n"
                "    \"value\": [\n"
                "      1\n"
                "    ],\n"
                "    \"nonce\": []\n"
                "  },\n"
                "  \"deleted\": true\n"
                "}");
  // Texts left empty are written as "" and not dropped, so every member is present.
  api::DebugInfo info;
  info.ks_id = kJsonModelId;
  info.panics = {"p1"};
  EXPECT_EQ(to_json_pretty(info),
            "{\n  \"ks_id\": \"00112233-4455-6677-8899-aabbccddeeff\",\n  \"time\": \"\",\n"
            "  \"name\": \"\",\n  \"last_synced\": \"\",\n  \"ks_version\": \"\",\n"
            "  \"rust_triple\": \"\",\n  \"os_info\": \"\",\n  \"ks_dir\": \"\",\n"
            "  \"server_url\": \"\",\n  \"integrity\": \"\",\n  \"is_syncing\": false,\n"
            "  \"status\": \"\",\n  \"panics\": [\n    \"p1\"\n  ]\n}");
  // An error without data is its name in quotes, with no object around it.
  EXPECT_EQ(to_json(api::UserNotFoundError::UserNotFound), "\"UserNotFound\"");
}

TEST(JsonModel, MetadataReadsInEveryAcceptedForm) {
  // Kept as a string because the same object is expected back from each accepted form.
  const std::string v1_object = "{" + sample_v1_members() + "}";
  auto from_object = from_json_text<Meta>("{\"V1\":" + v1_object + "}");
  ASSERT_TRUE(from_object) << from_object.error().text();
  EXPECT_EQ(to_json(*from_object), "{\"V1\":" + v1_object + "}");

  // The array form of V1 holds all ten values, the absent optional ones as null.
  const std::string ten =
      R"(["00112233-4455-6677-8899-aabbccddeeff","Document","00112233-4455-6677-8899-aabbccddeeff",)"
      R"([[[1,2],[3]],)" +
      sevens() + "]," + q(kKeyB64) + R"(,false,5,null,[["Owner",)" + q(kKeyB64) + "," + q(kKeyB64) +
      R"(,[[9],[8]],false]],[[],[0]])";
  // The string built above has no closing bracket, so that one value can be cut from its end; the
  // bracket is added here.
  auto from_array = from_json_text<Meta>("{\"V1\":" + ten + "]}");
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(to_json(*from_array), "{\"V1\":" + v1_object + "}");
  // Searching from the end finds the last value, the folder access key, and cuts it with its
  // comma, which leaves nine values.
  const std::string nine = ten.substr(0, ten.rfind(",[[],[0]]"));
  // Only the first 70 characters are compared, up to the word "at", so that the test does not
  // depend on the column, which moves with the sample.
  EXPECT_EQ(failure<Meta>("{\"V1\":" + nine + "]}").substr(0, 70),
            "invalid length 9, expected struct variant Meta::V1 with 10 elements at");

  // doc_size missing or null read the same and are written as null.
  std::string no_size = v1_object;
  // 13 is the length of "doc_size":5, with its quotes, colon and comma.
  no_size.replace(no_size.find("\"doc_size\":5,"), 13, "");
  auto missing = from_json_text<Meta>("{\"V1\":" + no_size + "}");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(meta_doc_size(*missing));
  // A member that was missing comes back as null, so the text written differs from the text read.
  EXPECT_NE(to_json(*missing).find("\"doc_size\":null"), std::string::npos);
}

TEST(JsonModel, EnumerationEdgeCases) {
  // A variant without data may also be an object whose one member holds null; blanks around the
  // tokens change nothing.
  EXPECT_EQ(from_json_text<UserAccessMode>(R"({"Read":null})"), UserAccessMode::Read);
  EXPECT_EQ(from_json_text<UserAccessMode>(R"( "Read" )"), UserAccessMode::Read);
  EXPECT_EQ(from_json_text<UserAccessMode>(R"({ "Owner" : null })"), UserAccessMode::Owner);
  // The data of a struct variant may be an array, its values taken in the order of the fields.
  EXPECT_EQ(from_json_text<FileType>(R"({"Link":["10000000-0000-4000-8000-000000000001"]})"),
            FileType{file_type::Link{kOther}});
  struct Case {
    std::string text;
    std::string want;
  };
  // The columns show how far reading got. In {"Read":{}} the map is refused at column 8, the
  // colon, before its brace is taken, while in {"Read":0} the number has been read and the error
  // stands on it at column 9. A second member is refused at column 12, the end of the first one's
  // null, because the object has to close there. Empty input is reported at column 0.
  const std::vector<Case> modes = {
      {R"({"Read":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"Read":0})", "invalid type: integer `0`, expected unit at line 1 column 9"},
      {R"("read")",
       "unknown variant `read`, expected one of `Read`, `Write`, `Owner` at line 1 column 6"},
      {R"({"Read":null,"Write":null})", "expected value at line 1 column 12"},
      {R"({"Read":null)", "EOF while parsing an object at line 1 column 12"},
      {R"({"Read" null})", "expected `:` at line 1 column 9"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{1:null}", "key must be a string at line 1 column 2"},
      {"1", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"[\"Read\"]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : modes) EXPECT_EQ(failure<UserAccessMode>(c.text), c.want) << c.text;
  // A bare name is looked up first: "Link" is known and refused for its missing data, "Nope" is
  // unknown and the choices are listed. An empty array and an empty object fail differently, one
  // by its length and the other by the first missing field.
  const std::vector<Case> types = {
      {R"("Link")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {R"("Nope")",
       "unknown variant `Nope`, expected one of `Document`, `Folder`, `Link` at line 1 column 6"},
      {R"({"Link":[]})",
       "invalid length 0, expected struct variant FileType::Link with 1 element at line 1 column "
       "10"},
      {R"({"Link":5})",
       "invalid type: integer `5`, expected struct variant FileType::Link at line 1 column 9"},
      {R"({"Link":{}})", "missing field `target` at line 1 column 10"},
      {R"({"Document":null})", "(read)"},
  };
  for (const auto& c : types) EXPECT_EQ(failure<FileType>(c.text), c.want) << c.text;
  // With two variants the choices are joined by "or"; three or more are listed after "one of".
  EXPECT_EQ(failure<Meta>(R"({"V3":{}})"),
            "unknown variant `V3`, expected `V1` or `V2` at line 1 column 5");
  // Cut to 14 characters, the length of "expected value", since the column would depend on the
  // sample's length.
  EXPECT_EQ(failure<Meta>("{\"V1\":{" + sample_v1_members() + "},\"V2\":{}}").substr(0, 14),
            "expected value");
  EXPECT_EQ(failure<Meta>("{}"), "expected value at line 1 column 2");
  // Inside a record, a bare name for a variant with data is placed after the record's end.
  EXPECT_EQ(failure<AttachmentAccessInfo>(R"({"id":"Link","key":{"value":[],"nonce":[]}})"),
            "UUID parsing failed: invalid character: found `L` at 0 at line 1 column 12");
}

TEST(JsonModel, EncryptedValuesAndTheirTypeMarker) {
  const AESEncrypted<AesKey> want{{1, 2}, {3}};
  // Six spellings of one value: the marker last, first or missing, the array form with and without
  // it, and the bytes given as a string. The text written is the same for each and has no marker.
  for (std::string_view text :
       {R"({"value":[1,2],"nonce":[3],"_t":null})", R"({"_t":null,"value":[1,2],"nonce":[3]})",
        R"({"value":[1,2],"nonce":[3]})", "[[1,2],[3]]", "[[1,2],[3],null]",
        R"({"value":"\u0001\u0002","nonce":[3]})"}) {
    auto r = from_json_text<AESEncrypted<AesKey>>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(*r, want) << text;
    EXPECT_EQ(to_json(*r), R"({"value":[1,2],"nonce":[3]})");
  }
  // The marker may only be null; a zero is refused at column 30, where it stands.
  EXPECT_EQ(failure<AESEncrypted<AesKey>>(R"({"value":[1],"nonce":[],"_t":0})"),
            "invalid type: integer `0`, expected unit at line 1 column 30");
  // Three elements are named because the marker counts as a field, although an array of two is
  // enough, as shown above.
  EXPECT_EQ(failure<AESEncrypted<AesKey>>("[[1]]"),
            "invalid length 1, expected struct AESEncrypted with 3 elements at line 1 column 5");
  // The fourth value, at column 15, is past the last field.
  EXPECT_EQ(failure<AESEncrypted<AesKey>>("[[1],[2],null,4]"),
            "trailing characters at line 1 column 15");
  // Reported as soon as the second key has been read, at column 20, before its value.
  EXPECT_EQ(failure<AESEncrypted<AesKey>>(R"({"value":[1],"value":[1],"nonce":[]})"),
            "duplicate field `value` at line 1 column 20");
  // A missing field is known only at the closing brace, so the column is that of the object's end.
  EXPECT_EQ(failure<AESEncrypted<AesKey>>(R"({"value":[1]})"),
            "missing field `nonce` at line 1 column 13");
  EXPECT_EQ(failure<AESEncrypted<AesKey>>("null"),
            "invalid type: null, expected struct AESEncrypted at line 1 column 4");
  // A string is a byte string of its raw bytes.
  auto ab = from_json_text<AESEncrypted<AesKey>>(R"({"value":"AB","nonce":[]})");
  ASSERT_TRUE(ab);
  // The characters are taken as they are, 0x41 and 0x42; the string is not decoded as base64 the
  // way a public key is.
  EXPECT_EQ(ab->value, (base::Bytes{0x41, 0x42}));
}

TEST(JsonModel, PublicKeysAndHashes) {
  EXPECT_EQ(to_json(key_g()), q(kKeyB64));
  EXPECT_EQ(from_json_text<PublicKey>(q(kKeyB64)), key_g());
  EXPECT_EQ(from_json_text<PublicKey>(q(kCompressedB64)), key_g());
  // Dropping the leading format byte leaves the 64 bytes of X and Y, which are accepted as well.
  std::string raw64 = base::base64_encode(base::ByteView(key_g().view()).subspan(1));
  EXPECT_EQ(from_json_text<PublicKey>(q(raw64)), key_g());
  // The right length but not a point, so this passes the length check and fails in the parser. 65
  // bytes make 88 characters, 90 with the quotes, and that is the column in the error.
  const std::string zeros65 = base::base64_encode(base::Bytes(65, 0));
  // The base64 errors come first: "AAA" lacks its padding, and in "A*==" the symbol 42 is the
  // character code of the asterisk at offset 1. Neither reaches the length check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {q(base::base64_encode(base::Bytes(10, 1))), "Invalid input length at line 1 column 18"},
      {q(zeros65), "Invalid public key at line 1 column 90"},
      {q("AAA"), "Invalid padding at line 1 column 5"},
      {q("A*=="), "Invalid symbol 42, offset 1. at line 1 column 6"},
      {"7",
       "invalid type: integer `7`, expected a bytestring of either 33 (compressed), 64 (raw), or "
       "65 bytes in length at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(failure<PublicKey>(text), want) << text;

  // A 32-byte array: exactly 32 values.
  std::string s31 = sevens();
  // Removes the last ",7" before the bracket. The 31 values left take 63 characters, and the error
  // stands at the closing bracket.
  s31.replace(s31.size() - 3, 2, "");
  EXPECT_EQ(failure<Hmac>(s31),
            "invalid length 31, expected an array of length 32 at line 1 column 63");
  std::string s33 = sevens();
  // Adds a value at the front. The value number n stands at column 2n, so the 33rd, the first one
  // too many, is at column 66.
  s33.insert(1, "7,");
  EXPECT_EQ(failure<Hmac>(s33), "trailing characters at line 1 column 66");
}

TEST(JsonModel, IntegersAndTextsInRecords) {
  Timestamped<std::string> t{"x", -1700000000000};
  EXPECT_EQ(to_json(t), R"({"value":"x","timestamp":-1700000000000})");
  expect_round_trip(t);
  // A number with a fraction or an exponent is a floating point value here, even when it is whole:
  // 1.0 and 1e3 are both refused. 9223372036854775808 is 2^63, one more than an i64 holds, so its
  // type is right and its value is not. After the closing brace only blanks, tabs and line ends
  // may follow; the x at column 29 is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"value":"x","timestamp":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 28"},
      {R"({"value":"x","timestamp":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 28"},
      {R"({"value":"x","timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
      {R"({"value":null,"timestamp":1})",
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"value":"x","timestamp":1} x)", "trailing characters at line 1 column 29"},
      {"{\"value\":\"x\",\"timestamp\":1} \r\n\t ", "(read)"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(failure<Timestamped<std::string>>(text), want) << text;
  }
}

TEST(JsonModel, UuidsReadInEveryFormAndWriteOne) {
  // Accepted without hyphens, with them, in braces and with the urn prefix, in upper or lower
  // case. Writing always gives lower case with hyphens, so a text in another form does not come
  // back as it was.
  for (std::string_view text :
       {"\"00112233445566778899AABBCCDDEEFF\"", "\"00112233-4455-6677-8899-AABBCCDDEEFF\"",
        "\"{00112233-4455-6677-8899-aabbccddeeff}\"",
        "\"urn:uuid:00112233-4455-6677-8899-aabbccddeeff\""}) {
    auto r = from_json_text<base::Uuid>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, kJsonModelId);
    EXPECT_EQ(to_json(*r), "\"00112233-4455-6677-8899-aabbccddeeff\"");
  }
}

TEST(JsonModel, ValidationFailures) {
  const std::string a = "10000000-0000-4000-8000-000000000001";
  const std::string b = "00112233-4455-6677-8899-aabbccddeeff";
  // An empty set is accepted, although it names no file.
  EXPECT_EQ(from_json_text<ValidationFailure>(R"({"Cycle":[]})"), ValidationFailure::cycle({}));
  // The ids form a set, so the same id given twice counts once.
  EXPECT_EQ(from_json_text<ValidationFailure>("{\"Cycle\":[" + q(a) + "," + q(a) + "]}"),
            ValidationFailure::cycle({kOther}));
  // In an array the position decides, link first and ancestor second; in the object below the
  // names decide, so the reversed order gives the same failure.
  EXPECT_EQ(from_json_text<ValidationFailure>("{\"SharedLink\":[" + q(a) + "," + q(b) + "]}"),
            ValidationFailure::shared_link(kOther, kJsonModelId));
  EXPECT_EQ(from_json_text<ValidationFailure>("{\"SharedLink\":{\"shared_ancestor\":" + q(b) +
                                              ",\"link\":" + q(a) + "}}"),
            ValidationFailure::shared_link(kOther, kJsonModelId));
  EXPECT_EQ(from_json_text<ValidationFailure>("{\"Orphan\":" + q(a) + "}"),
            ValidationFailure::orphan(kOther));
  // Every failure carries data, so a bare name is refused. The wording follows the kind in the
  // table of variants: a single value for Orphan, named fields for SharedLink.
  EXPECT_EQ(failure<ValidationFailure>(R"("Orphan")"),
            "invalid type: unit variant, expected newtype variant at line 1 column 8");
  EXPECT_EQ(failure<ValidationFailure>(R"("SharedLink")"),
            "invalid type: unit variant, expected struct variant at line 1 column 12");
  EXPECT_EQ(failure<ValidationFailure>(R"({"SharedLink":[]})"),
            "invalid length 0, expected struct variant ValidationFailure::SharedLink with 2 "
            "elements at line 1 column 16");
  // The data of a cycle is a list, so an object is refused at its start and not searched for
  // fields.
  EXPECT_EQ(failure<ValidationFailure>(R"({"Cycle":{}})"),
            "invalid type: map, expected a sequence at line 1 column 9");

  // Every failure, written and read back.
  std::vector<ValidationFailure> all;
  // Walks the tags by number, so a failure added to the enumeration and its count is covered
  // without a change here.
  for (std::size_t i = 0; i < kValidationFailureCount; ++i) {
    all.push_back(ValidationFailure::with_id(static_cast<ValidationFailureTag>(i), kJsonModelId));
  }
  // The loop passes one id only, so a link with a separate ancestor and a conflict of two ids are
  // added by hand.
  all.push_back(ValidationFailure::shared_link(kJsonModelId, kOther));
  all.push_back(ValidationFailure::path_conflict({kJsonModelId, kOther}));
  for (const auto& f : all) {
    auto back = from_json_text<ValidationFailure>(to_json(f));
    ASSERT_TRUE(back) << to_json(f);
    EXPECT_EQ(*back, f) << to_json(f);
  }
  // The members are written in the order of the fields, whatever order was read.
  EXPECT_EQ(to_json(ValidationFailure::shared_link(kOther, kJsonModelId)),
            "{\"SharedLink\":{\"link\":" + q(a) + ",\"shared_ancestor\":" + q(b) + "}}");
  EXPECT_EQ(to_json(ValidationFailure::cycle({kOther})), "{\"Cycle\":[" + q(a) + "]}");

  // Two enumerations inside each other: the outer member picks the upsert error, the inner one the
  // failure.
  EXPECT_EQ(from_json_text<api::UpsertError>(R"({"Validation":{"SharedLink":{"link":")" + a +
                                             R"(","shared_ancestor":")" + b + R"("}}})"),
            api::UpsertError::validation(ValidationFailure::shared_link(kOther, kJsonModelId)));
  EXPECT_EQ(failure<api::UpsertError>(R"("Validation")"),
            "invalid type: unit variant, expected newtype variant at line 1 column 12");
  // The outer form is right here and the inner one is not: the error comes from the failure's
  // reader, at column 26, the end of the inner name.
  EXPECT_EQ(failure<api::UpsertError>(R"({"Validation":"SharedLink"})"),
            "invalid type: unit variant, expected struct variant at line 1 column 26");
  EXPECT_EQ(from_json_text<api::UpsertError>(R"("DiffMalformed")"),
            api::UpsertError(api::UpsertError::DiffMalformed));
  // An error without data also reads as an object holding null.
  EXPECT_EQ(from_json_text<api::GetDocumentError>(R"({"BandwidthExceeded":null})"),
            api::GetDocumentError::BandwidthExceeded);
  // With a single variant the text names it alone, without "one of" or "or".
  EXPECT_EQ(failure<api::UserNotFoundError>(R"("X")"),
            "unknown variant `X`, expected `UserNotFound` at line 1 column 3");
}

TEST(JsonModel, ReplyRecords) {
  using api::GetUsageResponse;
  // Arrays all the way down: the list of usages with one record of an id and 5 bytes, then the cap
  // 9.
  auto usage = from_json_text<GetUsageResponse>("[[[" + q("00112233-4455-6677-8899-aabbccddeeff") +
                                                ",5]],9]");
  ASSERT_TRUE(usage) << usage.error().text();
  EXPECT_EQ(usage->cap, 9u);
  EXPECT_EQ(usage->usages.at(0).size_bytes, 5u);
  // The one element is the list of usages, so the cap is missing and the count is 1 of 2.
  EXPECT_EQ(
      failure<GetUsageResponse>("[[]]"),
      "invalid length 1, expected struct GetUsageResponse with 2 elements at line 1 column 4");
  EXPECT_EQ(failure<GetUsageResponse>(R"({"usages":[],"cap":1,"cap":2})"),
            "duplicate field `cap` at line 1 column 26");
  // A member with an unknown name is skipped together with its whole nested value, so a reply may
  // gain members without breaking this reader.
  EXPECT_TRUE(from_json_text<GetUsageResponse>(R"({"usages":[],"extra":{"a":[1,{}]},"cap":1})"));
  // A record without fields takes any object, as all its members are unknown, but of the arrays
  // only the empty one: in [1] the value itself is already too much.
  for (std::string_view text : {"{}", "[]", R"({"anything":[1,2,{"x":null}]})"}) {
    EXPECT_TRUE(from_json_text<api::CancelSubscriptionResponse>(text)) << text;
  }
  EXPECT_EQ(failure<api::CancelSubscriptionResponse>("[1]"),
            "trailing characters at line 1 column 2");
  // The same id spelled in two ways. Both are read as one value and the ids form a set, hence the
  // size of 1.
  auto ids = from_json_text<api::GetFileIdsResponse>(
      "{\"ids\":[" + q("00112233-4455-6677-8899-aabbccddeeff") + "," +
      q("00112233445566778899aabbccddeeff") + "]}");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ids.size(), 1u);
  EXPECT_EQ(failure<api::GetFileIdsResponse>("\"x\""),
            "invalid type: string \"x\", expected struct GetFileIdsResponse at line 1 column 3");
  EXPECT_EQ(
      failure<api::GetFileIdsResponse>("[]"),
      "invalid length 0, expected struct GetFileIdsResponse with 1 element at line 1 column 2");
  // Three levels: the optional info, the platform as a variant with named fields, and the account
  // state as a bare name.
  auto sub = from_json_text<api::GetSubscriptionInfoResponseV2>(
      R"({"subscription_info":{"payment_platform":{"GooglePlay":{"account_state":"OnHold"}},"period_end":3}})");
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->subscription_info->payment_platform,
            api::PaymentPlatformV2{
                api::payment_platform::GooglePlay{api::GooglePlayAccountState::OnHold}});
  // The empty array stands for the platform's fields, so the error names the variant and not the
  // record around it.
  EXPECT_EQ(failure<api::GetSubscriptionInfoResponseV2>(
                R"({"subscription_info":{"payment_platform":{"Stripe":[]},"period_end":3}})"),
            "invalid length 0, expected struct variant PaymentPlatformV2::Stripe with 1 element "
            "at line 1 column 53");
  EXPECT_TRUE(from_json_text<api::GetSubscriptionInfoResponseV2>(R"({"subscription_info":null})"));
  // An integer of the wrong range is an invalid value, not an invalid type, and the message names
  // the u32 that was expected.
  EXPECT_EQ(failure<api::ListSubAccountsResponse>(R"({"sub_accounts":[],"next_counter":-1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 36");
}

TEST(JsonModel, ReplyBodies) {
  using UpsertReply = api::RouteReply<api::UpsertRoute>;
  using UsageReply = api::RouteReply<api::GetUsageRoute>;
  using Tag = api::ServerErrorReplyTag;
  // Two results are nested here: value() is that of reading the text, has_value() that of the
  // reply itself. A refused request still reads without an error.
  EXPECT_TRUE(from_json_text<UpsertReply>(R"({"Ok":null})").value().has_value());
  EXPECT_TRUE(from_json_text<UpsertReply>(" { \"Ok\" : null } \n").value().has_value());
  // The inner error may be a bare name or an object holding null, like every variant without data.
  for (std::string_view text : {R"({"Err":"InvalidAuth"})", R"({"Err":{"InvalidAuth":null}})"}) {
    auto r = from_json_text<UsageReply>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    // Has to stop the test on failure, since error() may be called only on a reply that holds one.
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().tag(), Tag::InvalidAuth);
  }
  // Endpoint is the one reply error with data: the route's own error, read by that type's codec.
  auto endpoint = from_json_text<UsageReply>(R"({"Err":{"Endpoint":"UserNotFound"}})");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->error(), api::ServerErrorReply<api::UserNotFoundError>::endpoint(
                                   api::UserNotFoundError::UserNotFound));
  auto usage = from_json_text<UsageReply>(R"({"Ok":{"usages":[],"cap":7}})");
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)->cap, 7u);

  // Ok and Err both carry data, so the reply must be an object with exactly one member: a bare
  // "Ok" is refused, and so is a second member after a complete first one. An unknown name is
  // reported with the choices of the level it stands on: the reply, the reply error or the
  // endpoint error. This route returns data, so null is refused for Ok.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Err":{"InvalidAuth":{}}})", "invalid type: map, expected unit at line 1 column 22"},
      {R"({"Err":"Endpoint"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 17"},
      {R"("Ok")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
      {"5", "expected value at line 1 column 1"},
      {R"({"Ok":{"usages":[],"cap":7},"Err":"InvalidAuth"})", "expected value at line 1 column 27"},
      {R"({"Fine":null})", "unknown variant `Fine`, expected `Ok` or `Err` at line 1 column 7"},
      {R"({"Err":"Nope"})",
       "unknown variant `Nope`, expected one of `Endpoint`, `ClientUpdateRequired`, "
       "`InvalidAuth`, `ExpiredAuth`, `InternalError`, `BadRequest` at line 1 column 13"},
      {R"({"Err":{"Endpoint":"Nope"}})",
       "unknown variant `Nope`, expected `UserNotFound` at line 1 column 25"},
      {R"({"Ok":{"usages":[],"cap":7}}x)", "trailing characters at line 1 column 29"},
      {R"({"Ok":[[]]})",
       "invalid length 1, expected struct GetUsageResponse with 2 elements at line 1 column 10"},
      {R"({"Ok":null})",
       "invalid type: null, expected struct GetUsageResponse at line 1 column 10"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(failure<UsageReply>(text), want) << text;
  // The reverse case: this route returns no data, so Ok takes null and nothing else, not even an
  // empty object.
  EXPECT_EQ(failure<UpsertReply>(R"({"Ok":{}})"),
            "invalid type: map, expected unit at line 1 column 6");

  // Written the same way, for the server side of tests.
  EXPECT_EQ(to_json(UpsertReply{}), R"({"Ok":null})");
  EXPECT_EQ(to_json(UsageReply(std::unexpect, Tag::ExpiredAuth)), R"({"Err":"ExpiredAuth"})");
  // Only an endpoint error gets an object of its own; the other reply errors are written as a bare
  // name, as above.
  EXPECT_EQ(
      to_json(UsageReply(std::unexpect, api::ServerErrorReply<api::UserNotFoundError>::endpoint(
                                            api::UserNotFoundError::UserNotFound))),
      R"({"Err":{"Endpoint":"UserNotFound"}})");
  // The deepest nesting: reply, reply error, endpoint error and failure each add one member around
  // the id.
  EXPECT_EQ(
      to_json(api::RouteReply<api::UpsertRoute>(
          std::unexpect, api::ServerErrorReply<api::UpsertError>::endpoint(
                             api::UpsertError::validation(ValidationFailure::orphan(kJsonModelId))))),
      R"({"Err":{"Endpoint":{"Validation":{"Orphan":"00112233-4455-6677-8899-aabbccddeeff"}}}})");
}

TEST(JsonModel, RoundTripsOfEveryRecordKind) {
  SignedMeta v1{{Meta{sample_v1()}, 1700000000123}, {1, 2}, key_g()};
  // Fields not set here keep their defaults, so the trip also covers those values.
  MetaV2 m2;
  m2.id = kOther;
  m2.file_type = file_type::Link{kJsonModelId};
  m2.owner = key_g();
  m2.attachment_of = AttachmentAccessInfo{kJsonModelId, {{1}, {2}}};
  // A negative timestamp and an empty signature, against the ordinary ones of the first sample.
  SignedMeta v2{{Meta{m2}, -5}, {}, key_g()};
  expect_round_trip(v1);
  expect_round_trip(v2);
  expect_round_trip(api::FileDiff{v1, v2});
  // One difference without an old side and one whose sides are of different metadata versions.
  expect_round_trip(api::UpsertRequestV2{{api::FileDiff{std::nullopt, v1}, api::FileDiff{v1, v2}}});
  // 0 and 255 are the ends of a byte's range.
  expect_round_trip(api::ChangeDocRequestV2{api::FileDiff{v1, v1}, {{0, 255}, {7}}});
  expect_round_trip(api::NewAccountRequestV2{"user", key_g(), v1});
  // 4294967295 is the largest 32-bit counter; one more would not fit the field.
  expect_round_trip(api::NewSubAccountRequest{"sub", key_g(), v2, 4294967295u});
  expect_round_trip(api::GetDocumentRequest{kJsonModelId, {}});
  expect_round_trip(api::GetUsernameRequest{key_g()});
  // The largest 64-bit value. It has to pass as an integer: a double holds whole numbers exactly
  // only up to 2^53 and would change the last digits.
  expect_round_trip(api::GetUpdatesRequestV2{18446744073709551615u});
  expect_round_trip(api::EmptyRequest{});
  api::DebugInfo info;
  // Quotes and a tab need escapes in JSON; the last three bytes are one character in UTF-8 and
  // must come back unchanged.
  info.name = "tab\there \"quoted\" \xe2\x9c\x93";
  info.panics = {"a", "b\nc"};
  expect_round_trip(api::UpsertDebugInfoRequest{info});
  expect_round_trip(api::SignedRequestEnvelope<api::GetPublicKeyRequest>{
      {{api::GetPublicKeyRequest{"u"}, 1}, {9}, key_g()}, "26.12.2"});
  expect_round_trip(api::GetUpdatesResponseV2{7, {v1, v2}});
  expect_round_trip(api::ListSubAccountsResponse{{{"s", key_g(), 1, 2}}, 3});
  expect_round_trip(api::GetDocumentResponse{{{1, 2, 3}, {4}}});
  // The platforms differ in their data, a text for this one and a state for the next, so each is
  // tried.
  expect_round_trip(api::GetSubscriptionInfoResponseV2{
      api::SubscriptionInfoV2{api::payment_platform::Stripe{"4242"}, 99}});
  expect_round_trip(api::GetSubscriptionInfoResponseV2{api::SubscriptionInfoV2{
      api::payment_platform::AppStore{api::AppStoreAccountState::FailedToRenew}, 1}});
  expect_round_trip(api::GetFileIdsResponse{{kJsonModelId, kOther}});
  // An error with data beside one without: the first takes the object form, the second a bare
  // name.
  expect_round_trip(api::UpsertError::validation(ValidationFailure::cycle({kJsonModelId, kOther})));
  expect_round_trip(api::CancelSubscriptionError::CannotCancelForAppStore);
}

}  // namespace
}  // namespace ks::encoding
