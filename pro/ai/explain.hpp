#pragma once
// Four plain-language sentences about the disk's trend, forecast and the
// largest categories, by fixed rules (no model, no network).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pro/forecast/forecast.hpp"
#include "pro/history/history.hpp"

namespace quorsel::pro::ai {

struct ExplanationInput {
  std::optional<uint64_t> last_freed_bytes;
  std::vector<std::pair<std::string, uint64_t>> categories;  // largest first, as the caller gives them
  const history::TrendSummary* trend = nullptr;              // absent: null
  const forecast::Forecast* forecast = nullptr;              // absent: null
};

struct Explanation {
  std::string summary;
  std::string trend_text;
  std::string forecast_text;
  std::string advice;
};

Explanation explain(const ExplanationInput& input);

// "12.3 GB": decimal gigabytes with one decimal.
std::string gb_text(double bytes);

}  // namespace quorsel::pro::ai
