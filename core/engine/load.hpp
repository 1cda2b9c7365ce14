#pragma once
// The adaptive concurrency gate of the I/O pool.
//
// Every job of the pool passes `gated_run`, which admits at most `limit` jobs
// at once. The limit moves between 2 and a growth cap: every time-out that a
// caller reports halves it at once; a quiet adjustment period (at least 1.2 s,
// at least 8 jobs completed, no time-out, smoothed job time at most 80 ms)
// raises it by 2; a smoothed job time above 300 ms halves it.
//
// Lock order: the adjust lock before the gate mutex. No lock is held while a
// job runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quorsel::core::engine::load {

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;

// The number of processors this process may run on (its affinity mask), or
// none when it cannot be read.
std::optional<unsigned> available_processors();

// The first `limit`: 8 when the processor count is unknown, else the count
// held between 4 and 8.
unsigned first_limit(std::optional<unsigned> cpus);

// The growth cap of `limit`, which is also the I/O pool's worker count: 16
// when the processor count is unknown or below 8, else twice it, at most 32.
unsigned pool_width(std::optional<unsigned> cpus);

struct Gate {
  unsigned in_flight = 0;  // jobs now running under the gate
  unsigned limit = 0;      // jobs allowed at once
};

struct Load {
  explicit Load(std::optional<unsigned> cpus = available_processors(), Clock clock = {});
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Runs `task` on the calling thread once the gate admits it, then records
  // its duration. The slot is given back also when `task` throws (the
  // exception goes on to the caller, and the duration is not recorded).
  template <class F>
  void gated_run(F&& task) {
    admit();
    struct Release {
      Load& l;
      ~Release() { l.release(); }
    } release_slot{*this};
    const TimePoint start = now();
    std::forward<F>(task)();
    finished(now() - start);
  }

  // Re-evaluates `limit` (see the file comment). Without `force` nothing
  // happens within 1.2 s of the last adjustment.
  void maybe_adjust(bool force);

  // Counts one time-out reported by a caller and forces an adjustment.
  void report_timeout();

  unsigned current_limit();

  // The parts of gated_run, public for tests of a saturated gate.
  void admit();
  void release();
  void finished(std::chrono::steady_clock::duration took);

  TimePoint now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

  std::mutex gate_mu;
  Gate gate;
  std::mutex adjust_mu;
  TimePoint last_adjust;  // guarded by adjust_mu
  std::condition_variable admission;
  std::atomic<uint64_t> ewma_us{0};  // smoothed job duration, 0 until a job ended
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> timeouts{0};
  const unsigned cap;
  const Clock clock;  // empty: the steady clock
};

// The process-wide gate, created on first use.
Load& load();

}  // namespace quorsel::core::engine::load
