// `search`: the paths that match the query fuzzily, then the Markdown documents whose text holds
// it, each with up to three excerpts. Runs on the calling thread over the blocking core handle.
#include <unistd.h>

#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/output.h"
#include "cli/style.h"
#include "ks/core/config.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/search/content.h"
#include "ks/search/path.h"

namespace kestrelle {

namespace {

constexpr std::size_t kShownPathResults = 10;
constexpr std::size_t kShownContentResults = 10;
constexpr std::size_t kExcerptsPerDocument = 3;
constexpr std::size_t kExcerptContext = 40;

std::string search_display_path(const ks::search::SearchResult& r) {
  if (r.parent.empty() || r.parent == "/") return "/" + r.name;
  return r.parent + "/" + r.name;
}

// A line break inside an excerpt would break the layout: it is shown as a space.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

CommandResult print_search_results(const std::string& query) {
  auto core = ks::start::init_blocking(ks::core::client_config("cli"), {.status = false});
  if (!core) return std::unexpected(cli_error_from_ks_err(core.error()));
  if (auto account = core->core.keychain.cached_account(); !account)
    return std::unexpected(cli_error_from_ks_err(account.error()));

  const ColorChoice colors = stdout_color_choice();
  // Names and document text reach a terminal only with their control characters defused.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const auto shown = [&](std::string_view text) {
    return terminal ? terminal_safe(text) : std::string(text);
  };

  {
    auto paths = ks::search::search_paths(core->core);
    ks::search::update_path_pattern(paths, query);
    print_stdout(styled("Files", Style::kHeading, colors) + "\n");
    if (paths.results.empty()) print_stdout("  no matches\n");
    for (std::size_t i = 0; i < paths.results.size() && i < kShownPathResults; ++i) {
      const auto path = shown(search_display_path(paths.results[i]));
      print_stdout("  " + styled(path, Style::kPath, colors) + "\n");
    }
  }
  print_stdout("\n");

  auto content = ks::search::search_content(*core);
  ks::search::update_content_query(content, query);
  print_stdout(styled("Content", Style::kHeading, colors) + "\n");
  if (content.results.empty()) print_stdout("  no matches\n");
  for (std::size_t i = 0; i < content.results.size() && i < kShownContentResults; ++i) {
    const auto& r = content.results[i];
    print_stdout("  " + styled(shown(search_display_path(r)), Style::kDocument, colors) + "\n");
    for (std::size_t m = 0; m < r.content_matches.size() && m < kExcerptsPerDocument; ++m) {
      auto excerpt =
          ks::search::match_content(content, r.id, r.content_matches[m], kExcerptContext);
      if (!excerpt) continue;
      const auto& [before, matched, after] = *excerpt;
      print_stdout("    \xE2\x80\xA6" + shown(one_line(before)) +
                   styled(shown(one_line(matched)), Style::kUnderline, colors) +
                   shown(one_line(after)) + "\xE2\x80\xA6\n");
    }
  }
  return {};
}

}  // namespace kestrelle
