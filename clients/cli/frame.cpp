#include "cli/frame.h"

#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "cli/target.h"
#include "ks/core/config.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"
#include "ks/start/start.h"

namespace kestrelle {

CliError cli_error_from_ks_err(const ks::KsErr& err) {
  return cli_error(err.user_text());
}

namespace {

// A command's process ends soon after its command. The tables it opened hold a value for every
// file, and freeing them one value at a time costs a whole-tree pass at the very end; kept here
// to the end of the process, they go with it at once. Nothing else is held back: the log's file
// is only read between transactions, and each transaction takes and releases its own lock.
void keep_tables_to_exit(const ks::core::Ks& core) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<const void>>;  // never freed, on purpose
  std::lock_guard lock(mu);
  kept->push_back(core.db);
}

}  // namespace

std::expected<ks::core::Ks, CliError> open_cli_core(ks::runtime::Runtime& rt, bool status) {
  auto core = or_cli_error(ks::start::init(ks::core::client_config("cli"), rt, {.status = status}));
  if (core) keep_tables_to_exit(*core);
  return core;
}

CommandResult require_account(const ks::core::Ks& core) {
  auto account = core.keychain.cached_account();
  if (!account && account.error().kind() == ks::KsErrKind::AccountNonexistent)
    return fail("no account found, run kestrelle account import");
  return {};
}

CommandResult require_account_and_root(const ks::core::Ks& core) {
  if (auto gate = require_account(core); !gate) return gate;
  auto root = ks::service::root(core);
  if (!root && root.error().kind() == ks::KsErrKind::RootNonexistent)
    return fail("no root found, have you synced yet?");
  return {};
}

std::expected<ks::tree::File, CliError> resolve_target(const ks::core::Ks& core,
                                                       std::string_view target) {
  TargetForm form = classify_target(target);
  if (auto* full = std::get_if<FullId>(&form))
    return or_cli_error(ks::service::get_file_by_id(core, full->id));
  if (auto* prefix = std::get_if<IdPrefix>(&form)) {
    auto files = ks::service::list_metadatas(core);
    if (!files) return std::unexpected(cli_error_from_ks_err(files.error()));
    std::vector<base::Uuid> ids;
    ids.reserve(files->size());
    for (const auto& f : *files) ids.push_back(f.id);
    auto at = match_id_prefix(prefix->prefix, ids);
    if (!at) return std::unexpected(std::move(at.error()));
    return std::move((*files)[*at]);
  }
  return or_cli_error(ks::service::get_by_path(core, std::get<PathTarget>(form).path));
}

std::expected<OpenedDocument, CliError> open_document(ks::runtime::Runtime& rt,
                                                      std::string_view target) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account_and_root(*core); !gate) return std::unexpected(gate.error());
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  auto content = ks::service::read_document(*core, file->id, true);
  if (!content) return std::unexpected(cli_error_from_ks_err(content.error()));
  return OpenedDocument{std::move(*core), std::move(*file), std::move(*content)};
}

}  // namespace kestrelle
