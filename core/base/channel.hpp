#pragma once
// Channels between threads: many senders, one receiving side.
//
//   auto [tx, rx] = channel::unbounded<Task>();   // send never blocks
//   auto [tx, rx] = channel::bounded<int>(1);     // send waits while full
//
// - `Sender<T>` is copyable; every copy is a sender. When the last sender is
//   destroyed (also while an exception unwinds its owner), the channel is
//   closed: the receiver drains what is queued and then sees `Closed`.
// - `Receiver<T>` is move-only. When it is destroyed, queued values are
//   dropped, blocked senders wake, and every later `send` drops its value and
//   answers false. Its receive operations are thread-safe, so one receiver may
//   be shared (through a shared_ptr) by several consuming threads.
// - Values are delivered in the order they were sent by one sender; values of
//   different senders interleave in the order their sends took the lock.
//
// Both sides keep the shared state alive, so either may outlive the other
// (a detached producer may send long after its caller stopped listening).

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorsel::core::base::channel {

enum class RecvStatus {
  Value,    // a value was received
  Timeout,  // the time ran out first; the channel may still deliver later
  Closed,   // every sender is gone and nothing is queued
};

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;  // set exactly when status == Value

  explicit operator bool() const { return status == RecvStatus::Value; }
};

namespace detail {
template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  const size_t capacity;  // 0: unbounded
  size_t senders = 1;
  bool receiver_alive = true;

  bool closed() const { return senders == 0; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`. On a bounded channel, waits while the channel is full.
  // Returns false, dropping the value, when the receiver is gone.
  bool send(T value) {
    assert(s_ && "send on a moved-from sender");
    std::unique_lock lock(s_->mu);
    if (s_->capacity != 0) {
      s_->not_full.wait(lock, [&] { return !s_->receiver_alive || s_->queue.size() < s_->capacity; });
    }
    if (!s_->receiver_alive) {
      lock.unlock();
      return false;  // `value` is destroyed here, outside the lock
    }
    s_->queue.push_back(std::move(value));
    lock.unlock();
    s_->not_empty.notify_one();
    return true;
  }

  // True while the receiver exists.
  bool receiver_alive() const {
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive;
  }

 private:
  template <class U>
  friend struct Channel;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  void release() noexcept {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    // Every waiting consumer must see the close, not just one.
    if (last) s_->not_empty.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Waits for the next value; none once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->not_empty.wait(lock, [&] { return !s_->queue.empty() || s_->closed(); });
    return pop(lock);
  }

  // Waits at most until `deadline` (steady clock).
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    if (!s_->not_empty.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->closed(); })) {
      return {RecvStatus::Timeout, std::nullopt};
    }
    auto v = pop(lock);
    if (!v) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Value, std::move(v)};
  }

  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Takes a queued value without waiting.
  Received<T> try_recv() {
    std::unique_lock lock(s_->mu);
    if (s_->queue.empty()) return {s_->closed() ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
    return {RecvStatus::Value, pop(lock)};
  }

 private:
  template <class U>
  friend struct Channel;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // Called with the lock held and the predicate true; releases the lock.
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    const bool bounded = s_->capacity != 0;
    lock.unlock();
    if (bounded) s_->not_full.notify_one();
    return v;
  }

  void release() noexcept {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
    s_->not_full.notify_all();
    s_.reset();
    // `dropped` is destroyed here, outside the lock: a queued value may own a
    // sender of this very channel.
  }

  std::shared_ptr<detail::State<T>> s_;
};

// Both ends of a new channel; use with a structured binding.
template <class T>
struct Channel {
  Sender<T> tx;
  Receiver<T> rx;

  static Channel make(size_t capacity) {
    auto s = std::make_shared<detail::State<T>>(capacity);
    return Channel{Sender<T>(s), Receiver<T>(s)};
  }
};

template <class T>
Channel<T> unbounded() {
  return Channel<T>::make(0);
}

// A channel that holds at most `capacity` (at least 1) values.
template <class T>
Channel<T> bounded(size_t capacity) {
  assert(capacity >= 1 && "a bounded channel holds at least one value");
  return Channel<T>::make(capacity < 1 ? 1 : capacity);
}

}  // namespace quorsel::core::base::channel
