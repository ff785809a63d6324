#include "file_view.h"

#include <algorithm>

#include "options.h"

namespace server {

using ks::model::PublicKey;
using ks::model::SignedMeta;
using ks::model::UserAccessMode;

const SignedMeta* FileView::maybe_find(const base::Uuid& id) const {
  if (auto it = staged_.find(id); it != staged_.end()) return it->second;
  return stored_->get(id);
}

std::vector<base::Uuid> FileView::tree_ids() const {
  std::vector<base::Uuid> out = stored_->keys();
  for (const auto& [id, m] : staged_) {
    if (!stored_->get(id)) out.push_back(id);
  }
  return out;
}

void FileView::stage(const SignedMeta& m) { staged_.insert_or_assign(ks::tree::signed_id(m), &m); }

namespace {

// Calls `visit` on the file and each ancestor up to a root, a missing parent or a loop; stops
// early when `visit` returns true.
template <class F>
bool walk_up(const FileView& view, const base::Uuid& id, F&& visit) {
  ks::tree::IdSet seen;
  const SignedMeta* file = view.maybe_find(id);
  while (file) {
    const auto& meta = ks::tree::meta_of(*file);
    if (!seen.insert(ks::model::meta_id(meta)).second) break;
    if (visit(meta)) return true;
    if (ks::tree::is_root(meta)) break;
    file = view.maybe_find(ks::model::meta_parent(meta));
  }
  return false;
}

}  // namespace

std::optional<UserAccessMode> access_mode(const FileView& view, const base::Uuid& id,
                                          const PublicKey& user) {
  std::optional<UserAccessMode> best;
  auto raise = [&](UserAccessMode m) {
    if (!best || static_cast<int>(m) > static_cast<int>(*best)) best = m;
  };
  walk_up(view, id, [&](const ks::model::Meta& m) {
    if (ks::model::meta_owner(m) == user) {
      raise(UserAccessMode::Owner);
      return true;
    }
    for (const auto& grant : ks::model::meta_user_access_keys(m)) {
      if (!grant.deleted && grant.encrypted_for == user) raise(grant.mode);
    }
    return false;
  });
  return best;
}

bool concerns(const FileView& view, const base::Uuid& id, const PublicKey& user) {
  return walk_up(view, id, [&](const ks::model::Meta& m) {
    if (ks::model::meta_owner(m) == user) return true;
    const auto& grants = ks::model::meta_user_access_keys(m);
    return std::any_of(grants.begin(), grants.end(),
                       [&](const auto& g) { return g.encrypted_for == user; });
  });
}

bool deleted_with_ancestors(const FileView& view, const base::Uuid& id) {
  return walk_up(view, id, [](const ks::model::Meta& m) { return ks::model::meta_is_deleted(m); });
}

bool listed_for(const FileView& view, const base::Uuid& id, const PublicKey& user) {
  // Along the way up: whether something above the reach found so far is deleted, and whether
  // `user` may read the file at all.
  bool deleted_above = false, readable = false;
  walk_up(view, id, [&](const ks::model::Meta& m) {
    if (ks::model::meta_is_deleted(m)) deleted_above = true;
    // A folder `user` may read is seen with everything below it, its own deletion too.
    const auto& grants = ks::model::meta_user_access_keys(m);
    if (ks::model::meta_owner(m) == user ||
        std::any_of(grants.begin(), grants.end(),
                    [&](const auto& g) { return !g.deleted && g.encrypted_for == user; })) {
      readable = true;
      deleted_above = false;
    }
    return false;
  });
  return readable && !deleted_above;
}

bool ListedFor::operator()(const base::Uuid& id) {
  path_.clear();
  seen_.clear();
  auto& path = path_;
  auto& seen = seen_;
  Judged above;
  // Whether what is found may be kept: the walk ended at a root, a missing parent or a judged
  // file, and every record is filed under its own id (the loop check goes by the record's id).
  bool keep = true;
  for (base::Uuid key = id;;) {
    if (auto it = judged_.find(key); it != judged_.end()) {
      above = it->second;
      break;
    }
    const SignedMeta* file = view_->maybe_find(key);
    if (!file) break;
    const auto& meta = ks::tree::meta_of(*file);
    if (ks::model::meta_id(meta) != key) keep = false;
    if (!seen.insert(ks::model::meta_id(meta)).second) {
      keep = false;
      break;
    }
    path.push_back({key, &meta});
    if (ks::tree::is_root(meta)) break;
    key = ks::model::meta_parent(meta);
  }
  for (auto at = path.rbegin(); at != path.rend(); ++at) {
    const auto& m = *at->meta;
    const auto& grants = ks::model::meta_user_access_keys(m);
    const bool readable =
        ks::model::meta_owner(m) == user_ ||
        std::any_of(grants.begin(), grants.end(),
                    [&](const auto& g) { return !g.deleted && g.encrypted_for == user_; });
    if (above.top == Top::None) {
      if (readable) above.top = Top::Readable;
      else if (ks::model::meta_is_deleted(m)) above.top = Top::Deleted;
    }
    above.readable = above.readable || readable;
    // Not the file asked about: the routes ask of each file once, and a folder is kept when a
    // walk from below passes it.
    if (keep && at + 1 != path.rend()) judged_.emplace(at->key, above);
  }
  return above.readable && above.top != Top::Deleted;
}

std::vector<ks::api::FileUsage> owned_usage(const FileView& view, const PublicKey& owner) {
  std::vector<ks::api::FileUsage> out;
  for (const auto& id : view.tree_ids()) {
    const SignedMeta* f = view.maybe_find(id);
    const auto& meta = ks::tree::meta_of(*f);
    if (ks::model::meta_owner(meta) != owner || deleted_with_ancestors(view, id)) continue;
    out.push_back({id, ks::model::meta_doc_size(meta).value_or(0) + kFileOverhead});
  }
  return out;
}

std::uint64_t total_usage(const FileView& view, const PublicKey& owner) {
  std::uint64_t sum = 0;
  for (const auto& u : owned_usage(view, owner)) sum += u.size_bytes;
  return sum;
}

const AccountRecord* find_account(const ServerDb& db, const PublicKey& key) {
  return db.table<kAccounts>().get(key);
}

bool subscription_active(const AccountRecord& account, std::int64_t now_ms) {
  if (!account.subscription) return false;
  // A cancellation stops the renewal only: what was paid for runs to the end of its period.
  if (!account.subscription->canceled) return true;
  const std::uint64_t now_s = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)) / 1000;
  return now_s < account.subscription->period_end;
}

std::uint64_t data_cap(const ServerDb& db, const AccountRecord& account, const Options& options,
                       std::int64_t now_ms) {
  const AccountRecord* payer = &account;
  if (account.parent) {
    if (const AccountRecord* parent = find_account(db, *account.parent)) payer = parent;
  }
  return subscription_active(*payer, now_ms) ? options.premium_data_cap : options.free_data_cap;
}

}  // namespace server
