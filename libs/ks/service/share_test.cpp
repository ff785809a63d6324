/*
 * Exercises sharing, unsharing, pending shares and read-only access on a core set up by fixtures,
 * with a small in-memory user directory answering name lookups. Fixture users create files and
 * grants on their own side, and `store` then hands the chosen ones to alice's core as a sync
 * would, so a grant changed later has to be stored again. The service calls run as alice, and the
 * results are read back from the metadata tables, the list of known names and the events. Refusals
 * are mostly checked by taking `local_values` before the call and comparing afterwards.
 */
#include "ks/service/share.h"

#include <gtest/gtest.h>

#include <set>

#include "ks/model/err_test_support.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_test_support.h"
#include "ks/start/start.h"

namespace ks::service {
namespace {

using ks::test_support::tag_of;

using model::UserAccessMode;
using testing::drain;
using testing::one_user_change;
using testing::ServiceCore;
using tree::ShareMode;
namespace ft = model::file_type;

// A stand-in for the server's user directory: the names it was asked for, and the key it
// answers for each known name (AccountNonexistent for the rest, as the server's UserNotFound).
struct Directory {
  std::map<std::string, model::PublicKey> known;
  std::vector<std::string> asked;
  // The returned function keeps a pointer to this Directory, so the Directory must stay in place
  // while the function is in use. A name is recorded in `asked` before it is looked up, so names
  // that fail are recorded too.
  PublicKeyLookup lookup() {
    return [this](const model::Account&, const std::string& name) -> Result<model::PublicKey> {
      asked.push_back(name);
      auto it = known.find(name);
      if (it == known.end()) return fail(KsErrKind::AccountNonexistent);
      return it->second;
    };
  }
};

// Reads the user access entries of a file as the core currently sees it: the local version wins
// over the synced one when both exist. The id must be in at least one of the two tables, because
// the synced pointer is dereferenced without a check.
std::vector<model::UserAccessInfo> grants_of(const ServiceCore& c, const base::Uuid& id) {
  auto tx = core::ro_transaction(c.ks());
  const auto* local = tx->table<core::kLocalMetadata>().get(id);
  const auto* synced = tx->table<core::kBaseMetadata>().get(id);
  return model::meta_user_access_keys(tree::meta_of(local ? *local : *synced));
}

// Withdrawn grants are returned as well, so callers look at `deleted` to tell a live share from a
// removed one. The size shows whether a second entry was added for the same key.
std::vector<model::UserAccessInfo> grants_for(const ServiceCore& c, const base::Uuid& id,
                                              const model::PublicKey& pk) {
  std::vector<model::UserAccessInfo> out;
  for (const auto& g : grants_of(c, id))
    if (g.encrypted_for == pk) out.push_back(g);
  return out;
}

// A set lets the tests compare listings without depending on their order.
std::set<base::Uuid> ids_of(const std::vector<tree::File>& files) {
  std::set<base::Uuid> out;
  for (const auto& f : files) out.insert(f.id);
  return out;
}

// Alice's core with one document of her own at the root, and a directory that can answer for bob,
// alice herself and a Greek name. No share exists yet, so each test starts without grants to
// others and without recorded names.
struct Sharing {
  ServiceCore c;
  Directory dir;
  // Initialised from `c`, so `c` has to stay declared above it: members are initialised in order
  // of declaration.
  tree::testing::FixtureUser* bob = &c.fx.user("bob");
  base::Uuid doc;
  Sharing() {
    dir.known["bob"] = bob->pk;
    // Alice is in the directory so that sharing with oneself gets past the lookup and is refused
    // by the sharing rules instead.
    dir.known["alice"] = c.me().pk;
    dir.known["\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"] = c.fx.user("odos").pk;  // "οδος", final sigma
    doc = create_file(c.ks(), "doc.md", c.root(), ft::Document{})->id;
  }
  // Shares `doc` unless another id is given, resolving the name through `dir`.
  Result<void> share(std::string_view name, ShareMode mode, std::optional<base::Uuid> id = {}) {
    return share_file(c.ks(), id.value_or(doc), name, mode, dir.lookup());
  }
};

TEST(ShareFile, NamesAreFoldedAsAtRegistrationAndOnlyVouchedKeysAreShared) {
  Sharing s;
  ASSERT_TRUE(s.share("Bob", ShareMode::Read));
  // The capital sigma at the end must become the final form (CF 82). Lowering each letter on its
  // own would give CF 83, a name the directory does not hold, and the share would fail.
  ASSERT_TRUE(s.share("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", ShareMode::Write));  // "ΟΔΟΣ"
  // The lookup sees the folded names, in call order and once per share.
  EXPECT_EQ(s.dir.asked,
            (std::vector<std::string>{"bob", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}));
  auto bobs = grants_for(s.c, s.doc, s.bob->pk);
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0].mode, UserAccessMode::Read);
  EXPECT_FALSE(bobs[0].deleted);
  EXPECT_EQ(bobs[0].encrypted_by, s.c.me().pk);
  auto names = known_usernames(s.c.ks());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"bob", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}));

  // A name the directory does not know shares nothing and records nothing.
  const auto before = s.c.local_values();
  // "Mallory" is absent from the directory, so the lookup's own error comes back, and the two
  // names recorded earlier remain the only ones.
  EXPECT_EQ(tag_of(s.share("Mallory", ShareMode::Write)), KsErrTag::AccountNonexistent);
  EXPECT_EQ(s.c.local_values(), before);
  EXPECT_EQ(known_usernames(s.c.ks()).size(), 2u);
}

TEST(ShareFile, ModesReplaceEachOtherAndARepeatIsRefused) {
  Sharing s;
  // Subscribed before the first step, so that each `drain` below returns just the events of the
  // step it follows.
  auto rx = core::subscribe(s.c.ks().events);
  struct Step {
    ShareMode mode;
    std::optional<KsErrTag> refused;
  };
  // Read to Write and Write to Read are both accepted as changes; only asking for the mode already
  // in force is refused.
  const Step steps[] = {{ShareMode::Read, {}},
                        {ShareMode::Write, {}},
                        {ShareMode::Write, KsErrTag::ShareAlreadyExists},
                        {ShareMode::Read, {}},
                        {ShareMode::Read, KsErrTag::ShareAlreadyExists}};
  for (const auto& step : steps) {
    auto r = s.share("bob", step.mode);
    if (step.refused) {
      EXPECT_EQ(tag_of(r), *step.refused);
      EXPECT_TRUE(drain(rx).empty());
    } else {
      ASSERT_TRUE(r) << base::debug_string(r.error());
      // An accepted step reports exactly one change, while a refused one above reports none.
      EXPECT_EQ(drain(rx), one_user_change());
    }
    auto bobs = grants_for(s.c, s.doc, s.bob->pk);
    ASSERT_EQ(bobs.size(), 1u) << "one entry for bob, whatever happened before";
    EXPECT_FALSE(bobs[0].deleted);
  }
  // Removed, then given again: the withdrawn entry makes way for a live one.
  ASSERT_TRUE(unshare_file(s.c.ks(), s.doc, "BOB"));
  // Unsharing keeps bob's entry and marks it deleted, so the count stays at one. Sharing again
  // must likewise leave one entry, now live, not a live one beside the withdrawn one.
  ASSERT_EQ(grants_for(s.c, s.doc, s.bob->pk).size(), 1u);
  EXPECT_TRUE(grants_for(s.c, s.doc, s.bob->pk)[0].deleted);
  ASSERT_TRUE(s.share("bob", ShareMode::Read));
  auto bobs = grants_for(s.c, s.doc, s.bob->pk);
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_FALSE(bobs[0].deleted);
}

// A refused share leaves the database as it was, the other user's name included.
TEST(ShareFile, ARefusedShareRecordsNothing) {
  Sharing s;
  auto& carol = s.c.fx.user("carol");
  auto theirs = s.c.fx.add(carol.root, "theirs.md", ft::Document{});
  // Alice gets Read only, which is what the last case below depends on.
  s.c.fx.share(theirs, carol, s.c.me(), UserAccessMode::Read);
  s.c.store({theirs});
  struct Case {
    std::string what;
    base::Uuid id;
    std::string name;
    KsErrTag tag;
  };
  // Each name here is known to the directory, so the refusal comes from the file or from the rules
  // on who may share with whom, not from a failed lookup.
  const std::vector<Case> cases = {
      {"the root", s.c.root(), "bob", KsErrTag::RootModificationInvalid},
      {"an unknown file", base::Uuid::new_v4(), "bob", KsErrTag::FileNonexistent},
      {"oneself", s.doc, "alice", KsErrTag::Validation},
      {"a read-only share", theirs, "bob", KsErrTag::InsufficientPermission},
  };
  for (const auto& c : cases) {
    const auto before = s.c.local_values();
    auto r = s.share(c.name, ShareMode::Write, c.id);
    EXPECT_EQ(tag_of(r), c.tag) << c.what;
    EXPECT_EQ(s.c.local_values(), before) << c.what;
    // No share has succeeded in this test, so an entry here would mean that a refused call had
    // recorded the name it looked up.
    EXPECT_TRUE(known_usernames(s.c.ks()).empty()) << c.what;
  }
}

TEST(ShareFile, ALinkSharesItsTarget) {
  Sharing s;
  auto& carol = s.c.fx.user("carol");
  // With carol in the directory, the refusal at the end of the test comes from the tree and not
  // from the lookup.
  s.dir.known["carol"] = carol.pk;
  auto folder = s.c.fx.add(carol.root, "team", ft::Folder{});
  // Alice holds Write here; in the test above a Read grant led to InsufficientPermission.
  s.c.fx.share(folder, carol, s.c.me(), UserAccessMode::Write);
  s.c.store({folder});
  auto link = create_file(s.c.ks(), "team", s.c.root(), ft::Link{folder});
  ASSERT_TRUE(link);
  ASSERT_TRUE(s.share("bob", ShareMode::Read, link->id));
  // The call was given the link's id, yet the grant lands on carol's folder and the link itself
  // carries none.
  EXPECT_EQ(grants_for(s.c, folder, s.bob->pk).size(), 1u);
  EXPECT_TRUE(grants_for(s.c, link->id, s.bob->pk).empty());
  // Sharing it with its owner is refused by the tree's rules.
  auto own = s.share("carol", ShareMode::Read, folder);
  ASSERT_EQ(tag_of(own), KsErrTag::Validation);
  EXPECT_EQ(own.error().kind().user_text(), "you cannot share a file with its owner or yourself");
}

TEST(UnshareFile, NamesMatchByAsciiCaseOnlyAndNeverTheUnknownPlaceholder) {
  Sharing s;
  ASSERT_TRUE(s.share("bob", ShareMode::Write));
  ASSERT_TRUE(s.share("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", ShareMode::Write));
  // A key recorded as "<unknown>" by a sync.
  auto& dan = s.c.fx.user("dan");
  // Written straight into the table, since no service call here would record a key under the
  // placeholder.
  ASSERT_TRUE(core::in_write_transaction(s.c.ks(), [&](core::WriteTx& tx) -> Result<void> {
    (void)tx->table<core::kUsernames>().insert(dan.pk, "<unknown>");
    return {};
  }));
  const auto before = s.c.local_values();
  // The upper-case Greek name is refused although bob's friend "οδος" does have a live share:
  // sharing folds the whole of Unicode, unsharing only ASCII letters. "carol" was never recorded
  // at all.
  for (std::string_view name : {"<unknown>", "<UNKNOWN>", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "carol"})
    EXPECT_EQ(tag_of(unshare_file(s.c.ks(), s.doc, name)), KsErrTag::ShareNonexistent) << name;
  EXPECT_EQ(s.c.local_values(), before);
  // "BoB" differs from the recorded "bob" only in ASCII case, so it matches.
  ASSERT_TRUE(unshare_file(s.c.ks(), s.doc, "BoB"));
  EXPECT_TRUE(grants_for(s.c, s.doc, s.bob->pk).at(0).deleted);
  // Known, but with no live share left.
  EXPECT_EQ(tag_of(unshare_file(s.c.ks(), s.doc, "bob")), KsErrTag::ShareNonexistent);
  auto names = known_usernames(s.c.ks());
  // The placeholder still appears among the known names after the refused calls and the successful
  // unshare.
  EXPECT_EQ(std::count(names.begin(), names.end(), "<unknown>"), 1);
}

// Bob shares several files with alice; the pending ones are those she neither owns, linked,
// lost to a deletion nor (without list_attachments) finds inside an attachments folder.
struct Inbox {
  ServiceCore c;
  tree::testing::FixtureUser& bob = c.fx.user("bob");
  base::Uuid folder, inner, inner_shared, gone, under_gone, doc, attachments, owned;
  explicit Inbox(bool list_attachments) : c(list_attachments) {
    folder = c.fx.add(bob.root, "folder", ft::Folder{});
    inner = c.fx.add(folder, "inner.md", ft::Document{});
    inner_shared = c.fx.add(folder, "inner-shared.md", ft::Document{});
    gone = c.fx.add(bob.root, "gone", ft::Folder{});
    under_gone = c.fx.add(gone, "under.md", ft::Document{});
    doc = c.fx.add(bob.root, "doc.md", ft::Document{});
    attachments = c.fx.add(bob.root, "doc-attachments", ft::Folder{}, nullptr, false, doc);
    // `inner` is left out on purpose: alice reaches it only through `folder` and has no grant of
    // her own on it.
    for (auto id : {folder, inner_shared, gone, under_gone, attachments})
      c.fx.share(id, bob, c.me(), UserAccessMode::Read);
    // Deletes the parent only. `under_gone` keeps its live grant and is lost through the folder
    // above it.
    c.fx.change(gone, [](model::Meta& m) { model::meta_is_deleted(m) = true; });
    owned = c.fx.add(c.root(), "mine.md", ft::Document{});
    // A grant from alice to herself on her own file, which shows that holding a grant is not
    // enough to make a file pending.
    c.fx.share(owned, c.me(), c.me(), UserAccessMode::Write);
    // What a sync would bring alice: the shared files and what lies below them, not `doc`.
    c.store({folder, inner, inner_shared, gone, under_gone, attachments, owned});
  }
};

TEST(PendingShares, WhatCountsAsPending) {
  {
    Inbox in(true);
    auto p = get_pending_shares(in.c.ks());
    ASSERT_TRUE(p) << base::debug_string(p.error());
    // `inner` has no grant of its own, `gone` and `under_gone` fall to the deletion, and `owned`
    // is alice's. `inner_shared` is listed beside its folder because it was shared separately.
    EXPECT_EQ(ids_of(*p), (std::set{in.folder, in.inner_shared, in.attachments}));
    for (const auto& f : *p) {
      ASSERT_EQ(f.shares.size(), 1u);
      EXPECT_EQ(f.shares[0].mode, ShareMode::Read);
      // Nothing has told alice's core bob's name, so his key is shown under the placeholder.
      EXPECT_EQ(f.shares[0].shared_by, "<unknown>");
    }
  }
  Inbox in(false);
  // The same files without list_attachments: only the attachments folder drops out.
  EXPECT_EQ(ids_of(*get_pending_shares(in.c.ks())), (std::set{in.folder, in.inner_shared}));

  // Linking the folder places it, not the file shared inside it; deleting the link makes the
  // folder pending again.
  auto link = create_file(in.c.ks(), "placed", in.c.root(), ft::Link{in.folder});
  ASSERT_TRUE(link) << base::debug_string(link.error());
  EXPECT_EQ(ids_of(*get_pending_shares(in.c.ks())), (std::set{in.inner_shared}));
  ASSERT_TRUE(delete_file(in.c.ks(), link->id));
  EXPECT_EQ(ids_of(*get_pending_shares(in.c.ks())), (std::set{in.folder, in.inner_shared}));
}

TEST(PendingShares, RejectingTakesOnlyTheOwnGrantAndOnlyOnce) {
  Inbox in(false);
  auto& carol = in.c.fx.user("carol");
  // A second grant on the same file, stored again below so that alice's core sees it; rejecting
  // must leave it alone.
  in.c.fx.share(in.inner_shared, in.bob, carol, UserAccessMode::Write);
  in.c.store({in.inner_shared});
  auto rejected = reject_share(in.c.ks(), in.inner_shared);
  ASSERT_TRUE(rejected) << base::debug_string(rejected.error());
  EXPECT_EQ(ids_of(*get_pending_shares(in.c.ks())), (std::set{in.folder}));
  EXPECT_FALSE(grants_for(in.c, in.inner_shared, carol.pk).at(0).deleted);
  // Rejecting marks alice's grant as deleted and keeps the entry, which is why a second attempt
  // finds no live share.
  EXPECT_TRUE(grants_for(in.c, in.inner_shared, in.c.me().pk).at(0).deleted);
  const auto before = in.c.local_values();
  EXPECT_EQ(tag_of(reject_share(in.c.ks(), in.inner_shared)), KsErrTag::ShareNonexistent);
  // `inner` is visible through its folder but was never shared itself, so there is nothing to
  // reject. An id the core does not hold gives FileNonexistent instead.
  EXPECT_EQ(tag_of(reject_share(in.c.ks(), in.inner)), KsErrTag::ShareNonexistent);
  EXPECT_EQ(tag_of(reject_share(in.c.ks(), base::Uuid::new_v4())), KsErrTag::FileNonexistent);
  EXPECT_EQ(in.c.local_values(), before);
}

TEST(PendingShares, WithoutAnAccountNothingIsListed) {
  test::TempDir dir;
  core::Config config;
  config.writeable_path = dir.str();
  auto b = start::init_blocking(config);
  ASSERT_TRUE(b) << base::debug_string(b.error());
  EXPECT_EQ(tag_of(get_pending_shares(b->core)), KsErrTag::AccountNonexistent);
  EXPECT_EQ(tag_of(reject_share(b->core, base::Uuid::new_v4())), KsErrTag::AccountNonexistent);
  // Known names have no error to report: without an account the list is simply empty.
  EXPECT_TRUE(known_usernames(b->core).empty());
}

}  // namespace
}  // namespace ks::service

namespace ks::service {
namespace {

// Through a read-only share the user reads but changes nothing: not a document's content, not
// a new file inside it.
TEST(ReadOnlyShare, RefusesWritesThroughTheLink) {
  ServiceCore c;
  auto& bob = c.fx.user("bob");
  auto notes = c.fx.add(bob.root, "notes", ft::Folder{});
  auto doc = c.fx.add(notes, "read.md", ft::Document{});
  // The grant is on the folder alone; `doc` carries none, so its refusal below rests on the access
  // inherited from `notes`.
  c.fx.share(notes, bob, c.me(), UserAccessMode::Read);
  c.store({notes, doc});
  ASSERT_TRUE(create_file(c.ks(), "notes", c.root(), ft::Link{notes}));
  const auto before = c.local_values();
  EXPECT_EQ(tag_of(write_document(c.ks(), doc, base::to_bytes("mine"))),
            KsErrTag::InsufficientPermission);
  // The parent given is the shared folder itself, not the link that places it in alice's tree.
  EXPECT_EQ(tag_of(create_file(c.ks(), "new.md", notes, ft::Document{})),
            KsErrTag::InsufficientPermission);
  EXPECT_EQ(c.local_values(), before);
}

}  // namespace
}  // namespace ks::service
