/*
 * Computes the next run of a task from its schedule kind and a reference instant. Each recurring
 * kind starts from the reference's own UTC date at the set time and moves ahead by whole days
 * until the result is strictly later. Day steps saturate, so far dates end at the last instant and
 * do not overflow.
 */
#include "pro/automation/schedule.hpp"

#include <limits>

namespace quorsel::pro::automation {

namespace {

using std::chrono::days;

constexpr auto kDay = std::chrono::seconds(86400);

// `after`'s UTC date at `time`.
Instant same_day_at(Instant after, TimeOfDay time) {
  return saturating_add(Instant(std::chrono::floor<days>(after)), time);
}

// `at` moved `n` days ahead, held at the last representable instant.
Instant days_later(Instant at, uint64_t n) {
  constexpr auto kDayNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(kDay).count();
  // Checked before multiplying, which would overflow: 106751 days still fit in 64-bit nanoseconds,
  // 106752 do not.
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / kDayNanos)) return Instant::max();
  return saturating_add(at, std::chrono::nanoseconds(static_cast<int64_t>(n) * kDayNanos));
}

// Monday 0 ... Sunday 6.
unsigned weekday_index(Instant at) {
  // ISO numbers Monday 1 to Sunday 7, hence the minus one.
  return std::chrono::weekday(std::chrono::floor<days>(at)).iso_encoding() - 1;
}

}  // namespace

Expected<std::optional<Instant>, ZeroInterval> next_run_after(const ScheduleTask& task, Instant after) {
  using Answer = std::optional<Instant>;
  if (!task.enabled) return Answer{};
  if (const auto* once = std::get_if<Once>(&task.schedule)) return once->at > after ? Answer(once->at) : Answer{};
  if (const auto* daily = std::get_if<Daily>(&task.schedule)) {
    const Instant c = same_day_at(after, daily->time);
    // Strictly later: with a time of 03:00, 02:59 gives today, but 03:00 exactly gives tomorrow.
    if (c > after) return Answer(c);
    // Past the last representable day the date floors back to it: held at the end.
    const Instant tomorrow = same_day_at(days_later(after, 1), daily->time);
    if (tomorrow > after) return Answer(tomorrow);
    return after < Instant::max() ? Answer(Instant::max()) : Answer{};
  }
  if (const auto* weekly = std::get_if<Weekly>(&task.schedule)) {
    Instant c = same_day_at(after, weekly->time);
    // Eight candidates, not seven: when today is the weekday but its time has passed, the answer
    // is the same weekday next week.
    for (int k = 0; k < 8; ++k, c = days_later(c, 1)) {
      if (weekday_index(c) == weekly->weekday && c > after) return Answer(c);
    }
    return Answer{};
  }
  const auto& every = std::get<EveryDays>(task.schedule);
  // An interval of zero would leave the candidate in place on every step.
  if (every.days == 0) return ZeroInterval{};
  Instant c = same_day_at(after, every.time);
  if (c > after) return Answer(c);
  for (int k = 0; k < 400; ++k) {
    c = days_later(c, every.days);
    if (c > after) return Answer(c);
  }
  return Answer{};
}

}  // namespace quorsel::pro::automation
