#pragma once
// A client's start of the core: the core's own start-up (ks/core/ks.h) with the parts that the
// layers above it add, handed in as values: the libcurl API client, the background work when the
// configuration asks for it and the core is not read-only, and, for callers that read the status
// record, the first status and its subscriber.
//
//   auto core = ks::start::init(ks::core::client_config("cli"), rt, {.status = false});
//
// The first status walks every file (local usage, the local changes), so a command that never
// reads the record asks for none.
#include "ks/core/ks.h"
#include "ks/model/errors.h"
#include "ks/runtime/runtime.h"

namespace ks::start {

struct Needs {
  // The first status and the subscriber that keeps it current.
  bool status = true;
};

core::StartParts parts(Needs needs = {});

Result<core::Ks> init(core::Config config, runtime::Runtime& runtime, Needs needs = {});
Result<core::BlockingKs> init_blocking(core::Config config, Needs needs = {});

}  // namespace ks::start
