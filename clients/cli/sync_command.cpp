// `sync`: one synchronisation, its progress printed from the core's events by a second task
// while the body waits for the sync.
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/output.h"
#include "ks/core/events.h"
#include "ks/service/files.h"
#include "ks/sync/held_back.h"
#include "ks/sync/intake.h"
#include "ks/sync/push.h"

namespace kestrelle {

namespace {

namespace inc = ks::core::sync_increment;

// The bare name, never the path; a file the local tree does not know yet (a body fetched before
// its metadata is merged) by its id.
std::string progress_label(const ks::Result<ks::tree::File>* file, const base::Uuid& id) {
  if (file && *file) return (*file)->name;
  return id.to_string() + " (new file)";
}

// The lines of the events queued so far, in their order; true once one of them ended the sync.
// The files they name are looked up together, over one view of the tree: a sync of thousands of
// files sends two events a file, and each look alone would go over the whole tree again.
bool print_events(const ks::core::Ks& core, const std::vector<ks::core::CoreEvent>& events) {
  std::vector<base::Uuid> ids;
  for (const auto& event : events) {
    const auto* sync = std::get_if<ks::core::core_event::Sync>(&event);
    if (!sync) continue;
    if (const auto* pull = std::get_if<inc::PullingDocument>(&sync->increment))
      ids.push_back(pull->id);
    else if (const auto* push = std::get_if<inc::PushingDocument>(&sync->increment))
      ids.push_back(push->id);
  }
  auto files = ids.empty() ? ks::Result<std::vector<ks::Result<ks::tree::File>>>{}
                           : ks::service::get_files_by_id(core, ids);
  std::size_t next = 0;
  auto label = [&](const base::Uuid& id) {
    const std::size_t at = next++;
    return progress_label(files && at < files->size() ? &(*files)[at] : nullptr, id);
  };
  std::string out;
  for (const auto& event : events) {
    const auto* sync = std::get_if<ks::core::core_event::Sync>(&event);
    if (!sync) continue;
    const auto& step = sync->increment;
    if (std::holds_alternative<inc::SyncStarted>(step)) {
      out += "Sync Started!\n";
    } else if (const auto* pull = std::get_if<inc::PullingDocument>(&step)) {
      out += fmt::format("{} {}\n", pull->started ? "Downloading" : "Downloaded", label(pull->id));
    } else if (const auto* push = std::get_if<inc::PushingDocument>(&step)) {
      out += fmt::format("{} {}\n", push->started ? "Uploading" : "Uploaded", label(push->id));
    } else if (const auto* end = std::get_if<inc::SyncFinished>(&step)) {
      print_stdout(out);
      if (end->error) {
        print_stderr("Sync completed with an error: " + end->error->user_text() + "\n");
      } else {
        print_stdout("Sync successful\n");
      }
      return true;
    }
  }
  print_stdout(out);
  return false;
}

// Ends at the first SyncFinished, or when the runtime stops: a sync refused before it started
// sends no event at all, and the command does not wait for this task then.
void print_sync_progress(const ks::core::Ks& core, ks::core::EventReceiver rx,
                         std::stop_token stop) {
  // Enough to print often while a long queue is worked through.
  constexpr std::size_t kBatch = 4096;
  // Each batch looks its files up over the whole tree, and a sync sends its events a few at a
  // time: the lines of a batch wait this long for more, unless the sync has ended.
  constexpr auto kGather = std::chrono::milliseconds(100);
  using Clock = std::chrono::steady_clock;
  auto printed_at = Clock::now() - kGather;
  bool finished = false;
  std::vector<ks::core::CoreEvent> batch;
  while (!stop.stop_requested()) {
    auto event = rx.try_recv();
    if (event) {
      if (const auto* sync = std::get_if<ks::core::core_event::Sync>(&*event))
        finished = finished || std::holds_alternative<inc::SyncFinished>(sync->increment);
      batch.push_back(std::move(*event));
      if (batch.size() < kBatch) continue;
    } else if (event.error().is_closed()) {
      (void)print_events(core, batch);
      return;
    } else if (event.error().is_lagged()) {
      if (print_events(core, batch)) return;
      batch.clear();
      print_stdout(fmt::format("{} progress updates skipped\n", event.error().missed()));
      continue;
    }
    if (!batch.empty() &&
        (finished || batch.size() >= kBatch || Clock::now() - printed_at >= kGather)) {
      if (print_events(core, batch)) return;
      batch.clear();
      printed_at = Clock::now();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)print_events(core, batch);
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
  if (auto large = ks::sync::too_large_documents_summary(*core); !large.empty())
    print_stderr("warning: " + large + "\n");
  if (!synced) return std::unexpected(cli_error_from_ks_err(synced.error()));
  try {
    printer.get();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace kestrelle
