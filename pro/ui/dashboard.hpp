#pragma once
// The insight dashboard: the newest disk use, upcoming runs of the enabled
// tasks, the trend and the forecast.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pro/automation/schedule.hpp"
#include "pro/forecast/forecast.hpp"
#include "pro/history/history.hpp"

namespace quorsel::pro::ui {

struct NextRun {
  std::string task_id;
  std::string title;
  std::string rule_set_id;
  std::string at;  // RFC 3339
  bool dry_run = true;
};

struct DashboardSummary {
  std::optional<uint64_t> latest_used_bytes;
  std::vector<NextRun> next_runs;  // at most 5, in task order
  std::optional<history::TrendSummary> trend;
  std::optional<forecast::Forecast> forecast;
  uint64_t snapshot_count = 0;
  uint64_t task_count = 0;
  uint64_t enabled_task_count = 0;
};

DashboardSummary build_dashboard(const history::HistoryStore& history, const std::optional<forecast::Forecast>& forecast,
                                 const std::vector<automation::ScheduleTask>& tasks, Instant now);

}  // namespace quorsel::pro::ui
