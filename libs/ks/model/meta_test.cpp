// Building, signing and comparing file metadata.
#include <gtest/gtest.h>

#include <functional>

#include "ks/model/meta_builders.h"
#include "ks/model/shared_key.h"
#include "ks/model/key_test_support.h"

namespace ks::model {
namespace {

using ks::model::test_support::key_from;

// The private key is `b` repeated 32 times, so the same byte gives the same identity whatever the
// name. Tests that need two people pass two different bytes.
Account test_account(std::uint8_t b, std::string name = "alice") {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return Account{std::move(name), "https://api.example.test", *SecretKey::parse(k)};
}


// The root's own key, as the owner recovers it through the self grant.
AesKey root_key(const Meta& root, const Account& account) {
  // Undoes the wrapping of new_root_meta using nothing but the account: the grant at index 0 is
  // the one the builder adds.
  const auto& grant = meta_user_access_keys(root).at(0);
  // encrypted_by is the owner here, so this is the agreement of a private key with its own public
  // key.
  AesKey shared = *shared_aes_key(account.private_key, grant.encrypted_by);
  return *aes_decrypt(shared, grant.access_key);
}

// Checks the fields, then opens what was encrypted, so that a key wrapped or a name encrypted
// under the wrong key fails the test too.
TEST(NewRootMeta, IsItsOwnParentWithOneSelfGrant) {
  Account acc = test_account(3);
  auto root = new_root_meta(acc);
  ASSERT_TRUE(root);
  ASSERT_TRUE(std::holds_alternative<MetaV1>(*root));
  PublicKey owner = account_public_key(acc);
  EXPECT_EQ(meta_parent(*root), meta_id(*root));
  EXPECT_TRUE(is_folder(meta_file_type(*root)));
  EXPECT_EQ(meta_owner(*root), owner);
  EXPECT_FALSE(meta_is_deleted(*root));
  EXPECT_FALSE(meta_doc_size(*root));
  EXPECT_FALSE(meta_doc_hmac(*root));
  // Version 4, RFC 4122 variant.
  EXPECT_EQ(meta_id(*root).bytes[6] >> 4, 4);
  // The variant is the top two bits of byte 8, binary 10: any byte from 0x80 to 0xBF gives 2 here.
  EXPECT_EQ(meta_id(*root).bytes[8] >> 6, 2);

  ASSERT_EQ(meta_user_access_keys(*root).size(), 1u);
  const auto& g = meta_user_access_keys(*root)[0];
  EXPECT_EQ(g.mode, UserAccessMode::Write);
  EXPECT_EQ(g.encrypted_by, owner);
  EXPECT_EQ(g.encrypted_for, owner);
  EXPECT_FALSE(g.deleted);

  AesKey key = root_key(*root, acc);
  // The key is first recovered through the grant and then used to open its own wrapping, which
  // must give the same key back.
  EXPECT_EQ(aes_decrypt(key, meta_folder_access_key(*root)).value(), key);
  EXPECT_EQ(decrypt_file_name(meta_name(*root), key).value(), "alice");
  // Both name keys are the root's: the HMAC is keyed with it too.
  EXPECT_EQ(meta_name(*root).hmac, encrypt_file_name("alice", key, key)->hmac);

  // The id is drawn at random and not derived from the account, so a second root of the same
  // account is a different file.
  auto again = new_root_meta(acc);
  EXPECT_NE(meta_id(*again), meta_id(*root));
}

// Builds two files from the same key, parent and name, one without and one with `attachment_of`,
// so that the version can be tied to that argument.
TEST(NewFileMeta, VersionFollowsAttachmentOf) {
  PublicKey owner = test_account(3).private_key.public_key();
  base::Uuid parent = base::Uuid::new_v4();
  AesKey parent_key = key_from(0);
  AesKey key = key_from(50);
  auto plain = new_file_meta(base::Uuid::new_v4(), key, owner, parent, parent_key, "a.md",
                             file_type::Document{}, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(is_v2(*plain));
  // The builder stores this value as given and does not open it, so any wrapping key will do.
  AttachmentAccessInfo att{base::Uuid::new_v4(), *aes_encrypt(key_from(9), key)};
  auto folder = new_file_meta(base::Uuid::new_v4(), key, owner, parent, parent_key, "a.md",
                              file_type::Folder{}, att);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(is_v2(*folder));
  EXPECT_EQ(*meta_attachment_of(*folder), att);
  // Apart from the version, both records must come out alike. Grants start empty, unlike in
  // new_root_meta, which adds the owner's own: the caller has to add them.
  for (const Meta* m : {&*plain, &*folder}) {
    EXPECT_TRUE(meta_user_access_keys(*m).empty());
    EXPECT_FALSE(meta_doc_size(*m));
    EXPECT_FALSE(meta_doc_hmac(*m));
    EXPECT_EQ(meta_parent(*m), parent);
    EXPECT_EQ(aes_decrypt(parent_key, meta_folder_access_key(*m)).value(), key);
    EXPECT_EQ(decrypt_file_name(meta_name(*m), key).value(), "a.md");
  }
  // Same name, same parent: equal HMACs, different ciphertexts.
  EXPECT_EQ(meta_name(*plain).hmac, meta_name(*folder).hmac);
  EXPECT_NE(meta_name(*plain).encrypted_value, meta_name(*folder).encrypted_value);
}

// Each pointer is left null in turn and both together, since one missing half is enough to refuse
// signing.
TEST(SignFileMetadata, NeedsAnAccountAndItsPublicKey) {
  Account acc = test_account(3);
  PublicKey pk = account_public_key(acc);
  Meta m = *new_root_meta(acc);
  EXPECT_EQ(sign_file_metadata(m, nullptr, nullptr).error().kind(), KsErrKind::AccountNonexistent);
  EXPECT_EQ(sign_file_metadata(m, &acc, nullptr).error().kind(), KsErrKind::AccountNonexistent);
  EXPECT_EQ(sign_file_metadata(m, nullptr, &pk).error().kind(), KsErrKind::AccountNonexistent);
  auto s = sign_file_metadata(m, &acc, &pk);
  ASSERT_TRUE(s);
  EXPECT_TRUE(verify(*s, pk));
  auto w = sign_file_metadata_with_account(m, acc);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->public_key, pk);
  EXPECT_TRUE(verify(*w));
  // Timestamps count milliseconds since the Unix epoch. A clock in seconds would give a value
  // about a thousand times smaller and fail this bound.
  EXPECT_GT(w->timestamped_value.timestamp, 1'600'000'000'000);
}

TEST(GrantsByGrantee, TheLastGrantOfAGranteeDecides) {
  PublicKey a = test_account(3).private_key.public_key();
  PublicKey b = test_account(4).private_key.public_key();
  MetaV1 m;
  // The values run mode, encrypted_by, encrypted_for, access_key, deleted. Grantee b gets Write
  // and later a deleted Read, while a gets one grant from b, so three grants make two entries.
  m.user_access_keys = {{UserAccessMode::Write, a, b, {}, false},
                        {UserAccessMode::Owner, b, a, {}, false},
                        {UserAccessMode::Read, a, b, {}, true}};
  auto grants = grants_by_grantee(Meta{m});
  ASSERT_EQ(grants.size(), 2u);
  // Position alone decides: the later Read replaces Write although it is weaker and deleted.
  EXPECT_EQ(grants.at(b), std::pair(UserAccessMode::Read, true));
  EXPECT_EQ(grants.at(a), std::pair(UserAccessMode::Owner, false));
  EXPECT_TRUE(grants_by_grantee(Meta{MetaV1{}}).empty());
}

// ---- The two equalities -------------------------------------------------------------------

struct Fixture {
  Account acc = test_account(3);
  Account other = test_account(4, "bob");
  AesKey key = key_from(50);
  AesKey parent_key = key_from(0);
  Meta base;
  // Starts from a plain V1 document and fills in what the builder leaves empty, so that the table
  // below has a size, a content HMAC and grants to change or remove.
  Fixture() {
    base = *new_file_meta(base::Uuid::new_v4(), key, account_public_key(acc), base::Uuid::new_v4(),
                          parent_key, "doc.md", file_type::Document{}, std::nullopt);
    meta_doc_size(base) = 100;
    // Must be present: one case below writes through the optional, and another resets it and
    // expects a difference.
    meta_doc_hmac(base) = Hmac{};
    // The two grants differ in mode and grantee, so swapping them gives a different list. The
    // first is wrapped under key_from(1), which the re-wrapping case uses again to change nothing
    // but the encryption.
    meta_user_access_keys(base) = {
        {UserAccessMode::Read, account_public_key(acc), account_public_key(other),
         *aes_encrypt(key_from(1), key), false},
        {UserAccessMode::Write, account_public_key(acc), account_public_key(acc),
         *aes_encrypt(key_from(2), key), false}};
  }
  // Copies field by field and leaves attachment_of empty, so the version is the only difference.
  // The initialiser is positional and must follow the order of MetaV2's fields. `m` must hold a
  // V1, as std::get throws otherwise.
  MetaV2 as_v2(const Meta& m) const {
    const auto& v1 = std::get<MetaV1>(m);
    return MetaV2{v1.id,
                  v1.file_type,
                  v1.parent,
                  v1.name,
                  v1.owner,
                  v1.is_deleted,
                  v1.doc_size,
                  v1.doc_hmac,
                  v1.user_access_keys,
                  v1.folder_access_key,
                  std::nullopt};
  }
};

// Each row makes one change to a copy of the base record and states whether it still equals the
// base, first as Meta and then once both are signed. A field added to the metadata needs a row
// here, and a decision for each equality.
TEST(MetaEquality, TableOfDifferences) {
  Fixture fx;
  AttachmentAccessInfo att{base::Uuid::new_v4(), *aes_encrypt(fx.key, fx.key)};
  const struct {
    const char* what;
    std::function<void(Meta&)> change;
    // The two columns part in four rows: a bare version change and the two doc_size changes count
    // only when signed, a re-wrapped folder_access_key only when unsigned.
    bool meta_equal;
    bool signed_equal;
  } cases[] = {
      {"nothing", [](Meta&) {}, true, true},
      {"V2 without attachment_of", [&](Meta& m) { m = fx.as_v2(m); }, true, false},
      {"V2 with attachment_of",
       [&](Meta& m) {
         auto v2 = fx.as_v2(m);
         v2.attachment_of = att;
         m = v2;
       },
       false, false},
      {"doc_size", [](Meta& m) { meta_doc_size(m) = 101; }, true, false},
      {"doc_size absent", [](Meta& m) { meta_doc_size(m).reset(); }, true, false},
      {"folder_access_key re-wrapped",
       [&](Meta& m) { meta_folder_access_key(m) = *aes_encrypt(fx.parent_key, fx.key); }, false,
       true},
      {"name re-encrypted",
       [&](Meta& m) { meta_name(m) = *encrypt_file_name("doc.md", fx.key, fx.parent_key); }, true,
       true},
      {"name with another HMAC",
       [&](Meta& m) { meta_name(m) = *encrypt_file_name("doc.md", fx.key, key_from(77)); }, false,
       false},
      {"grant re-wrapped",
       [&](Meta& m) { meta_user_access_keys(m)[0].access_key = *aes_encrypt(key_from(1), fx.key); },
       true, true},
      {"grant deleted", [](Meta& m) { meta_user_access_keys(m)[0].deleted = true; }, false, false},
      {"grant mode", [](Meta& m) { meta_user_access_keys(m)[0].mode = UserAccessMode::Owner; },
       false, false},
      {"grants reordered",
       [](Meta& m) {
         // Grants are compared as a list, so the same grants in another order count as a change.
         auto& g = meta_user_access_keys(m);
         std::swap(g[0], g[1]);
       },
       false, false},
      {"grant removed", [](Meta& m) { meta_user_access_keys(m).pop_back(); }, false, false},
      {"id", [](Meta& m) { meta_id(m) = base::Uuid::new_v4(); }, false, false},
      {"parent", [](Meta& m) { meta_parent(m) = base::Uuid::new_v4(); }, false, false},
      {"file type", [](Meta& m) { meta_file_type(m) = file_type::Folder{}; }, false, false},
      {"owner", [&](Meta& m) { meta_owner(m) = account_public_key(fx.other); }, false, false},
      {"deleted", [](Meta& m) { meta_is_deleted(m) = true; }, false, false},
      {"doc_hmac", [](Meta& m) { meta_doc_hmac(m)->fill(1); }, false, false},
      {"doc_hmac absent", [](Meta& m) { meta_doc_hmac(m).reset(); }, false, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps the changes from adding up.
    Meta changed = fx.base;
    c.change(changed);
    EXPECT_EQ(fx.base == changed, c.meta_equal) << c.what;
    // Compared in both directions, because a hand-written equality is not symmetric by itself.
    EXPECT_EQ(changed == fx.base, c.meta_equal) << c.what;
    // Both sides have the same signer, so an inequality can only come from the record. The signing
    // times may differ, which the equality ignores.
    auto a = *sign_file_metadata_with_account(fx.base, fx.acc);
    auto b = *sign_file_metadata_with_account(changed, fx.acc);
    EXPECT_EQ(a == b, c.signed_equal) << c.what;
  }
}

TEST(MetaEquality, LinksCompareTheirTargets) {
  Fixture fx;
  base::Uuid t = base::Uuid::new_v4();
  Meta a = fx.base, b = fx.base;
  meta_file_type(a) = file_type::Link{t};
  meta_file_type(b) = file_type::Link{t};
  EXPECT_TRUE(a == b);
  // Both are still links, so comparing only the kind of file would miss this change.
  meta_file_type(b) = file_type::Link{base::Uuid::new_v4()};
  EXPECT_FALSE(a == b);
}

TEST(SignedMetaEquality, SignerCountsTimestampAndSignatureDoNot) {
  Fixture fx;
  auto a = *sign_file_metadata_with_account(fx.base, fx.acc);
  auto later = a;
  later.timestamped_value.timestamp += 1000;
  // Overwrites the signature with zero bytes: the equality does not verify signatures, nor does it
  // look at them.
  later.signature.assign(64, 0);
  EXPECT_TRUE(a == later);
  // The record still names the first account as owner; only the signing account differs.
  auto by_other = *sign_file_metadata_with_account(fx.base, fx.other);
  EXPECT_FALSE(a == by_other);
  // Attachment keys compare by value and nonce.
  AttachmentAccessInfo att{base::Uuid::new_v4(), *aes_encrypt(fx.key, fx.key)};
  auto v2 = fx.as_v2(fx.base);
  v2.attachment_of = att;
  auto v2_rewrapped = v2;
  // The same key under the same wrapping key, encrypted again. Unlike a re-wrapped
  // folder_access_key, this counts as a change in both equalities.
  v2_rewrapped.attachment_of->key = *aes_encrypt(fx.key, fx.key);
  EXPECT_FALSE(Meta{v2} == Meta{v2_rewrapped});
  EXPECT_FALSE(*sign_file_metadata_with_account(v2, fx.acc) ==
               *sign_file_metadata_with_account(v2_rewrapped, fx.acc));
  // Without a re-wrapped key the records are equal, so the key alone caused the differences above.
  EXPECT_TRUE(Meta{v2} == Meta{v2});
}

TEST(Meta, CopiesAreIndependent) {
  Fixture fx;
  Meta copy = fx.base;
  // Flips one bit in place through the mutable accessor; if copies shared their buffers, the base
  // would change along with the copy and the two would still compare equal.
  meta_user_access_keys(copy)[0].access_key.value[0] ^= 1;
  meta_name(copy).encrypted_value.nonce[0] ^= 1;
  EXPECT_NE(meta_user_access_keys(copy)[0].access_key,
            meta_user_access_keys(fx.base)[0].access_key);
  EXPECT_NE(meta_name(copy).encrypted_value, meta_name(fx.base).encrypted_value);
}

// Pins the exact debug text, so renaming a field or changing the order in fields() shows up here.
TEST(Meta, DiagnosticForms) {
  base::Uuid t = *base::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  FileType link = file_type::Link{t};
  EXPECT_EQ(base::debug_string(link), "Link { target: 00112233-4455-6677-8899-aabbccddeeff }");
  EXPECT_EQ(base::debug_pretty(link),
            "Link {\n    target: 00112233-4455-6677-8899-aabbccddeeff,\n}");
  EXPECT_EQ(base::debug_string(FileType{file_type::Document{}}), "Document");
  EXPECT_EQ(base::debug_string(UserAccessMode::Owner), "Owner");
  // A default record is checked in two pieces, its start and its tail from is_deleted on; the text
  // of the name and owner between them is left open.
  MetaV1 m;
  std::string form = base::debug_string(Meta{m});
  EXPECT_TRUE(
      form.starts_with("V1 { id: 00000000-0000-0000-0000-000000000000, file_type: "
                       "Document, parent: "))
      << form;
  EXPECT_NE(form.find(", is_deleted: false, doc_size: None, doc_hmac: None, "
                      "user_access_keys: [], folder_access_key: AESEncrypted { value: [], "
                      "nonce: [] } }"),
            std::string::npos)
      << form;
  UserAccessInfo g;
  EXPECT_TRUE(
      base::debug_string(g).starts_with("UserAccessInfo { mode: Read, encrypted_by: PublicKey("));
}

}  // namespace
}  // namespace ks::model

namespace elsewhere {
namespace {

// Callers outside the model (trees, validation, sync) reach the two equalities through
// argument-dependent lookup, also inside std's containers and optionals.
TEST(MetaEquality, AppliesFromOtherNamespacesAndInsideContainers) {
  using ks::model::Meta;
  using ks::model::MetaV1;
  using ks::model::MetaV2;
  MetaV1 a;
  MetaV2 b;  // same fields, other version, no attachment: equal as Meta
  // Meta is an alias of std::variant, and ks::model is searched because its template arguments
  // live there. The plain function found there is preferred to the standard's operator template,
  // which would call two different alternatives unequal.
  EXPECT_TRUE(Meta{a} == Meta{b});
  // The comparison is now made inside std, which has to find the same overload through its
  // argument types.
  EXPECT_TRUE(std::optional<Meta>(a) == std::optional<Meta>(b));
  EXPECT_TRUE(std::vector<Meta>{a} == std::vector<Meta>{b});
  ks::model::SignedMeta sa, sb;
  sa.timestamped_value.value = a;
  sb.timestamped_value.value = b;
  // The same pair of records as above, but a signed record also compares the version, so the
  // result turns round.
  EXPECT_FALSE(sa == sb);
  EXPECT_FALSE(std::optional<ks::model::SignedMeta>(sa) ==
               std::optional<ks::model::SignedMeta>(sb));
}

}  // namespace
}  // namespace elsewhere
