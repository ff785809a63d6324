/*
 * Maps each ancestor id to the files below it by walking every file's parent chain upward.
 */
#include "ks/tree/file.h"

#include "ks/tree/tree_files.h"

namespace ks::tree {

IdMap<std::vector<base::Uuid>> descendants_index(const std::vector<File>& files) {
  IdMap<base::Uuid> parent_of;
  for (const auto& f : files) parent_of.emplace(f.id, f.parent);
  IdMap<std::vector<base::Uuid>> out;
  for (const auto& f : files) {
    base::Uuid cur = f.id;
    IdSet passed{cur};
    for (;;) {
      auto it = parent_of.find(cur);
      if (it == parent_of.end() || it->second == cur) break;
      out[it->second].push_back(f.id);
      cur = it->second;
      // Ends a parent cycle; with A and B under each other, A also lists itself.
      if (!passed.insert(cur).second) break;
    }
  }
  return out;
}

}  // namespace ks::tree
