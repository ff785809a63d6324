#pragma once
// The error a command returns. Its status becomes the process's exit status and its message is
// shown to the user exactly as written, so a message is a finished sentence, not a diagnostic.
#include <cstdint>
#include <expected>
#include <string>
#include <tuple>

#include "base/reflect.h"

namespace kestrelle {

struct CliError {
  std::string msg;
  std::int32_t status = 1;

  static constexpr std::string_view kName = "CliError";
  static constexpr auto fields() {
    return std::tuple{base::field("msg", &CliError::msg), base::field("status", &CliError::status)};
  }

  bool operator==(const CliError&) const = default;
};

// Success, or the error that ends the run. Every command body, handler and the parser return it.
using CommandResult = std::expected<void, CliError>;

// The usual way to fail: the message with status 1.
CliError cli_error(std::string msg);

inline std::unexpected<CliError> fail(std::string msg) {
  return std::unexpected(cli_error(std::move(msg)));
}

}  // namespace kestrelle
