#pragma once
// A value written at most once and read freely after.
//
//   ks::runtime::OnceCell<Account> account;
//   if (!account.set(a)) ...              // a second set is refused, the first value stays
//   if (const Account* a = account.get()) ...
//
// Reads after the value is set take no lock.
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace ks::runtime {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Nothing until set; then the same value for the life of the cell.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool is_set() const { return ready_.load(std::memory_order_acquire); }

  // True when this call stored the value; false when the cell already held one (kept as it was).
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // Runs `make` only when the cell is empty; callers that race wait for the one that runs it.
  template <class F>
  const T& get_or_init(F&& make) {
    if (const T* v = get()) return *v;
    std::lock_guard lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(make)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace ks::runtime
