#include "ks/tree/validate_known.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace ks::tree {

namespace {

// A few trees are enough: the one the last commit left, and the ones of other cores of the
// process (the drive's, a test's).
constexpr std::size_t kKnownTrees = 8;

struct KnownTree {
  TreeDigest digest{};
  model::PublicKey user;
  bool used = false;
};

struct KnownTrees {
  std::mutex mu;
  std::array<KnownTree, kKnownTrees> trees;
  std::size_t next = 0;
  std::optional<RememberedTree> latest;
  std::uint64_t generation = 0;
};

std::atomic<std::uint64_t> decided_near{0};
std::atomic<std::uint64_t> decided_whole{0};

KnownTrees& known_trees() {
  static KnownTrees k;
  return k;
}

void put(base::Bytes& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
void put_u32(base::Bytes& out, std::uint32_t v) {
  put(out, &v, sizeof v);
}

// Keys stand for themselves by their number among the keys met so far: the files come in id
// order, so the numbering is the same for the same tree, and the 65-byte points are written
// once each.
struct KeyNumbers {
  std::vector<model::PublicKey> keys;
  std::size_t last = 0;  // most files have their neighbour's owner
  void put_key(base::Bytes& out, const model::PublicKey& k) {
    if (last < keys.size() && keys[last] == k) {
      put_u32(out, static_cast<std::uint32_t>(last));
      return;
    }
    auto it = std::find(keys.begin(), keys.end(), k);
    if (it == keys.end()) {
      put_u32(out, 0xFFFFFFFFu);
      put(out, k.bytes().data(), k.bytes().size());
      last = keys.size();
      keys.push_back(k);
      return;
    }
    last = static_cast<std::size_t>(it - keys.begin());
    put_u32(out, static_cast<std::uint32_t>(last));
  }
};

// Every field the whole-tree rules read, with its length where it has one, so that no two
// different files write the same bytes.
void put_file(base::Bytes& out, KeyNumbers& keys, const model::Meta& m) {
  put(out, meta_id(m).bytes.data(), 16);
  put(out, meta_parent(m).bytes.data(), 16);
  const model::FileType& t = meta_file_type(m);
  if (const auto* link = model::as_link(t)) {
    out.push_back(2);
    put(out, link->target.bytes.data(), 16);
  } else {
    out.push_back(model::is_folder(t) ? 1 : 0);
  }
  keys.put_key(out, meta_owner(m));
  out.push_back(meta_is_deleted(m) ? 1 : 0);
  const auto& name = meta_name(m);
  put(out, name.hmac.data(), name.hmac.size());
  put_u32(out, static_cast<std::uint32_t>(name.encrypted_value.value.size()));
  const auto& grants = meta_user_access_keys(m);
  put_u32(out, static_cast<std::uint32_t>(grants.size()));
  for (const auto& g : grants) {
    out.push_back(static_cast<std::uint8_t>(g.mode));
    out.push_back(g.deleted ? 1 : 0);
    keys.put_key(out, g.encrypted_by);
    keys.put_key(out, g.encrypted_for);
  }
  if (const model::AttachmentAccessInfo* att = meta_attachment_of(m)) {
    out.push_back(1);
    put(out, att->id.bytes.data(), 16);
  } else {
    out.push_back(0);
  }
}

}  // namespace

bool id_before(const model::Meta* a, const model::Meta* b) {
  // Any fixed order serves; two words compare faster than sixteen bytes.
  std::uint64_t x[2], y[2];
  std::memcpy(x, meta_id(*a).bytes.data(), 16);
  std::memcpy(y, meta_id(*b).bytes.data(), 16);
  return x[0] != y[0] ? x[0] < y[0] : x[1] < y[1];
}

void sort_by_id(std::vector<const model::Meta*>& files) {
  std::sort(files.begin(), files.end(), id_before);
}

TreeDigest digest_of_sorted(const std::vector<const model::Meta*>& files) {
  base::Bytes bytes;
  bytes.reserve(files.size() * 96 + 8);
  KeyNumbers keys;
  put_u32(bytes, static_cast<std::uint32_t>(files.size()));
  for (const model::Meta* m : files) put_file(bytes, keys, *m);
  return model::sha256(bytes);
}

TreeDigest digest_of_files(std::vector<const model::Meta*>& files) {
  sort_by_id(files);
  return digest_of_sorted(files);
}

bool is_known_valid(const TreeDigest& digest, const model::PublicKey& user) {
  auto& k = known_trees();
  std::lock_guard lock(k.mu);
  for (const auto& t : k.trees)
    if (t.used && t.digest == digest && t.user == user) return true;
  return false;
}

bool knows_trees_of(const model::PublicKey& user) {
  auto& k = known_trees();
  std::lock_guard lock(k.mu);
  for (const auto& t : k.trees)
    if (t.used && t.user == user) return true;
  return false;
}

void remember_valid(const TreeDigest& digest, const model::PublicKey& user) {
  auto& k = known_trees();
  std::lock_guard lock(k.mu);
  for (const auto& t : k.trees)
    if (t.used && t.digest == digest && t.user == user) return;
  k.trees[k.next] = KnownTree{digest, user, true};
  k.next = (k.next + 1) % kKnownTrees;
  k.latest = RememberedTree{digest, user, ++k.generation};
}

std::optional<RememberedTree> latest_valid_tree() {
  auto& k = known_trees();
  std::lock_guard lock(k.mu);
  return k.latest;
}

ValidationCounts validation_counts() {
  return {decided_near.load(std::memory_order_relaxed),
          decided_whole.load(std::memory_order_relaxed)};
}

void count_validation(bool near) {
  (near ? decided_near : decided_whole).fetch_add(1, std::memory_order_relaxed);
}

void forget_valid_trees() {
  auto& k = known_trees();
  std::lock_guard lock(k.mu);
  k.trees = {};
  k.next = 0;
  k.latest.reset();
}

}  // namespace ks::tree
