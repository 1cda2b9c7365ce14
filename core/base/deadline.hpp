#pragma once
// Deadlines: a one-shot hand-over between a worker that may run for ever and
// a waiter that gives up at a point on the steady clock.
//
//   auto [promise, future] = deadline::make<int>();
//   ... the worker (owning `promise`): promise.start(); promise.set(42);
//   ... the waiter: if (future.wait_until(t) == deadline::Wait::Ready) use(future.take());
//
// The worker owns the promise and the waiter the future; the shared state
// lives as long as either, so a waiter may leave early and a worker may
// finish late. A promise destroyed without a value (the worker threw, or
// dropped it) wakes the waiter at once with `Abandoned`, without waiting out
// the deadline.
//
// `run_detached` runs a function on a detached, named, guarded thread and
// waits for its value at most a given time; the thread is never stopped: when
// the deadline passes it runs on and its value is dropped.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/logger.hpp"

namespace quorsel::core::base::deadline {

using Clock = std::chrono::steady_clock;

enum class Wait {
  Ready,      // the awaited event happened
  TimedOut,   // the deadline passed first
  Abandoned,  // the promise was destroyed without a value
};

namespace detail {
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool started = false;
  Clock::time_point started_at;
  bool abandoned = false;
  int start_waiters = 0;  // waiters that want to hear about `start`
};
}  // namespace detail

template <class T>
class Future;

template <class T>
class Promise {
 public:
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& o) noexcept {
    if (this != &o) {
      abandon();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { abandon(); }

  // Marks the work as started (see Future::wait_started_until).
  void start() {
    const auto now = Clock::now();
    std::unique_lock lock(s_->mu);
    if (!s_->started) s_->started_at = now;
    s_->started = true;
    const bool wake = s_->start_waiters > 0;
    lock.unlock();
    if (wake) s_->cv.notify_all();
  }

  // Hands the value over; the promise is spent afterwards.
  void set(T value) {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->started) s_->started_at = Clock::now();
      s_->started = true;
      s_->value.emplace(std::move(value));
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  template <class U>
  friend std::pair<Promise<U>, Future<U>> make();
  explicit Promise(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  void abandon() noexcept {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->abandoned = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Future {
 public:
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  // Waits until the value is there (Ready), the promise is gone without one
  // (Abandoned) or `deadline` passes (TimedOut).
  Wait wait_until(Clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, deadline, [&] { return s_->value.has_value() || s_->abandoned; });
    return status();
  }

  // Waits until the work has started or ended; Ready means started (a value
  // may already be there), Abandoned that it ended without a value.
  Wait wait_started_until(Clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    ++s_->start_waiters;
    s_->cv.wait_until(lock, deadline, [&] { return s_->started || s_->abandoned; });
    --s_->start_waiters;
    if (s_->started) return Wait::Ready;
    return s_->abandoned ? Wait::Abandoned : Wait::TimedOut;
  }

  // When the work started, once it has.
  std::optional<Clock::time_point> started_at() const {
    std::lock_guard lock(s_->mu);
    if (!s_->started) return std::nullopt;
    return s_->started_at;
  }

  // The value, when it is there (moved out: a second call answers none).
  std::optional<T> take() {
    std::lock_guard lock(s_->mu);
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

 private:
  template <class U>
  friend std::pair<Promise<U>, Future<U>> make();
  explicit Future(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  Wait status() const {
    if (s_->value.has_value()) return Wait::Ready;
    return s_->abandoned ? Wait::Abandoned : Wait::TimedOut;
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Promise<T>, Future<T>> make() {
  auto s = std::make_shared<detail::State<T>>();
  return {Promise<T>(s), Future<T>(s)};
}

// Runs `fn()` on a new detached thread named `name` (guarded: an exception is
// logged at PANIC) and waits for its value at most `limit`. Answers none when
// the limit passed first or `fn` threw; in the latter case at once.
template <class F>
auto run_detached(std::string name, Clock::duration limit, F fn) -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "run_detached needs a function that returns a value");
  const auto deadline = Clock::now() + limit;
  auto [promise, future] = make<R>();
  logger::spawn_detached(std::move(name), [p = std::move(promise), fn = std::move(fn)]() mutable {
    // Moved into the body, so a throwing `fn` abandons the promise while the
    // exception unwinds, before it is logged.
    Promise<R> mine = std::move(p);
    mine.set(fn());
  });
  if (future.wait_until(deadline) != Wait::Ready) return std::nullopt;
  return future.take();
}

}  // namespace quorsel::core::base::deadline
