/*
 * An edit is a function that alters a file's metadata in place, so one builder serves either side:
 * `local` applies it through the tree fixture, while `remote_edit` applies it to a copy of the
 * server's latest record, then signs and queues that in `remote`. Both sides share the fixture's
 * key map and one document store, so a file must be added before an edit or a child can refer to
 * it. The merge runs over the fixture's own tables, and the readers build a fresh view on each
 * call, so they show the state at that moment.
 */
#pragma once
// Test support for the sync merge: a last-synced tree and local changes built with the tree
// fixture, the server's changes as the pull hands them over, a document store in a temporary
// folder, and readers of the state the merge leaves behind.
//
//   MergeFixture f;
//   auto docs = f.folder(f.me.root, "docs");
//   auto plan = f.doc(docs, "plan.md", "v1");
//   f.local(plan, f.write(plan, "mine"));
//   f.remote_edit(plan, f.write(plan, "theirs"));
//   auto report = f.merge();
//   EXPECT_EQ(f.content_of(plan), "...");
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ks/core/test_support.h"
#include "ks/model/document_content.h"
#include "ks/model/meta_builders.h"
#include "ks/sync/merge.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/tree_test_fixture.h"

namespace ks::sync::testing {

namespace m = ks::model;
using base::Uuid;
using m::UserAccessMode;
using Edit = std::function<void(m::Meta&)>;

// The text of an Unexpected error, else the kind's name.
inline std::string error_text(const KsErr& e) {
  const std::string* t = e.kind().unexpected_text();
  return t ? *t : std::string(e.kind().name());
}

class MergeFixture {
 public:
  // Declaration order matters: the users come out of `fx`, the keychain reads `me`'s account and
  // the store opens in `dir`, so each must be constructed before what uses it.
  tree::testing::TreeFixture fx;
  tree::testing::FixtureUser& me;
  tree::testing::FixtureUser& bob;
  core::Keychain keychain;
  ks::test::TempDir dir;
  core::DocStore docs;
  std::vector<m::SignedMeta> remote;
  // Plain names as given at creation. `rename` does not update this map, so a file renamed from
  // a.md to b.md and then moved gets a.md back unless `move` is given the name.
  std::map<Uuid, std::string> names;

  MergeFixture()
      : me(fx.user("alice")),
        bob(fx.user("bob")),
        keychain(core::Keychain::from_account(&me.account)),
        docs(dir.str()) {}

  // ---- the last-synced tree ----
  Uuid add(const Uuid& parent, const std::string& name, m::FileType type,
           std::optional<Uuid> attachment_of = std::nullopt) {
    auto id = fx.add(parent, name, std::move(type), nullptr, false, attachment_of);
    names[id] = name;
    return id;
  }
  Uuid folder(const Uuid& parent, const std::string& name) {
    return add(parent, name, m::file_type::Folder{});
  }
  Uuid doc(const Uuid& parent, const std::string& name, const std::string& content = "") {
    auto id = add(parent, name, m::file_type::Document{});
    // Empty content skips the write, so no body is stored. `local_doc` has no such exception and
    // stores even an empty body.
    if (!content.empty()) fx.change(id, write(id, content));
    return id;
  }
  Uuid link(const Uuid& parent, const Uuid& target) {
    return add(parent, "link", m::file_type::Link{target});
  }

  // ---- this device's changes ----
  void local(const Uuid& id, const Edit& e) { fx.change(id, e, &me, true); }
  Uuid local_add(const Uuid& parent, const std::string& name, m::FileType type,
                 std::optional<Uuid> attachment_of = std::nullopt) {
    auto id = fx.add(parent, name, std::move(type), &me, true, attachment_of);
    names[id] = name;
    return id;
  }
  Uuid local_doc(const Uuid& parent, const std::string& name, const std::string& content) {
    auto id = local_add(parent, name, m::file_type::Document{});
    local(id, write(id, content));
    return id;
  }

  // ---- the server's changes, as pulled ----
  const m::SignedMeta* remote_meta(const Uuid& id) const {
    // Local changes are not consulted. The result may point into `remote`, so it holds only until
    // the next push.
    for (auto it = remote.rbegin(); it != remote.rend(); ++it)
      if (tree::signed_id(*it) == id) return &*it;
    return fx.base.get(id);
  }
  void remote_edit(const Uuid& id, const Edit& e, tree::testing::FixtureUser* signer = nullptr) {
    // Starting from a copy of the latest queued record lets edits build up: a rename followed by a
    // write leaves one record carrying both.
    m::Meta meta = tree::meta_of(*remote_meta(id));
    e(meta);
    push_remote(std::move(meta), signer ? *signer : bob);
  }
  Uuid remote_add(const Uuid& parent, const std::string& name, m::FileType type,
                  tree::testing::FixtureUser* signer = nullptr,
                  std::optional<Uuid> attachment_of = std::nullopt) {
    auto id = Uuid::new_v4();
    auto key = m::new_aes_key();
    // The key is recorded although no table holds the file yet, because later edits and children
    // look it up here.
    fx.keys[id] = key;
    names[id] = name;
    // `p` may refer into `remote`, so it is used up before `push_remote` changes that vector. The
    // new file takes its parent's owner, whoever signs.
    const m::Meta& p = tree::meta_of(*remote_meta(parent));
    std::optional<m::AttachmentAccessInfo> att;
    if (attachment_of)
      att =
          m::AttachmentAccessInfo{*attachment_of, *m::aes_encrypt(fx.keys.at(*attachment_of), key)};
    auto meta = m::new_file_meta(id, key, m::meta_owner(p), parent, fx.keys.at(parent), name,
                                 std::move(type), std::move(att));
    push_remote(std::move(*meta), signer ? *signer : bob);
    return id;
  }
  void push_remote(m::Meta meta, tree::testing::FixtureUser& signer) {
    auto s = m::sign_file_metadata_with_account(std::move(meta), signer.account);
    // A pull carries at most one record for a file, the latest. Pushing A, B and then A again
    // leaves B, A.
    std::erase_if(remote,
                  [&](const m::SignedMeta& r) { return tree::signed_id(r) == tree::signed_id(*s); });
    remote.push_back(std::move(*s));
  }

  // ---- edits, for either side ----
  Edit rename(const Uuid& id, const std::string& name) {
    return [this, id, name](m::Meta& meta) {
      // The parent is read when the edit is applied, so a rename after a move uses the new
      // parent's key.
      meta_name(meta) =
          *m::encrypt_file_name(name, fx.keys.at(id), fx.keys.at(m::meta_parent(meta)));
    };
  }
  // `name`: the file's name on the side that moves it (default: the name it was made with).
  Edit move(const Uuid& id, const Uuid& parent, std::optional<std::string> name = std::nullopt) {
    return [this, id, parent, name](m::Meta& meta) {
      // The parent, the file key wrapped for it and the name encrypted with its key must change
      // together, or the file could not be read under its new folder.
      m::meta_parent(meta) = parent;
      m::meta_folder_access_key(meta) = *m::aes_encrypt(fx.keys.at(parent), fx.keys.at(id));
      m::meta_name(meta) =
          *m::encrypt_file_name(name.value_or(names.at(id)), fx.keys.at(id), fx.keys.at(parent));
    };
  }
  Edit write(const Uuid& id, const std::string& content) {
    return [this, id, content](m::Meta& meta) {
      // The body is stored when the edit is applied, under the file's id and hash, so "mine" and
      // "theirs" both stay readable to the merge.
      auto enc = m::encrypt_document(fx.keys.at(id), base::as_bytes(content));
      (void)docs.write_doc_file(id, enc->hmac, enc->body);
      m::meta_doc_hmac(meta) = enc->hmac;
      // The size is that of the encrypted body, not of `content`.
      m::meta_doc_size(meta) = enc->body.value.size();
    };
  }
  static Edit remove() {
    return [](m::Meta& meta) { m::meta_is_deleted(meta) = true; };
  }
  Edit grant(const Uuid& id, tree::testing::FixtureUser& from, tree::testing::FixtureUser& to,
             m::UserAccessMode mode) {
    return [this, id, &from, &to, mode](m::Meta& meta) {
      auto& keys = m::meta_user_access_keys(meta);
      // Any earlier entry for the receiver goes first, so granting read and then write leaves a
      // single write entry, and a withdrawn one is replaced.
      std::erase_if(keys, [&](const m::UserAccessInfo& e) { return e.encrypted_for == to.pk; });
      keys.push_back(*tree::new_user_access_info(from.account, from.pk, to.pk, fx.keys.at(id), mode));
    };
  }
  static Edit withdraw(const m::PublicKey& user) {
    return [user](m::Meta& meta) {
      // The entry stays in the list, marked deleted; a user without one changes nothing.
      for (auto& e : m::meta_user_access_keys(meta))
        if (e.encrypted_for == user) e.deleted = true;
    };
  }

  // ---- the merge and what it leaves ----
  Result<MergeReport> merge(const MergeOptions& options = {}) {
    // Nothing here clears `remote`, so a test that merges twice must set up the second pull
    // itself.
    return merge_tables(fx.base, fx.local, remote, keychain, docs, options);
  }
  auto view() { return fx.local_view(); }
  const m::Meta& now(const Uuid& id) { return tree::meta_of(*fx.meta(id)); }
  std::string name_of(const Uuid& id) {
    auto v = view();
    auto n = tree::file_name(v, id, keychain);
    // A failure comes back as the error kind in angle brackets, so a failed comparison shows the
    // reason.
    return n ? *n : "<" + std::string(n.error().kind().name()) + ">";
  }
  std::string content_of(const Uuid& id) {
    auto v = view();
    auto c = read_document_in_tree(v, id, keychain, docs);
    return c ? std::string(c->begin(), c->end()) : "<" + std::string(c.error().kind().name()) + ">";
  }
  bool deleted(const Uuid& id) {
    auto v = view();
    auto d = tree::is_deleted(v, id);
    // An error also reads as false, so false alone does not prove that the file exists.
    return d && *d;
  }
  // The live children of `parent` by name.
  std::map<std::string, Uuid> children_of(const Uuid& parent) {
    auto v = view();
    std::map<std::string, Uuid> out;
    for (const auto& id : v.tree_ids()) {
      const m::Meta& meta = tree::meta_of(*v.maybe_find(id));
      if (tree::is_root(meta) || m::meta_parent(meta) != parent) continue;
      auto d = tree::is_deleted(v, id);
      if (d && *d) continue;
      // Siblings sharing a name collapse into one entry, so the map's size can be less than the
      // number of children.
      out[name_of(id)] = id;
    }
    return out;
  }
};

}  // namespace ks::sync::testing
