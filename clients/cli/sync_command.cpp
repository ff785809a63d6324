// `sync`: one synchronisation, its progress printed from the core's events by a second task
// while the body waits for the sync.
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/output.h"
#include "ks/core/events.h"
#include "ks/service/files.h"
#include "ks/sync/held_back.h"
#include "ks/sync/intake.h"

namespace kestrelle {

namespace {

namespace inc = ks::core::sync_increment;

// The bare name, never the path; a file the local tree does not know yet (a body fetched before
// its metadata is merged) by its id.
std::string progress_label(const ks::core::Ks& core, const base::Uuid& id) {
  auto file = ks::service::get_file_by_id(core, id);
  if (file) return file->name;
  return id.to_string() + " (new file)";
}

// Ends at the first SyncFinished, or when the runtime stops: a sync refused before it started
// sends no event at all, and the command does not wait for this task then.
void print_sync_progress(const ks::core::Ks& core, ks::core::EventReceiver rx,
                         std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto event = rx.try_recv();
    if (!event) {
      if (event.error().is_closed()) return;
      if (event.error().is_lagged()) {
        print_stdout(fmt::format("{} progress updates skipped\n", event.error().missed()));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const auto* sync = std::get_if<ks::core::core_event::Sync>(&*event);
    if (!sync) continue;
    const auto& step = sync->increment;
    if (std::holds_alternative<ks::core::sync_increment::SyncStarted>(step)) {
      print_stdout("Sync Started!\n");
    } else if (const auto* pull = std::get_if<ks::core::sync_increment::PullingDocument>(&step)) {
      print_stdout(fmt::format("{} {}\n", pull->started ? "Downloading" : "Downloaded",
                               progress_label(core, pull->id)));
    } else if (const auto* push = std::get_if<ks::core::sync_increment::PushingDocument>(&step)) {
      print_stdout(fmt::format("{} {}\n", push->started ? "Uploading" : "Uploaded",
                               progress_label(core, push->id)));
    } else if (const auto* end = std::get_if<ks::core::sync_increment::SyncFinished>(&step)) {
      if (end->error) {
        print_stderr("Sync completed with an error: " + end->error->user_text() + "\n");
      } else {
        print_stdout("Sync successful\n");
      }
      return;
    }
  }
}

}  // namespace

CommandResult cmd_sync(Runtime& rt) {
  auto core = open_cli_core(rt, /*status=*/true);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account(*core); !gate) return gate;
  // Subscribed before the sync starts, so that none of its events is missed.
  auto rx = ks::core::subscribe(core->events);
  auto printer = rt.spawn([core = *core, rx = std::move(rx), stop = rt.stop_token()]() mutable {
    print_sync_progress(core, std::move(rx), stop);
  });
  auto synced = core->sync();
  // Said whatever the outcome: a refused change is never silent.
  if (auto refused = ks::sync::refused_changes_summary(*core); !refused.empty())
    print_stderr("warning: " + refused + "\n");
  if (auto held = ks::sync::held_back_changes_summary(*core); !held.empty())
    print_stderr("warning: " + held + "\n");
  if (!synced) return std::unexpected(cli_error_from_ks_err(synced.error()));
  try {
    printer.get();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace kestrelle
