/*
 * Keeps a whole tree in one map from id to node, where each node names its parent; a folder holds
 * no list of children, so lookups and listings scan the map. The public calls that touch this
 * state take the mutex and then work through the private helpers. The helpers take no lock
 * themselves, as std::mutex cannot be locked twice by one thread. Since the map is ordered by id,
 * listings come out in the order that cookies need.
 */
#pragma once
// A small file system in memory for the NFS server's tests: folders and files with contents,
// ids the test may choose, and a clock that moves with every change.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "drive/nfs/file_system.h"

namespace drive::nfs {

class MemoryFs : public FileSystem {
 public:
  explicit MemoryFs(base::Uuid root = base::Uuid::new_v4()) : root_(root) {
    // The root is its own parent, which is why the scans for children leave it out by id.
    nodes_[root_] = Node{root_, "", true, {}, tick()};
  }
  // Files grow no further: enough for every test, and a fuzzed offset cannot exhaust memory.
  static constexpr std::uint64_t kMaxSize = 4 << 20;

  // A chosen id fixes the folder's file key and its place in a listing.
  base::Uuid add_dir(const base::Uuid& parent, std::string name,
                     std::optional<base::Uuid> id = std::nullopt) {
    std::lock_guard lock(mu_);
    return add(parent, std::move(name), true, {}, id);
  }
  base::Uuid add_file(const base::Uuid& parent, std::string name, std::string_view content,
                      std::optional<base::Uuid> id = std::nullopt) {
    std::lock_guard lock(mu_);
    return add(parent, std::move(name), false, base::to_bytes(content), id);
  }
  // Gone without a trace, as a file another device deleted.
  void forget(const base::Uuid& id) {
    // Unlike remove, this leaves the parent's modification time as it was.
    std::lock_guard lock(mu_);
    nodes_.erase(id);
  }
  // A change to the folder's modification time alone.
  void touch(const base::Uuid& id) {
    std::lock_guard lock(mu_);
    nodes_.at(id).mtime = tick();
  }
  std::string content(const base::Uuid& id) {
    std::lock_guard lock(mu_);
    return std::string(base::as_text(nodes_.at(id).data));
  }
  // Counts are kept for "write", "create" and "create_exclusive", and include calls that then
  // failed; another name gives 0.
  int calls(std::string_view op) {
    std::lock_guard lock(mu_);
    return calls_[std::string(op)];
  }

  base::Uuid root_dir() override { return root_; }

  NfsResult<fattr3> getattr(const base::Uuid& id) override {
    std::lock_guard lock(mu_);
    auto n = find(id);
    if (!n) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    return attr(id, *n);
  }

  NfsResult<base::Uuid> lookup(const base::Uuid& dir, std::string_view name) override {
    std::lock_guard lock(mu_);
    return child(dir, name);
  }

  NfsResult<fattr3> setattr(const base::Uuid& id, const sattr3& a) override {
    std::lock_guard lock(mu_);
    auto n = find(id);
    if (!n) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    // Checked before the resize, so a refused size leaves the file as it was.
    if (a.size && *a.size > kMaxSize) return std::unexpected(nfsstat3::NFS3ERR_NOSPC);
    // Shrinking cuts the end off and growing adds zeros; without a size the contents stay, but the
    // modification time still moves.
    if (a.size) n->data.resize(*a.size);
    n->mtime = tick();
    return attr(id, *n);
  }

  NfsResult<ReadResult> read(const base::Uuid& id, std::uint64_t offset,
                             std::uint32_t count) override {
    std::lock_guard lock(mu_);
    auto n = find(id);
    if (!n) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (n->dir) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
    const auto len = n->data.size();
    // Reading at or past the end is no error: it gives no bytes and eof.
    if (offset >= len) return ReadResult{{}, true};
    // With 12 bytes stored, offset 8 and count 10 end at 12 and return 4 bytes with eof set; count
    // 2 ends at 10 without it.
    const auto end = offset + count < len ? offset + count : len;
    return ReadResult{base::Bytes(n->data.begin() + static_cast<std::ptrdiff_t>(offset),
                                  n->data.begin() + static_cast<std::ptrdiff_t>(end)),
                      end == len};
  }

  NfsResult<fattr3> write(const base::Uuid& id, std::uint64_t offset,
                          base::ByteView data) override {
    std::lock_guard lock(mu_);
    ++calls_["write"];
    auto n = find(id);
    if (!n) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    // The room left is found by subtraction, because offset + size could wrap for a huge offset.
    // With the limit at 4,194,304, offset 4,194,300 leaves room for 4 bytes.
    if (offset > kMaxSize || data.size() > kMaxSize - offset) {
      return std::unexpected(nfsstat3::NFS3ERR_NOSPC);
    }
    // Writing 5 bytes at offset 20 of a 12-byte file grows it to 25, with zeros in bytes 12 to 19.
    // A write inside the file leaves its length alone.
    if (n->data.size() < offset + data.size()) n->data.resize(offset + data.size());
    std::copy(data.begin(), data.end(), n->data.begin() + static_cast<std::ptrdiff_t>(offset));
    n->mtime = tick();
    return attr(id, *n);
  }

  NfsResult<std::pair<base::Uuid, fattr3>> create(const base::Uuid& dir, std::string_view name,
                                                  const sattr3& a, IfTaken if_taken) override {
    std::lock_guard lock(mu_);
    ++calls_["create"];
    if (auto there = child(dir, name)) {
      auto& n = nodes_.at(*there);
      // The existing document keeps its id and, unless a size is given, its contents.
      if (if_taken == IfTaken::Fail || n.dir) return std::unexpected(nfsstat3::NFS3ERR_EXIST);
      if (a.size && *a.size > kMaxSize) return std::unexpected(nfsstat3::NFS3ERR_NOSPC);
      if (a.size) n.data.resize(*a.size);
      return std::pair(*there, attr(*there, n));
    }
    if (!find(dir)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    auto id = add(dir, std::string(name), false, {}, std::nullopt);
    return std::pair(id, attr(id, nodes_.at(id)));
  }

  NfsResult<base::Uuid> create_exclusive(const base::Uuid& dir, std::string_view name) override {
    std::lock_guard lock(mu_);
    ++calls_["create_exclusive"];
    if (child(dir, name)) return std::unexpected(nfsstat3::NFS3ERR_EXIST);
    if (!find(dir)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    return add(dir, std::string(name), false, {}, std::nullopt);
  }

  NfsResult<std::pair<base::Uuid, fattr3>> mkdir(const base::Uuid& dir,
                                                 std::string_view name) override {
    std::lock_guard lock(mu_);
    if (child(dir, name)) return std::unexpected(nfsstat3::NFS3ERR_EXIST);
    if (!find(dir)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    auto id = add(dir, std::string(name), true, {}, std::nullopt);
    return std::pair(id, attr(id, nodes_.at(id)));
  }

  NfsResult<void> remove(const base::Uuid& dir, std::string_view name) override {
    std::lock_guard lock(mu_);
    // The status from child goes back as it is, so an unknown folder, a parent that is a file and
    // a missing name stay distinct.
    auto id = child(dir, name);
    if (!id) return std::unexpected(id.error());
    nodes_.erase(*id);
    nodes_.at(dir).mtime = tick();
    return {};
  }

  NfsResult<void> rename(const base::Uuid& from_dir, std::string_view from_name,
                         const base::Uuid& to_dir, std::string_view to_name) override {
    std::lock_guard lock(mu_);
    auto id = child(from_dir, from_name);
    if (!id) return std::unexpected(id.error());
    if (!find(to_dir)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    // Whatever held the new name is replaced. The id comparison matters when a file is renamed to
    // the name it already has: without it the file itself would be erased, and the at() below
    // would throw.
    if (auto there = child(to_dir, to_name); there && *there != *id) nodes_.erase(*there);
    auto& n = nodes_.at(*id);
    // Only the parent and the name change; the id stays, so handles to the file remain good.
    n.parent = to_dir;
    n.name = std::string(to_name);
    return {};
  }

  NfsResult<DirListing> readdir(const base::Uuid& dir, std::uint64_t cookie) override {
    std::lock_guard lock(mu_);
    auto kids = children(dir);
    if (!kids) return std::unexpected(kids.error());
    // All children are returned along with the number to skip, whereas readdirplus leaves out the
    // passed ones itself.
    DirListing out;
    std::vector<base::Uuid> ids;
    for (const auto& [id, name] : *kids) {
      out.entries.push_back({id, name});
      ids.push_back(id);
    }
    out.skip = entries_through_cookie(ids, cookie);
    return out;
  }

  NfsResult<std::vector<DirEntryPlus>> readdirplus(const base::Uuid& dir,
                                                   std::uint64_t cookie) override {
    std::lock_guard lock(mu_);
    auto kids = children(dir);
    if (!kids) return std::unexpected(kids.error());
    std::vector<base::Uuid> ids;
    for (const auto& kid : *kids) ids.push_back(kid.first);
    std::vector<DirEntryPlus> out;
    for (auto i = entries_through_cookie(ids, cookie); i < kids->size(); ++i) {
      const auto& [id, name] = (*kids)[i];
      // The key serves as fileid and as cookie, so a client that sends it back resumes just after
      // this child.
      out.push_back({name, file_key(id), file_key(id), attr(id, nodes_.at(id)), id});
    }
    return out;
  }

  NfsResult<std::string> readlink(const base::Uuid&) override {
    return std::unexpected(nfsstat3::NFS3ERR_NOTSUPP);
  }
  NfsResult<std::pair<base::Uuid, fattr3>> symlink(const base::Uuid&, std::string_view,
                                                   std::string_view, const sattr3&) override {
    return std::unexpected(nfsstat3::NFS3ERR_NOTSUPP);
  }

 private:
  // For a folder, dir is true and data stays unused.
  struct Node {
    base::Uuid parent;
    std::string name;
    bool dir = false;
    base::Bytes data;
    nfstime3 mtime;
  };

  // Each call is one second later than the last, starting at 1700000001, so two changes never
  // share a time and tests need not sleep.
  nfstime3 tick() { return nfstime3{1700000000 + ++clock_, 0}; }

  // Null for an unknown id. The pointer stays good while other nodes come and go, as std::map does
  // not move its elements.
  Node* find(const base::Uuid& id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  // The parent must exist, or at() throws; create, create_exclusive and mkdir check that first. An
  // id already in use has its node replaced, and a name already taken is not noticed here.
  base::Uuid add(const base::Uuid& parent, std::string name, bool dir, base::Bytes data,
                 std::optional<base::Uuid> id) {
    const auto made = id.value_or(base::Uuid::new_v4());
    nodes_[made] = Node{parent, std::move(name), dir, std::move(data), tick()};
    nodes_.at(parent).mtime = tick();
    return made;
  }

  // Computed afresh from the node on every call, so the size always matches the contents; a folder
  // reports 0. The change time simply follows the modification time.
  fattr3 attr(const base::Uuid& id, const Node& n) const {
    fattr3 a;
    a.type = n.dir ? ftype3::NF3DIR : ftype3::NF3REG;
    a.mode = n.dir ? 0755 : 0644;
    a.nlink = 1;
    a.uid = 501;
    a.gid = 20;
    a.size = n.dir ? 0 : n.data.size();
    a.used = a.size;
    a.fileid = file_key(id);
    a.mtime = n.mtime;
    a.ctime = n.mtime;
    return a;
  }

  NfsResult<base::Uuid> child(const base::Uuid& dir, std::string_view name) {
    auto d = find(dir);
    if (!d) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (!d->dir) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    if (name == ".") return dir;
    // The root has nothing above it, so ".." there stays at the root.
    if (name == "..") return dir == root_ ? dir : d->parent;
    for (const auto& [id, n] : nodes_) {
      if (id != root_ && n.parent == dir && n.name == name) return id;
    }
    return std::unexpected(nfsstat3::NFS3ERR_NOENT);
  }

  // Sorted by id, as the map keeps them.
  NfsResult<std::vector<std::pair<base::Uuid, std::string>>> children(const base::Uuid& dir) {
    auto d = find(dir);
    if (!d) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (!d->dir) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    std::vector<std::pair<base::Uuid, std::string>> out;
    for (const auto& [id, n] : nodes_) {
      if (id != root_ && n.parent == dir) out.emplace_back(id, n.name);
    }
    return out;
  }

  // Guards the nodes, the counters and the clock, which the server's thread and the test's own
  // both reach. The root id is set once by the constructor, so root_dir reads it without the lock.
  std::mutex mu_;
  base::Uuid root_;
  std::map<base::Uuid, Node> nodes_;
  std::map<std::string, int> calls_;
  std::uint32_t clock_ = 0;
};

}  // namespace drive::nfs
