#pragma once
// The candidates that the file and user-name completers offer, computed over what the core
// reports. The completers themselves (commands.h) start a core for each request and hand it
// to these through a TreeView.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "cli/cli_error.h"
#include "cli/command.h"
#include "cli/commands.h"

namespace kestrelle {

struct CompletionFile {
  base::Uuid id;
  std::string name;
  bool is_folder = false;  // documents and links are not
};

// The three reads completion makes of the tree; each failure is the core error already turned
// into a CliError.
class TreeView {
 public:
  virtual ~TreeView() = default;
  // Every file, in the core's order.
  virtual std::expected<std::vector<CompletionFile>, CliError> list_files() = 0;
  // The folder at `path` ("" and "/" are the root; a leading "/" is optional).
  virtual std::expected<base::Uuid, CliError> folder_at(std::string_view path) = 0;
  virtual std::expected<std::vector<CompletionFile>, CliError> children(const base::Uuid& id) = 0;
};

// A partial word of hex digits and "-" completes ids (lower-case, hyphenated); any other word,
// the empty one included, completes the path of a child of the folder typed so far. Folders end
// in "/". Matching is by bytes, so case matters.
Candidates target_candidates(std::string_view partial, TargetFilter filter, TreeView& tree);

// The names that begin with `partial`, in the order given, duplicates kept.
std::vector<std::string> username_candidates(std::string_view partial,
                                             const std::vector<std::string>& names);

}  // namespace kestrelle
