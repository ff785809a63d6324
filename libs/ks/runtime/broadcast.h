#pragma once
// A bounded broadcast channel: every receiver gets every value sent after it subscribed, in the
// one order of the sends, each exactly once.
//
//   auto [tx, rx] = ks::runtime::channel<CoreEvent>(16384);
//   auto rx2 = tx.subscribe();            // sees only what is sent from now on
//   tx.send(ev);                          // never waits, never fails; nobody listening: dropped
//   auto v = rx2.recv();                  // blocks; Lagged(n) when n values were overwritten
//
// The ring holds `capacity` values; its slots are allocated as the sends first reach them, so a
// channel that carries a few values costs a few slots. A sender never waits for a slow
// receiver: it overwrites the oldest value, and that receiver's next receive reports how many
// values it missed; the receive after continues with the oldest value still kept. A value sent
// while nobody listens is dropped at once (nobody could ever receive it). Values stay in their
// slot until overwritten, so T should be small.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>
#include <utility>
#include <vector>

#include "base/debug.h"

namespace ks::runtime {

enum class RecvErrorTag : std::uint8_t { Lagged, Closed, Empty };

// Why a receive gave no value. Empty only comes from try_recv().
class RecvError {
 public:
  static RecvError lagged(std::uint64_t missed) { return {RecvErrorTag::Lagged, missed}; }
  static RecvError closed() { return {RecvErrorTag::Closed, 0}; }
  static RecvError empty() { return {RecvErrorTag::Empty, 0}; }

  RecvErrorTag tag() const { return tag_; }
  bool is_lagged() const { return tag_ == RecvErrorTag::Lagged; }
  bool is_closed() const { return tag_ == RecvErrorTag::Closed; }
  bool is_empty() const { return tag_ == RecvErrorTag::Empty; }
  // The values lost to the receiver; 0 unless lagged.
  std::uint64_t missed() const { return missed_; }

  bool operator==(const RecvError&) const = default;

  bool debug_fmt(base::Formatter& f) const {
    switch (tag_) {
      case RecvErrorTag::Lagged:
        return f.debug_tuple("Lagged").field(missed_).finish();
      case RecvErrorTag::Closed:
        return f.write("Closed");
      case RecvErrorTag::Empty:
        return f.write("Empty");
    }
    return f.write("?");
  }

 private:
  RecvError(RecvErrorTag t, std::uint64_t m) : tag_(t), missed_(m) {}
  RecvErrorTag tag_;
  std::uint64_t missed_;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable cv;
  const std::size_t capacity;
  // Position p lives in slots[p % capacity]; the vector grows (amortised) until it holds
  // `capacity` values and is reused from then on.
  std::vector<T> slots;
  std::uint64_t tail = 0;  // position of the next send
  std::size_t senders = 1;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  // The number of receivers that will see the value; with none, the value is dropped and
  // nothing else happens.
  std::size_t send(T value) const {
    auto& s = *state_;
    std::size_t receivers;
    {
      std::lock_guard lock(s.mu);
      receivers = s.receivers;
      if (receivers == 0) return 0;
      if (s.slots.size() < s.capacity) {
        s.slots.push_back(std::move(value));
      } else {
        s.slots[s.tail % s.capacity] = std::move(value);
      }
      ++s.tail;
    }
    s.cv.notify_all();
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_->capacity; }
  // The slots allocated so far (at most capacity()).
  std::size_t slots_in_use() const {
    std::lock_guard lock(state_->mu);
    return state_->slots.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<runtime::detail::BroadcastState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<runtime::detail::BroadcastState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(next_, o.next_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  // Blocks until a value, a lag report, or the end of the channel (every sender gone and every
  // kept value taken).
  std::expected<T, RecvError> recv() {
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return next_ != s.tail || s.senders == 0; });
    return take(s);
  }

  // recv() that gives up after `timeout`, reporting Empty.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_for(lock, timeout, [&] { return next_ != s.tail || s.senders == 0; }))
      return std::unexpected(RecvError::empty());
    return take(s);
  }

  // As recv(), and Closed as soon as `stop` is requested: for a receiver that lives as long as
  // the runtime carrying it, whose own handle keeps a sender alive.
  std::expected<T, RecvError> recv(std::stop_token stop) {
    auto& s = *state_;
    std::stop_callback wake(stop, [&s] {
      { std::lock_guard lock(s.mu); }
      s.cv.notify_all();
    });
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return next_ != s.tail || s.senders == 0 || stop.stop_requested(); });
    if (next_ == s.tail && stop.stop_requested()) return std::unexpected(RecvError::closed());
    return take(s);
  }

  std::expected<T, RecvError> try_recv() {
    auto& s = *state_;
    std::lock_guard lock(s.mu);
    if (next_ == s.tail && s.senders != 0) return std::unexpected(RecvError::empty());
    return take(s);
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  Receiver(std::shared_ptr<runtime::detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {}

  // With the lock held and something to report.
  std::expected<T, RecvError> take(runtime::detail::BroadcastState<T>& s) {
    if (next_ == s.tail) return std::unexpected(RecvError::closed());
    const std::uint64_t capacity = s.capacity;
    if (s.tail - next_ > capacity) {
      const std::uint64_t oldest = s.tail - capacity;
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return std::unexpected(RecvError::lagged(missed));
    }
    T value = s.slots[next_ % capacity];
    ++next_;
    return value;
  }

  std::shared_ptr<runtime::detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
  return Receiver<T>(state_, state_->tail);
}

// A channel of `capacity` slots (at least 1) with one sender and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<runtime::detail::BroadcastState<T>>(capacity ? capacity : 1);
  s->receivers = 1;
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace ks::runtime
