#include "ks/sync/trust.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/debug.h"
#include "ks/model/document_content.h"
#include "ks/model/file_diff.h"
#include "ks/model/secret_filename.h"
#include "ks/model/shared_key.h"
#include "ks/model/signed.h"
#include "ks/model/symkey.h"
#include "ks/net/doc_fetch.h"
#include "ks/runtime/parallel_map.h"
#include "ks/sync/access_check.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/validate_changes.h"

namespace ks::sync {

namespace {

namespace m = model;
using base::Uuid;
using Mode = std::optional<m::UserAccessMode>;

constexpr std::string_view kBadSignature = "its signature does not verify";
constexpr std::string_view kNoAuthority = "its signer may not write it";
constexpr std::string_view kClaimsAccount = "it claims this account's ownership unsigned by it";
constexpr std::string_view kFolderRefused = "its folder was refused";
constexpr std::string_view kRootChanged = "it changes a root folder";
constexpr std::string_view kMadeRoot = "it makes a file a root folder";
constexpr std::string_view kDeletedChanged = "it changes a deleted file";
constexpr std::string_view kBadWrap = "its key does not open under its folder's key";
constexpr std::string_view kBadName = "its name does not open under its key";

void raise(Mode& a, const Mode& b) {
  if (b && (!a || *b > *a)) a = b;
}
bool writes(const Mode& mode) {
  return mode && *mode >= m::UserAccessMode::Write;
}

// What a record changes that the permission rules do not list: the type (a link's target with
// it), and a size that changed without new content.
bool unlisted_change(const m::Meta& was, const m::Meta& now) {
  if (!(m::meta_file_type(was) == m::meta_file_type(now))) return true;
  return m::meta_doc_size(was) != m::meta_doc_size(now) &&
         m::meta_doc_hmac(was) == m::meta_doc_hmac(now);
}

// An entry of `was` for the same two users wrapping the key in the same bytes: the same grant,
// not one given again.
bool same_grant_in(const m::UserAccessInfo& e, const m::Meta& was) {
  for (const auto& o : m::meta_user_access_keys(was))
    if (o.encrypted_by == e.encrypted_by && o.encrypted_for == e.encrypted_for &&
        o.access_key == e.access_key)
      return true;
  return false;
}

// Whether the grants of `now` say what those of `was` say, in whatever order and wraps: a
// change of the list's order or of its wrapped keys alone asks no permission of its signer.
bool same_grants(const m::Meta& was, const m::Meta& now) {
  using Pair = std::pair<m::PublicKey, m::PublicKey>;
  auto said = [](const m::Meta& meta) {
    std::map<Pair, std::pair<m::UserAccessMode, bool>> out;
    for (const auto& e : m::meta_user_access_keys(meta))
      out.insert_or_assign(Pair{e.encrypted_by, e.encrypted_for}, std::pair{e.mode, e.deleted});
    return out;
  };
  return said(was) == said(now);
}

// Whether a record lists a change that asks a permission of its signer.
bool lists_a_change(const m::SignedMeta& was, const m::SignedMeta& now) {
  const auto changes = m::FileDiff{was, now}.diff();
  for (m::FileChange c : changes)
    if (c != m::FileChange::UserAccessKeys || !same_grants(tree::meta_of(was), tree::meta_of(now)))
      return true;
  return false;
}

bool same_wrap(const m::Meta& a, const m::Meta& b) {
  return m::meta_folder_access_key(a) == m::meta_folder_access_key(b);
}

// The keychain's cached keys, read but never written: keys this judge derives stay its own, so
// a key resolved through a record refused later never reaches the core's cache.
class PeekingKeychain {
 public:
  PeekingKeychain(const core::Keychain& keychain, tree::IdMap<m::AesKey>& seen)
      : keychain_(keychain), seen_(seen) {}
  Result<std::optional<m::AesKey>> cached_key(const Uuid& id) const {
    if (auto it = seen_.find(id); it != seen_.end()) return std::optional(it->second);
    return keychain_.cached_key(id);
  }
  Result<void> cache_key(const Uuid& id, const m::AesKey& key) {
    seen_.insert_or_assign(id, key);
    return {};
  }
  Result<const m::Account*> cached_account() const { return keychain_.cached_account(); }
  Result<m::PublicKey> cached_public_key() const { return keychain_.cached_public_key(); }

 private:
  const core::Keychain& keychain_;
  tree::IdMap<m::AesKey>& seen_;
};

}  // namespace

struct Judge::State {
  // Where a file's chain of trusted parents ends, and whether a deletion flag lies on the way.
  struct Chain {
    Uuid top;
    bool rooted = false;
    bool deleted = false;
    bool cyclic = false;
  };

  const core::MetadataTable& base;
  std::span<const m::SignedMeta> received;
  std::vector<std::size_t> entries;
  const core::Keychain& keychain;
  std::optional<m::PublicKey> account;
  const m::Account* keys = nullptr;

  tree::IdMap<std::size_t> index;
  std::vector<char> verified;
  std::vector<char> fixed;
  std::vector<Verdict> verdicts;
  std::vector<std::string> reasons;
  std::vector<std::size_t> order;
  // For each entry, the entries whose verdicts read its own (the reverse of what it leans on).
  std::vector<std::vector<std::size_t>> leaning;
  // Whose signer a body showed holding the file's key.
  std::vector<char> key_shown;
  // Refused for good, or shown to hold the key, since the last run; whether a run has judged
  // every entry yet.
  std::vector<std::size_t> to_judge_again;
  bool judged_all = false;
  // Each entry's place in `order`, and the place being judged (past the end outside a run).
  std::vector<std::size_t> position;
  std::size_t judging = static_cast<std::size_t>(-1);
  std::size_t judgements = 0;
  std::size_t steps = 0;

  // Memos. The last-synced table never changes under the judge; the trusted view does, so its
  // memos are dropped whenever a file they looked at takes a new trusted version.
  std::unordered_map<m::PublicKey, tree::IdMap<Mode>> base_access;
  std::unordered_map<m::PublicKey, tree::IdMap<Mode>> trusted_access;
  tree::IdMap<Chain> chains;
  tree::IdMap<bool> synced_deleted;
  tree::IdMap<std::optional<std::size_t>> above;
  tree::IdMap<m::AesKey> seen_keys;

  State(const core::MetadataTable& b, std::span<const m::SignedMeta> r, std::vector<std::size_t> e,
        const core::Keychain& k)
      : base(b), received(r), entries(std::move(e)), keychain(k) {}

  // ---- The two trees --------------------------------------------------------------------------

  // Accepted, and judged before the record being judged: a run that judges some entries again
  // sees, at each one, what a run judging all of them would see there.
  bool taken(std::size_t i) const {
    return verdicts[i] == Verdict::Accepted && position[i] < judging;
  }

  const m::SignedMeta* synced(const Uuid& id) const {
    return base.get().empty() ? nullptr : base.get(id);
  }

  // The last-synced table, with each record taken in so far in place of its file's version. A
  // record being judged is still pending, so it never speaks for itself.
  class Trusted {
   public:
    explicit Trusted(const State& s) : s_(&s) {}
    const m::SignedMeta* maybe_find(const Uuid& id) const {
      if (auto it = s_->index.find(id);
          it != s_->index.end() && s_->taken(it->second))
        return &s_->received[it->second];
      return s_->synced(id);
    }
    std::vector<Uuid> tree_ids() const {
      std::vector<Uuid> ids = s_->base.keys();
      for (std::size_t i : s_->entries) {
        const Uuid& id = tree::signed_id(s_->received[i]);
        if (s_->taken(i) && !s_->synced(id)) ids.push_back(id);
      }
      return ids;
    }

   private:
    const State* s_;
  };
  Trusted trusted() const { return Trusted(*this); }

  // ---- Walks with memos -----------------------------------------------------------------------

  // The highest live grant for `user` on `x` and everything that grants access to it (its
  // parents, and for an attachments folder its document's chain), as access_mode answers it,
  // each file's answer remembered. `x` itself is remembered only when `keep_start`. A cycle
  // falls back on the plain walk and remembers nothing of it.
  // A grant `user` holds on one file of the tree, as the trusted view counts it: a live one; for
  // a file whose record this pull brings, also the live one of its last-synced version (a grant
  // lowered or withdrawn in this pull), and one the record shows withdrawn over a version that
  // showed it live or not at all (given and withdrawn in this pull). The change reached this
  // device in the same pull as what the grantee wrote while the grant stood, and no device can
  // order the two: the grant counts as it stood before, and the highest the pull shows of it.
  Mode grant_in_pull(const m::Meta& meta, const m::PublicKey& user) const {
    Mode best = tree::live_grant(meta, user);
    const Uuid& id = m::meta_id(meta);
    auto it = index.find(id);
    if (it == index.end() || !taken(it->second)) return best;
    const m::SignedMeta* was = synced(id);
    if (was) raise(best, tree::live_grant(tree::meta_of(*was), user));
    for (const auto& e : m::meta_user_access_keys(meta))
      if (e.encrypted_for == user && e.deleted) {
        if (!was || !same_grant_in(e, tree::meta_of(*was))) raise(best, e.mode);
        break;
      }
    return best;
  }

  template <class Tree>
  Mode access_in(const Tree& tree, tree::IdMap<Mode>& memo, const m::PublicKey& user,
                 const Uuid& x, bool keep_start, bool in_pull) {
    if (auto it = memo.find(x); it != memo.end()) return it->second;
    struct Frame {
      Uuid id;
      bool expanded = false;
    };
    std::vector<Frame> stack{{x}};
    tree::IdSet open;
    std::optional<Mode> start_answer;
    auto deps = [&](const m::Meta& meta, auto&& each) {
      if (!tree::is_root(meta) && tree.maybe_find(m::meta_parent(meta))) each(m::meta_parent(meta));
      if (const auto* att = m::meta_attachment_of(meta); att && tree.maybe_find(att->id))
        each(att->id);
    };
    while (!stack.empty()) {
      const std::size_t at = stack.size() - 1;
      const Uuid id = stack[at].id;
      const m::SignedMeta* file = tree.maybe_find(id);
      if (!file) {
        stack.pop_back();
        continue;
      }
      const m::Meta& meta = tree::meta_of(*file);
      if (!stack[at].expanded) {
        if (memo.contains(id) && id != x) {
          stack.pop_back();
          continue;
        }
        ++steps;
        stack[at].expanded = true;
        open.insert(id);
        bool cycle = false;
        deps(meta, [&](const Uuid& d) {
          if (open.contains(d)) {
            cycle = true;
          } else if (!memo.contains(d) || d == x) {
            stack.push_back(Frame{d});
          }
        });
        if (cycle) {
          auto plain = tree::access_mode(tree, user, x);
          return plain ? *plain : Mode{};
        }
        continue;
      }
      Mode mode = in_pull ? grant_in_pull(meta, user) : tree::live_grant(meta, user);
      deps(meta, [&](const Uuid& d) {
        if (auto it = memo.find(d); it != memo.end()) raise(mode, it->second);
      });
      open.erase(id);
      stack.pop_back();
      if (id == x) {
        start_answer = mode;
        if (keep_start) memo.insert_or_assign(id, mode);
      } else {
        memo.insert_or_assign(id, mode);
      }
    }
    if (!start_answer) return Mode{};
    return *start_answer;
  }

  // Up through trusted parents from `x`: the top of the chain, whether it is a root, whether a
  // file on the way (or its document, for an attachments folder) is marked deleted.
  Chain chain_of(const Uuid& x, bool keep_start) {
    if (auto it = chains.find(x); it != chains.end()) return it->second;
    const Trusted tree = trusted();
    std::vector<Uuid> path;
    tree::IdSet on_path;
    Chain end;
    Uuid cur = x;
    for (;;) {
      if (cur != x) {
        if (auto it = chains.find(cur); it != chains.end()) {
          end = it->second;
          break;
        }
      }
      const m::SignedMeta* f = tree.maybe_find(cur);
      if (!f) break;
      ++steps;
      path.push_back(cur);
      on_path.insert(cur);
      const m::Meta& meta = tree::meta_of(*f);
      if (tree::is_root(meta)) {
        end = Chain{cur, true, false, false};
        break;
      }
      const Uuid up = m::meta_parent(meta);
      if (!tree.maybe_find(up)) {
        end = Chain{cur, false, false, false};
        break;
      }
      if (on_path.contains(up)) {
        end = Chain{cur, false, false, true};
        break;
      }
      cur = up;
    }
    bool deleted = end.deleted;
    Chain out = end;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const m::Meta& meta = tree::meta_of(*tree.maybe_find(*it));
      bool flag = m::meta_is_deleted(meta);
      if (const auto* att = m::meta_attachment_of(meta))
        if (const m::SignedMeta* doc = tree.maybe_find(att->id))
          flag = flag || m::meta_is_deleted(tree::meta_of(*doc));
      deleted = deleted || flag;
      out = Chain{end.top, end.rooted, deleted, end.cyclic};
      if (end.cyclic) continue;
      if (*it != x || keep_start) chains.insert_or_assign(*it, out);
    }
    return out;
  }

  // Deleted in the last-synced table, by its own flag, a folder's above it or its document's.
  bool deleted_when_synced(const Uuid& x) {
    std::vector<Uuid> path;
    tree::IdSet on_path;
    bool answer = false;
    for (Uuid cur = x;;) {
      if (auto it = synced_deleted.find(cur); it != synced_deleted.end()) {
        answer = it->second;
        break;
      }
      const m::SignedMeta* f = synced(cur);
      if (!f || !on_path.insert(cur).second) break;
      ++steps;
      path.push_back(cur);
      const m::Meta& meta = tree::meta_of(*f);
      if (tree::is_root(meta)) break;
      bool flag = m::meta_is_deleted(meta);
      if (const auto* att = m::meta_attachment_of(meta))
        if (const m::SignedMeta* doc = synced(att->id))
          flag = flag || m::meta_is_deleted(tree::meta_of(*doc));
      if (flag) {
        answer = true;
        break;
      }
      cur = m::meta_parent(meta);
    }
    for (const auto& p : path) synced_deleted.insert_or_assign(p, answer);
    return answer;
  }

  // A live file has the owner of the top of its chain; one under a deletion keeps its own.
  m::PublicKey trusted_owner(const Uuid& x, const Chain& c) const {
    const Trusted tree = trusted();
    const m::SignedMeta* self = tree.maybe_find(x);
    if (c.deleted || c.cyclic) return m::meta_owner(tree::meta_of(*self));
    const m::SignedMeta* top = tree.maybe_find(c.top);
    return m::meta_owner(tree::meta_of(top ? *top : *self));
  }

  // Inside another user's share whose upper folders this device cannot see.
  bool on_trust(const Uuid& x, const Chain& c) const {
    if (c.rooted || c.cyclic) return false;
    return trusted_owner(x, c) != *account;
  }

  // `user`'s authority over a file of the trusted state (or the last-synced one), as the
  // permission check asks for it; `self` names the file whose record is being judged, which is
  // judged at its last trusted version and whose own answer is not remembered.
  Mode authority(const m::PublicKey& user, const Uuid& y, bool self, bool on_trust_counts = true) {
    Mode best;
    if (const m::SignedMeta* was = synced(y)) {
      const tree::CoreTree base_tree(&base);
      raise(best, access_in(base_tree, base_access[user], user, y, !self, false));
      // Ownership as the last-synced state shows it (where a file's owner is its chain's): one
      // moved into another's tree in this pull was its owner's to change until then.
      const m::Meta& meta = tree::meta_of(*was);
      if (!tree::is_root(meta) && m::meta_owner(meta) == user)
        raise(best, m::UserAccessMode::Owner);
    }
    const Trusted tree = trusted();
    if (!tree.maybe_find(y)) return best;
    raise(best, access_in(tree, trusted_access[user], user, y, !self, true));
    const Chain c = chain_of(y, !self);
    if (trusted_owner(y, c) == user) raise(best, m::UserAccessMode::Owner);
    // A share's top is written on trust as the folder of what lies below it, never in its own
    // record: that needs its owner or a grant this device can see.
    if (on_trust_counts && on_trust(y, c) && !(self && c.top == y))
      raise(best, m::UserAccessMode::Write);
    return best;
  }

  // Whether this account's own trusted authority let it give a grant on the file: write on the
  // file, or for a file this device has not seen, on the folder it is made in. Every grant that
  // reaches this account lies on a file this device sees, so no trust inside a share stands in
  // for one here.
  bool account_may_share(const m::Meta& now, const m::Meta* was) {
    const Uuid& id = m::meta_id(now);
    if (was || trusted().maybe_find(id)) return writes(authority(*account, id, true, false));
    const Uuid& parent = m::meta_parent(now);
    if (parent == id || !trusted().maybe_find(parent)) return false;
    return writes(authority(*account, parent, false, false));
  }

  void accepted(std::size_t i) {
    verdicts[i] = Verdict::Accepted;
    shown(i);
  }

  // An accepted record joins the trusted view.
  void shown(std::size_t i) {
    const Uuid& id = tree::signed_id(received[i]);
    // What was remembered of the file's earlier version no longer describes the trusted view.
    bool stale = chains.contains(id);
    for (const auto& [user, memo] : trusted_access) stale = stale || memo.contains(id);
    if (stale) {
      chains.clear();
      trusted_access.clear();
    }
  }

  bool refused_new(const Uuid& id) const {
    auto it = index.find(id);
    return it != index.end() && verdicts[it->second] == Verdict::Refused && !synced(id);
  }

  // ---- Keys -----------------------------------------------------------------------------------

  std::optional<m::AesKey> key_of(const Uuid& id) {
    if (!keys) return std::nullopt;
    PeekingKeychain peek(keychain, seen_keys);
    auto key = tree::decrypt_key(trusted(), id, peek);
    if (!key) return std::nullopt;
    return *key;
  }

  // The file's key as this device knows it: from its last trusted version, or for a new file
  // the key its record wraps under a folder this device knows (only one who holds that folder's
  // key can make such a wrap).
  std::optional<m::AesKey> known_key(const m::Meta& now, bool is_synced) {
    if (is_synced) return key_of(m::meta_id(now));
    const Uuid& parent = m::meta_parent(now);
    if (parent == m::meta_id(now) || !trusted().maybe_find(parent)) return std::nullopt;
    auto folder = key_of(parent);
    if (!folder) return std::nullopt;
    auto key = m::aes_decrypt(*folder, m::meta_folder_access_key(now));
    if (!key) return std::nullopt;
    return *key;
  }

  // Whether a grant of the record for its signer is one this account is party to (it gave it, or,
  // in a record this account signed, it received it) and opens to the file's known key: only
  // the grant's two parties could have written it, the other one only with that key in hand. A
  // grant this account gave counts only where its own trusted authority let it give one: a
  // fellow reader holds the same key and could write it in this account's name.
  bool proven_grant(const m::SignedMeta& r, const m::Meta* was, const m::UserAccessInfo& e,
                    std::optional<std::optional<m::AesKey>>& file_key) {
    const m::PublicKey& signer = r.public_key;
    if (!keys || e.encrypted_for != signer || e.encrypted_by == e.encrypted_for) return false;
    if (e.encrypted_by != *account && signer != *account) return false;
    const m::Meta& now = tree::meta_of(r);
    if (e.encrypted_by == *account && !account_may_share(now, was)) return false;
    if (!file_key) file_key = known_key(now, was != nullptr);
    if (!*file_key) return false;
    auto shared =
        m::shared_aes_key(keys->private_key, signer == *account ? e.encrypted_by : signer);
    if (!shared) return false;
    auto opened = m::aes_decrypt(*shared, e.access_key);
    return opened && *opened == **file_key;
  }

  // The live grants in the record for `signer` that proven_grant vouches for, and the grant a
  // body showing the file's key stands for.
  Mode record_grants(const m::SignedMeta& r, const m::Meta* was) {
    Mode best;
    std::optional<std::optional<m::AesKey>> file_key;
    for (const auto& e : m::meta_user_access_keys(tree::meta_of(r)))
      if (!e.deleted && writes(e.mode) && proven_grant(r, was, e, file_key)) raise(best, e.mode);
    if (!writes(best) && key_stands_for_grant(r, was)) raise(best, m::UserAccessMode::Write);
    return best;
  }

  // ---- A body that shows the signer's key -----------------------------------------------------

  // A grant for the signer that this pull brings and the last-synced state did not hold: on the
  // file in the record (given by this account or by a trusted writer of the file), or on a
  // folder above it, where it was or where the record moves it, in a record taken in this pull.
  // What its holder wrote may have been written under a mode that the pull no longer shows (a
  // grant given and lowered while this device was away, a re-share by a writer); a move into a
  // folder needed write on that folder, which the pull may show lowered since.
  bool grant_new_in_pull(const m::SignedMeta& r, const m::Meta* was) {
    const m::PublicKey& signer = r.public_key;
    const m::Meta& now = tree::meta_of(r);
    const Uuid& id = m::meta_id(now);
    if (was) {
      for (const auto& e : m::meta_user_access_keys(now)) {
        if (e.encrypted_for != signer || e.encrypted_by == signer || same_grant_in(e, *was))
          continue;
        if (e.encrypted_by == *account || writes(authority(e.encrypted_by, id, true))) return true;
      }
    }
    const Trusted tree = trusted();
    // The two ways up meet at the first folder both pass: what lies above it is looked at once.
    tree::IdSet passed{id};
    for (const Uuid& start : {m::meta_parent(was ? *was : now), m::meta_parent(now)}) {
      for (Uuid cur = start; passed.insert(cur).second;) {
        const m::SignedMeta* f = tree.maybe_find(cur);
        if (!f) break;
        ++steps;
        const m::Meta& meta = tree::meta_of(*f);
        if (auto it = index.find(cur); it != index.end() && taken(it->second)) {
          const m::SignedMeta* before = synced(cur);
          for (const auto& e : m::meta_user_access_keys(meta))
            if (e.encrypted_for == signer && !(before && same_grant_in(e, tree::meta_of(*before))))
              return true;
        }
        if (tree::is_root(meta)) break;
        cur = m::meta_parent(meta);
      }
    }
    return false;
  }

  // Whether the signer showed the file's key, by a body that opened under it, or by a move that
  // wraps it anew under its new folder's key (only one who held the file's key can make that
  // wrap), and that stands for a Write grant of the signer's: on a file this account could give
  // one, to a signer a grant new in this pull names. One who holds the file's key could have
  // written such a grant in this account's name, which proven_grant takes; the body or the wrap
  // proves no more than that grant would.
  bool key_stands_for_grant(const m::SignedMeta& r, const m::Meta* was) {
    const m::Meta& now = tree::meta_of(r);
    // A file new here has the key its record wraps under a folder this device knows: one who
    // made that wrap held the key, as one who writes a grant for it would.
    if (!was) {
      return known_key(now, false) && account_may_share(now, nullptr) &&
             grant_new_in_pull(r, nullptr);
    }
    auto it = index.find(m::meta_id(*was));
    const bool body_shown = it != index.end() && key_shown[it->second];
    if (!body_shown && !wrap_shows_key(now, *was)) return false;
    return account_may_share(now, was) && grant_new_in_pull(r, was);
  }

  // A move whose key wrap is made anew and opens under the new folder's key to the file's own.
  bool wrap_shows_key(const m::Meta& now, const m::Meta& was) {
    if (m::meta_parent(now) == m::meta_parent(was) || same_wrap(now, was)) return false;
    return wrap_opens(now).value_or(false);
  }

  // The content a refused record names, when its body showing the signer's key could turn the
  // verdict.
  std::optional<m::Hmac> body_wanted(std::size_t i) {
    if (verdicts[i] != Verdict::Refused || fixed[i] || key_shown[i] || !verified[i] ||
        reasons[i] != kNoAuthority)
      return std::nullopt;
    const m::SignedMeta& r = received[i];
    const m::Meta& now = tree::meta_of(r);
    const m::SignedMeta* synced_record = synced(m::meta_id(now));
    if (!synced_record || m::meta_is_deleted(now)) return std::nullopt;
    const m::Meta& was = tree::meta_of(*synced_record);
    const auto& hmac = m::meta_doc_hmac(now);
    if (!hmac || hmac == m::meta_doc_hmac(was)) return std::nullopt;
    if (!account_may_share(now, &was) || !grant_new_in_pull(r, &was)) return std::nullopt;
    if (!key_of(m::meta_id(now))) return std::nullopt;
    return *hmac;
  }

  // Whether `body` opens under the file's key to the content the record names.
  bool body_opens(std::size_t i, const model::EncryptedDocument& body) {
    const m::Meta& now = tree::meta_of(received[i]);
    const auto& hmac = m::meta_doc_hmac(now);
    if (!hmac) return false;
    auto key = key_of(m::meta_id(now));
    if (!key) return false;
    return m::decrypt_checked_document(*key, body, *hmac).has_value();
  }

  // Whether the record gives up a grant the signer held on the file itself: one live in its
  // last trusted version, or one proven_grant vouches for that the trusted version did not hold
  // already (a grant withdrawn before gives nothing up; one given again wraps the key anew).
  // Whoever held it held the file's key and signed last, after what else the record carries.
  bool gives_up_own_grant(const m::SignedMeta& r, const m::Meta* was) {
    const m::PublicKey& signer = r.public_key;
    if (was && tree::live_grant(*was, signer)) {
      if (tree::live_grant(tree::meta_of(r), signer)) return false;
      for (const auto& e : m::meta_user_access_keys(tree::meta_of(r)))
        if (e.deleted && e.encrypted_for == signer) return true;
      return false;
    }
    std::optional<std::optional<m::AesKey>> file_key;
    for (const auto& e : m::meta_user_access_keys(tree::meta_of(r)))
      if (e.deleted && !(was && same_grant_in(e, *was)) && proven_grant(r, was, e, file_key))
        return true;
    return false;
  }

  // ---- Judging one record ---------------------------------------------------------------------

  // Authority over a place this device cannot see into: the file's own trusted owner, or trust
  // inside another's share (not for the share's top itself, whose place is the unseen one); for
  // a new share, its claimed owner and sharer.
  Mode unseen_place(const m::SignedMeta& r, const m::Meta* was) {
    const m::Meta& now = tree::meta_of(r);
    const m::PublicKey& signer = r.public_key;
    const Uuid& id = m::meta_id(now);
    Mode best;
    if (was) {
      const Chain c = chain_of(id, false);
      if (trusted_owner(id, c) == signer) raise(best, m::UserAccessMode::Owner);
      if (c.top != id && on_trust(id, c)) raise(best, m::UserAccessMode::Write);
      // Moved out of sight by one who could write the place it left, and shared with this
      // account there: the new place is the signer's to claim as a new share's is. Such a writer
      // could have moved it out of this device's view, or deleted it, all the same.
      if (!writes(best) && moved_out_of_sight(now, *was) &&
          writes(authority(signer, m::meta_parent(*was), false)))
        raise(best, new_share_claims(now, signer));
      return best;
    }
    return new_share_claims(now, signer);
  }

  // Whether a record moves a last-synced file from a folder this device sees into one it cannot.
  bool moved_out_of_sight(const m::Meta& now, const m::Meta& was) const {
    const Uuid& id = m::meta_id(now);
    const Uuid& from = m::meta_parent(was);
    const Uuid& to = m::meta_parent(now);
    if (tree::is_root(was) || to == from || to == id) return false;
    const Trusted tree = trusted();
    return tree.maybe_find(from) && !tree.maybe_find(to);
  }

  // What a share this device cannot place claims for its signer: its owner, its sharer to this
  // account, a writer's grant.
  Mode new_share_claims(const m::Meta& now, const m::PublicKey& signer) const {
    Mode best;
    if (m::meta_owner(now) == signer) raise(best, m::UserAccessMode::Owner);
    for (const auto& e : m::meta_user_access_keys(now)) {
      if (e.encrypted_for == *account && e.encrypted_by == signer)
        raise(best, m::UserAccessMode::Write);
      if (!e.deleted && e.encrypted_for == signer && writes(e.mode)) raise(best, e.mode);
    }
    return best;
  }

  Mode place_authority(const m::SignedMeta& r, const m::Meta* was, const Uuid& place) {
    const Uuid& id = tree::signed_id(r);
    if (place != id && trusted().maybe_find(place)) return authority(r.public_key, place, false);
    return unseen_place(r, was);
  }

  // Whether the key the record wraps under its folder opens to the file's own; nothing when this
  // device knows one of the two keys not.
  std::optional<bool> wrap_opens(const m::Meta& now) {
    const Uuid& parent = m::meta_parent(now);
    if (parent == m::meta_id(now) || !trusted().maybe_find(parent)) return std::nullopt;
    auto file_key = key_of(m::meta_id(now));
    if (!file_key) return std::nullopt;
    auto folder = key_of(parent);
    if (!folder) return std::nullopt;
    auto opened = m::aes_decrypt(*folder, m::meta_folder_access_key(now));
    return opened && *opened == *file_key;
  }

  // The key the record wraps under its folder opens to the file's own, wherever both are known.
  // A move always wraps the key anew under the new folder's key: the old wrap under a new folder
  // is made by one who never held the file's key.
  bool wrap_holds(const m::Meta& now, const m::Meta& was) {
    if (same_wrap(now, was)) return m::meta_parent(now) == m::meta_parent(was);
    return wrap_opens(now).value_or(true);
  }

  // A move that its signer could not have made from where the file was: taken only when its
  // wrap proves that one who held the file's key made it (the owner's or a writer's move, signed
  // again by who wrote the file later).
  bool move_proven(const m::SignedMeta& r, const m::Meta& was) {
    const m::Meta& now = tree::meta_of(r);
    if (m::meta_parent(now) == m::meta_parent(was)) return true;
    if (writes(place_authority(r, &was, m::meta_parent(was)))) return true;
    // Between two places this device cannot see, the file stays where this account has it (a
    // share it holds): the move is nothing to this device, and a writer of the file carries it
    // as it carries the owner's rename (the owner's move, then the writer's edit over it).
    if (moved_between_unseen_places(now, was) &&
        writes(authority(r.public_key, m::meta_id(now), true)))
      return true;
    return !same_wrap(now, was) && wrap_opens(now).value_or(false);
  }

  bool moved_between_unseen_places(const m::Meta& now, const m::Meta& was) const {
    const Uuid& id = m::meta_id(now);
    const Uuid& from = m::meta_parent(was);
    const Uuid& to = m::meta_parent(now);
    if (tree::is_root(was) || to == id || from == id) return false;
    const Trusted tree = trusted();
    return !tree.maybe_find(from) && !tree.maybe_find(to);
  }

  // A new or changed name opens under the file's key, wherever this device knows it: one that
  // does not would leave the file unnamed here (no listing could show it).
  bool name_opens(const m::Meta& now, const m::Meta* was) {
    if (was && m::meta_name(now) == m::meta_name(*was)) return true;
    auto key = known_key(now, was != nullptr);
    if (!key) return true;
    return m::decrypt_file_name(m::meta_name(now), *key).has_value();
  }

  // The rules of a record that no access lets one break.
  std::optional<std::string> broken_rule(const m::Meta& now, const m::Meta* was) {
    const Uuid& id = m::meta_id(now);
    for (const auto& e : m::meta_user_access_keys(now)) {
      if (was) {
        const auto& before = m::meta_user_access_keys(*was);
        if (std::find(before.begin(), before.end(), e) != before.end()) continue;
      }
      if (tree::detail::breaks_self_share(e, now, tree::SharesWithOwner::MaybeCarried))
        return rule_text(ValidationFailure::self_share(id));
    }
    if (was) {
      const auto* a = m::meta_attachment_of(*was);
      const auto* b = m::meta_attachment_of(now);
      if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b)))
        return rule_text(ValidationFailure::invalid_attachments_folder(id));
    }
    return std::nullopt;
  }
  static std::string rule_text(const ValidationFailure& f) {
    return "it breaks a rule of the tree (" + base::debug_string(f) + ")";
  }

  // A record the permission check refused may carry another's earlier changes: taken when the
  // signer may write the file where it now is, and, for a deletion, the folder it is in; a move
  // also needs the place it left writable by the signer, or a new wrap that proves the mover.
  std::optional<std::string> carried(const m::SignedMeta& r, const m::Meta* was) {
    const m::Meta& now = tree::meta_of(r);
    const m::PublicKey& signer = r.public_key;
    if (auto rule = broken_rule(now, was)) return rule;
    if (was && !move_proven(r, *was)) return std::string(kNoAuthority);
    const Mode place = place_authority(r, was, m::meta_parent(now));
    Mode mode = place;
    if (const auto* att = m::meta_attachment_of(now); att && trusted().maybe_find(att->id)) {
      const Mode document = authority(signer, att->id, false);
      // Who made an attachments folder could write its document, and a writer of the folder
      // beside it can too: one who can do neither made none.
      if (!was && !writes(document)) return std::string(kNoAuthority);
      raise(mode, document);
    }
    if (was) raise(mode, tree::live_grant(*was, signer));
    if (!writes(mode)) raise(mode, record_grants(r, was));
    // One who gave up their own grant, a reader too, signed after whoever made the rest.
    if (!writes(mode) && !gives_up_own_grant(r, was)) return std::string(kNoAuthority);
    const bool deletes = m::meta_is_deleted(now) && !(was && m::meta_is_deleted(*was));
    if (deletes && !writes(place)) return std::string(kNoAuthority);
    return std::nullopt;
  }

  // The verdict on one record, and why when it is refused.
  std::pair<Verdict, std::string> judge(std::size_t i) {
    const m::SignedMeta& r = received[i];
    const m::Meta& now = tree::meta_of(r);
    const Uuid& id = m::meta_id(now);
    const m::PublicKey& signer = r.public_key;
    const m::SignedMeta* synced_record = synced(id);
    const m::Meta* was = synced_record ? &tree::meta_of(*synced_record) : nullptr;
    const Trusted tree = trusted();
    auto refuse = [](std::string_view why) { return std::pair{Verdict::Refused, std::string(why)}; };

    if (was && tree::is_root(*was)) {
      if (!(now == *was)) return refuse(kRootChanged);
    } else if (tree::is_root(now)) {
      if (was) return refuse(kMadeRoot);
      if (m::meta_owner(now) == *account && signer != *account) return refuse(kClaimsAccount);
      if (m::meta_owner(now) != signer) return refuse(kNoAuthority);
      return {Verdict::Accepted, {}};
    }
    // A file deleted in the last-synced state takes no later change: the server refuses one, so
    // only a replay or a forgery brings it. (A folder deleted in this same pull does not count:
    // what moved out of it before it went is honest.)
    const bool changed = !was || !(now == *was) || m::meta_doc_size(now) != m::meta_doc_size(*was);
    if (was && changed && !tree::is_root(*was) && deleted_when_synced(id))
      return refuse(kDeletedChanged);

    // Placement: a file goes where this device can see, as the pull places it.
    const Uuid& parent = m::meta_parent(now);
    const auto* att = m::meta_attachment_of(now);
    // A deleted file this device never had, in a folder it cannot see, holds nothing to take.
    const bool placeable = tree::is_root(now) || (parent != id && tree.maybe_find(parent)) ||
                           (att && tree.maybe_find(att->id)) || (m::meta_is_deleted(now) && was) ||
                           has_key_for(now, *account);
    bool leaves = false;
    if (!placeable) {
      if (!was) {
        // Below a new folder refused here: what its signer could not have made is refused with
        // it (that folder holds the version back either way).
        if ((refused_new(parent) || (att && refused_new(att->id))) &&
            !writes(unseen_place(r, nullptr)))
          return refuse(kFolderRefused);
        return {Verdict::Dropped, {}};
      }
      if (parent != m::meta_parent(*was)) {
        // Moved where this device cannot see: the signer must be able to write the place left.
        const Mode left = place_authority(r, was, m::meta_parent(*was));
        if (!writes(left)) return refuse(kNoAuthority);
        return {Verdict::Left, {}};
      }
      leaves = true;
    }

    if (!was && !(parent != id && tree.maybe_find(parent)) && m::meta_owner(now) == *account &&
        signer != *account)
      return refuse(kClaimsAccount);

    // The tree's own check, with the signer as the user over the trusted versions.
    std::optional<Mode> record_mode;
    auto access = [&](const Uuid& y) -> Result<Mode> {
      Mode a = authority(signer, y, y == id);
      if (y == id && !writes(a)) {
        if (!record_mode) record_mode = record_grants(r, was);
        raise(a, *record_mode);
      }
      return a;
    };
    std::vector<m::SignedMeta> one{r};
    tree::CachingTree<tree::LayeredTree<const Trusted&, tree::MetaList>> view(
        tree::LayeredTree<const Trusted&, tree::MetaList>(tree, tree::MetaList(std::move(one))));
    auto checked =
        tree::check_changes_permitted_by(view, signer, access, tree::SharesWithOwner::MaybeCarried);
    if (!checked) {
      const KsErrKind& kind = checked.error().kind();
      if (const ValidationFailure* f = kind.validation_failure()) return refuse(rule_text(*f));
      if (kind.tag() != KsErrTag::InsufficientPermission) return refuse(kNoAuthority);
      if (auto why = carried(r, was)) return refuse(*why);
    }

    if (was) {
      if (unlisted_change(*was, now) &&
          !writes(place_authority(r, was, m::meta_parent(*was))))
        return refuse(kNoAuthority);
      if (!lists_a_change(*synced_record, r) && signer != synced_record->public_key &&
          !authority(signer, id, true) && !gives_up_own_grant(r, was))
        return refuse(kNoAuthority);
      if (!wrap_holds(now, *was)) return refuse(kBadWrap);
    }
    if (!name_opens(now, was)) return refuse(kBadName);
    return {leaves ? Verdict::Left : Verdict::Accepted, {}};
  }

  // ---- Order ----------------------------------------------------------------------------------

  // The nearest received file above `x`, a last-synced file no record of this pull replaces,
  // up its last-synced folders: what the authority over `x` reads of this pull starts there.
  std::optional<std::size_t> received_above(const Uuid& x) {
    std::vector<Uuid> path;
    tree::IdSet on_path;
    std::optional<std::size_t> answer;
    for (Uuid cur = x;;) {
      if (auto it = above.find(cur); it != above.end()) {
        answer = it->second;
        break;
      }
      const m::SignedMeta* f = synced(cur);
      if (!f || !on_path.insert(cur).second) break;
      path.push_back(cur);
      const m::Meta& meta = tree::meta_of(*f);
      if (tree::is_root(meta)) break;
      const Uuid& up = m::meta_parent(meta);
      if (auto it = index.find(up); it != index.end()) {
        answer = it->second;
        break;
      }
      cur = up;
    }
    for (const auto& p : path) above.insert_or_assign(p, answer);
    return answer;
  }

  // Whether `x` lies below `id` in the tree this pull hands out (each received record in place of
  // its file's last-synced version). Asked only of files that moved.
  bool pulled_below(const Uuid& x, const Uuid& id) {
    tree::IdSet passed;
    for (Uuid cur = x; passed.insert(cur).second;) {
      const m::SignedMeta* f = nullptr;
      if (auto it = index.find(cur); it != index.end()) f = &received[it->second];
      if (!f) f = synced(cur);
      if (!f) return false;
      ++steps;
      const m::Meta& meta = tree::meta_of(*f);
      if (tree::is_root(meta)) return false;
      cur = m::meta_parent(meta);
      if (cur == id) return true;
    }
    return false;
  }

  // What a record's verdict reads of other received records: its folder, its document, and the
  // folder it was in, or for one of those that this pull leaves as it was, the nearest received
  // file above it. Those come first; a loop among them is cut where it closes.
  void compute_order() {
    order.clear();
    std::vector<char> state(received.size(), 0);  // 0 new, 1 on the stack, 2 placed
    auto deps = [&](std::size_t i) {
      std::vector<std::size_t> out;
      const m::Meta& now = tree::meta_of(received[i]);
      auto add = [&](const Uuid& id) {
        if (id == m::meta_id(now)) return;
        std::optional<std::size_t> at;
        if (auto it = index.find(id); it != index.end()) {
          at = it->second;
        } else {
          at = received_above(id);
        }
        if (at && *at != i) out.push_back(*at);
      };
      add(m::meta_parent(now));
      if (const auto* att = m::meta_attachment_of(now)) add(att->id);
      if (const m::SignedMeta* was = synced(m::meta_id(now))) {
        // A folder the file left that the pull puts below the file (it moved in after the file
        // moved out) is judged after the file, whose record its new way up leans on.
        const Uuid& left = m::meta_parent(tree::meta_of(*was));
        if (left == m::meta_parent(now) || !pulled_below(left, m::meta_id(now))) add(left);
      }
      return out;
    };
    leaning.assign(received.size(), {});
    auto deps_of = [&](std::size_t i) {
      auto out = deps(i);
      for (std::size_t d : out) leaning[d].push_back(i);
      return out;
    };
    for (std::size_t start : entries) {
      if (state[start]) continue;
      std::vector<std::pair<std::size_t, std::vector<std::size_t>>> stack;
      stack.emplace_back(start, deps_of(start));
      state[start] = 1;
      while (!stack.empty()) {
        auto& [node, pending] = stack.back();
        if (!pending.empty()) {
          const std::size_t d = pending.back();
          pending.pop_back();
          if (state[d] == 0) {
            state[d] = 1;
            auto next = deps_of(d);
            stack.emplace_back(d, std::move(next));
          }
          continue;
        }
        state[node] = 2;
        order.push_back(node);
        stack.pop_back();
      }
    }
  }
};

Judge::Judge(const core::MetadataTable& base, std::span<const m::SignedMeta> received,
             std::vector<std::size_t> entries, const core::Keychain& keychain)
    : s_(std::make_unique<State>(base, received, std::move(entries), keychain)) {
  State& s = *s_;
  if (auto pk = keychain.cached_public_key()) s.account = *pk;
  if (auto account = keychain.cached_account()) s.keys = *account;
  s.verdicts.assign(received.size(), Verdict::Pending);
  s.reasons.assign(received.size(), {});
  s.fixed.assign(received.size(), 0);
  s.key_shown.assign(received.size(), 0);
  s.verified.assign(received.size(), 0);
  for (std::size_t i : s.entries) s.index.emplace(tree::signed_id(received[i]), i);
  // A signature check is most of what a received file costs; they share nothing.
  const auto ok = runtime::parallel_map(s.entries, net::fetch_limit(), [&](std::size_t i) {
    return static_cast<char>(m::verify(received[i]).has_value());
  });
  for (std::size_t k = 0; k < s.entries.size(); ++k) s.verified[s.entries[k]] = ok[k];
  s.compute_order();
  s.position.assign(received.size(), 0);
  for (std::size_t p = 0; p < s.order.size(); ++p) s.position[s.order[p]] = p;
}

Judge::~Judge() = default;

void Judge::run() {
  State& s = *s_;
  s.chains.clear();
  s.trusted_access.clear();
  s.seen_keys.clear();
  // After a refusal (or a body that showed a signer's key) only the records it concerns and what
  // leans on them, near or far, can judge otherwise: the others read none of what changed, and
  // keep their verdicts.
  std::vector<std::size_t> again;
  if (s.judged_all) {
    std::vector<char> marked(s.received.size(), 0);
    std::vector<std::size_t> stack = std::move(s.to_judge_again);
    for (std::size_t i : stack) marked[i] = 1;
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      again.push_back(at);
      for (std::size_t d : s.leaning[at])
        if (!marked[d]) {
          marked[d] = 1;
          stack.push_back(d);
        }
    }
  } else {
    again = s.entries;
  }
  s.to_judge_again.clear();
  s.judged_all = true;
  for (std::size_t i : again) {
    if (s.fixed[i]) {
      s.verdicts[i] = Verdict::Refused;
    } else if (!s.verified[i]) {
      s.verdicts[i] = Verdict::Refused;
      s.reasons[i] = std::string(kBadSignature);
    } else {
      s.verdicts[i] = Verdict::Pending;
    }
  }
  if (!s.account) {
    // Nothing can be judged without knowing whose device this is.
    for (std::size_t i : s.entries)
      if (s.verdicts[i] == Verdict::Pending) {
        s.verdicts[i] = Verdict::Refused;
        s.reasons[i] = std::string(kNoAuthority);
      }
    return;
  }
  for (std::size_t p = 0; p < s.order.size(); ++p) {
    const std::size_t i = s.order[p];
    s.judging = p;
    if (s.verdicts[i] != Verdict::Pending) {
      if (s.verdicts[i] == Verdict::Accepted) s.shown(i);
      continue;
    }
    ++s.judgements;
    auto [verdict, why] = s.judge(i);
    if (verdict == Verdict::Accepted) {
      s.accepted(i);
    } else {
      s.verdicts[i] = verdict;
      s.reasons[i] = std::move(why);
    }
  }
  s.judging = static_cast<std::size_t>(-1);
}

void Judge::refuse(std::size_t i, std::string why) {
  if (!s_->fixed[i]) s_->to_judge_again.push_back(i);
  s_->fixed[i] = 1;
  s_->verdicts[i] = Verdict::Refused;
  s_->reasons[i] = std::move(why);
}

std::vector<std::pair<std::size_t, model::Hmac>> Judge::bodies_wanted() {
  std::vector<std::pair<std::size_t, model::Hmac>> out;
  if (!s_->account) return out;
  for (std::size_t i : s_->order)
    if (auto hmac = s_->body_wanted(i)) out.emplace_back(i, *hmac);
  return out;
}

bool Judge::body_arrived(std::size_t i, const model::EncryptedDocument& body) {
  State& s = *s_;
  if (s.key_shown[i] || !s.body_opens(i, body)) return false;
  s.key_shown[i] = 1;
  s.to_judge_again.push_back(i);
  return true;
}

bool Judge::refused_for_authority_alone(std::size_t i) {
  State& s = *s_;
  if (!s.account || s.verdicts[i] != Verdict::Refused || s.fixed[i]) return false;
  // A body still wanted did not arrive, or did not open: the next pull asks again. One that
  // showed the key was weighed already and turns nothing the next time either.
  return s.reasons[i] == kNoAuthority && !s.body_wanted(i);
}

Verdict Judge::verdict(std::size_t i) const { return s_->verdicts[i]; }
std::string_view Judge::reason(std::size_t i) const { return s_->reasons[i]; }
const std::vector<std::size_t>& Judge::order() const { return s_->order; }
std::optional<std::size_t> Judge::index_of(const Uuid& id) const {
  if (auto it = s_->index.find(id); it != s_->index.end()) return it->second;
  return std::nullopt;
}
std::size_t Judge::judgements() const { return s_->judgements; }
std::size_t Judge::steps() const { return s_->steps; }

}  // namespace ks::sync
