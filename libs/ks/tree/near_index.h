#pragma once
// What the examination of a change near itself (validate_known.h) reads of the rest of the tree,
// kept as an index: the files by name HMAC, by parent, by link target and by the document whose
// attachments they hold, and the links. One pass over the tree builds it; a change of a few files
// brings it up to date in as many steps, so a process that makes many changes (the drive, an
// import) pays the pass once instead of once per change.
//
// The index describes one tree exactly, and its keeper answers for which: ks/core hands it only
// to a change staged on the tables it was built from, as they stood at the log's length it was
// kept for, and drops it whenever a write it did not follow may have touched them.
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ks/model/public_key.h"
#include "ks/tree/tree.h"

namespace ks::tree {

class NearIndex {
  // HMAC output is uniform: its first eight bytes hash it.
  struct NameHash {
    std::size_t operator()(const model::Hmac& h) const noexcept {
      std::size_t out = 0;
      std::memcpy(&out, h.data(), sizeof out);
      return out;
    }
  };

 public:
  using Ids = std::vector<base::Uuid>;

  // Every file of `tree` once, as the tree shows it.
  template <class T>
  static NearIndex of(const T& tree);

  void add(const base::Uuid& id, const model::Meta& m) { each_key(id, m, true); }
  void remove(const base::Uuid& id, const model::Meta& m) { each_key(id, m, false); }

  const Ids& named(const model::Hmac& h) const { return find(by_name_, h); }
  const Ids& children_of(const base::Uuid& id) const { return find(by_parent_, id); }
  const Ids& links_to(const base::Uuid& id) const { return find(by_link_target_, id); }
  const Ids& attachments_of(const base::Uuid& id) const { return find(by_document_, id); }
  const IdSet& links() const { return links_; }
  std::size_t size() const { return files_; }

 private:
  template <class M, class K>
  static const Ids& find(const M& map, const K& key) {
    static const Ids kNone;
    auto it = map.find(key);
    return it == map.end() ? kNone : it->second;
  }
  template <class M, class K>
  static void put(M& map, const K& key, const base::Uuid& id, bool in) {
    if (in) {
      map[key].push_back(id);
      return;
    }
    auto it = map.find(key);
    if (it == map.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) map.erase(it);
  }
  void each_key(const base::Uuid& id, const model::Meta& m, bool in) {
    put(by_name_, meta_name(m).hmac, id, in);
    put(by_parent_, meta_parent(m), id, in);
    if (const auto* link = model::as_link(meta_file_type(m))) {
      put(by_link_target_, link->target, id, in);
      if (in) {
        links_.insert(id);
      } else {
        links_.erase(id);
      }
    }
    if (const model::AttachmentAccessInfo* att = meta_attachment_of(m))
      put(by_document_, att->id, id, in);
    files_ = in ? files_ + 1 : files_ - 1;
  }

  std::unordered_map<model::Hmac, Ids, NameHash> by_name_;
  IdMap<Ids> by_parent_;
  IdMap<Ids> by_link_target_;
  IdMap<Ids> by_document_;
  IdSet links_;
  std::size_t files_ = 0;
};

// What a caller knows of the tree it stages changes on: that it passed every rule for `user`,
// as it stands. Its caller says so only of a tree it can prove known (such as the one its own
// last validated commit left, nothing having written since); each validated write through it
// (validate_and_commit_list, validate.h) keeps it so, and a write that fails half-way forgets it.
struct KnownValidTree {
  std::optional<model::PublicKey> user;
  // An index of the tree as it stands, whatever its validity; every write through
  // validate_and_commit_list keeps it exact, and one that fails half-way leaves `user` empty, by
  // which its keeper knows to drop it.
  NearIndex* index = nullptr;
};

}  // namespace ks::tree
