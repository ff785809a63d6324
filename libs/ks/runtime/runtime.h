#pragma once
// The executor a command runs on (each command of a client builds its own): worker threads,
// timers, and a separate pool for blocking work, created for one command and shut down when the
// command ends. Threads start as the work needs them: one worker at build, another each time a
// task is queued while every worker is busy, up to `workers`. Shutting down drops every task that has not started (their futures report
// a broken promise), asks running tasks to stop through stop_token(), and joins every thread, so
// nothing a command started outlives it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ks::runtime {

// Starts one thread running `body`, or tells why it could not. Replaceable so that a failure to
// start threads can be exercised.
using ThreadStarter = std::function<std::expected<std::thread, std::string>(std::function<void()>)>;

struct RuntimeOptions {
  std::size_t workers = 0;  // the most worker threads; 0: one per CPU
  std::size_t max_blocking_threads = 64;
  ThreadStarter start_thread;  // empty: std::thread
};

class Runtime {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::move_only_function<void()>;

  using Options = RuntimeOptions;

  // The error is the reason the first worker could not be started. A later worker that cannot
  // be started is done without: the task waits for a running one.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(Options options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  template <class F>
  auto spawn(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    return spawn_after(std::chrono::milliseconds(0), std::forward<F>(f));
  }

  template <class F>
  auto spawn_after(Clock::duration delay, F&& f)
      -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    auto [task, fut] = package(std::forward<F>(f));
    enqueue(std::move(task), Clock::now() + delay);
    return std::move(fut);
  }

  // For work that blocks a thread for long (a child process, a blocking read); it runs beside
  // the workers so that they stay free for ordinary tasks.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    auto [task, fut] = package(std::forward<F>(f));
    enqueue_blocking(std::move(task));
    return std::move(fut);
  }

  // Stop is requested when the runtime shuts down; long-running tasks poll it.
  std::stop_token stop_token() const { return stop_.get_token(); }
  // The workers started so far, and the most there may be.
  std::size_t worker_count() const {
    std::lock_guard lock(mu_);
    return workers_.size();
  }
  std::size_t max_workers() const { return max_workers_; }

  // Idempotent; the destructor calls it. Never from one of its own tasks.
  void shutdown();

 private:
  explicit Runtime(Options options);

  template <class F>
  static auto package(F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<R()> pt(std::forward<F>(f));
    auto fut = pt.get_future();
    return std::pair<Task, std::future<R>>(Task([pt = std::move(pt)]() mutable { pt(); }),
                                           std::move(fut));
  }

  struct Timed {
    Clock::time_point due;
    std::uint64_t seq;
    mutable Task task;
    bool operator>(const Timed& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  std::expected<std::thread, std::string> start(std::function<void()> body);
  void enqueue(Task task, Clock::time_point due);
  void enqueue_blocking(Task task);
  void worker_loop();
  void blocking_loop();

  Options options_;
  std::size_t max_workers_ = 1;
  std::stop_source stop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> queue_;
  std::uint64_t next_seq_ = 0;
  bool stopping_ = false;
  std::size_t idle_workers_ = 0;  // waiting on cv_
  std::vector<std::thread> workers_;

  std::mutex blocking_mu_;
  std::condition_variable blocking_cv_;
  std::queue<Task> blocking_queue_;
  std::size_t blocking_idle_ = 0;
  bool blocking_stopping_ = false;
  std::vector<std::thread> blocking_threads_;
};

}  // namespace ks::runtime
