#pragma once
// How a command body reaches the core: start it for the command line, pass the account (and
// root) gate, and turn a file argument into a file. Every core error a body does not handle
// itself becomes a CliError holding the sentence of its kind, status 1.
//
//   auto core = open_cli_core(rt);
//   if (!core) return std::unexpected(core.error());
//   if (auto gate = require_account_and_root(*core); !gate) return gate;
//   auto file = resolve_target(*core, target);
#include <expected>
#include <string_view>

#include "base/bytes.h"
#include "cli/cli_error.h"
#include "ks/core/ks.h"
#include "ks/tree/file.h"

namespace kestrelle {

CliError cli_error_from_ks_err(const ks::KsErr& err);

template <class T>
std::expected<T, CliError> or_cli_error(ks::Result<T> r) {
  if (!r) return std::unexpected(cli_error_from_ks_err(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The core of the "cli" client over its data directory, on `rt`.
std::expected<ks::core::Ks, CliError> open_cli_core(ks::runtime::Runtime& rt);

// "no account found, run kestrelle account import" when no account is signed in; any other
// outcome passes.
CommandResult require_account(const ks::core::Ks& core);

// require_account, then "no root found, have you synced yet?" when there is no root folder; a
// root lookup that fails for another reason passes (the body's own calls report it).
CommandResult require_account_and_root(const ks::core::Ks& core);

// What `cat` and `edit` begin with: the core open, the account and root gate passed, the target
// resolved and the document read.
struct OpenedDocument {
  ks::core::Ks core;
  ks::tree::File file;
  base::Bytes content;
};
std::expected<OpenedDocument, CliError> open_document(ks::runtime::Runtime& rt,
                                                      std::string_view target);

// The file a target argument names: a full id, an id prefix of 8 or more characters, or a path
// (target.h decides which), after surrounding white space is removed.
std::expected<ks::tree::File, CliError> resolve_target(const ks::core::Ks& core,
                                                       std::string_view target);

}  // namespace kestrelle
