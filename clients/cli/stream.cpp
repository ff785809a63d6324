// `cat`: a document's bytes, unchanged, on standard output.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/output.h"
#include "ks/service/documents.h"

namespace kestrelle {

CommandResult cmd_cat(Runtime& rt, const std::string& target) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account_and_root(*core); !gate) return gate;
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  auto content = ks::service::read_document(*core, file->id, true);
  if (!content) return std::unexpected(cli_error_from_ks_err(content.error()));
  const auto& bytes = *content;
  int err =
      write_stdout(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A reader that has gone (`| head -c1`) has all it wanted: end at once, successfully. Nothing
  // is left to commit, and the core's threads must not be waited for.
  if (err == EPIPE) std::_Exit(0);
  if (err != 0) return fail(std::strerror(err));
  return {};
}

}  // namespace kestrelle
