#pragma once
// The process's pool of worker threads for CPU-bound and blocking fan-out work, one thread per
// CPU, started on first use and kept for the life of the process.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ks::runtime {

class Pool {
 public:
  // `threads` 0: one per CPU. Threads that cannot be started are done without: work posted to a
  // pool without threads is only ever done by the callers that wait for it (see parallel_map).
  explicit Pool(std::size_t threads = 0);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Lets queued work finish, then joins.
  ~Pool();

  // The pool shared by the whole process. Never destroyed: threads blocked in it at exit must not
  // be joined from a static destructor.
  static Pool& shared();

  void post(std::function<void()> job);
  std::size_t size() const { return threads_.size(); }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::size_t cpu_count();

}  // namespace ks::runtime
