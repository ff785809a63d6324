// Byte and text forms of single wire fields whose width is part of the contract.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "ks/api/json.h"
#include "ks/api/messages.h"
#include "ks/encoding/fixed.h"
#include "ks/model/meta.h"
#include "ks/model/secret_key.h"
#include "ks/model/signed.h"

namespace ks::api {
namespace {

model::MetaV1 bare_document_v1() {
  model::MetaV1 m;
  m.id = base::Uuid::new_v4();
  m.parent = m.id;
  m.file_type = model::FileType{model::file_type::Document{}};
  m.owner = model::SecretKey::generate().public_key();
  return m;
}

// A document without content, grants or name bytes: every length and tag at its fixed width.
TEST(WireGoldens, BareDocumentMetadataHasItsFixedSize) {
  const model::MetaV1 v1 = bare_document_v1();
  const model::Meta as_v1{v1};
  EXPECT_EQ(encoding::encode_fixed(as_v1).size(), 204u);
  EXPECT_EQ(encoding::fixed_size(as_v1), 204u);
  EXPECT_EQ(encoding::encode_fixed(model::Timestamped<model::Meta>{as_v1, 5}).size(), 212u);

  model::MetaV2 v2{v1.id,       v1.file_type, v1.parent,    v1.name, v1.owner,
                   false,       std::nullopt, std::nullopt, {},      v1.folder_access_key,
                   std::nullopt};
  const model::Meta as_v2{v2};
  EXPECT_EQ(encoding::encode_fixed(as_v2).size(), 205u);
  EXPECT_EQ(encoding::fixed_size(as_v2), 205u);

  // A present HMAC takes its tag and 32 bytes.
  model::MetaV1 with_hmac = v1;
  with_hmac.doc_hmac = model::Hmac{};
  EXPECT_EQ(encoding::encode_fixed(model::Meta{with_hmac}).size(), 204u + 32u);
}

// A sub-account's counter is 32 bits on the wire, never 64.
TEST(WireGoldens, SubAccountCounterIsFourBytes) {
  const auto key = model::SecretKey::generate().public_key();
  const NewSubAccountRequest max{"s", key, model::SignedMeta{}, 4294967295u};
  const NewSubAccountRequest zero{"s", key, model::SignedMeta{}, 0};
  const auto a = encoding::encode_fixed(max);
  const auto b = encoding::encode_fixed(zero);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(base::to_hex(base::ByteView(a).last(4)), "ffffffff");
  EXPECT_EQ(base::to_hex(base::ByteView(b).last(4)), "00000000");
  const std::string json = encoding::to_json(max);
  EXPECT_TRUE(json.ends_with(",\"counter\":4294967295}")) << json;
}

}  // namespace
}  // namespace ks::api
