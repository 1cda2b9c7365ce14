#pragma once
// The schedule worker: while the scheduled clean-up is on, it wakes at each
// due time, measures the disk, logs one dry-run line and records the time of
// the run in the settings. It never touches a file of the user's.

#include <chrono>
#include <functional>

#include "pro/history/instant.hpp"

namespace quorsel::shell::commands {

struct ScheduleWorkerClock {
  std::function<pro::Instant()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The worker's checks, repeated until `stop()` answers true (checked before
// each one). `on_tick` sees each tick's instant after its settings write.
void run_schedule_loop(const ScheduleWorkerClock& clock, const std::function<bool()>& stop,
                       const std::function<void(pro::Instant)>& on_tick = {});

// The thread body: the loop on the system clock with real sleeps; never returns.
[[noreturn]] void start_schedule_worker();

}  // namespace quorsel::shell::commands
