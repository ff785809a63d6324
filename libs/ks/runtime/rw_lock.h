#pragma once
// A fair read-write lock that tells each caller how long it waited.
//
//   ks::runtime::RwLock<Db> db(open());
//   auto tx = db.write();                 // blocks; readers that come later wait behind it
//   if (tx.waited() > ks::runtime::kSlowWait) log(...);
//   tx->append(...);
//
// Waiters are served in arrival order: a run of consecutive readers enters together, a writer
// enters alone once every earlier holder has left. So a waiting writer is never overtaken by
// readers that arrive after it, and a stream of readers cannot starve it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace ks::runtime {

using WaitClock = std::chrono::steady_clock;

// Waits longer than this are worth a log line at the call site.
inline constexpr std::chrono::milliseconds kSlowWait{100};

// Readers at once; one more waits until a reader leaves.
inline constexpr std::uint32_t kMaxReaders = (1u << 29) - 1;

// The lock without the value it guards.
class FairRwLock {
 public:
  explicit FairRwLock(std::uint32_t max_readers = kMaxReaders);
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  // Each returns how long the caller waited.
  WaitClock::duration lock_shared();
  WaitClock::duration lock();
  // Without waiting: false when anybody holds the lock against us or is queued before us.
  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

  // Callers that asked and are not yet in. For tests and diagnostics.
  std::size_t waiting() const;

 private:
  bool may_enter_shared(std::uint64_t ticket) const;
  bool may_enter(std::uint64_t ticket) const;

  const std::uint32_t max_readers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;  // handed to the next caller
  std::uint64_t serving_ = 0;      // the only ticket allowed in next
  std::uint32_t readers_ = 0;
  bool writer_ = false;
};

template <class T>
class RwLock;

template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept
      : lock_(std::exchange(o.lock_, nullptr)), value_(o.value_), waited_(o.waited_) {}
  ReadGuard& operator=(ReadGuard&&) = delete;
  ~ReadGuard() {
    if (lock_) lock_->unlock_shared();
  }

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  WaitClock::duration waited() const { return waited_; }

 private:
  friend class RwLock<T>;
  ReadGuard(FairRwLock* l, const T* v, WaitClock::duration w) : lock_(l), value_(v), waited_(w) {}
  FairRwLock* lock_;
  const T* value_;
  WaitClock::duration waited_;
};

template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept
      : lock_(std::exchange(o.lock_, nullptr)), value_(o.value_), waited_(o.waited_) {}
  WriteGuard& operator=(WriteGuard&&) = delete;
  ~WriteGuard() {
    if (lock_) lock_->unlock();
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  WaitClock::duration waited() const { return waited_; }

 private:
  friend class RwLock<T>;
  WriteGuard(FairRwLock* l, T* v, WaitClock::duration w) : lock_(l), value_(v), waited_(w) {}
  FairRwLock* lock_;
  T* value_;
  WaitClock::duration waited_;
};

// A value reachable only through the lock.
template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  ReadGuard<T> read() const {
    auto w = lock_.lock_shared();
    return {&lock_, &value_, w};
  }
  WriteGuard<T> write() {
    auto w = lock_.lock();
    return {&lock_, &value_, w};
  }
  std::optional<ReadGuard<T>> try_read() const {
    if (!lock_.try_lock_shared()) return std::nullopt;
    return ReadGuard<T>(&lock_, &value_, {});
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!lock_.try_lock()) return std::nullopt;
    return WriteGuard<T>(&lock_, &value_, {});
  }

  std::size_t waiting() const { return lock_.waiting(); }

 private:
  mutable FairRwLock lock_;
  T value_;
};

}  // namespace ks::runtime
