#pragma once
// What a core started with background work does by itself (the command-line program runs
// without it): a sync at start-up when signed in, a sync soon after the user changes something,
// a sync every 300 seconds once the core has been quiet for 15, and after every sync the bodies of
// the Markdown and drawing documents the store lacks, then the user names.
//
// The three tasks run on the runtime's pool for blocking work, each with its own copy of the
// handle; they end when the runtime shuts down. A failure is logged and never ends a task.
#include <stop_token>
#include <vector>

#include "ks/net/doc_fetch.h"
#include "ks/model/errors.h"
#include "ks/runtime/runtime.h"

namespace ks {
struct Ks;
class Runtime;
}  // namespace ks

namespace ks::sync {

// The three tasks on `runtime` (the start-up of ks/start/start.h calls it when the configuration
// sets `background_work` and the core is not read-only).
void start_background_work(const core::Ks& ks, runtime::Runtime& runtime);

// True when the local-changes table holds anything.
bool background_dirty_check(const core::Ks& ks);

void background_sync_loop(const core::Ks& ks, std::stop_token stop);
void background_sync_select(const core::Ks& ks, std::stop_token stop);
void background_doc_prefetch(const core::Ks& ks, std::stop_token stop);

// One pass of the prefetch: the ".md" and ".svg" documents of the last-synced tree, live, with an
// HMAC whose version the store lacks, fetched one at a time (each checked against its HMAC).
Result<std::vector<net::DocFetch>> prefetch_candidates(const core::Ks& ks);
Result<void> prefetch_pass(const core::Ks& ks);

}  // namespace ks::sync
