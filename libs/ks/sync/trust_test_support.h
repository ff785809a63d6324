#pragma once
// Test support for the judge of pulled records: the trees of a few users, all of which this
// device (alice's) holds, a server table the users change through the tree's own edits (each
// edit validated as the user's own client validates it, and signed by that user), and pulls that
// hand this device each changed file's latest record only, as the server does.
//
//   TrustWorld w;
//   auto dir = w.create(w.alice, w.alice.root, "dir", true);
//   w.share(w.alice, *dir, w.bob, tree::ShareMode::Write);
//   w.sync();                        // the device took everything in: its last-synced state
//   w.move(w.bob, ..., *dir);
//   EXPECT_EQ(w.judge_pull(), "");   // every record taken, every stranger's copy refused
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "ks/core/keychain.h"
#include "ks/model/document_content.h"
#include "ks/model/meta_builders.h"
#include "ks/sync/intake.h"
#include "ks/tree/edits.h"
#include "ks/tree/edits_share.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/tree_test_fixture.h"
#include "ks/tree/validate.h"

namespace ks::sync::testing {

namespace tm = ks::model;
using base::Uuid;
using tree::ShareMode;
using tree::testing::FixtureUser;

class TrustWorld {
 public:
  tree::testing::TreeFixture fx;  // fx.base: this device's last-synced table
  FixtureUser& alice;             // this device's account (its other device edits too)
  FixtureUser& bob;
  FixtureUser& carol;
  tree::testing::MetaTableT server;
  // A key that never held any file's key and holds no grant.
  tm::Account stranger{"mallory", "http://127.0.0.1:1", tm::SecretKey::generate()};
  core::Keychain device;
  std::vector<std::string> history;
  int refused_edits = 0;  // edits the users' own clients refused

  TrustWorld()
      : alice(fx.user("alice")),
        bob(fx.user("bob")),
        carol(fx.user("carol")),
        device(core::Keychain::from_account(&alice.account)) {
    for (const auto& id : fx.base.keys()) (void)server.insert(id, *fx.base.get(id));
    made_ = {alice.root, bob.root, carol.root};
    names_[alice.root] = "alice:/";
    names_[bob.root] = "bob:/";
    names_[carol.root] = "carol:/";
  }

  std::vector<FixtureUser*> users() { return {&alice, &bob, &carol}; }
  const tm::Meta& now(const Uuid& id) const { return tree::meta_of(*server.get(id)); }
  // In the order they were made: what a seed draws from them does not hang on the ids.
  const std::vector<Uuid>& ids() const { return made_; }
  std::string name(const Uuid& id) const {
    auto it = names_.find(id);
    return (it == names_.end() ? std::string("?") : it->second) + "#" + id.to_string().substr(0, 4);
  }
  FixtureUser& owner_of(const Uuid& id) {
    for (FixtureUser* u : users())
      if (u->pk == tm::meta_owner(now(id))) return *u;
    return alice;
  }
  static std::string who(const FixtureUser& u) { return u.account.username; }

  // ---- edits, each as its user's client makes it; false when that client refuses it ----------

  std::optional<Uuid> create(FixtureUser& u, const Uuid& parent, const std::string& n,
                             bool folder) {
    const Uuid id = Uuid::new_v4();
    const tm::AesKey key = tm::new_aes_key();
    tm::FileType type =
        folder ? tm::FileType{tm::file_type::Folder{}} : tm::FileType{tm::file_type::Document{}};
    if (!edit(u, [&](auto& view, auto& commit) {
          return tree::stage_create(view, id, key, parent, n, std::move(type), u.keys(), commit);
        }))
      return std::nullopt;
    fx.keys[id] = key;
    made_.push_back(id);
    names_[id] = n;
    note(u, "creates " + name(id) + " in " + name(parent));
    return id;
  }
  bool write(FixtureUser& u, const Uuid& id) {
    const std::string text = "by " + who(u) + " " + std::to_string(++writes_);
    auto enc = tm::encrypt_document(tm::new_aes_key(), base::as_bytes(text));
    if (!enc) return false;
    const auto size = enc->body.value.size();
    return edit(u,
                [&](auto& view, auto& commit) {
                  return tree::stage_write_document(view, id, enc->hmac, size, u.keys(), commit);
                }) &&
           note(u, "edits " + name(id));
  }
  bool rename(FixtureUser& u, const Uuid& id, const std::string& n) {
    if (!edit(u, [&](auto& view, auto& commit) {
          return tree::stage_rename(view, id, n, u.keys(), commit);
        }))
      return false;
    const std::string was = name(id);
    names_[id] = n;
    return note(u, "renames " + was + " to " + name(id));
  }
  bool move(FixtureUser& u, const Uuid& id, const Uuid& parent) {
    return edit(u,
                [&](auto& view, auto& commit) {
                  return tree::stage_move(view, id, parent, u.keys(), commit);
                }) &&
           note(u, "moves " + name(id) + " into " + name(parent));
  }
  bool remove(FixtureUser& u, const Uuid& id) {
    return edit(u, [&](auto& view,
                       auto& commit) { return tree::stage_delete(view, id, u.keys(), commit); }) &&
           note(u, "deletes " + name(id));
  }
  bool share(FixtureUser& u, const Uuid& id, FixtureUser& with, ShareMode mode) {
    if (mode == ShareMode::Read && lowers_fresh_write(id, with)) return ++refused_edits, false;
    return edit(u,
                [&](auto& view, auto& commit) {
                  return tree::stage_share(view, id, with.pk, mode, u.keys(), commit);
                }) &&
           note(u, "shares " + name(id) + " with " + who(with) +
                       (mode == ShareMode::Write ? " (write)" : " (read)"));
  }
  bool withdraw(FixtureUser& u, const Uuid& id, FixtureUser& from) {
    return edit(u,
                [&](auto& view, auto& commit) {
                  return tree::stage_delete_share(view, id, std::optional(from.pk), u.keys(),
                                                  commit);
                }) &&
           note(u, "withdraws " + who(from) + "'s grant on " + name(id));
  }

  // ---- this device ----------------------------------------------------------------------------

  // The changed files' latest records, as a pull since the last sync hands them out.
  std::vector<tm::SignedMeta> latest() const {
    std::vector<tm::SignedMeta> out;
    for (const auto& id : made_)
      if (dirty_.contains(id)) out.push_back(*server.get(id));
    return out;
  }
  // The device takes in what the server holds, and knows the key of every file it holds: it
  // sees the whole world.
  void sync() {
    for (const auto& id : dirty_) (void)fx.base.insert(id, *server.get(id));
    for (const auto& [id, key] : fx.keys) (void)device.cache_key(id, key);
    dirty_.clear();
    fresh_grants_.clear();
    history.push_back("-- this device syncs --");
  }
  std::size_t pending() const { return dirty_.size(); }

  Result<IntakeResult> pull(const std::vector<tm::SignedMeta>& received) {
    return accept_remote(fx.base, received, device);
  }
  tm::SignedMeta by_stranger(const tm::SignedMeta& r) const {
    return *tm::sign_file_metadata_with_account(tree::meta_of(r), stranger);
  }

  // What is wrong with the pull of the changes since the last sync, empty when nothing is: an
  // honest record not taken, a stranger's copy taken when all are re-signed, or (with `mixed`) a
  // stranger's copy of one record taken among the honest others. `order` shuffles the reply.
  std::string judge_pull(std::mt19937_64* order = nullptr, bool mixed = true) {
    std::vector<tm::SignedMeta> received = latest();
    if (order) std::shuffle(received.begin(), received.end(), *order);
    std::string out;
    // The reply's order is the server's: both ways round, the verdicts are the same.
    for (bool reversed : {false, true}) {
      std::vector<tm::SignedMeta> reply = received;
      if (reversed) std::reverse(reply.begin(), reply.end());
      auto honest = pull(reply);
      if (!honest) return "the pull failed: " + base::debug_string(honest.error());
      for (const auto& r : honest->refused)
        out += "refused " + name(r.id) + ": " + r.reason + "\n" + describe(r.id);
      for (const auto& id : honest->left_view) out += "left the view: " + name(id) + "\n";
      if (out.empty() && honest->accepted.size() != reply.size())
        out += "taken: " + std::to_string(honest->accepted.size()) + " of " +
               std::to_string(reply.size()) + "\n";
      if (!out.empty()) {
        if (reversed) out = "(the reply reversed)\n" + out;
        break;
      }
    }

    std::vector<tm::SignedMeta> forged;
    for (const auto& r : received) forged.push_back(by_stranger(r));
    auto all = pull(forged);
    if (!all) return out + "the stranger's pull failed: " + base::debug_string(all.error());
    for (const auto& r : all->accepted)
      out += "a stranger's copy taken: " + name(tree::signed_id(r)) + "\n";
    for (const auto& id : all->left_view)
      out += "a stranger's copy left the view: " + name(id) + "\n";
    if (all->refused.size() != forged.size())
      out += "the stranger's copies refused: " + std::to_string(all->refused.size()) + " of " +
             std::to_string(forged.size()) + "\n";

    if (mixed) {
      for (std::size_t i = 0; i < received.size(); ++i) {
        std::vector<tm::SignedMeta> one = received;
        one[i] = forged[i];
        auto r = pull(one);
        if (!r) return out + "a mixed pull failed: " + base::debug_string(r.error());
        const Uuid id = tree::signed_id(forged[i]);
        for (const auto& a : r->accepted)
          if (tree::signed_id(a) == id && a.public_key == forged[i].public_key)
            out += "a stranger's copy taken among honest records: " + name(id) + "\n";
        for (const auto& l : r->left_view)
          if (l == id)
            out += "a stranger's copy left the view among honest records: " + name(id) + "\n";
      }
    }
    return out;
  }

  // A file's last-synced and latest records: signer, owner, folder and grants.
  std::string describe(const Uuid& id) const {
    auto user = [&](const tm::PublicKey& pk) {
      if (pk == tm::account_public_key(stranger)) return std::string("mallory");
      for (FixtureUser* u : const_cast<TrustWorld*>(this)->users())
        if (u->pk == pk) return who(*u);
      return std::string("?");
    };
    auto one = [&](const char* what, const tm::SignedMeta* r) {
      if (!r) return "    " + std::string(what) + ": none\n";
      const tm::Meta& m = tree::meta_of(*r);
      std::string out = "    " + std::string(what) + ": signed by " + user(r->public_key) +
                        ", owner " + user(tm::meta_owner(m)) + ", in " + name(tm::meta_parent(m)) +
                        (tm::meta_is_deleted(m) ? ", deleted" : "") + ", grants";
      for (const auto& g : tm::meta_user_access_keys(m))
        out += " " + user(g.encrypted_by) + "->" + user(g.encrypted_for) + ":" +
               base::debug_string(g.mode) + (g.deleted ? "(withdrawn)" : "");
      return out + "\n";
    };
    return one("synced", fx.base.get(id)) + one("latest", server.get(id));
  }

  std::string story() const {
    std::string out;
    for (const auto& line : history) out += "  " + line + "\n";
    return out;
  }

  // Set when `with` holds a Write grant on `id` that was given since the last sync: lowered in
  // the same pull, it would count at Read for what `with` wrote under it, as nothing in the
  // pulled record tells that it ever was Write. The judge takes that history by design no
  // better than at its lowest, so the random histories do not make it.
  bool lowers_fresh_write(const Uuid& id, const FixtureUser& with) const {
    auto writes = [&](const tm::SignedMeta* r) {
      const auto mode = r ? tree::live_grant(tree::meta_of(*r), with.pk) : std::nullopt;
      return mode && *mode >= tm::UserAccessMode::Write;
    };
    return writes(server.get(id)) && !writes(fx.base.get(id));
  }

  // Set when `u` signing a record of `id` would lean on a grant that another user than this
  // account gave `u` on that same file since the last sync: a grant this account is not party to
  // proves nothing to it, so such a record waits for a signer whose authority shows.
  bool leans_on_fresh_grant(const FixtureUser& u, const Uuid& id) const {
    return fresh_grants_.contains({id, u.pk});
  }

 private:
  template <class Edit>
  bool edit(FixtureUser& u, Edit&& e) {
    auto view = tree::CachingTree(tree::stage(tree::CoreTree(&server), tree::MetaList{}));
    tree::ValidateAndCommit commit;
    if (!e(view, commit)) return ++refused_edits, false;
    std::vector<tm::SignedMeta> changes = std::move(view.tree().staged()).take();
    for (const auto& c : changes)
      if (leans_on_fresh_grant(u, tree::signed_id(c))) return ++refused_edits, false;
    for (auto& c : changes) {
      const Uuid id = tree::signed_id(c);
      const tm::SignedMeta* was = server.get(id);
      for (const auto& g : tm::meta_user_access_keys(tree::meta_of(c))) {
        if (g.deleted || g.encrypted_by == alice.pk || g.encrypted_for == alice.pk) continue;
        bool before = false;
        if (was)
          for (const auto& o : tm::meta_user_access_keys(tree::meta_of(*was)))
            before = before || (o.encrypted_for == g.encrypted_for &&
                                o.encrypted_by == g.encrypted_by && !o.deleted && o.mode == g.mode);
        if (!before) fresh_grants_.insert({id, g.encrypted_for});
      }
      dirty_.insert(id);
      (void)server.insert(id, std::move(c));
    }
    return true;
  }
  bool note(const FixtureUser& u, std::string what) {
    history.push_back(who(u) + " " + std::move(what));
    return true;
  }

  std::map<Uuid, std::string> names_;
  std::vector<Uuid> made_;
  std::set<Uuid> dirty_;
  std::set<std::pair<Uuid, tm::PublicKey>> fresh_grants_;
  int writes_ = 0;
};

}  // namespace ks::sync::testing
