/*
 * Takes the message by value and moves it into the CliError that fail() wraps.
 */
#include "cli/cli_error.h"

#include <utility>

namespace kestrelle {

CliError cli_error(std::string msg) {
  return CliError{std::move(msg), 1};
}

}  // namespace kestrelle
