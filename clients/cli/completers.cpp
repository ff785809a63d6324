// The completers that look into the tree. Each request starts the core afresh on a runtime of
// its own and only reads.
#include "cli/candidates.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/panic.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"

namespace kestrelle {
namespace {

CompletionFile completion_file(const ks::tree::File& f) {
  return {f.id, f.name, ks::model::is_folder(f.file_type)};
}

std::vector<CompletionFile> completion_files(const std::vector<ks::tree::File>& files) {
  std::vector<CompletionFile> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(completion_file(f));
  return out;
}

// Lets target_candidates read the core's files: each method makes one service call and turns a
// failure into a CliError. It holds the core by reference and must not outlive it.
class CoreTreeView : public TreeView {
 public:
  explicit CoreTreeView(const ks::core::Ks& core) : core_(core) {}

  std::expected<std::vector<CompletionFile>, CliError> list_files() override {
    auto files = ks::service::list_metadatas(core_);
    if (!files) return std::unexpected(cli_error_from_ks_err(files.error()));
    return completion_files(*files);
  }
  std::expected<base::Uuid, CliError> folder_at(std::string_view path) override {
    auto file = ks::service::get_by_path(core_, path);
    if (!file) return std::unexpected(cli_error_from_ks_err(file.error()));
    return file->id;
  }
  std::expected<std::vector<CompletionFile>, CliError> children(const base::Uuid& id) override {
    auto files = ks::service::get_children(core_, id);
    if (!files) return std::unexpected(cli_error_from_ks_err(files.error()));
    return completion_files(*files);
  }

 private:
  const ks::core::Ks& core_;
};

}  // namespace

Candidates complete_target(std::string_view partial, TargetFilter filter) {
  auto rt = Runtime::build();
  // Without a runtime this panics, while a core that does not open comes back as an error, which
  // run_completer turns into no candidates.
  if (!rt) panic("Failed building the Runtime: " + rt.error());
  // The lambda gives the early return and the normal one a single way out. Its locals, the core
  // and the view on it, are destroyed when it ends, which is before the runtime they depend on is
  // released below.
  Candidates out = [&]() -> Candidates {
    auto core = open_cli_core(**rt);
    if (!core) return std::unexpected(core.error());
    CoreTreeView view(*core);
    return target_candidates(partial, filter, view);
  }();
  // By now out holds strings of its own, so nothing in it refers to the core or the runtime.
  rt->reset();
  return out;
}

}  // namespace kestrelle
