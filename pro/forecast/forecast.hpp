#pragma once
// A least-squares line through the used bytes of a history, extrapolated a
// number of whole days past its last snapshot.

#include <cstdint>
#include <string>
#include <vector>

#include "pro/expected.hpp"
#include "pro/history/history.hpp"

namespace quorsel::pro::forecast {

struct ForecastPoint {
  uint64_t value = 0;  // predicted used bytes
  Instant at;
};

struct Forecast {
  std::vector<ForecastPoint> points;  // day 1 first
  uint64_t samples = 0;
  double span_days = 0;
  double slope_bytes_per_day = 0;
  double rmse_bytes = 0;
  uint64_t band_low = 0;
  uint64_t band_high = 0;
};

struct ForecastError {
  enum class Kind { NotEnoughSnapshots, ZeroSpan };
  Kind kind;
  uint64_t count = 0;  // NotEnoughSnapshots: snapshots given
  // "not enough snapshots: need at least 2, got N" or
  // "snapshots span zero or negative time".
  std::string text() const;
};

// The fit over `snapshots` (in recorded order) and `days` daily points.
Expected<Forecast, ForecastError> forecast(const std::vector<history::StorageSnapshot>& snapshots, uint32_t days);

// `v` taken to the nearest integer (halves away from zero) as an unsigned
// 64-bit count: NaN and anything below 0 give 0, 2^64 and above the largest
// value.
uint64_t saturating_round(double v);

}  // namespace quorsel::pro::forecast
