// The tree rules, one table of passing and failing trees per rule. Each tree is built with real
// keys and signatures: what was accepted goes into the last-synced table, the change under test
// into the local changes, and the local view is validated on behalf of alice.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ks/tree/edits.h"
#include "ks/tree/edits_share.h"
#include "ks/tree/tree_test_fixture.h"
#include "ks/tree/validate.h"

namespace ks::tree {
namespace {

using tree::testing::FixtureUser;
using tree::testing::TreeFixture;

// Success, a plain error kind, or a broken rule.
struct Outcome {
  // Empty means the case expects success. expect_outcome looks at this field first and, when it is
  // empty, does not read `failure` at all.
  std::optional<KsErrTag> tag;
  // Filled by breaks() together with the Validation tag. fails() leaves it empty, and then the tag
  // alone is compared.
  std::optional<ValidationFailure> failure;
};
Outcome passes() {
  return {};
}
Outcome fails(KsErrTag tag) {
  return {tag, std::nullopt};
}
// Fixes the tag to Validation, so a case that names a broken rule has both the tag and the whole
// failure compared, including the ids it carries.
Outcome breaks(ValidationFailure f) {
  return {KsErrTag::Validation, std::move(f)};
}

// The tree and users of one case. Members are initialised in the order they are declared: both
// users come from `fx`, and `validating` copies alice's key, so `fx` has to stay first and `alice`
// has to come before `validating`.
struct World {
  TreeFixture fx;
  FixtureUser& alice = fx.user("alice");
  FixtureUser& bob = fx.user("bob");
  // The key of the user on whose behalf the tree is judged. A case may replace it, as the
  // exemption case does with bob's key, without altering anything in the tree.
  model::PublicKey validating = alice.pk;
  // Set by cases that test one check by itself; the whole validation otherwise.
  std::function<Result<void>(World&)> run;

  // A file accepted earlier (last-synced) or staged now (local change).
  base::Uuid folder(const base::Uuid& parent, const std::string& name, bool staged = false) {
    // The last argument picks the table: false puts the folder among the last-synced files, true
    // among the local changes. The same flag has the same meaning in doc(), link_to() and
    // attachments_of().
    return fx.add(parent, name, model::file_type::Folder{}, nullptr, staged);
  }
  base::Uuid doc(const base::Uuid& parent, const std::string& name, bool staged = false) {
    return fx.add(parent, name, model::file_type::Document{}, nullptr, staged);
  }
  // Edits the file's current record and puts the result among the local changes. Where a case
  // needs both, it calls accept() first, so that the staged record starts from the accepted state:
  // a file accepted as deleted and then staged with an empty edit is still deleted.
  void stage(const base::Uuid& id, const std::function<void(model::Meta&)>& fn) {
    fx.change(id, fn, nullptr, true);
  }
  // Rewrites the last-synced record without any validation, so a case can start from a tree that
  // already breaks a rule.
  void accept(const base::Uuid& id, const std::function<void(model::Meta&)>& fn) {
    fx.change(id, fn, nullptr, false);
  }

  // Takes a new view on each call, so that no answer cached by an earlier view can stand in for a
  // tree the case has changed since.
  Result<void> validate_local() {
    auto view = fx.local_view();
    return validate(view, validating);
  }
};

// `build` shapes the tree of the World it is given and returns the outcome wanted. It does not
// validate: run_table does that afterwards, with whatever `run` and `validating` the case has set.
struct Case {
  std::string name;
  std::function<Outcome(World&)> build;
};

// Compares in three steps: success, then the tag, then the whole broken rule if the case names
// one. The case's name goes into each message because every case of a table fails at the same
// place in this function, which by itself would not tell them apart.
void expect_outcome(const Result<void>& r, const Outcome& want, const std::string& name) {
  if (!want.tag) {
    EXPECT_TRUE(r) << name << ": " << (r ? "" : base::debug_string(r.error()));
    return;
  }
  // ASSERT_FALSE returns from this function when the result is a success, so the lines below do
  // not read an error that is not there. The loop in run_table still goes on to the next case.
  ASSERT_FALSE(r) << name << ": passed";
  EXPECT_EQ(r.error().kind().tag(), *want.tag) << name << ": " << base::debug_string(r.error());
  if (want.failure) {
    const ValidationFailure* got = r.error().kind().validation_failure();
    // validation_failure() gives a null pointer when the error is not a broken rule, so the
    // pointer is checked before it is followed.
    ASSERT_NE(got, nullptr) << name;
    EXPECT_EQ(*got, *want.failure) << name << ": got " << base::debug_string(*got) << " want "
                                   << base::debug_string(*want.failure);
  }
}

// Each case gets a World of its own, so tables, grants and staged changes cannot leak from one
// case into the next, and cases can be added or moved freely.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    World w;
    // Has to come before the validation below: building fills the tables and may also set `run`
    // and `validating`, which decide what is run and for whom.
    Outcome want = c.build(w);
    expect_outcome(w.run ? w.run(w) : w.validate_local(), want, c.name);
  }
}

// A random id that neither table holds. Each call gives another one, so two files moved under
// missing_id() do not share an absent parent.
base::Uuid missing_id() {
  return base::Uuid::new_v4();
}
// The closure keeps its own copy of the id, so it does not depend on the argument, often a
// temporary, staying alive. Only the parent changes: the name's HMAC and the keys remain those
// made for the old folder.
auto reparent(const base::Uuid& p) {
  return [p](model::Meta& m) { meta_parent(m) = p; };
}
// Sets the flag of this one record. Files below a folder marked this way keep a clear flag of
// their own and count as deleted through their ancestor, a difference several cases rest on.
auto mark_deleted(bool on = true) {
  return [on](model::Meta& m) { meta_is_deleted(m) = on; };
}
// A different name HMAC stands for a rename; the ciphertext is not looked at.
void rename_hmac(model::Meta& m) {
  // XOR with a constant other than zero is sure to change the byte, so this edit is never empty.
  // Applying it twice would give the first name back.
  meta_name(m).hmac[0] ^= 0x5a;
}
// Changes the ciphertext and leaves the HMAC alone, so a case can vary the length without making
// or removing a name clash.
void set_name_bytes(model::Meta& m, std::size_t n) {
  meta_name(m).encrypted_value.value.assign(n, 0x42);
}
// The id must be in one of the two tables, since the pointer is followed without a check. The
// result refers to the stored record, so callers copy what they need before they write to the
// tables.
const model::Meta& meta_in(World& w, const base::Uuid& id) {
  return meta_of(*w.fx.meta(id));
}

// Together the cases fix which fields of a root may differ from the accepted record. A new
// signature or another doc_size passes; the name, owner, deletion flag, grants and folder key may
// not change. The error is a plain tag that names no file.
TEST(ValidateRootAndSelfParent, Table) {
  run_table({
      {"untouched tree", [](World&) { return passes(); }},
      {"root signed again unchanged",
       [](World& w) {
         // The empty edit still stages a record, so the root counts as a changed file although no
         // field differs.
         w.stage(w.alice.root, [](model::Meta&) {});
         return passes();
       }},
      {"root differing only in doc_size",
       [](World& w) {
         w.stage(w.alice.root, [](model::Meta& m) { meta_doc_size(m) = 7; });
         return passes();
       }},
      {"root renamed",
       [](World& w) {
         w.stage(w.alice.root, rename_hmac);
         return fails(KsErrTag::RootModificationInvalid);
       }},
      {"root given another owner",
       [](World& w) {
         auto bob = w.bob.pk;
         w.stage(w.alice.root, [bob](model::Meta& m) { meta_owner(m) = bob; });
         return fails(KsErrTag::RootModificationInvalid);
       }},
      {"root deleted",
       [](World& w) {
         w.stage(w.alice.root, mark_deleted());
         return fails(KsErrTag::RootModificationInvalid);
       }},
      {"root with its grants dropped",
       [](World& w) {
         w.stage(w.alice.root, [](model::Meta& m) { meta_user_access_keys(m).clear(); });
         return fails(KsErrTag::RootModificationInvalid);
       }},
      {"root with a new folder key",
       [](World& w) {
         // One flipped bit in the nonce makes the stored key differ, which is enough for the
         // comparison with the accepted root.
         w.stage(w.alice.root, [](model::Meta& m) { meta_folder_access_key(m).nonce[0] ^= 1; });
         return fails(KsErrTag::RootModificationInvalid);
       }},
      {"existing folder moved into itself",
       [](World& w) {
         auto a = w.folder(w.alice.root, "a");
         // A file that is its own parent has the shape of a root. When it is staged, the failure
         // names this very file, unlike the second root found by check_cycles, where either of the
         // two roots may be named.
         w.stage(a, reparent(a));
         return breaks(ValidationFailure::cycle({a}));
       }},
      {"new file claiming to be a root",
       [](World& w) {
         auto n = w.folder(w.alice.root, "n", true);
         w.stage(n, reparent(n));
         return breaks(ValidationFailure::cycle({n}));
       }},
  });
}

// The rule judges staged records of files that are deleted, by their own flag or through a folder
// above. Deleting passes when nothing else changes with it. Once a file is deleted, any staged
// record in these cases is refused, whatever it holds.
TEST(ValidateDeletedFiles, Table) {
  run_table({
      {"deleting a file",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         w.stage(d, mark_deleted());
         return passes();
       }},
      {"deleted earlier, staged unchanged",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         w.accept(d, mark_deleted());
         // The staged record has the same content as the accepted one and is still refused: for a
         // deleted file, being among the local changes is enough.
         w.stage(d, [](model::Meta&) {});
         return breaks(ValidationFailure::deleted_file_updated(d));
       }},
      {"deleted earlier, brought back",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         w.accept(d, mark_deleted());
         // Clearing the flag is judged like the other updates of a deleted file, so a deletion
         // cannot be taken back by a later change.
         w.stage(d, mark_deleted(false));
         return breaks(ValidationFailure::deleted_file_updated(d));
       }},
      {"under a folder deleted earlier, renamed",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         auto d = w.doc(f, "d");
         w.accept(f, mark_deleted());
         // The flag of `d` itself is clear. It counts as deleted because the accepted record of
         // its folder is.
         w.stage(d, rename_hmac);
         return breaks(ValidationFailure::deleted_file_updated(d));
       }},
      {"deleted and renamed at once",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         // Differs from the first case by the rename alone, which shows that a change that deletes
         // may not carry another edit with it.
         w.stage(d, [](model::Meta& m) {
           meta_is_deleted(m) = true;
           rename_hmac(m);
         });
         return breaks(ValidationFailure::deleted_file_updated(d));
       }},
      {"renamed inside a folder the same change deletes",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         auto d = w.doc(f, "d");
         // The folder was live in the accepted tree, so here it is the deletion staged in the same
         // change that makes the rename below it fail.
         w.stage(f, mark_deleted());
         w.stage(d, rename_hmac);
         return breaks(ValidationFailure::deleted_file_updated(d));
       }},
      {"new file inside a deleted folder",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         w.accept(f, mark_deleted());
         // A new file has no accepted record that could have been updated after a deletion, so
         // adding it under a deleted folder does not break this rule.
         w.doc(f, "d", true);
         return passes();
       }},
  });
}

// The first two cases stand on either side of the limit: 254 bytes of ciphertext is the longest
// accepted, 255 the shortest refused. LongestPlainNameFitsTheCiphertextLimit ties the same limit
// to the length of the plain name.
TEST(ValidateNameLength, Table) {
  run_table({
      {"254 ciphertext bytes",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d", true);
         w.stage(d, [](model::Meta& m) { set_name_bytes(m, 254); });
         return passes();
       }},
      {"255 ciphertext bytes",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d", true);
         w.stage(d, [](model::Meta& m) { set_name_bytes(m, 255); });
         return breaks(ValidationFailure::file_name_too_long(d));
       }},
      {"255 bytes on a file only the base holds",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         // Nothing is staged here. The failure shows that the rule covers every file of the view,
         // so a check narrowed to the changed files would let this tree through.
         w.accept(d, [](model::Meta& m) { set_name_bytes(m, 255); });
         return breaks(ValidationFailure::file_name_too_long(d));
       }},
  });
}

// A missing parent is an error unless something explains why this user lacks it. The cases go
// through the explanations: the file's own deletion, an attachments folder whose document is held,
// and a grant for the validating user, even one since withdrawn.
TEST(ValidateOrphans, Table) {
  run_table({
      {"parent missing",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         w.stage(d, reparent(missing_id()));
         return breaks(ValidationFailure::orphan(d));
       }},
      {"parent missing, already accepted",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         // The same broken tree as above, but already accepted. The rule does not excuse a state
         // because it was synced earlier.
         w.accept(d, reparent(missing_id()));
         return breaks(ValidationFailure::orphan(d));
       }},
      {"parent missing, own deletion flag set",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         w.accept(d, [](model::Meta& m) {
           meta_parent(m) = missing_id();
           meta_is_deleted(m) = true;
         });
         return passes();
       }},
      {"parent missing, attachments folder of a document in the tree",
       [](World& w) {
         auto doc = w.doc(w.alice.root, "doc");
         auto att =
             w.fx.add(w.alice.root, "doc-attachments", model::file_type::Folder{}, nullptr, false, doc);
         // The document is deleted but still in the tree. Holding its record is what explains the
         // missing parent, whether or not the document is live.
         w.accept(doc, mark_deleted());
         w.accept(att, reparent(missing_id()));
         return passes();
       }},
      {"parent missing, top of a share the user received",
       [](World& w) {
         auto f = w.folder(w.bob.root, "f");
         w.fx.share(f, w.bob, w.alice, model::UserAccessMode::Read);
         // A user who received a share may hold its top folder without the folder above it, so
         // alice's grant on `f` explains the gap.
         w.accept(f, reparent(missing_id()));
         return passes();
       }},
      {"parent missing, share to the user withdrawn",
       [](World& w) {
         auto f = w.folder(w.bob.root, "f");
         w.fx.share(f, w.bob, w.alice, model::UserAccessMode::Read);
         w.accept(f, [](model::Meta& m) {
           meta_parent(m) = missing_id();
           // The entry at the back is the one share() added. Withdrawing sets its flag and keeps
           // it in the list, and even a withdrawn entry for alice still explains the missing
           // parent.
           meta_user_access_keys(m).back().deleted = true;
         });
         return passes();
       }},
      {"parent missing, shared with others only",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         w.fx.share(f, w.alice, w.bob, model::UserAccessMode::Read);
         w.accept(f, [](model::Meta& m) {
           meta_parent(m) = missing_id();
           // Keep only the grant for bob.
           std::erase_if(meta_user_access_keys(m), [](const model::UserAccessInfo& e) {
             // Matches entries that a user made for themselves. They have to go, or the case would
             // no longer be about a file shared with others only.
             return e.encrypted_for == e.encrypted_by;
           });
         });
         // check_cycles alone would accept this file, because missing_parent_explained asks only
         // whether the grant list is empty. The orphan rule also looks at whom a grant is for, and
         // bob's does not explain what alice lacks.
         return breaks(ValidationFailure::orphan(f));
       }},
  });
}

TEST(ValidateOnlyFoldersHaveChildren, Table) {
  run_table({
      {"document with a child",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         w.doc(f, "c");
         // The folder gets its child first and is turned into a document afterwards. The failure
         // names the parent whose type is wrong, not the child.
         w.stage(f, [](model::Meta& m) { meta_file_type(m) = model::file_type::Document{}; });
         return breaks(ValidationFailure::non_folder_with_children(f));
       }},
      {"link with a deleted child",
       [](World& w) {
         auto target = w.doc(w.bob.root, "t");
         auto f = w.folder(w.alice.root, "f");
         auto c = w.doc(f, "c");
         // The child is deleted and still counts as a child, so deleting the contents of a folder
         // does not allow its type to change.
         w.accept(c, mark_deleted());
         w.stage(f, [target](model::Meta& m) { meta_file_type(m) = model::file_type::Link{target}; });
         return breaks(ValidationFailure::non_folder_with_children(f));
       }},
  });
}

TEST(ValidateOwners, Table) {
  run_table({
      {"file owned by another than its folder's owner",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         auto bob = w.bob.pk;
         w.accept(d, [bob](model::Meta& m) { meta_owner(m) = bob; });
         return breaks(ValidationFailure::file_with_different_owner_parent(d));
       }},
      {"the same file deleted",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         auto bob = w.bob.pk;
         // The same mismatch as above with the file's deletion flag set in the same edit: a
         // deleted file may differ in owner from its folder.
         w.accept(d, [bob](model::Meta& m) {
           meta_owner(m) = bob;
           meta_is_deleted(m) = true;
         });
         return passes();
       }},
  });
}

// Runs the loop check without the rules before it. In the whole validation the orphan rule reports
// a missing parent first, so FileParentNonexistent would not be seen.
Result<void> only_cycles(World& w) {
  auto view = w.fx.local_view();
  return check_cycles(view);
}
// Runs the permission rule by itself, for trees in which another rule, such as the one on orphans
// or on misplaced attachments folders, would answer first.
Result<void> only_changes(World& w) {
  auto view = w.fx.local_view();
  return check_changes_permitted(view, w.validating);
}
// Copies only the HMAC, which is the part check_path_conflicts compares; the ciphertext goes on
// holding the old name. The HMAC is taken by value before the table is written.
void give_name_of(World& w, const base::Uuid& id, const base::Uuid& from, bool staged = true) {
  model::Hmac h = meta_name(meta_in(w, from)).hmac;
  w.fx.change(
      id, [h](model::Meta& m) { meta_name(m).hmac = h; }, nullptr, staged);
}

TEST(ValidateCycles, Table) {
  run_table({
      {"two folders each other's parent",
       [](World& w) {
         auto a = w.folder(w.alice.root, "a");
         auto b = w.folder(a, "b");
         // `c` hangs below the loop without being part of it. A walk from `c` follows a and b and
         // then meets a again; the loop is collected from there with ancestors(), so the failure
         // names a and b but not c, wherever the walk began.
         w.folder(a, "c");
         w.accept(a, reparent(b));
         return breaks(ValidationFailure::cycle({a, b}));
       }},
      {"two deleted folders each other's parent",
       [](World& w) {
         auto a = w.folder(w.alice.root, "a");
         auto b = w.folder(a, "b");
         w.accept(b, mark_deleted());
         // Deletion does not excuse a loop. check_cycles looks at the deletion flag only when a
         // parent is missing, and here both parents are present.
         w.accept(a, [b](model::Meta& m) {
           meta_parent(m) = b;
           meta_is_deleted(m) = true;
         });
         return breaks(ValidationFailure::cycle({a, b}));
       }},
      {"the root stored under a key other than its own id",
       [](World& w) {
         w.folder(w.alice.root, "a");
         model::SignedMeta root = *w.fx.base.get(w.alice.root);
         // The record now claims another id than the key it is stored under, while its parent is
         // still that key, so it no longer reads as a root. The walk goes by keys: from alice.root
         // the next step is alice.root again, already walked, which makes a loop of one.
         meta_id(root.timestamped_value.value) = missing_id();
         (void)w.fx.base.insert(w.alice.root, std::move(root));
         return breaks(ValidationFailure::cycle({w.alice.root}));
       }},
      {"a folder stored under a key other than its own id, its own parent by that key",
       [](World& w) {
         auto a = w.folder(w.alice.root, "a");
         w.doc(a, "d");
         model::SignedMeta m = *w.fx.base.get(a);
         meta_id(m.timestamped_value.value) = missing_id();
         // The parent is set to the key and not to the id the record claims. A walk from `d` goes
         // d, a, and then a once more, so it enters the loop from outside, and the failure still
         // names only a.
         meta_parent(m.timestamped_value.value) = a;
         (void)w.fx.base.insert(a, std::move(m));
         return breaks(ValidationFailure::cycle({a}));
       }},
      {"missing parent without exemption (check alone)",
       [](World& w) {
         w.run = only_cycles;
         auto d = w.doc(w.alice.root, "d");
         // The document has no grant, is not deleted and is no attachments folder, so none of the
         // three explanations in missing_parent_explained applies. The error is a plain tag
         // without an id.
         w.accept(d, reparent(missing_id()));
         return fails(KsErrTag::FileParentNonexistent);
       }},
      {"missing parent, a grant for someone else (check alone)",
       [](World& w) {
         w.run = only_cycles;
         auto d = w.doc(w.alice.root, "d");
         // For check_cycles any entry in the grant list explains the missing parent, so a grant
         // for bob is enough here, while the orphan rule in the whole validation is stricter.
         w.fx.share(d, w.alice, w.bob, model::UserAccessMode::Read);
         w.accept(d, reparent(missing_id()));
         return passes();
       }},
      {"missing parent, a V1 record cannot be an attachments folder (check alone)",
       [](World& w) {
         w.run = only_cycles;
         auto d = w.doc(w.alice.root, "d");
         w.accept(d, reparent(missing_id()));
         // Guards what the case rests on: attachment_of belongs to V2 records, so a V1 record
         // cannot use the explanation for attachments folders. If the fixture came to write plain
         // documents as V2, the case would no longer show this.
         EXPECT_FALSE(model::is_v2(meta_in(w, d)));
         return fails(KsErrTag::FileParentNonexistent);
       }},
  });
}

// A self-parented `r` is a second root for alice. check_cycles reports the start of the walk that
// meets an owner already recorded, and which root comes second depends on the order of tree_ids(),
// so either id is accepted, but exactly one must be named.
TEST(ValidateCycles, SecondRootOfAnOwnerNamesWhereTheWalkBegan) {
  World w;
  auto r = w.folder(w.alice.root, "r");
  // Accepted and not staged, because a staged file that is its own parent is refused by an earlier
  // rule, which names that file.
  w.accept(r, reparent(r));
  auto got = w.validate_local();
  ASSERT_FALSE(got);
  const ValidationFailure* f = got.error().kind().validation_failure();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->tag(), ValidationFailure::Cycle);
  ASSERT_EQ(f->ids().size(), 1u);
  EXPECT_TRUE(f->ids().contains(r) || f->ids().contains(w.alice.root));
  EXPECT_EQ(got.error().user_text(), "Cannot move a folder into itself");
}

TEST(ValidatePathConflicts, Table) {
  run_table({
      {"two live siblings with one name",
       [](World& w) {
         auto a = w.doc(w.alice.root, "a");
         auto b = w.doc(w.alice.root, "b");
         // The failure holds both ids as a set, so the expected value is the same whichever of the
         // two files the pass meets first.
         give_name_of(w, b, a);
         return breaks(ValidationFailure::path_conflict({a, b}));
       }},
      {"one of them deleted",
       [](World& w) {
         auto a = w.doc(w.alice.root, "a");
         auto b = w.doc(w.alice.root, "b");
         w.accept(a, mark_deleted());
         give_name_of(w, b, a);
         return passes();
       }},
      {"one of them under a deleted folder",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         auto a = w.doc(f, "a");
         auto b = w.doc(w.alice.root, "b");
         // Only the folder is marked. `a` leaves the comparison because is_deleted also looks at
         // what lies above a file.
         w.accept(f, mark_deleted());
         give_name_of(w, b, a);
         return passes();
       }},
      {"a folder and a document",
       [](World& w) {
         auto a = w.folder(w.alice.root, "a");
         auto b = w.doc(w.alice.root, "b");
         give_name_of(w, b, a);
         return breaks(ValidationFailure::path_conflict({a, b}));
       }},
      {"equal HMACs under different parents",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         auto a = w.doc(f, "a");
         auto b = w.doc(w.alice.root, "b");
         // Real HMACs are keyed with the folder's key, so equal names in two folders give
         // different ones. Copying the value forces equality across folders and shows that the
         // check compares the HMAC alone, without the parent.
         give_name_of(w, b, a);
         return breaks(ValidationFailure::path_conflict({a, b}));
       }},
      {"a root never takes part",
       [](World& w) {
         auto b = w.doc(w.alice.root, "b");
         // check_path_conflicts skips roots before it records a name, so the root's HMAC is not
         // among those seen when `b` comes up with the same one.
         give_name_of(w, b, w.alice.root);
         return passes();
       }},
  });
}

// A link in alice's root to a document of bob's.
base::Uuid link_to(World& w, const base::Uuid& parent, const base::Uuid& target,
                   bool staged = false) {
  // The counter gives every link a name of its own. Two links in one folder would otherwise share
  // a name HMAC, and the path conflict, which is checked before the link rules, would hide the
  // rule under test.
  static int n = 0;
  return w.fx.add(parent, "link" + std::to_string(++n), model::file_type::Link{target}, nullptr, staged);
}

// The tables of a World hold bob's tree beside alice's, so a link can find a target in bob's root
// without any share. A target under alice's root makes the link an owned one, and missing_id()
// makes it a broken one.
TEST(ValidateLinks, Table) {
  run_table({
      {"a link to another user's file",
       [](World& w) {
         link_to(w, w.alice.root, w.doc(w.bob.root, "t"), true);
         return passes();
       }},
      {"a link to an own file",
       [](World& w) {
         auto l = link_to(w, w.alice.root, w.doc(w.alice.root, "t"), true);
         return breaks(ValidationFailure::owned_link(l));
       }},
      {"a deleted link to an own file",
       [](World& w) {
         auto l = link_to(w, w.alice.root, w.doc(w.alice.root, "t"));
         w.accept(l, mark_deleted());
         return passes();
       }},
      {"a link to an own file in a deleted folder",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         link_to(w, f, w.doc(w.alice.root, "t"));
         // The link's own flag is clear. It counts as deleted through its folder, and so it places
         // nothing.
         w.accept(f, mark_deleted());
         return passes();
       }},
      {"a link to an own file deleted now",
       [](World& w) {
         auto l = link_to(w, w.alice.root, w.doc(w.alice.root, "t"));
         // The accepted tree already breaks the rule, and the staged deletion is what mends it. If
         // deleted links counted, this change would be refused and the owner could not get rid of
         // the link.
         w.stage(l, mark_deleted());
         return passes();
       }},
      {"a live link to nothing",
       [](World& w) {
         auto l = link_to(w, w.alice.root, missing_id(), true);
         return breaks(ValidationFailure::broken_link(l));
       }},
      {"a deleted link to nothing",
       [](World& w) {
         auto l = link_to(w, w.alice.root, missing_id());
         w.accept(l, mark_deleted());
         return passes();
       }},
      {"a link to nothing under a deleted folder",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         link_to(w, f, missing_id());
         w.accept(f, mark_deleted());
         return passes();
       }},
      {"a link to a deleted file",
       [](World& w) {
         auto t = w.doc(w.bob.root, "t");
         // check_broken_links asks whether the tree holds the target, not whether it is live, so a
         // deleted target does not break the link.
         w.accept(t, mark_deleted());
         link_to(w, w.alice.root, t);
         return passes();
       }},
      {"a link under a folder shared with bob",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         w.fx.share(f, w.alice, w.bob, model::UserAccessMode::Read);
         auto l = link_to(w, f, w.doc(w.bob.root, "t"));
         // The first id is the link and the second is the file that carries the grant, here the
         // folder above it.
         return breaks(ValidationFailure::shared_link(l, f));
       }},
      {"a link under a folder with a grant made for alice by bob",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         // The grant goes from bob to alice, who owns the folder. holds_share_record compares only
         // the giver and the receiver of an entry, so this one counts as a share just like a grant
         // made by the owner.
         auto grant = new_user_access_info(w.bob.account, w.bob.pk, w.alice.pk, w.fx.keys.at(f),
                                           model::UserAccessMode::Write);
         w.accept(f, [&](model::Meta& m) { meta_user_access_keys(m).push_back(*grant); });
         auto l = link_to(w, f, w.doc(w.bob.root, "t"));
         return breaks(ValidationFailure::shared_link(l, f));
       }},
      {"a link under a folder whose only share is withdrawn",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         w.fx.share(f, w.alice, w.bob, model::UserAccessMode::Read);
         // The entry stays in the list with its flag set, and holds_share_record passes over
         // withdrawn entries, so the folder no longer counts as shared.
         w.accept(f, [](model::Meta& m) { meta_user_access_keys(m).back().deleted = true; });
         link_to(w, f, w.doc(w.bob.root, "t"));
         return passes();
       }},
      {"a link that is shared itself",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         w.fx.share(f, w.alice, w.bob, model::UserAccessMode::Read);
         auto l = link_to(w, f, w.doc(w.bob.root, "t"));
         // Both the link and its folder are now shared. The link's own entries are read first, so
         // the failure names the link twice and does not mention the folder.
         w.fx.share(l, w.alice, w.bob, model::UserAccessMode::Read);
         return breaks(ValidationFailure::shared_link(l, l));
       }},
      {"two live links to one file",
       [](World& w) {
         auto t = w.doc(w.bob.root, "t");
         link_to(w, w.alice.root, t);
         auto f = w.folder(w.alice.root, "f");
         link_to(w, f, t, true);
         // The failure names the target and not a link, since either of the two links may be the
         // one that the pass meets second.
         return breaks(ValidationFailure::duplicate_link(t));
       }},
      {"a live and a deleted link to one file",
       [](World& w) {
         auto t = w.doc(w.bob.root, "t");
         auto old = link_to(w, w.alice.root, t);
         // check_duplicate_links skips a deleted link before it records the target, so the live
         // link is the first to claim `t`.
         w.accept(old, mark_deleted());
         auto f = w.folder(w.alice.root, "f");
         link_to(w, f, t, true);
         return passes();
       }},
  });
}

base::Uuid attachments_of(World& w, const base::Uuid& parent, const base::Uuid& doc,
                          bool staged = false) {
  // Numbered names, as in link_to, keep two folders for one document from clashing by name. The
  // document passed last makes the record a V2 one with attachment_of set, which cases then edit
  // through std::get.
  static int n = 0;
  return w.fx.add(parent, "att" + std::to_string(++n), model::file_type::Folder{}, nullptr, staged, doc);
}

TEST(ValidateAttachmentsFolders, Table) {
  run_table({
      {"a folder beside its document",
       [](World& w) {
         attachments_of(w, w.alice.root, w.doc(w.alice.root, "d"), true);
         return passes();
       }},
      {"a new folder naming a document not in the tree",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         // The folder is made for a document that is in the tree and is then pointed at an absent
         // one, so the missing document is the one thing wrong with it.
         auto a = attachments_of(w, w.alice.root, d, true);
         auto gone = missing_id();
         w.stage(a,
                 [gone](model::Meta& m) { std::get<model::MetaV2>(m).attachment_of->id = gone; });
         return breaks(ValidationFailure::invalid_attachments_folder(a));
       }},
      {"an accepted folder naming a document not in the tree",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         auto a = attachments_of(w, w.alice.root, d);
         auto gone = missing_id();
         // The same record as in the case before, but accepted. Only a folder that is new in the
         // change has to name a document the tree holds.
         w.accept(a,
                  [gone](model::Meta& m) { std::get<model::MetaV2>(m).attachment_of->id = gone; });
         return passes();
       }},
      {"naming a folder, both deleted",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         // `f` is a folder, which cannot have an attachments folder. Unlike the rules on place and
         // duplicates, this one is not lifted by deleting the files.
         auto a = attachments_of(w, w.alice.root, f);
         w.accept(f, mark_deleted());
         w.accept(a, mark_deleted());
         return breaks(ValidationFailure::invalid_attachments_folder(a));
       }},
      {"a document carrying attachment_of",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         // Here it is the carrier that has the wrong type: a record with attachment_of must be a
         // folder itself.
         auto x = w.fx.add(w.alice.root, "x", model::file_type::Document{}, nullptr, false, d);
         return breaks(ValidationFailure::invalid_attachments_folder(x));
       }},
      {"a live folder in another folder than its document",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         // The attachments folder lies in `f` and its document in the root. A live pair has to
         // share one parent.
         auto a = attachments_of(w, f, w.doc(w.alice.root, "d"));
         return breaks(ValidationFailure::misplaced_attachments_folder(a));
       }},
      {"a deleted folder in another folder than its document",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         auto a = attachments_of(w, f, w.doc(w.alice.root, "d"));
         w.accept(a, mark_deleted());
         return passes();
       }},
      {"a live folder elsewhere whose document is deleted",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         auto d = w.doc(w.alice.root, "d");
         attachments_of(w, f, d);
         // Only the document is deleted, and that is enough: the place of the folder matters while
         // both are live.
         w.accept(d, mark_deleted());
         return passes();
       }},
      {"two live folders for one document",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         attachments_of(w, w.alice.root, d);
         attachments_of(w, w.alice.root, d, true);
         // As with duplicate links, the failure names what the two have in common, the document,
         // and neither of the folders.
         return breaks(ValidationFailure::duplicate_attachments_folder(d));
       }},
      {"two folders for one document, one deleted",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         auto a = attachments_of(w, w.alice.root, d);
         w.accept(a, mark_deleted());
         attachments_of(w, w.alice.root, d, true);
         return passes();
       }},
  });
}

// Bob's folder `f`, shared with alice in `mode`, holding bob's document `d`.
struct SharedFolder {
  base::Uuid f, d;
};
// Everything here is accepted, so what a case does next is the whole change. Alice reaches `d`
// only through the grant on `f`; cases about a right on the document itself add a separate grant
// to it.
SharedFolder bobs_folder(World& w, model::UserAccessMode mode) {
  auto f = w.folder(w.bob.root, "shared");
  auto d = w.doc(f, "d");
  w.fx.share(f, w.bob, w.alice, mode);
  return {f, d};
}
// Makes an entry without putting it on the file. Any user can be the giver, whatever rights they
// hold, which lets the cases build entries that the rules must refuse. The file's key has to be
// known to the fixture.
model::UserAccessInfo grant(World& w, FixtureUser& from, const model::PublicKey& to,
                            const base::Uuid& id, model::UserAccessMode mode) {
  return *new_user_access_info(from.account, from.pk, to, w.fx.keys.at(id), mode);
}

// The right needed depends on what changed. Adding, renaming, deleting and moving need write
// access to the folder concerned; new content and most edits of grants need it on the file itself.
TEST(ValidateChangesPermitted, Table) {
  run_table({
      {"a new file in a folder shared for writing",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Write);
         w.fx.add(s.f, "n", model::file_type::Document{}, &w.alice, true);
         return passes();
       }},
      {"a new file in a folder shared for reading",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         w.fx.add(s.f, "n", model::file_type::Document{}, &w.alice, true);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"a new file whose parent is in no layer (check alone)",
       [](World& w) {
         w.run = only_changes;
         auto d = w.doc(w.alice.root, "d", true);
         // No layer holds the parent, so alice has no right there to be found and the answer is a
         // refusal. The whole validation would call the file an orphan instead.
         w.stage(d, reparent(missing_id()));
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"a new folder and a file inside it (check alone)",
       [](World& w) {
         w.run = only_changes;
         auto n = w.folder(w.alice.root, "n", true);
         w.doc(n, "m", true);
         w.validating = w.bob.pk;  // bob may not write alice's root, so only the exemption helps
         // With `n` as its own parent, both `n` and `m` lie in a folder created by the same
         // change. Alice's root is no longer involved, so bob's lack of access to it does not
         // matter. The whole validation would report `n` as a loop, hence the check alone.
         w.stage(n, reparent(n));
         return passes();
       }},
      {"renaming needs the parent, not the file",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         // Alice may now write `d` but only read its folder. A name belongs to the folder, so the
         // right on the file does not help with the rename.
         w.fx.share(s.d, w.bob, w.alice, model::UserAccessMode::Write);
         w.fx.change(s.d, rename_hmac, &w.alice, true);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"a new nonce on the same name needs nothing",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         w.fx.change(
             s.d, [](model::Meta& m) { meta_name(m).encrypted_value.nonce[0] ^= 1; }, &w.alice,
             true);
         return passes();
       }},
      {"deleting in a read-only folder",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         w.fx.change(s.d, mark_deleted(), &w.alice, true);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"writing a document shared for writing inside a read-only folder",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         // The same rights as in the renaming case, with the opposite result: content is judged by
         // the right on the file, and the read-only folder does not stand in the way.
         w.fx.share(s.d, w.bob, w.alice, model::UserAccessMode::Write);
         w.fx.change(
             s.d, [](model::Meta& m) { meta_doc_hmac(m) = model::Hmac{1}; }, &w.alice, true);
         return passes();
       }},
      {"writing a read-only document",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         w.fx.change(
             s.d, [](model::Meta& m) { meta_doc_hmac(m) = model::Hmac{1}; }, &w.alice, true);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"doc_size and folder key alone need nothing",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         w.fx.change(
             s.d,
             [](model::Meta& m) {
               meta_doc_size(m) = 99;
               meta_folder_access_key(m).nonce[0] ^= 1;
             },
             &w.alice, true);
         return passes();
       }},
      {"moving out of a read-only folder",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         auto g = w.folder(w.bob.root, "g");
         w.fx.share(g, w.bob, w.alice, model::UserAccessMode::Write);
         // The destination is writable, so the refusal can only come from the folder that `d`
         // leaves. The next case turns the two around: a move needs write access at both ends.
         w.fx.change(s.d, reparent(g), &w.alice, true);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"moving into a read-only folder",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Write);
         auto g = w.folder(w.bob.root, "g");
         w.fx.share(g, w.bob, w.alice, model::UserAccessMode::Read);
         w.fx.change(s.d, reparent(g), &w.alice, true);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"moving between writable folders",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Write);
         auto g = w.folder(w.bob.root, "g");
         w.fx.share(g, w.bob, w.alice, model::UserAccessMode::Write);
         w.fx.change(s.d, reparent(g), &w.alice, true);
         return passes();
       }},
      {"moving into a folder new in the same change",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Write);
         // The destination has no accepted record. Write access to the shared folder covers both
         // creating `n` there and taking `d` out of it.
         auto n = w.fx.add(s.f, "n", model::file_type::Folder{}, &w.alice, true);
         w.fx.change(s.d, reparent(n), &w.alice, true);
         return passes();
       }},
      {"giving up one's own read grant",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         // Marking one's own entry as withdrawn takes nothing from others, so read access is
         // enough. The entry has to stay in the list: removing it needs write access, as the cases
         // with pop_back show.
         w.fx.change(
             s.f, [](model::Meta& m) { meta_user_access_keys(m).back().deleted = true; }, &w.alice,
             true);
         return passes();
       }},
      {"raising one's own read grant",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         w.fx.change(
             s.f,
             [](model::Meta& m) {
               meta_user_access_keys(m).back().mode = model::UserAccessMode::Write;
             },
             &w.alice, true);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"adding an owner grant for oneself with read access",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         // An owner entry made by and for the same user is a form the self-share rule lets pass,
         // so the refusal here is about permission: bob owns the file and alice may only read it.
         auto g = grant(w, w.alice, w.alice.pk, s.d, model::UserAccessMode::Owner);
         w.fx.change(
             s.d, [&](model::Meta& m) { meta_user_access_keys(m).push_back(g); }, &w.alice, true);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"dropping a grant from the list with read access",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         w.fx.change(
             s.f, [](model::Meta& m) { meta_user_access_keys(m).pop_back(); }, &w.alice, true);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"dropping a grant from the list with write access",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Write);
         w.fx.change(
             s.f, [](model::Meta& m) { meta_user_access_keys(m).pop_back(); }, &w.alice, true);
         return passes();
       }},
      {"giving up a write grant while adding a file under it",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Write);
         // The change gives up the write grant and uses it at once. It passes, so the right that
         // alice held before the change is enough for the file added under the folder.
         w.fx.change(
             s.f, [](model::Meta& m) { meta_user_access_keys(m).back().deleted = true; }, &w.alice,
             true);
         w.fx.add(s.f, "n", model::file_type::Document{}, &w.alice, true);
         return passes();
       }},
      {"reordering grants needs nothing",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         // Carol's grant gives the list two entries that differ at its ends. The user is made
         // while `alice` and `bob` are already held as references, so the fixture has to keep
         // earlier users where they are.
         w.fx.share(s.d, w.bob, w.fx.user("carol"), model::UserAccessMode::Read);
         w.fx.share(s.d, w.bob, w.alice, model::UserAccessMode::Read);
         w.fx.change(
             s.d,
             [](model::Meta& m) {
               auto& g = meta_user_access_keys(m);
               // The records now differ in the order of their entries alone. This passes with read
               // access, so grants are matched by what they say and not by position.
               std::swap(g.front(), g.back());
             },
             &w.alice, true);
         return passes();
       }},
      {"sharing a file with its owner",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         // Alice owns the file, so bob's grant shares it with somebody who already has it. The
         // rule looks at the receiver, whoever made the entry.
         auto g = grant(w, w.bob, w.alice.pk, d, model::UserAccessMode::Write);
         w.stage(d, [&](model::Meta& m) { meta_user_access_keys(m).push_back(g); });
         return breaks(ValidationFailure::self_share(d));
       }},
      {"sharing a file with oneself",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         // Bob is both giver and receiver, and the mode is Read. With the mode Owner, as in the
         // next case, an entry made by the owner for herself is allowed.
         auto g = grant(w, w.bob, w.bob.pk, d, model::UserAccessMode::Read);
         w.stage(d, [&](model::Meta& m) { meta_user_access_keys(m).push_back(g); });
         return breaks(ValidationFailure::self_share(d));
       }},
      {"an owner grant for the owner",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         auto g = grant(w, w.alice, w.alice.pk, d, model::UserAccessMode::Owner);
         w.stage(d, [&](model::Meta& m) { meta_user_access_keys(m).push_back(g); });
         return passes();
       }},
      {"a withdrawn grant for the owner",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         auto g = grant(w, w.bob, w.alice.pk, d, model::UserAccessMode::Read);
         // A withdrawn entry gives nothing, so adding one for the owner is no share.
         g.deleted = true;
         w.stage(d, [&](model::Meta& m) { meta_user_access_keys(m).push_back(g); });
         return passes();
       }},
      {"a self grant accepted earlier is left alone",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         auto g = grant(w, w.bob, w.alice.pk, d, model::UserAccessMode::Read);
         w.accept(d, [&](model::Meta& m) { meta_user_access_keys(m).push_back(g); });
         // The rename puts `d` among the changed files, so its grants do get examined. The self
         // grant was there before the change and is therefore not held against it.
         w.stage(d, rename_hmac);
         return passes();
       }},
      {"setting attachment_of on an existing folder",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         auto f = w.folder(w.alice.root, "f");
         // The document's key encrypted with the folder's key, which is how a proper attachments
         // folder stores it. The entry is well formed, so the refusal comes from setting it on a
         // folder that already exists.
         const model::AttachmentAccessInfo att{
             d, *model::aes_encrypt(w.fx.keys.at(d), w.fx.keys.at(f))};
         w.stage(f, [&](model::Meta& m) {
           const model::MetaV1& v1 = std::get<model::MetaV1>(m);
           // `v1` refers into `m`. The new record is built in full from copies of the fields
           // before the assignment replaces the old alternative, and `v1` must not be read after
           // that.
           m = model::MetaV2{v1.id,
                             v1.file_type,
                             v1.parent,
                             v1.name,
                             v1.owner,
                             v1.is_deleted,
                             v1.doc_size,
                             v1.doc_hmac,
                             v1.user_access_keys,
                             v1.folder_access_key,
                             att};
         });
         return breaks(ValidationFailure::invalid_attachments_folder(f));
       }},
      {"altering the key of attachment_of",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         auto a = attachments_of(w, w.alice.root, d);
         // One flipped bit is enough: attachment_of, its key included, may not change once the
         // folder is accepted.
         w.stage(a, [](model::Meta& m) {
           std::get<model::MetaV2>(m).attachment_of->key.nonce[0] ^= 1;
         });
         return breaks(ValidationFailure::invalid_attachments_folder(a));
       }},
      {"an attachments folder for a read-only document (check alone)",
       [](World& w) {
         w.run = only_changes;
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         auto g = w.folder(w.bob.root, "g");
         w.fx.share(g, w.bob, w.alice, model::UserAccessMode::Write);
         // Alice may write `g`, so the refusal comes from the document, which she may only read.
         // The document lies in another folder, and the whole validation would report the
         // misplaced folder first, so the permission rule is run alone.
         w.fx.add(g, "d-attachments", model::file_type::Folder{}, &w.alice, true, s.d);
         return fails(KsErrTag::InsufficientPermission);
       }},
      {"an attachments folder for a writable document (check alone)",
       [](World& w) {
         w.run = only_changes;
         auto s = bobs_folder(w, model::UserAccessMode::Write);
         auto g = w.folder(w.bob.root, "g");
         w.fx.share(g, w.bob, w.alice, model::UserAccessMode::Write);
         w.fx.add(g, "d-attachments", model::file_type::Folder{}, &w.alice, true, s.d);
         return passes();
       }},
      {"an attachments folder for a document new in the same change",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Write);
         // The document is as new as its attachments folder and has no accepted record to hold a
         // right on. Both lie in the folder that alice may write, and that is enough.
         auto d = w.fx.add(s.f, "n", model::file_type::Document{}, &w.alice, true);
         w.fx.add(s.f, "n-attachments", model::file_type::Folder{}, &w.alice, true, d);
         return passes();
       }},
  });
}

// A tree breaking two rules reports the earlier one.
TEST(ValidateRuleOrder, Table) {
  // Each case pits rules against each other, so moving a check in the validation shows up here as
  // another error. A self-parented file comes before an updated deleted one, then name length and
  // orphans. Children of non-folders, owners, loops, path conflicts and shared links follow one
  // another; duplicate and broken links precede owned ones, then misplaced attachments folders,
  // then permissions.
  run_table({
      {"root modified and a name too long",
       [](World& w) {
         w.stage(w.alice.root, [](model::Meta& m) {
           rename_hmac(m);
           set_name_bytes(m, 300);
         });
         return fails(KsErrTag::RootModificationInvalid);
       }},
      {"a self-parented file deleted earlier",
       [](World& w) {
         auto a = w.folder(w.alice.root, "a");
         w.accept(a, mark_deleted());
         // The deletion was accepted earlier, so staging any record would also break the rule on
         // deleted files. The loop is still what gets reported, which shows that a staged
         // self-parent is caught well before the general loop check.
         w.stage(a, reparent(a));
         return breaks(ValidationFailure::cycle({a}));
       }},
      {"deleted file updated and a name too long",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         w.accept(d, mark_deleted());
         w.stage(d, [](model::Meta& m) { set_name_bytes(m, 255); });
         return breaks(ValidationFailure::deleted_file_updated(d));
       }},
      {"a name too long on an orphan",
       [](World& w) {
         auto d = w.doc(w.alice.root, "d");
         w.stage(d, [](model::Meta& m) {
           set_name_bytes(m, 255);
           meta_parent(m) = missing_id();
         });
         return breaks(ValidationFailure::file_name_too_long(d));
       }},
      {"an orphan and a path conflict",
       [](World& w) {
         auto a = w.doc(w.alice.root, "a");
         auto b = w.doc(w.alice.root, "b");
         // With false, the clash goes into the last-synced table, so both broken rules belong to
         // the accepted state and nothing is staged.
         give_name_of(w, b, a, false);
         auto o = w.doc(w.alice.root, "o");
         w.accept(o, reparent(missing_id()));
         return breaks(ValidationFailure::orphan(o));
       }},
      {"a document with a child of another owner",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         auto c = w.doc(f, "c");
         auto bob = w.bob.pk;
         w.accept(c, [bob](model::Meta& m) { meta_owner(m) = bob; });
         // One tree, two broken rules: `f` stops being a folder while it still holds `c`, and `c`
         // has another owner than `f`. The failure names the parent.
         w.accept(f, [](model::Meta& m) { meta_file_type(m) = model::file_type::Document{}; });
         return breaks(ValidationFailure::non_folder_with_children(f));
       }},
      {"another owner and a loop",
       [](World& w) {
         auto a = w.folder(w.alice.root, "a");
         auto b = w.folder(a, "b");
         auto d = w.doc(w.alice.root, "d");
         auto bob = w.bob.pk;
         w.accept(d, [bob](model::Meta& m) { meta_owner(m) = bob; });
         w.accept(a, reparent(b));
         return breaks(ValidationFailure::file_with_different_owner_parent(d));
       }},
      {"a loop and a path conflict",
       [](World& w) {
         auto a = w.folder(w.alice.root, "a");
         auto b = w.folder(a, "b");
         auto x = w.doc(w.alice.root, "x");
         auto y = w.doc(w.alice.root, "y");
         give_name_of(w, y, x, false);
         w.accept(a, reparent(b));
         return breaks(ValidationFailure::cycle({a, b}));
       }},
      {"a path conflict and a shared link",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         w.fx.share(f, w.alice, w.bob, model::UserAccessMode::Read);
         auto l = link_to(w, f, w.doc(w.bob.root, "t"));
         auto y = w.doc(f, "y");
         give_name_of(w, y, l, false);
         return breaks(ValidationFailure::path_conflict({l, y}));
       }},
      {"a shared link that is also broken and owned",
       [](World& w) {
         auto f = w.folder(w.alice.root, "f");
         w.fx.share(f, w.alice, w.bob, model::UserAccessMode::Read);
         auto l = link_to(w, f, missing_id());
         return breaks(ValidationFailure::shared_link(l, f));
       }},
      {"a duplicate link that is also owned",
       [](World& w) {
         auto t = w.doc(w.alice.root, "t");
         // Both links point to alice's own document, so each of them is an owned link as well. The
         // duplicate, which names the target, is reported first.
         link_to(w, w.alice.root, t);
         link_to(w, w.alice.root, t);
         return breaks(ValidationFailure::duplicate_link(t));
       }},
      {"a broken link and an owned link",
       [](World& w) {
         auto owned = link_to(w, w.alice.root, w.doc(w.alice.root, "t"));
         auto broken = link_to(w, w.alice.root, missing_id());
         (void)owned;
         return breaks(ValidationFailure::broken_link(broken));
       }},
      {"an owned link and a misplaced attachments folder",
       [](World& w) {
         auto l = link_to(w, w.alice.root, w.doc(w.alice.root, "t"));
         auto f = w.folder(w.alice.root, "f");
         attachments_of(w, f, w.doc(w.alice.root, "d"));
         return breaks(ValidationFailure::owned_link(l));
       }},
      {"a misplaced attachments folder made without permission",
       [](World& w) {
         auto s = bobs_folder(w, model::UserAccessMode::Read);
         // Alice may not write bob's root, and the document lies in the shared folder. The shape
         // of the tree is judged before the rights, so the wrong place is what she is told.
         auto a = w.fx.add(w.bob.root, "att", model::file_type::Folder{}, &w.alice, true, s.d);
         return breaks(ValidationFailure::misplaced_attachments_folder(a));
       }},
  });
}

// Handed to the stage_ functions as the way to write their change: the change is validated first
// and reaches the local table only if it passes.
constexpr ValidateAndCommit kValidating{};

// The longest plain name a service accepts (230 bytes) encrypts to the longest ciphertext the
// tree accepts; one byte more no longer fits.
TEST(ValidateNameLength, LongestPlainNameFitsTheCiphertextLimit) {
  World w;
  auto view = w.fx.local_view();
  auto id = base::Uuid::new_v4();
  auto made = stage_create(view, id, model::new_aes_key(), w.alice.root, std::string(230, 'n'),
                           model::file_type::Document{}, w.alice.keys(), kValidating);
  ASSERT_TRUE(made) << base::debug_string(made.error());
  // The length must equal the limit, not just stay below it. If the encryption came to add a
  // different number of bytes to a name, this line would show it before users met names that are
  // refused.
  EXPECT_EQ(meta_name(meta_in(w, id)).encrypted_value.value.size(), kMaxEncryptedNameBytes);

  auto longer = base::Uuid::new_v4();
  auto refused =
      stage_create(view, longer, model::new_aes_key(), w.alice.root, std::string(231, 'n'),
                   model::file_type::Document{}, w.alice.keys(), kValidating);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().kind().validation_failure(), nullptr);
  EXPECT_EQ(*refused.error().kind().validation_failure(),
            ValidationFailure::file_name_too_long(longer));
  EXPECT_EQ(refused.error().user_text(), "this filename is too long!");
  // The refused file must not be in the local table. The first file, made through the same view,
  // has been written by then.
  EXPECT_EQ(w.fx.local.get(longer), nullptr);
}

TEST(ValidateAndCommit, WritesOnlyWhenEveryRuleHolds) {
  World w;
  auto a = w.doc(w.alice.root, "a");
  auto b = w.doc(w.alice.root, "b");
  auto view = w.fx.local_view();
  // Fill the caller's caches, so that the commit has to drop them.
  ASSERT_EQ(*file_name(view, b, w.alice.keys()), "b");

  // The last-synced tree is valid, and "a" is taken by the sibling, so the rename alone causes the
  // conflict.
  auto clash = stage_rename(view, b, "a", w.alice.keys(), kValidating);
  ASSERT_FALSE(clash);
  EXPECT_EQ(*clash.error().kind().validation_failure(), ValidationFailure::path_conflict({a, b}));
  EXPECT_EQ(w.fx.local.get(b), nullptr);
  // The view was used for the refused attempt and must still answer with the old name: trying a
  // change may not leave traces in the caller's caches.
  EXPECT_EQ(*file_name(view, b, w.alice.keys()), "b");

  ASSERT_TRUE(stage_rename(view, b, "c", w.alice.keys(), kValidating));
  ASSERT_NE(w.fx.local.get(b), nullptr);
  // The view cached the name "b" above. It would go on giving that name if the commit wrote the
  // table without dropping what the view remembers.
  EXPECT_EQ(*file_name(view, b, w.alice.keys()), "c");
  // With an empty list the tree is judged as it now stands, so this confirms that what was written
  // is valid.
  EXPECT_TRUE(validate_changes(view, {}, w.alice.pk));
}

// The harmless change stands first in the list and the broken one second. A commit that wrote each
// file as soon as it was judged would leave `a` behind in the local table.
TEST(ValidateAndCommit, ListIsWrittenWholeOrNotAtAll) {
  World w;
  auto a = w.doc(w.alice.root, "a");
  auto b = w.doc(w.alice.root, "b");
  auto view = w.fx.local_view();
  model::Meta renamed = meta_in(w, a);
  rename_hmac(renamed);
  model::Meta bad = meta_in(w, b);
  meta_parent(bad) = missing_id();
  std::vector<model::SignedMeta> changes{
      *model::sign_file_metadata_with_account(renamed, w.alice.account),
      *model::sign_file_metadata_with_account(bad, w.alice.account)};
  auto r = validate_and_commit_list(view, changes, w.alice.pk);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().kind().validation_failure(), ValidationFailure::orphan(b));
  EXPECT_EQ(w.fx.local.get(a), nullptr);
  EXPECT_EQ(w.fx.local.get(b), nullptr);

  // The same signed record now goes in by itself. That it passes shows that it was held back only
  // by the other member of the list.
  changes.pop_back();
  ASSERT_TRUE(validate_and_commit(view, changes.front(), w.alice.pk));
  EXPECT_NE(w.fx.local.get(a), nullptr);
}

// The tree of an account that is not the signed-in one, as a server judges an upload.
TEST(ValidateChanges, JudgesAnyOwnersTreeWithTheirKey) {
  World w;
  auto s = bobs_folder(w, model::UserAccessMode::Read);
  // A view of the last-synced table alone, so the change is judged against accepted files and no
  // local changes take part.
  auto tree = w.fx.base_view();
  model::Meta m = meta_in(w, s.d);
  meta_doc_hmac(m) = model::Hmac{9};
  auto by_bob = *model::sign_file_metadata_with_account(m, w.bob.account);
  EXPECT_TRUE(validate_changes(tree, {by_bob}, w.bob.pk));
  // The same record, signed by bob, judged for alice. She holds only a read grant on the folder,
  // so the result turns on the key passed in and not on who signed.
  auto by_alice = validate_changes(tree, {by_bob}, w.alice.pk);
  ASSERT_FALSE(by_alice);
  EXPECT_EQ(by_alice.error().kind().tag(), KsErrTag::InsufficientPermission);
  // validate_changes judges without writing, so neither the accepted nor the refused call leaves
  // the record in the local table.
  EXPECT_EQ(w.fx.local.get(s.d), nullptr);
}
}  // namespace
}  // namespace ks::tree
