#pragma once
// The I/O worker pool: a fixed set of threads ("quorsel-io-0", ...) that run
// blocking jobs (folder listings, child processes) under the concurrency gate
// of core/engine/load.hpp, so that a scan never waits on a stalled disk
// without bound.
//
// `run_with_timeout` queues a job and waits first for a worker and the gate to
// start it (at most 30 s), then for its value (at most `limit` from its
// start). Either wait running out counts a time-out against the gate. A job
// that is given up on is never stopped: it keeps its worker and its gate slot
// until it returns, and its value is dropped. A job that throws is logged; its
// worker lives on and the caller gets none.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/channel.hpp"
#include "core/base/deadline.hpp"
#include "core/engine/load.hpp"

namespace quorsel::core::engine::io_pool {

using Clock = std::chrono::steady_clock;

// How long a queued job may wait for a worker and the gate.
inline constexpr Clock::duration kStartWait = std::chrono::seconds(30);

// A boxed one-shot job without arguments or result; move-only.
class Task {
 public:
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  explicit Task(F fn) : impl_(std::make_unique<Impl<F>>(std::move(fn))) {}

  // A job that passes the gate itself, once for each blocking step it takes
  // (a folder walk's runner, which lists many folders one after the other).
  // The pool runs it without admitting it first.
  template <class F>
  static Task self_gated(F fn) {
    Task t(std::move(fn));
    t.self_gated_ = true;
    return t;
  }

  void operator()() { impl_->call(); }
  explicit operator bool() const { return impl_ != nullptr; }
  bool is_self_gated() const { return self_gated_; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
  bool self_gated_ = false;
};

struct Pool {
  base::channel::Sender<Task> tx;
  std::vector<std::thread> workers;  // never joined: the pool lives until the process ends
};

// The process-wide pool, started on first use with load::pool_width workers.
Pool& pool();

// Runs `task` under the process-wide gate on the calling thread (the
// workers' step; a self-gated task is run as it is).
void gated_run(Task& task);

// Runs `job()` on the pool and answers its value, or none when the job did
// not start within `start_wait`, did not return within `limit` of its start,
// threw, or could not be queued.
template <class F>
auto run_with_timeout(F job, Clock::duration limit, Clock::duration start_wait = kStartWait)
    -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "run_with_timeout needs a job that returns a value");

  auto [promise, future] = base::deadline::make<R>();
  Task task([p = std::move(promise), job = std::move(job)]() mutable {
    base::deadline::Promise<R> mine = std::move(p);  // a throwing job abandons it at once
    mine.start();
    mine.set(job());
  });
  const auto queued = Clock::now();
  if (!pool().tx.send(std::move(task))) return std::nullopt;

  // Sleep until the earlier of the two deadlines could pass; the worker does
  // not need to wake us when the job starts in time, which keeps a fast job
  // at one wake-up.
  base::deadline::Wait w = future.wait_until(queued + std::min(limit, start_wait));
  if (w == base::deadline::Wait::TimedOut) {
    const base::deadline::Wait started = future.wait_started_until(queued + start_wait);
    if (started != base::deadline::Wait::Ready) {  // not started in time, or dropped unstarted
      load::load().report_timeout();
      return std::nullopt;
    }
    w = future.wait_until(*future.started_at() + limit);
    if (w == base::deadline::Wait::TimedOut) {
      load::load().report_timeout();
      return std::nullopt;
    }
  }
  if (w == base::deadline::Wait::Abandoned) return std::nullopt;  // the job threw: not a time-out
  return future.take();
}

// The captured output of a child process.
struct CommandOutput {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // standard output, bytes
  std::string err;     // standard error, bytes
};

struct CommandOutcome {
  enum class Kind {
    Success,      // exited with code 0; see output
    NonZeroExit,  // any other end, a signal included; see output
    SpawnError,   // could not be started or read; see error
    TimedOut,     // did not start or end in time (it is not stopped)
  };
  Kind kind = Kind::TimedOut;
  CommandOutput output;
  std::string error;
};

// Runs `program` with `args` on the pool with a time limit. The child inherits
// the environment and working folder and gets no standard input. A child that
// runs past the limit is not stopped.
CommandOutcome command_output_checked(const std::string& program, const std::vector<std::string>& args,
                                      Clock::duration limit);

}  // namespace quorsel::core::engine::io_pool
