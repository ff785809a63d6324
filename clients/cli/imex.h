#pragma once
// What the commands that move files between the disk and the tree (import, export, migrate-from)
// share: the operating system's errors as messages, and disk names shown safely.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "ks/transfer/export.h"
#include "ks/transfer/import.h"

namespace kestrelle {

// "No such file or directory (os error 2)", status 1.
CliError cli_error_from_errno(int err);
CliError cli_error_from_io(const std::error_code& ec);

// A disk path or tree name for standard output: on a terminal defused of control and bidirectional
// characters (terminal_safe), elsewhere as it is with what is not UTF-8 replaced by U+FFFD.
std::string shown_on_stdout(std::string_view text);

// The import's progress lines: "({}/{}) importing: {}... " when an item starts, "done.\n" when it
// is in the tree; an item that fails gets no "done.", so the next line continues after it.
struct ImportPrinter {
  std::uint64_t total = 0;
  std::int32_t count = 0;
  void operator()(const ks::transfer::ImportProgress& p);
};

// The export's line for one item: its diagnostic form and a line end.
void print_export_progress(const ks::transfer::ExportFileInfo& info);

// True for an existing directory (links followed), or a text that ends in "/" or "\".
bool dest_is_directory(const std::filesystem::path& dest);

}  // namespace kestrelle
