// Metadata: upserts, the pull of changes since a version, and the listing of file ids.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "file_view.h"
#include "handlers.h"
#include "ks/model/signed.h"
#include "ks/runtime/parallel_map.h"
#include "meta_compare.h"
#include "reply_helpers.h"
#include "tree_rules.h"

namespace server {

using namespace ks::api;
namespace m = ks::model;
using m::PublicKey;
using m::SignedMeta;
using m::UserAccessMode;

namespace {

bool at_least(std::optional<UserAccessMode> mode, UserAccessMode want) {
  return mode && static_cast<int>(*mode) >= static_cast<int>(want);
}

// A grantee with read access may change one thing of a file: withdraw its own grant (reject a
// share). Everything else about the file must stay as it is.
bool only_withdraws_own_grant(const m::Meta& current, const m::Meta& next, const PublicKey& user) {
  const auto& before = m::meta_user_access_keys(current);
  const auto& after = m::meta_user_access_keys(next);
  if (before.size() != after.size()) return false;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    if (before[i].encrypted_for != user || after[i].encrypted_for != user ||
        before[i].encrypted_by != after[i].encrypted_by || before[i].mode != after[i].mode ||
        !after[i].deleted) {
      return false;
    }
  }
  m::Meta copy = next;
  m::meta_user_access_keys(copy) = before;
  return ks::encoding::encode_fixed(copy) == ks::encoding::encode_fixed(current);
}

// The checks of one change that need only the change and the stored file, and that the tree
// rules do not make: the signature, `old` against what is stored, and the fields that only other
// routes may change.
std::optional<UpsertError> check_diff(const FileDiff& diff, const SignedMeta* current,
                                      const PublicKey& signer, bool signature_verifies) {
  const m::Meta& next = ks::tree::meta_of(diff.new_);
  const base::Uuid& id = m::meta_id(next);
  // Metadata is signed by whoever changes it, and that is who signed the request.
  if (diff.new_.public_key != signer) return UpsertError::NotPermissioned;
  if (!signature_verifies) return UpsertError::DiffMalformed;
  if (diff.old && ks::tree::signed_id(*diff.old) != id) return UpsertError::DiffMalformed;
  if (!diff.old && current) return UpsertError::OldVersionRequired;
  if (diff.old && !current) return UpsertError::OldFileNotFound;
  if (diff.old && !same_bytes(*diff.old, *current)) return UpsertError::OldVersionIncorrect;

  const m::Meta* cur = current ? &ks::tree::meta_of(*current) : nullptr;
  // Document fields change only with the document, through its own route.
  if (m::meta_doc_hmac(next) != (cur ? m::meta_doc_hmac(*cur) : std::nullopt)) {
    return UpsertError::HmacModificationInvalid;
  }
  if (m::meta_doc_size(next) != (cur ? m::meta_doc_size(*cur) : std::nullopt)) {
    return UpsertError::SizeModificationInvalid;
  }
  // An owner changes with a move into another owner's folder; the tree rules judge it as the
  // move it is (both folders writable, the owner the new folder's).
  if (cur && m::meta_file_type(next).index() != m::meta_file_type(*cur).index()) {
    return UpsertError::DiffMalformed;
  }
  return std::nullopt;
}

}  // namespace

template <>
RouteReply<UpsertRoute> handle<UpsertRoute>(ServerDb& db, const Caller& caller,
                                            const UpsertRequestV2& req) {
  if (!find_account(db, caller.key)) return endpoint<UpsertRoute>(UpsertError::NotPermissioned);
  if (req.updates.empty()) return std::monostate{};

  const auto& stored = db.table<kMetadata>();
  FileView before(stored);
  FileView after(stored);
  // The signatures are most of what an upsert of many files costs, and they need nothing of
  // each other or of the tables: checked on every core at once (before the store's lock, when
  // the caller did), judged in order below.
  const auto verified =
      caller.verified.size() == req.updates.size()
          ? caller.verified
          : ks::runtime::parallel_map(
                req.updates, std::max(1u, std::thread::hardware_concurrency()),
                [](const FileDiff& diff) {
                  return static_cast<char>(m::verify(diff.new_).has_value());
                });
  ks::tree::IdSet ids;
  for (std::size_t i = 0; i < req.updates.size(); ++i) {
    const auto& diff = req.updates[i];
    const base::Uuid& id = ks::tree::signed_id(diff.new_);
    if (!ids.insert(id).second) return endpoint<UpsertRoute>(UpsertError::DiffMalformed);
    if (auto e = check_diff(diff, stored.get(id), caller.key, verified[i] != 0))
      return endpoint<UpsertRoute>(*e);
    after.stage(diff.new_);  // the request outlives the view
  }

  // Permissions are judged on the tree before the upsert for what a file was, and after it for
  // where a file goes, so that files created together in a new folder may name it.
  for (const auto& diff : req.updates) {
    const m::Meta& next = ks::tree::meta_of(diff.new_);
    const base::Uuid& id = m::meta_id(next);
    const SignedMeta* current = stored.get(id);
    if (current) {
      const m::Meta& cur = ks::tree::meta_of(*current);
      auto mode = access_mode(before, id, caller.key);
      const bool may = at_least(mode, UserAccessMode::Write) ||
                       (mode && only_withdraws_own_grant(cur, next, caller.key));
      if (!may) return endpoint<UpsertRoute>(UpsertError::NotPermissioned);
      if (m::meta_parent(next) != m::meta_parent(cur) &&
          !at_least(access_mode(after, m::meta_parent(next), caller.key), UserAccessMode::Write)) {
        return endpoint<UpsertRoute>(UpsertError::NotPermissioned);
      }
    } else if (after.maybe_find(m::meta_parent(next))) {
      if (!at_least(access_mode(after, m::meta_parent(next), caller.key), UserAccessMode::Write)) {
        return endpoint<UpsertRoute>(UpsertError::NotPermissioned);
      }
    } else if (m::meta_owner(next) != caller.key) {
      // Without a parent only the owner's own file can be judged (the tree rules call it an
      // orphan); nobody else gets to place files outside every tree.
      return endpoint<UpsertRoute>(UpsertError::NotPermissioned);
    }
  }

  // The tree rules come after the signer's access, so that a stranger's change to a file it
  // cannot see is refused for what it is rather than for the hole it would leave in its tree.
  std::vector<SignedMeta> changes;
  changes.reserve(req.updates.size());
  for (const auto& diff : req.updates) changes.push_back(diff.new_);
  if (auto e = check_tree_rules(stored, std::move(changes), caller.key)) {
    return endpoint<UpsertRoute>(std::move(*e));
  }

  // New files cost space, and so do files moved into another owner's folder; an owner over the
  // cap may still rename, move and delete within their own tree.
  std::set<PublicKey> owners;
  for (const auto& diff : req.updates) {
    const SignedMeta* current = stored.get(ks::tree::signed_id(diff.new_));
    const PublicKey& owner = m::meta_owner(ks::tree::meta_of(diff.new_));
    if (!current || m::meta_owner(ks::tree::meta_of(*current)) != owner) owners.insert(owner);
  }
  for (const auto& owner : owners) {
    const AccountRecord* account = find_account(db, owner);
    if (!account) continue;
    const std::uint64_t used = total_usage(after, owner);
    if (used > data_cap(db, *account, *caller.options) && used > total_usage(before, owner)) {
      return endpoint<UpsertRoute>(UpsertError::UsageIsOverDataCap);
    }
  }

  const std::uint64_t version = next_metadata_version(db);
  std::vector<base::Uuid> moved;
  for (const auto& diff : req.updates) {
    const base::Uuid id = ks::tree::signed_id(diff.new_);
    const SignedMeta* current = stored.get(id);
    if (current && m::meta_parent(ks::tree::meta_of(*current)) !=
                       m::meta_parent(ks::tree::meta_of(diff.new_)))
      moved.push_back(id);
    (void)db.table<kMetadata>().insert(id, diff.new_);
    (void)db.table<kMetaVersions>().insert(id, version);
  }
  // A folder moved where other users can read brings them what it holds, whose records did not
  // change: everything below it takes the new version, and a reader who had it already finds
  // the same bytes again.
  if (!moved.empty()) {
    ks::tree::IdMap<std::vector<base::Uuid>> children;
    for (const auto& [id, meta] : db.table<kMetadata>().get()) {
      const m::Meta& mm = ks::tree::meta_of(meta);
      if (!ks::tree::is_root(mm)) children[m::meta_parent(mm)].push_back(id);
    }
    ks::tree::IdSet seen(moved.begin(), moved.end());
    while (!moved.empty()) {
      const base::Uuid at = moved.back();
      moved.pop_back();
      auto it = children.find(at);
      if (it == children.end()) continue;
      for (const auto& child : it->second) {
        if (!seen.insert(child).second) continue;
        (void)db.table<kMetaVersions>().insert(child, version);
        moved.push_back(child);
      }
    }
  }
  return std::monostate{};
}

std::optional<UpdatesFound> updates_for(const ServerDb& db, const Caller& caller,
                                        const GetUpdatesRequestV2& req) {
  if (!find_account(db, caller.key)) return std::nullopt;
  const auto& stored = db.table<kMetadata>();
  const auto& versions = db.table<kMetaVersions>();
  FileView view(stored);
  auto version_of = [&](const base::Uuid& id) {
    const std::uint64_t* v = versions.get(id);
    return v ? *v : 0;
  };

  // A file newly shared with the caller brings its whole subtree, however old the files below.
  ks::tree::IdSet newly_granted;
  for (const auto& [id, meta] : stored.get()) {
    if (version_of(id) <= req.since_metadata_version) continue;
    for (const auto& grant : m::meta_user_access_keys(ks::tree::meta_of(meta))) {
      if (!grant.deleted && grant.encrypted_for == caller.key) newly_granted.insert(id);
    }
  }
  auto below_new_grant = [&](const base::Uuid& id) {
    ks::tree::IdSet seen;
    const SignedMeta* at = stored.get(id);
    while (at) {
      const auto& a = ks::tree::meta_of(*at);
      if (!seen.insert(m::meta_id(a)).second) return false;
      if (newly_granted.contains(m::meta_id(a))) return true;
      if (ks::tree::is_root(a)) return false;
      at = stored.get(m::meta_parent(a));
    }
    return false;
  };

  std::vector<std::pair<std::uint64_t, const SignedMeta*>> changed;
  ListedFor listed(view, caller.key);
  for (const auto& [id, meta] : stored.get()) {
    const std::uint64_t v = version_of(id);
    if (v <= req.since_metadata_version && (newly_granted.empty() || !below_new_grant(id)))
      continue;
    // Only what the caller is still told of: a share withdrawn from the caller, or deleted
    // above its top, leaves the caller's file ids, and the caller's prune forgets it with
    // everything below it.
    if (listed(id)) changed.emplace_back(v, &meta);
  }
  // Oldest first: parents were made before their children.
  std::stable_sort(changed.begin(), changed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  UpdatesFound out;
  out.as_of_metadata_version = db.table<kMetadataVersion>().get().value_or(0);
  out.records.reserve(changed.size());
  const auto& forged = db.table<kForged>();
  for (const auto& [v, meta] : changed) {
    const ForgedRecord* f = forged.get(ks::tree::signed_id(*meta));
    if (f && f->version == v) {
      out.records.push_back(&f->meta);
      if (!f->twice) continue;
    }
    out.records.push_back(meta);
  }
  return out;
}

template <>
RouteReply<GetUpdatesRoute> handle<GetUpdatesRoute>(ServerDb& db, const Caller& caller,
                                                    const GetUpdatesRequestV2& req) {
  auto found = updates_for(db, caller, req);
  if (!found) return endpoint<GetUpdatesRoute>(UserNotFoundError::UserNotFound);
  GetUpdatesResponseV2 out;
  out.as_of_metadata_version = found->as_of_metadata_version;
  out.file_metadata.reserve(found->records.size());
  for (const SignedMeta* meta : found->records) out.file_metadata.push_back(*meta);
  return out;
}

std::optional<base::Bytes> encoded_updates(const ServerDb& db, const Caller& caller,
                                           const GetUpdatesRequestV2& req) {
  auto found = updates_for(db, caller, req);
  if (!found) return std::nullopt;
  // The framing of encode_reply_fixed (Ok, then the response's fields in order), with the
  // records written where they are stored.
  std::size_t size = 4 + 8 + 8;
  for (const SignedMeta* meta : found->records) size += ks::encoding::fixed_size(*meta);
  base::Bytes out;
  ks::encoding::FixedWriter w(out);
  w.reserve(size);
  w.write_variant(0);
  w.write(found->as_of_metadata_version);
  w.write_len(found->records.size());
  for (const SignedMeta* meta : found->records) w.write(*meta);
  return out;
}

template <>
RouteReply<GetFileIdsRoute> handle<GetFileIdsRoute>(ServerDb& db, const Caller& caller,
                                                    const EmptyRequest&) {
  if (!find_account(db, caller.key))
    return endpoint<GetFileIdsRoute>(UserNotFoundError::UserNotFound);
  FileView view(db.table<kMetadata>());
  ListedFor listed(view, caller.key);
  std::vector<base::Uuid> ids = view.tree_ids();
  std::erase_if(ids, [&](const base::Uuid& id) { return !listed(id); });
  // Sorted first, the set is built in one pass rather than by a search of it for each id.
  std::sort(ids.begin(), ids.end());
  GetFileIdsResponse out;
  out.ids = std::set<base::Uuid>(ids.begin(), ids.end());
  return out;
}

}  // namespace server
