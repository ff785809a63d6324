/*
 * Works out completions for a partly typed word by listing entries through the TreeView and
 * keeping those whose full text begins with that word. Ids are matched against the whole tree,
 * paths against one folder's children, and a failed read is passed on.
 */
#include "cli/candidates.h"

#include "cli/target.h"

namespace kestrelle {

Candidates target_candidates(std::string_view partial, TargetFilter filter, TreeView& tree) {
  bool folders_only = filter == TargetFilter::FoldersOnly;
  std::vector<std::string> out;
  if (is_id_like(partial)) {
    auto files = tree.list_files();
    if (!files) return std::unexpected(std::move(files.error()));
    for (const auto& f : *files) {
      if (folders_only && !f.is_folder) continue;
      std::string id = f.id.to_string();
      if (std::string_view(id).starts_with(partial)) out.push_back(std::move(id));
    }
    return out;
  }
  std::string_view folder_part;
  // Splits after the last slash: "a/b/no" lists folder "a/b/" and can offer "a/b/note.md". Without
  // a slash the part stays empty, which is the root.
  if (auto slash = partial.rfind('/'); slash != std::string_view::npos)
    folder_part = partial.substr(0, slash + 1);
  auto folder = tree.folder_at(folder_part);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto children = tree.children(*folder);
  if (!children) return std::unexpected(std::move(children.error()));
  for (const auto& c : *children) {
    if (folders_only && !c.is_folder) continue;
    std::string candidate = std::string(folder_part) + c.name + (c.is_folder ? "/" : "");
    if (std::string_view(candidate).starts_with(partial)) out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<std::string> username_candidates(std::string_view partial,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (std::string_view(n).starts_with(partial)) out.push_back(n);
  return out;
}

}  // namespace kestrelle
