/*
 * Pins down the on-disk names of document bodies: how a name is built from an id and an HMAC, how
 * it is parsed back, and which similar names the parser must refuse. The last test writes through
 * a DocStore in a temporary directory and checks that the free function finds the same file.
 */
#include "ks/service/doc_names.h"

#include <gtest/gtest.h>

#include "ks/core/test_support.h"

namespace ks::service {
namespace {

model::Hmac filled(std::uint8_t b) {
  model::Hmac h;
  h.fill(b);
  return h;
}

const base::Uuid kId = *base::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef");
const std::string kZeroName =
    "01234567-89ab-cdef-0123-456789abcdef-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(DocNames, EightyOneCharacterNameUnderTheDocumentsFolder) {
  // 36 characters of UUID, a hyphen and 44 of base64 (32 bytes give 43 digits and one "=") make
  // 81.
  EXPECT_EQ(kZeroName.size(), 81u);
  EXPECT_EQ(doc_file_name(kId, filled(0)), kZeroName);
  EXPECT_EQ(doc_file_path("/data/dir", kId, filled(0)), "/data/dir/documents/" + kZeroName);
  EXPECT_EQ(parse_document_file_name(kZeroName), (DocFileKey{kId, filled(0)}));
}

TEST(DocNames, UrlSafeAlphabetInPlaceOfPlusAndSlash) {
  // 0xFB bytes encode as "+/v7" in the standard alphabet.
  const std::string name = doc_file_name(kId, filled(0xFB));
  // Offset 37 skips the UUID and its hyphen. Three 0xFB bytes split into the 6-bit values 62, 63,
  // 47 and 59, and only the first two differ between the alphabets.
  EXPECT_EQ(name.substr(37, 4), "-_v7");
  EXPECT_EQ(name.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(parse_document_file_name(name), (DocFileKey{kId, filled(0xFB)}));
}

TEST(DocNames, WhatIsNotADocumentFileName) {
  const std::string pending = pending_doc_file_path("/d", kId, filled(0));
  const std::string pending_name = pending.substr(pending.rfind('/') + 1);
  EXPECT_TRUE(pending_name.starts_with(kZeroName + "."));
  EXPECT_TRUE(pending_name.ends_with(".pending"));
  // 31 and 33 zero bytes.
  const std::string short_hmac = kId.to_string() + "-" + std::string(42, 'A') + "==";
  const std::string long_hmac = kId.to_string() + "-" + std::string(44, 'A');
  // Both wrong HMACs are 44 characters long, like a real one, so the parser cannot refuse them by
  // length alone: it has to look at the decoded size.
  for (const std::string& bad : {pending_name, kId.to_string(), kId.to_string() + "-",
                                 short_hmac, long_hmac})
    EXPECT_EQ(parse_document_file_name(bad), std::nullopt) << bad;
}

TEST(DocNames, EveryPendingPathIsNew) {
  // Same folder, id and HMAC in both calls, so the difference must come from the part added after
  // the document's name.
  EXPECT_NE(pending_doc_file_path("/d", kId, filled(1)), pending_doc_file_path("/d", kId, filled(1)));
}

TEST(DocNames, AVersionNeverWrittenIsAbsent) {
  test::TempDir dir;
  EXPECT_FALSE(doc_file_exists(dir.str(), kId, filled(3)));
  core::DocStore store(dir.str());
  EXPECT_FALSE(store.doc_file_exists(kId, filled(3)));
  ASSERT_TRUE(store.write_doc_file(kId, filled(3), {base::Bytes{1, 2}, base::Bytes(12, 0)}));
  EXPECT_TRUE(doc_file_exists(dir.str(), kId, filled(3)));
  // The id alone is not enough: another HMAC of the same document is a different version and stays
  // absent.
  EXPECT_FALSE(doc_file_exists(dir.str(), kId, filled(4)));
}

}  // namespace
}  // namespace ks::service
