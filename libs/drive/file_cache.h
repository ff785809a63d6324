#pragma once
// The drive's file cache: one FileEntry per file id, and beside it the children of every folder
// by name, so that LOOKUP, CREATE, REMOVE, RENAME and READDIR cost what the folder holds, not
// what the account holds (asking the core for a folder's children walks the whole tree and
// decrypts every child's name). The names are the ones the entries hold, decrypted once when
// the entry was made.
//
// An entry's record (its name and parent) changes only through insert_or_assign, which keeps
// the children in step; its attributes may be changed in place.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "drive/nfs/file_system.h"
#include "ks/tree/file.h"

namespace drive {

// One file the drive knows: its record as the core gave it and the attributes it reports.
struct FileEntry {
  ks::tree::File file;
  nfs::fattr3 fattr;
};

class FileCache {
 public:
  using Map = std::unordered_map<base::Uuid, FileEntry>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  iterator find(const base::Uuid& id) { return map_.find(id); }
  const_iterator find(const base::Uuid& id) const { return map_.find(id); }
  bool contains(const base::Uuid& id) const { return map_.contains(id); }
  std::size_t size() const { return map_.size(); }

  void insert_or_assign(const base::Uuid& id, FileEntry entry) {
    if (auto it = map_.find(id); it != map_.end()) {
      unlink(it->second.file);
      it->second = std::move(entry);
      link(it->second.file);
      return;
    }
    auto [it, _] = map_.emplace(id, std::move(entry));
    link(it->second.file);
  }
  void erase(const base::Uuid& id) {
    auto it = map_.find(id);
    if (it == map_.end()) return;
    unlink(it->second.file);
    map_.erase(it);
  }
  void clear() {
    map_.clear();
    children_.clear();
  }
  void swap(FileCache& other) noexcept {
    map_.swap(other.map_);
    children_.swap(other.children_);
  }

  // A child of `folder` named `name` (exact bytes), if the cache has one; when several have
  // it, the one with the smallest id, so that the answer does not depend on the order the
  // entries came in.
  std::optional<base::Uuid> child_named(const base::Uuid& folder, std::string_view name) const {
    auto f = children_.find(folder);
    if (f == children_.end()) return std::nullopt;
    auto [from, to] = f->second.equal_range(std::string(name));
    std::optional<base::Uuid> best;
    for (auto it = from; it != to; ++it)
      if (!best || it->second.bytes < best->bytes) best = it->second;
    return best;
  }
  // The children of `folder` the cache has, in no order.
  std::vector<base::Uuid> children(const base::Uuid& folder) const {
    std::vector<base::Uuid> out;
    if (auto f = children_.find(folder); f != children_.end()) {
      out.reserve(f->second.size());
      for (const auto& [name, id] : f->second) out.push_back(id);
    }
    return out;
  }
  bool has_children(const base::Uuid& folder) const {
    auto f = children_.find(folder);
    return f != children_.end() && !f->second.empty();
  }

 private:
  // The root names itself as its parent: it is nobody's child.
  void link(const ks::tree::File& f) {
    if (f.parent != f.id) children_[f.parent].emplace(f.name, f.id);
  }
  void unlink(const ks::tree::File& f) {
    if (f.parent == f.id) return;
    auto folder = children_.find(f.parent);
    if (folder == children_.end()) return;
    auto [from, to] = folder->second.equal_range(f.name);
    for (auto it = from; it != to; ++it) {
      if (it->second == f.id) {
        folder->second.erase(it);
        break;
      }
    }
    if (folder->second.empty()) children_.erase(folder);
  }

  Map map_;
  std::unordered_map<base::Uuid, std::unordered_multimap<std::string, base::Uuid>> children_;
};

}  // namespace drive
