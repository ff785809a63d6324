// The room a write needs before the drive answers for it: its document's share of what the
// process can store at once (store_budget()), and, within the account's data cap, the usage it
// will add once stored and synced. Past either the write is NOSPC, so that nothing is answered
// for that cannot be stored or synced.
#include "drive/drive.h"
#include "drive/logger.h"
#include "ks/diag/logging.h"
#include "ks/status/usage.h"

namespace drive {

namespace {

using ks::diag::Level;

// How long a measure of the account's usage stands for the cap, with what the drive stored
// since added to it: a copy of many files measures once in a while, not once a file. A measure
// reads the whole tree, so on a large account it stands for longer, in proportion to what it
// cost: the writes it serves pay a small, fixed share of their time for it at any size.
constexpr auto kUsageMeasureStands = std::chrono::seconds(2);
constexpr int kUsageMeasureSpacing = 50;
// How often the data cap is asked of the server again, after a sync.
constexpr auto kDataCapAskedAgain = std::chrono::seconds(60);

}  // namespace

NfsResult<void> Drive::make_room_locked(Pending& p, std::uint64_t size) {
  const auto base_size = p.base->size();
  const auto growth = size > base_size ? size - base_size : 0;
  if (growth > p.growth.amount()) {
    // What the account's server will take: its usage as known here, with every pending
    // document grown as it would be stored, must stay within its cap.
    if (const auto cap = learn_data_cap(false)) {
      if (const auto usage = known_usage_locked()) {
        const auto pending = pending_growth_.total() - p.growth.amount() + growth;
        if (*usage + pending > *cap) {
          DRIVE_LOG(Level::Warn, kOpsTarget,
                    "a write past the account's data cap (" + std::to_string(*cap) +
                        " bytes; " + std::to_string(*usage) + " used, " +
                        std::to_string(pending) + " more pending)");
          return std::unexpected(nfsstat3::NFS3ERR_NOSPC);
        }
      }
    }
  }
  if (!p.memory.set(store_need(size, base_size))) {
    DRIVE_LOG(Level::Warn, kOpsTarget,
              "a write past what this machine can store of written documents at once (" +
                  std::to_string(store_budget().limit()) + " bytes)");
    return std::unexpected(nfsstat3::NFS3ERR_NOSPC);
  }
  (void)p.growth.set(growth);
  return {};
}

std::optional<std::uint64_t> Drive::known_usage_locked() {
  const auto now = std::chrono::steady_clock::now();
  const auto stands = std::max<std::chrono::steady_clock::duration>(
      kUsageMeasureStands, kUsageMeasureSpacing * usage_measure_cost_);
  if (!usage_measured_ || now - usage_measured_at_ >= stands) {
    if (auto usage = ks::status::get_usage(core_)) {
      usage_measured_ = usage->local.exact;
      usage_measured_at_ = now;
      usage_measure_cost_ = std::chrono::steady_clock::now() - now;
      stored_since_measure_ = 0;
    }
  }
  if (!usage_measured_) return std::nullopt;
  return *usage_measured_ + stored_since_measure_;
}

std::optional<std::uint64_t> Drive::learn_data_cap(bool ask_again) {
  if (!core_.usage_refresh) return std::nullopt;
  auto known = [&]() -> std::optional<std::uint64_t> {
    std::lock_guard lock(core_.usage_refresh->mu);
    return core_.usage_refresh->value.data_cap;
  };
  bool ask = false;
  {
    std::lock_guard lock(cap_mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool asked_lately = cap_asked_at_ && now - *cap_asked_at_ < kDataCapAskedAgain;
    // Asked once when not known (the drive asks as it starts), and again after a sync now and
    // then (a subscription may have changed it); a WRITE only reads what is known, and does not
    // wait for a request under way.
    ask = (!cap_asked_at_ && !known()) || (ask_again && !asked_lately);
    if (ask) cap_asked_at_ = now;
  }
  if (ask) ks::log_and_ignore(ks::status::refresh_usage(core_));
  return known();
}

}  // namespace drive
