/*
 * Runs posted jobs on a fixed set of threads that take them from one queue in posting order; mu_
 * guards the queue and the stop flag, while the job itself runs outside the lock.
 */
#include "ks/runtime/pool.h"

#include <system_error>
#include <utility>

namespace ks::runtime {

std::size_t cpu_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

Pool::Pool(std::size_t threads) {
  if (threads == 0) threads = cpu_count();
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // fewer threads; waiting callers do the rest themselves
    }
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

Pool& Pool::shared() {
  static Pool* pool = new Pool();
  return *pool;
}

void Pool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Pool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping alone does not end a worker: it leaves only once the queue is empty, so jobs
      // posted before the destructor still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace ks::runtime
