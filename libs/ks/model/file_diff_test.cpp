// The kinds a file's change lists, for each field of its metadata.
#include "ks/model/file_diff.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ks/tree/tree_test_fixture.h"

namespace ks::model {
namespace {

using tree::testing::TreeFixture;

// Each case names a stored record, one edit to its metadata and the kinds that must come out.
// Cases with an empty list prove that a field is not compared at all.
TEST(FileDiff, ChangesPerField) {
  TreeFixture fx;
  auto& alice = fx.user("alice");
  auto& bob = fx.user("bob");
  auto doc = fx.add(alice.root, "d", file_type::Document{});
  auto folder = fx.add(alice.root, "f", file_type::Folder{});
  // The attachment cases dereference attachment_of, so they need a file that has it set; att is
  // that file and doc is what it hangs on.
  auto att = fx.add(alice.root, "a", file_type::Folder{}, nullptr, false, doc);
  auto grant = *tree::new_user_access_info(alice.account, alice.pk, bob.pk, fx.keys.at(doc),
                                           UserAccessMode::Read);
  // The cases keep pointers to these two records, so no file is added to the fixture after this
  // point.
  const SignedMeta& d = *fx.meta(doc);
  const SignedMeta& a = *fx.meta(att);

  struct Case {
    std::string name;
    const SignedMeta* old;
    std::function<void(Meta&)> change;
    std::vector<FileChange> want;
  };
  const std::vector<Case> cases = {
      {"re-signed", &d, [](Meta&) {}, {}},
      {"parent", &d, [&](Meta& m) { meta_parent(m) = folder; }, {FileChange::Parent}},
      {"name HMAC", &d, [](Meta& m) { meta_name(m).hmac[3] ^= 1; }, {FileChange::Name}},
      {"name ciphertext only",
       &d,
       [](Meta& m) {
         // Ciphertext and nonce both change while the HMAC stays, and the HMAC is the only part of
         // the name that is compared.
         meta_name(m).encrypted_value.value[0] ^= 1;
         meta_name(m).encrypted_value.nonce[0] ^= 1;
       },
       {}},
      {"owner", &d, [&](Meta& m) { meta_owner(m) = bob.pk; }, {FileChange::Owner}},
      {"deleted", &d, [](Meta& m) { meta_is_deleted(m) = true; }, {FileChange::Deleted}},
      {"document HMAC set",
       &d,
       [](Meta& m) { meta_doc_hmac(m) = Hmac{1}; },
       {FileChange::DocumentHmac}},
      {"size, type, folder key",
       &d,
       [](Meta& m) {
         // Three edits can share one case because the expected list is empty: if any of them
         // counted, the list would not be.
         meta_doc_size(m) = 12;
         meta_file_type(m) = file_type::Folder{};
         meta_folder_access_key(m).nonce[0] ^= 1;
       },
       {}},
      {"grant added",
       &d,
       [&](Meta& m) { meta_user_access_keys(m).push_back(grant); },
       {FileChange::UserAccessKeys}},
      {"attachment_of key",
       &a,
       [](Meta& m) { std::get<MetaV2>(m).attachment_of->key.value[0] ^= 1; },
       {FileChange::AttachmentOf}},
      {"attachment_of cleared",
       &a,
       [](Meta& m) { std::get<MetaV2>(m).attachment_of.reset(); },
       {FileChange::AttachmentOf}},
      {"everything at once, in order",
       &a,
       [&](Meta& m) {
         meta_parent(m) = folder;
         meta_name(m).hmac[0] ^= 1;
         meta_owner(m) = bob.pk;
         meta_is_deleted(m) = true;
         meta_doc_hmac(m) = Hmac{2};
         meta_user_access_keys(m).push_back(grant);
         // The id changes here, where the earlier attachment case changed the key, so both parts
         // are shown to matter.
         std::get<MetaV2>(m).attachment_of->id = folder;
       },
       {FileChange::Parent, FileChange::Name, FileChange::Owner, FileChange::Deleted,
        FileChange::DocumentHmac, FileChange::UserAccessKeys, FileChange::AttachmentOf}},
  };
  for (const auto& c : cases) {
    // The edit works on a copy, so the stored record is unchanged for the next case.
    Meta m = tree::meta_of(*c.old);
    c.change(m);
    // Signing comes after the edit, and alice signs even where the owner is now bob, since the
    // comparison never looks at the signer.
    FileDiff diff{*c.old, *sign_file_metadata_with_account(std::move(m), alice.account)};
    EXPECT_EQ(diff.diff(), c.want) << c.name;
  }
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((FileDiff{std::nullopt, d}.diff()), std::vector{FileChange::New});
}

TEST(FileDiff, GrantsComparedByPositionWithoutTheirKeys) {
  TreeFixture fx;
  auto& alice = fx.user("alice");
  auto& bob = fx.user("bob");
  auto& carol = fx.user("carol");
  auto doc = fx.add(alice.root, "d", file_type::Document{});
  fx.share(doc, alice, bob, UserAccessMode::Read);
  fx.share(doc, alice, carol, UserAccessMode::Write);
  const SignedMeta& d = *fx.meta(doc);
  // Runs one edit on a fresh copy of the grants, so edits don't add up from one expectation to the
  // next.
  auto changed = [&](const std::function<void(std::vector<UserAccessInfo>&)>& fn) {
    Meta m = tree::meta_of(d);
    fn(meta_user_access_keys(m));
    return FileDiff{d, *sign_file_metadata_with_account(std::move(m), alice.account)}.diff();
  };
  const std::vector<FileChange> grants{FileChange::UserAccessKeys};
  EXPECT_EQ(changed([](auto& g) { g[0].access_key.nonce[0] ^= 1; }), std::vector<FileChange>{});
  EXPECT_EQ(changed([](auto& g) { std::swap(g[0], g[1]); }), grants);
  EXPECT_EQ(changed([](auto& g) { g[1].deleted = true; }), grants);
  // This counts as a change only because g[0] held Read before, which is the grant made for bob.
  EXPECT_EQ(changed([](auto& g) { g[0].mode = UserAccessMode::Write; }), grants);
  EXPECT_EQ(changed([](auto& g) { g.pop_back(); }), grants);
}

// UserAccessKeys has the value 6 and its name sits at index 6 of enum_names, so a kind added to
// the enum needs its name at the same position.
TEST(FileDiff, DebugForm) {
  EXPECT_EQ(base::debug_string(FileChange::UserAccessKeys), "UserAccessKeys");
}

}  // namespace
}  // namespace ks::model
