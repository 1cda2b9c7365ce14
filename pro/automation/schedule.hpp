#pragma once
// Scheduled clean-up tasks and when they next run. All times are UTC.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pro/expected.hpp"
#include "pro/history/instant.hpp"

namespace quorsel::pro::automation {

// A time of day: nanoseconds since midnight.
using TimeOfDay = std::chrono::nanoseconds;

struct Once {
  Instant at;
};
struct Daily {
  TimeOfDay time;
};
struct Weekly {
  uint8_t weekday = 0;  // Monday 0 ... Sunday 6
  TimeOfDay time;
};
struct EveryDays {
  uint32_t days = 1;
  TimeOfDay time;
};
using ScheduleKind = std::variant<Once, Daily, Weekly, EveryDays>;

struct ScheduleTask {
  std::string id;
  std::string title;
  std::string rule_set_id;
  ScheduleKind schedule;
  bool dry_run = true;
  bool enabled = false;
};

// An every-N-days schedule with N = 0.
struct ZeroInterval {};

// The longest interval of an every-N-days schedule that the settings accept
// (ten years): from any date of this and the next two centuries its next run
// is a date this library can write.
inline constexpr uint32_t kMaxIntervalDays = 3650;

// The first run strictly later than `after`, none when the task is off or
// never runs again. Every-N-days counts from `after`'s own date: today at the
// time while that is still ahead, else N days from today. Never throws: a run
// beyond the last representable instant is given as that instant.
Expected<std::optional<Instant>, ZeroInterval> next_run_after(const ScheduleTask& task, Instant after);

}  // namespace quorsel::pro::automation
