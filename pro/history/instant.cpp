/*
 * Does the arithmetic and text conversion for UTC instants held as signed 64-bit nanoseconds since
 * 1970. Additions detect overflow and then either throw or clamp, while conversions from outside
 * values return none when the result does not fit. Both text forms share `date_and_time`, and
 * `parse_rfc3339` reads back what `to_rfc3339` writes for four-digit years.
 */
#include "pro/history/instant.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace quorsel::pro {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The fraction digits of `nanos` (0 to 999'999'999): "", 3, 6 or 9 digits.
std::string fraction_text(int64_t nanos) {
  if (nanos == 0) return "";
  // 500'000'000 gives ".500" and 1'500'000 gives ".001500"; the zero padding keeps the place
  // value.
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// (date, time of day with its fraction) of `at`.
std::string date_and_time(Instant at, char separator) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: one nanosecond before
  // the epoch is 1969-12-31 23:59:59.999999999.
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd{day};
  const int64_t in_day = (at - day).count();
  const int64_t secs = in_day / kNanosPerSecond;
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator, secs / 3600,
                     secs / 60 % 60, secs % 60, fraction_text(in_day % kNanosPerSecond));
}

// The digits of text[pos, pos+n) as a number; none when any is not a digit.
std::optional<int> digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (size_t k = pos; k < pos + n; ++k) {
    // Signs and blanks are refused too, so "+5" is not a two-digit number.
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
    value = value * 10 + (text[k] - '0');
  }
  return value;
}

}  // namespace

// The system clock's tick differs between platforms, so it is converted to nanoseconds.
Instant now_utc() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

Instant checked_add(Instant at, nanoseconds by) {
  int64_t sum = 0;
  // Signed overflow is undefined in C++, so the builtin reports it instead of a check on the
  // finished sum.
  if (__builtin_add_overflow(at.time_since_epoch().count(), by.count(), &sum)) {
    throw std::overflow_error("instant out of the representable range");
  }
  return Instant(nanoseconds(sum));
}

Instant saturating_add(Instant at, nanoseconds by) {
  int64_t sum = 0;
  if (__builtin_add_overflow(at.time_since_epoch().count(), by.count(), &sum)) {
    // The sign of `by` tells which end was passed, since a sum can exceed the maximum only with a
    // positive step.
    return by.count() > 0 ? Instant::max() : Instant::min();
  }
  return Instant(nanoseconds(sum));
}

std::optional<Instant> from_unix_seconds(uint64_t secs) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / kNanosPerSecond);
  // Compared while still unsigned, so a huge count cannot turn negative in the cast; the limit is
  // 9223372036 seconds.
  if (secs > kMax) return std::nullopt;
  return Instant(nanoseconds(static_cast<int64_t>(secs) * kNanosPerSecond));
}

int64_t whole_seconds_between(Instant from, Instant to) {
  // The nanosecond difference itself may not fit in 64 bits: take seconds and
  // the rest apart, then truncate the sum toward zero.
  const int64_t a = from.time_since_epoch().count(), b = to.time_since_epoch().count();
  int64_t secs = b / kNanosPerSecond - a / kNanosPerSecond;
  int64_t rest = b % kNanosPerSecond - a % kNanosPerSecond;  // |rest| < 2 s
  // Happens when the instants lie on opposite sides of 1970: from -0.6 s to 0.6 s gives 0 seconds
  // and a rest of 1.2 s, which becomes 1 and 0.2.
  if (rest >= kNanosPerSecond) {
    ++secs;
    rest -= kNanosPerSecond;
  } else if (rest <= -kNanosPerSecond) {
    --secs;
    rest += kNanosPerSecond;
  }
  // Opposite signs mean the last second is not complete: from 1.9 s to 2.1 s gives 1 and -0.8 s,
  // so the answer is 0.
  if (secs > 0 && rest < 0) return secs - 1;
  if (secs < 0 && rest > 0) return secs + 1;
  return secs;
}

std::string to_rfc3339(Instant at) { return date_and_time(at, 'T') + "+00:00"; }

std::string to_display_utc(Instant at) { return date_and_time(at, ' ') + " UTC"; }

// The shortest valid text has 19 characters of date and time plus a one-letter zone; the length
// test comes first because the fixed positions are indexed directly.
std::optional<Instant> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // A leap second written as 60 is refused.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Rejects days the month does not have, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused, not rounded away.
      if (++n > 9) return std::nullopt;
      fraction = fraction * 10 + (text[pos++] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" reads as 5 and becomes 500'000'000.
    for (; n < 9; ++n) fraction *= 10;
  }
  const std::string_view zone = text.substr(pos);
  // Compares the whole remainder, so text after the zone is refused as well.
  if (zone != "Z" && zone != "z" && zone != "+00:00") return std::nullopt;
  // Days since the epoch and the seconds of the day, checked against the
  // nanosecond range.
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const int64_t secs = days * 86'400 + *h * 3600 + *mi * 60 + *s;
  int64_t total = 0;
  // The fraction is added even before 1970: 23:59:59.5 on 1969-12-31 is -1 s plus 0.5 s.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) || __builtin_add_overflow(total, fraction, &total)) {
    return std::nullopt;
  }
  return Instant(nanoseconds(total));
}

}  // namespace quorsel::pro
