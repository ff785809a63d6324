#pragma once
// Where `account import` finds the account's secret: the clipboard, a prompt on the terminal
// that shows nothing of what is typed (not even its length), or one line of standard input.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"

namespace kestrelle {

bool stdin_is_terminal();
bool stdout_is_terminal();

// The clipboard's text through the tools of the desktop in use: wl-paste under Wayland
// (WAYLAND_DISPLAY set), else xclip under X11 (DISPLAY set). Nothing when no tool is present,
// the tool fails or does not answer within `timeout`, or the clipboard holds no text.
std::optional<std::string> read_clipboard(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Writes `prompt` on the controlling terminal and reads one line from it with echo off; the
// Enter key is answered with a line feed on the terminal. The terminal's settings are restored
// afterwards, also when a signal ends the process meanwhile. A terminal that cannot be opened
// or read, or a line that is not UTF-8, is "failed to read from stdin: <cause>".
std::expected<std::string, CliError> read_secret_from_terminal(std::string_view prompt);

// The tool's standard output when it exits with 0 within `timeout`; standard input and
// standard error are /dev/null. Nothing when it cannot be started, fails, or overruns (it is
// then killed).
std::optional<std::string> capture_program_output(const char* const* argv,
                                                  std::chrono::milliseconds timeout);

}  // namespace kestrelle
