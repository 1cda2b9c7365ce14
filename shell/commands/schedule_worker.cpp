/*
 * Turns the saved schedule settings into dry-run ticks by a cycle of check, sleep and check again.
 * The settings are loaded afresh on both sides of the sleep, so a change saved by the page is
 * noticed without any signal to this thread. A tick stores its time in the same settings that the
 * next round reads to find its due time.
 */
#include "shell/commands/schedule_worker.hpp"

#include <thread>

#include "core/base/config.hpp"
#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"
#include "shell/commands/insights.hpp"

namespace quorsel::shell::commands {

namespace {

constexpr std::chrono::nanoseconds kHour = std::chrono::seconds(3600);

void tick(pro::Instant at, uint32_t interval_days) {
  // The subtraction is unsigned: without the test, more available than total would wrap to a huge
  // number.
  const auto [total, available] = core::platform::disk_info();
  const uint64_t used = available > total ? 0 : total - available;
  core::base::logger::infof("[scheduler] dry-run tick @ {} — 可关注占用 {} 字节，interval={} 天，deletes={}（仅建议，未删除任何文件）",
                      pro::to_rfc3339(at), used, interval_days, 0);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Only this key changes: a setting the page saved meanwhile stays.
  core::base::config::update_config([&](core::base::config::AppConfig& c) {
    // An instant before 1970 counts negative seconds and would wrap in the cast, so it is stored
    // as 0.
    c.schedule_last_run = secs < 0 ? 0 : static_cast<uint64_t>(secs);
    return true;
  });
}

}  // namespace

void run_schedule_loop(const ScheduleWorkerClock& clock, const std::function<bool()>& stop,
                       const std::function<void(pro::Instant)>& on_tick) {
  while (!stop()) {
    const auto due = scheduled_due(core::base::config::load_config(), clock.now());
    if (!due) {
      clock.sleep(kHour);
      continue;
    }
    const auto left = *due - clock.now();
    // No sleep exceeds an hour. Due in 20 minutes, it sleeps 20 minutes and then ticks; due in
    // five hours, it sleeps one, finds `due` still ahead and starts a new round.
    clock.sleep(left >= std::chrono::nanoseconds::zero() && left <= kHour ? left : kHour);
    const auto config = core::base::config::load_config();
    // The schedule may have been switched off during the sleep, so the flag is read from the fresh
    // settings.
    if (!config.schedule_enabled || clock.now() < *due) continue;
    const pro::Instant at = clock.now();
    tick(at, config.schedule_interval_days);
    if (on_tick) on_tick(at);
  }
}

void start_schedule_worker() {
  const ScheduleWorkerClock clock{pro::now_utc, [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
  run_schedule_loop(clock, [] { return false; });
  // The loop never ends; should it ever, the thread parks for good.
  for (;;) std::this_thread::sleep_for(kHour);
}

}  // namespace quorsel::shell::commands
