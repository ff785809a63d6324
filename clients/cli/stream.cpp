// `cat`: a document's bytes, unchanged, on standard output. `write`: standard input into a
// document, as it arrives or merged with the version that was read.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/merging_write.h"
#include "cli/output.h"
#include "cli/target.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"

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

namespace {

constexpr std::size_t kStdinChunk = 512;
// Stream mode writes when input pauses, and while it keeps coming at least this often: every
// write encrypts and stores the whole content again.
constexpr std::size_t kStreamWriteBytes = 64 * 1024;
constexpr auto kStreamWriteInterval = std::chrono::seconds(1);

std::expected<ssize_t, CliError> stream_read(char* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return got;
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

bool stream_input_waiting() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The document `target` names; a path that names nothing is created. Only a target that
// matches nothing is created: an ambiguous id prefix or any other failure is an error.
std::expected<base::Uuid, CliError> find_or_create_document(const ks::core::Ks& core,
                                                            const std::string& target) {
  auto found = resolve_target(core, target);
  if (found) return found->id;
  const TargetForm form = classify_target(target);
  if (auto* full = std::get_if<FullId>(&form)) {
    // An id that names nothing cannot say what to call a new file.
    auto again = ks::service::get_file_by_id(core, full->id);
    if (!again && again.error().kind() == ks::KsErrKind::FileNonexistent)
      return fail("cannot create a file using ids");
    return std::unexpected(std::move(found.error()));
  }
  if (auto* prefix = std::get_if<IdPrefix>(&form)) {
    auto files = ks::service::list_metadatas(core);
    if (!files) return std::unexpected(cli_error_from_ks_err(files.error()));
    std::vector<base::Uuid> ids;
    for (const auto& f : *files) ids.push_back(f.id);
    if (count_id_prefix_matches(prefix->prefix, ids) != 0)
      return std::unexpected(std::move(found.error()));
  } else {
    auto by_path = ks::service::get_by_path(core, std::get<PathTarget>(form).path);
    if (by_path) return by_path->id;
    if (by_path.error().kind() != ks::KsErrKind::FileNonexistent)
      return std::unexpected(std::move(found.error()));
  }
  auto made = ks::service::ensure_at_path(core, target);
  if (!made) return std::unexpected(cli_error_from_ks_err(made.error()));
  return made->id;
}

CommandResult stream_stdin_to_document(const ks::core::Ks& core, const base::Uuid& id,
                                       bool append) {
  base::Bytes content;
  if (append) {
    auto present = ks::service::read_document(core, id, true);
    if (!present) return std::unexpected(cli_error_from_ks_err(present.error()));
    content = std::move(*present);
  }
  char buf[kStdinChunk];
  bool unwritten = false;
  std::size_t since_write = 0;
  auto last_write = std::chrono::steady_clock::now();
  const auto write_now = [&]() -> CommandResult {
    auto w = ks::service::write_document(core, id, content);
    if (!w) return std::unexpected(cli_error_from_ks_err(w.error()));
    unwritten = false;
    since_write = 0;
    last_write = std::chrono::steady_clock::now();
    return {};
  };
  while (true) {
    auto got = stream_read(buf, sizeof buf);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    content.insert(content.end(), buf, buf + *got);
    unwritten = true;
    since_write += static_cast<std::size_t>(*got);
    // What has arrived shows in the document as soon as input pauses.
    if (!stream_input_waiting() || since_write >= kStreamWriteBytes ||
        std::chrono::steady_clock::now() - last_write >= kStreamWriteInterval) {
      if (auto w = write_now(); !w) return w;
    }
  }
  if (unwritten) return write_now();
  return {};
}

}  // namespace

std::expected<bool, CliError> write_with_base(const ks::core::Ks& core, const base::Uuid& id,
                                              base::ByteView base, base::ByteView input) {
  auto written = ks::service::write_from_base(core, id, base, input, ks::core::actor::User{});
  if (written) return written->merged;
  if (written.error().kind() != ks::KsErrKind::ReReadRequired)
    return std::unexpected(cli_error_from_ks_err(written.error()));
  auto named = ks::service::get_file_by_id(core, id);
  if (!named) return std::unexpected(cli_error_from_ks_err(named.error()));
  return fail(fmt::format(
      "{} changed since it was read and the changes can't be merged; nothing was written, "
      "read it again and redo the edit",
      named->name));
}

CommandResult cmd_write(Runtime& rt, const std::string& target, bool append,
                        const std::optional<Path>& base) {
  if (base) {
    if (base->empty()) return fail("--base needs the file you read into, e.g. --base=read.md");
    if (append) return fail("--append and --base can't be used together");
  }
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account_and_root(*core); !gate) return gate;
  if (!base) {
    auto id = find_or_create_document(*core, target);
    if (!id) return std::unexpected(std::move(id.error()));
    return stream_stdin_to_document(*core, *id, append);
  }
  std::ifstream in(*base, std::ios::binary);
  base::Bytes base_bytes;
  if (in) base_bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    return fail(fmt::format("couldn't read {}: {}", base->string(), std::strerror(errno)));
  }
  base::Bytes input;
  char buf[64 * 1024];
  while (true) {
    auto got = stream_read(buf, sizeof buf);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    input.insert(input.end(), buf, buf + *got);
  }
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  auto written = write_with_base(*core, file->id, base_bytes, input);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) print_stderr("merged with changes made since the read\n");
  return {};
}

}  // namespace kestrelle
