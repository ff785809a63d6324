#pragma once
// What the client shows about itself: connectivity, sync progress, local changes and usage.
// The status subscriber keeps one current value; it starts as initial_status().
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/usage.h"

namespace ks::model {

struct Status {
  bool offline = false;
  bool syncing = false;
  bool out_of_space = false;
  bool pending_shares = false;
  bool update_required = false;
  std::vector<base::Uuid> pushing_files;
  std::vector<base::Uuid> dirty_locally;
  std::vector<base::Uuid> pulling_files;
  UsageMetrics usage;
  std::optional<std::string> sync_status;
  std::optional<std::string> unexpected_sync_problem;

  static constexpr std::string_view kName = "Status";
  static constexpr auto fields() {
    return std::tuple{base::field("offline", &Status::offline),
                      base::field("syncing", &Status::syncing),
                      base::field("out_of_space", &Status::out_of_space),
                      base::field("pending_shares", &Status::pending_shares),
                      base::field("update_required", &Status::update_required),
                      base::field("pushing_files", &Status::pushing_files),
                      base::field("dirty_locally", &Status::dirty_locally),
                      base::field("pulling_files", &Status::pulling_files),
                      base::field("usage", &Status::usage),
                      base::field("sync_status", &Status::sync_status),
                      base::field("unexpected_sync_problem", &Status::unexpected_sync_problem)};
  }
  bool operator==(const Status&) const = default;
};

// All flags false, no ids, every usage item 0 bytes ("0 B"), no cap, no texts.
Status initial_status();

}  // namespace ks::model
