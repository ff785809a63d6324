/*
 * Hands out tickets under mu_ and lets a caller in once its number equals serving_ and the present
 * holders allow it. Entering moves serving_ on, so next_ticket_ minus serving_ is the length of
 * the queue. A release wakes the waiters, which test their own tickets again.
 */
#include "ks/runtime/rw_lock.h"

namespace ks::runtime {

FairRwLock::FairRwLock(std::uint32_t max_readers) : max_readers_(max_readers ? max_readers : 1) {}

bool FairRwLock::may_enter_shared(std::uint64_t ticket) const {
  return ticket == serving_ && !writer_ && readers_ < max_readers_;
}

bool FairRwLock::may_enter(std::uint64_t ticket) const {
  return ticket == serving_ && !writer_ && readers_ == 0;
}

WaitClock::duration FairRwLock::lock_shared() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  if (may_enter_shared(ticket)) {
    // Nobody needs waking here: this ticket is the newest, so no caller is queued behind it.
    ++readers_;
    ++serving_;
    return {};
  }
  const auto start = WaitClock::now();
  cv_.wait(lock, [&] { return may_enter_shared(ticket); });
  ++readers_;
  ++serving_;
  // The next in line may be a reader too: let it in beside us.
  cv_.notify_all();
  return WaitClock::now() - start;
}

WaitClock::duration FairRwLock::lock() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  if (may_enter(ticket)) {
    writer_ = true;
    ++serving_;
    return {};
  }
  const auto start = WaitClock::now();
  cv_.wait(lock, [&] { return may_enter(ticket); });
  writer_ = true;
  ++serving_;
  return WaitClock::now() - start;
}

bool FairRwLock::try_lock_shared() {
  std::lock_guard lock(mu_);
  // Equal counters mean an empty queue. A ticket is taken only on success, since an abandoned one
  // would stop serving_ for good.
  if (next_ticket_ != serving_ || writer_ || readers_ >= max_readers_) return false;
  ++next_ticket_;
  ++serving_;
  ++readers_;
  return true;
}

bool FairRwLock::try_lock() {
  std::lock_guard lock(mu_);
  if (next_ticket_ != serving_ || writer_ || readers_ != 0) return false;
  ++next_ticket_;
  ++serving_;
  writer_ = true;
  return true;
}

void FairRwLock::unlock_shared() {
  {
    std::lock_guard lock(mu_);
    --readers_;
  }
  // Only one ticket can enter next, and notify_one could wake a different waiter.
  cv_.notify_all();
}

void FairRwLock::unlock() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

std::size_t FairRwLock::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

}  // namespace ks::runtime
