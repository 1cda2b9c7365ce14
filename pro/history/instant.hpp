#pragma once
// The one time type of the insights: a UTC instant with nanosecond
// resolution (1677-09-21 to 2262-04-11), and its texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorsel::pro {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current instant.
Instant now_utc();

// `at` moved by `by`. An instant outside the representable range is a
// programming fault for the callers (they only move current times by days):
// throws std::overflow_error.
Instant checked_add(Instant at, std::chrono::nanoseconds by);

// `at` moved by `by`, held at the first or last representable instant when
// the sum lies beyond them: for times that may lie arbitrarily far ahead.
Instant saturating_add(Instant at, std::chrono::nanoseconds by);

// The instant of a count of Unix seconds; none when it cannot be represented.
std::optional<Instant> from_unix_seconds(uint64_t seconds);

// Whole seconds from `from` to `to`, a partial second dropped toward zero.
int64_t whole_seconds_between(Instant from, Instant to);

// RFC 3339 in UTC: "2024-05-01T03:00:00+00:00", with a fraction of 3, 6 or 9
// digits only when the instant has one, the shortest that is exact.
std::string to_rfc3339(Instant at);

// "2024-05-01 03:00:00.500 UTC": the date, a blank, the time of day (fraction
// as in to_rfc3339) and the zone name.
std::string to_display_utc(Instant at);

// Reads "YYYY-MM-DDTHH:MM:SS[.f{1,9}]" followed by "Z" or "+00:00"; none for
// anything else, an impossible date or time, or an unrepresentable instant.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace quorsel::pro
