/*
 * Fills one summary from the history, the task list and a ready-made forecast, reading them
 * without changing them. A trend that fails leaves its field empty and the rest is still built.
 */
#include "pro/ui/dashboard.hpp"

namespace quorsel::pro::ui {

DashboardSummary build_dashboard(const history::HistoryStore& history, const std::optional<forecast::Forecast>& forecast,
                                 const std::vector<automation::ScheduleTask>& tasks, Instant now) {
  DashboardSummary out;
  if (auto trend = history.trend(std::nullopt); trend.ok()) out.trend = std::move(trend).value();
  for (const auto& task : tasks) {
    if (!task.enabled) continue;
    ++out.enabled_task_count;
    // The list stops at five but the count goes on: seven enabled tasks can give
    // enabled_task_count 7 and five runs.
    if (out.next_runs.size() == 5) continue;
    const auto next = automation::next_run_after(task, now);
    // A task whose next run fails or does not exist is counted but takes no place in the list.
    if (next.ok() && next.value()) {
      out.next_runs.push_back({task.id, task.title, task.rule_set_id, to_rfc3339(*next.value()), task.dry_run});
    }
  }
  if (!history.snapshots().empty()) out.latest_used_bytes = history.snapshots().back().used_bytes;
  out.snapshot_count = history.snapshots().size();
  out.forecast = forecast;
  out.task_count = tasks.size();
  return out;
}

}  // namespace quorsel::pro::ui
