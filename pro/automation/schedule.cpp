#include "pro/automation/schedule.hpp"

namespace quorsel::pro::automation {

namespace {

using std::chrono::days;

constexpr auto kDay = std::chrono::seconds(86400);

// `after`'s UTC date at `time`.
Instant same_day_at(Instant after, TimeOfDay time) {
  return checked_add(Instant(std::chrono::floor<days>(after)), time);
}

// Monday 0 ... Sunday 6.
unsigned weekday_index(Instant at) {
  return std::chrono::weekday(std::chrono::floor<days>(at)).iso_encoding() - 1;
}

}  // namespace

Expected<std::optional<Instant>, ZeroInterval> next_run_after(const ScheduleTask& task, Instant after) {
  using Answer = std::optional<Instant>;
  if (!task.enabled) return Answer{};
  if (const auto* once = std::get_if<Once>(&task.schedule)) return once->at > after ? Answer(once->at) : Answer{};
  if (const auto* daily = std::get_if<Daily>(&task.schedule)) {
    const Instant c = same_day_at(after, daily->time);
    return c > after ? Answer(c) : Answer(same_day_at(checked_add(after, kDay), daily->time));
  }
  if (const auto* weekly = std::get_if<Weekly>(&task.schedule)) {
    Instant c = same_day_at(after, weekly->time);
    for (int k = 0; k < 8; ++k, c = checked_add(c, kDay)) {
      if (weekday_index(c) == weekly->weekday && c > after) return Answer(c);
    }
    return Answer{};
  }
  const auto& every = std::get<EveryDays>(task.schedule);
  if (every.days == 0) return ZeroInterval{};
  Instant c = same_day_at(after, every.time);
  if (c > after) return Answer(c);
  for (int k = 0; k < 400; ++k) {
    c = checked_add(c, every.days * kDay);
    if (c > after) return Answer(c);
  }
  return Answer{};
}

}  // namespace quorsel::pro::automation
