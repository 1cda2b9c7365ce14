#pragma once
// The insight commands: history, forecast, explanation, ranking of temporary
// files, the premium rules and the schedule status. Each call builds what it
// needs from the current disk use and keeps nothing.

#include <cstdint>
#include <optional>

#include "core/base/config.hpp"
#include "pro/automation/schedule.hpp"
#include "pro/history/history.hpp"
#include "shell/commands/args.hpp"
#include "shell/commands/pro_args.hpp"

namespace quorsel::shell::commands {

// Two snapshots of the current disk use under the category "disk-used": one
// stamped a day before `now`, one at `now`.
pro::history::HistoryStore real_history_store(pro::Instant now);

// The same history for a given used-bytes figure.
pro::history::HistoryStore two_snapshot_history(uint64_t used_bytes, pro::Instant now);

// The built-in scheduled clean-up: a dry run every `interval_days` days (0
// counts as 1) at 03:00 UTC.
pro::automation::ScheduleTask builtin_schedule_task(uint32_t interval_days, bool enabled);

// When the built-in schedule is next due: none while it is off; N days after
// the last run while that lies ahead (the last run counted only when it is set,
// representable and not after `now`); otherwise the next run after `now`.
std::optional<pro::Instant> scheduled_due(const core::base::config::AppConfig& config, pro::Instant now);

// Bodies of the commands at a given instant (the handlers pass the current one).
Json build_pro_history(const pro::history::HistoryStore& history);
Json build_pro_forecast(const pro::history::HistoryStore& history);
Json build_pro_intelligence();
Result<Json> build_premium_rules();
Json build_pro_automation_status(const core::base::config::AppConfig& config, pro::Instant now);

// The handlers.
Json pro_history();
Json pro_forecast();
Json pro_ai_explain(const ProAiExplainArgs& args);
Json pro_intelligence();
Result<Json> premium_rules();
Json pro_automation_status();

}  // namespace quorsel::shell::commands
