#include "ks/runtime/runtime.h"

#include <exception>
#include <system_error>

#include "ks/runtime/fatal.h"

namespace ks::runtime {

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(Options options) {
  std::unique_ptr<Runtime> rt(new Runtime(std::move(options)));
  std::size_t n = rt->options_.workers;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  rt->max_workers_ = n;
  // One worker now, so that a runtime that cannot start threads at all fails here; the others
  // when tasks wait for them.
  auto t = rt->start([r = rt.get()] { r->worker_loop(); });
  if (!t) return std::unexpected(t.error());
  std::lock_guard lock(rt->mu_);
  rt->workers_.push_back(std::move(*t));
  return rt;
}

Runtime::Runtime(Options options) : options_(std::move(options)) {}

Runtime::~Runtime() {
  shutdown();
}

std::expected<std::thread, std::string> Runtime::start(std::function<void()> body) {
  if (options_.start_thread) return options_.start_thread(std::move(body));
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void Runtime::enqueue(Task task, Clock::time_point due) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // dropped: its future reports a broken promise
    queue_.push(Timed{due, next_seq_++, std::move(task)});
    // More tasks than idle workers (timers count too: a worker may sleep until one is due):
    // one more worker, while there may be more. Without one the task waits its turn.
    if (idle_workers_ < queue_.size() && workers_.size() < max_workers_) {
      if (auto t = start([this] { worker_loop(); })) workers_.push_back(std::move(*t));
    }
  }
  // Every worker re-evaluates its wait deadline: the new task may be due before the one a
  // sleeping worker waits for.
  cv_.notify_all();
}

void Runtime::worker_loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (stopping_) return;
    if (queue_.empty()) {
      ++idle_workers_;
      cv_.wait(lock);
      --idle_workers_;
      continue;
    }
    auto due = queue_.top().due;
    if (Clock::now() < due) {
      ++idle_workers_;
      cv_.wait_until(lock, due);
      --idle_workers_;
      continue;
    }
    Task task = std::move(queue_.top().task);
    queue_.pop();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured outside the lock
    lock.lock();
  }
}

void Runtime::enqueue_blocking(Task task) {
  std::unique_lock lock(blocking_mu_);
  if (blocking_stopping_) return;
  blocking_queue_.push(std::move(task));
  if (blocking_idle_ >= blocking_queue_.size()) {
    blocking_cv_.notify_one();
    return;
  }
  if (blocking_threads_.size() < options_.max_blocking_threads) {
    auto t = start([this] { blocking_loop(); });
    if (t) {
      blocking_threads_.push_back(std::move(*t));
      return;
    }
    if (blocking_threads_.empty()) {
      lock.unlock();
      fatal("failed to start a thread for blocking work: " + t.error());
    }
  }
  // At the limit: the task waits for a blocking thread to come free.
  blocking_cv_.notify_one();
}

void Runtime::blocking_loop() {
  std::unique_lock lock(blocking_mu_);
  while (true) {
    if (blocking_stopping_) return;
    if (blocking_queue_.empty()) {
      ++blocking_idle_;
      blocking_cv_.wait(lock);
      --blocking_idle_;
      continue;
    }
    Task task = std::move(blocking_queue_.front());
    blocking_queue_.pop();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

namespace {

void join(std::thread& t) {
  if (!t.joinable()) return;
  // The threads run the runtime's own loops, which would touch the runtime after it is gone.
  if (t.get_id() == std::this_thread::get_id()) fatal("a runtime was shut down by its own task");
  t.join();
}

}  // namespace

void Runtime::shutdown() {
  stop_.request_stop();
  std::vector<Timed> dropped;
  std::queue<Task> dropped_blocking;
  std::vector<std::thread> workers;
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    while (!queue_.empty()) {
      dropped.push_back(Timed{queue_.top().due, queue_.top().seq, std::move(queue_.top().task)});
      queue_.pop();
    }
    workers.swap(workers_);
  }
  {
    std::lock_guard lock(blocking_mu_);
    blocking_stopping_ = true;
    dropped_blocking.swap(blocking_queue_);
    blocking.swap(blocking_threads_);
  }
  cv_.notify_all();
  blocking_cv_.notify_all();
  for (auto& t : workers) join(t);
  for (auto& t : blocking) join(t);
  // Dropped tasks are destroyed here, outside every lock, since destroying one may run code.
}

}  // namespace ks::runtime
