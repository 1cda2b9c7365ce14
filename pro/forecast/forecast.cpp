/*
 * Fits a straight line to used bytes against days since the first snapshot and reads future days
 * off it. `forecast` gathers the sums in one pass, solves for slope and intercept, measures the
 * residuals, then writes the daily points and a band around the last one. Snapshots must come in
 * time order, because the first and last set the span.
 */
#include "pro/forecast/forecast.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quorsel::pro::forecast {

std::string ForecastError::text() const {
  if (kind == Kind::NotEnoughSnapshots) return fmt::format("not enough snapshots: need at least 2, got {}", count);
  return "snapshots span zero or negative time";
}

uint64_t saturating_round(double v) {
  // Casting NaN or a negative double to an unsigned integer is undefined, so both leave here.
  if (std::isnan(v) || v <= 0) return 0;
  const double r = std::round(v);
  // 2^64 is exactly representable; every double below it converts exactly.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

Expected<Forecast, ForecastError> forecast(const std::vector<history::StorageSnapshot>& snapshots, uint32_t days) {
  const size_t n = snapshots.size();
  if (n < 2) return ForecastError{ForecastError::Kind::NotEnoughSnapshots, n};
  // Zero days is refused too, because the band below reads the last point.
  if (days == 0 || !(snapshots.back().taken_at > snapshots.front().taken_at)) {
    return ForecastError{ForecastError::Kind::ZeroSpan};
  }
  const Instant first = snapshots.front().taken_at;
  std::vector<double> xs, ys;
  xs.reserve(n);
  ys.reserve(n);
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const auto& s : snapshots) {
    const double x = static_cast<double>(whole_seconds_between(first, s.taken_at)) / 86400.0;
    const double y = static_cast<double>(s.used_bytes);
    xs.push_back(x);
    ys.push_back(y);
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  const double count = static_cast<double>(n);
  const double den = count * sxx - sx * sx;
  // Catches snapshots less than a second apart: their x values all truncate to 0, which would
  // divide by zero.
  if (std::fabs(den) < std::numeric_limits<double>::epsilon()) return ForecastError{ForecastError::Kind::ZeroSpan};
  // Values 100 and 110 at days 0 and 1 give slope 10 and intercept 100, so the next day is 120.
  const double slope = (count * sxy - sx * sy) / den;
  const double intercept = (sy - sx * slope) / count;
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    const double r = ys[i] - (xs[i] * slope + intercept);
    sse += r * r;
  }

  Forecast out;
  out.rmse_bytes = std::sqrt(sse / count);
  const double x_last = xs.back();
  for (uint32_t k = 1; k <= days; ++k) {
    // Widened to 64 bits first, as a 32-bit product would wrap after 49710 days.
    const Instant at = checked_add(snapshots.back().taken_at, std::chrono::seconds(int64_t{k} * 86400));
    const double v = slope * (x_last + k) + intercept;
    out.points.push_back({saturating_round(v), at});
  }
  const double last = static_cast<double>(out.points.back().value);
  const double w = 1.96 * out.rmse_bytes;
  // With a last point of 120 and an error of 10, the band is 100 to 140; a negative low end
  // becomes 0.
  out.band_low = saturating_round(last - w);
  out.band_high = saturating_round(last + w);
  out.samples = n;
  out.span_days = x_last;
  out.slope_bytes_per_day = slope;
  return out;
}

}  // namespace quorsel::pro::forecast
