/*
 * Builds the JSON answers of the insight commands from the pro modules. The history and forecast
 * handlers put one disk reading into a two-snapshot store and hand that store to a builder, so the
 * builders work on whatever store and instant they are given. Schedule questions go through one
 * task description and one due-time function, which the status answer shares. A failed trend or
 * forecast becomes an empty list or a text inside the answer; only the premium rules pass an error
 * to the caller.
 */
#include "shell/commands/insights.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/path.hpp"
#include "core/platform/platform.hpp"
#include "pro/ai/explain.hpp"
#include "pro/forecast/forecast.hpp"
#include "pro/intelligence/rank.hpp"
#include "pro/policy/premium_rules.hpp"
#include "types/text.hpp"

namespace quorsel::shell::commands {

namespace {

using pro::Instant;
using std::chrono::seconds;

constexpr uint32_t kForecastDays = 7;

// Total 500 and available 200 give 300. Available space above the total would wrap the unsigned
// subtraction, so such a reading counts as 0 used.
uint64_t used_bytes_now() {
  const auto [total, available] = core::platform::disk_info();
  return available > total ? 0 : total - available;
}

// Up to eight regular files of `dir` (links followed to their target) in
// listing order, with their sizes.
std::vector<pro::intelligence::ProCandidate> first_regular_files(const std::string& dir) {
  std::vector<pro::intelligence::ProCandidate> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  // The limit counts accepted files, not entries read: folders and skipped entries do not use up
  // the eight places.
  while (out.size() < 8) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = core::base::path::join(dir, name);
    struct stat st {};
    // A dangling link, or an entry removed since it was listed, fails `stat` and is passed over
    // without ending the listing.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({p, "temp", static_cast<uint64_t>(st.st_size), 0});
  }
  ::closedir(d);
  return out;
}

}  // namespace

pro::history::HistoryStore two_snapshot_history(uint64_t used_bytes, Instant now) {
  pro::history::HistoryStore store;
  const std::map<std::string, uint64_t> categories{{"disk-used", used_bytes}};
  (void)store.record({used_bytes, categories, pro::checked_add(now, -seconds(86400))});
  (void)store.record({used_bytes, categories, now});
  return store;
}

pro::history::HistoryStore real_history_store(Instant now) { return two_snapshot_history(used_bytes_now(), now); }

pro::automation::ScheduleTask builtin_schedule_task(uint32_t interval_days, bool enabled) {
  return {"builtin-scheduled-cleanup", "定时清理（仅 dry-run）", "premium-rules",
          pro::automation::EveryDays{interval_days == 0 ? 1 : interval_days, seconds(10800)}, true, enabled};
}

std::optional<Instant> scheduled_due(const core::base::config::AppConfig& config, Instant now) {
  if (!config.schedule_enabled) return std::nullopt;
  // The switch was tested above, so the task is built as enabled.
  const auto task = builtin_schedule_task(config.schedule_interval_days, true);
  const auto after = [&](Instant at) -> std::optional<Instant> {
    auto next = pro::automation::next_run_after(task, at);
    // A schedule error counts as no due time, the same as a schedule without a next run.
    return next.ok() ? next.value() : std::nullopt;
  };
  // With an interval of 7 days, a last run on the 1st is due around the 8th. Asked on the 5th,
  // that is the answer; asked on the 20th it has passed, and the next run is counted from the
  // 20th. A last run later than `now`, as after the clock was set back, is ignored.
  if (config.schedule_last_run != 0) {
    if (const auto last = pro::from_unix_seconds(config.schedule_last_run); last && *last <= now) {
      if (const auto due = after(*last); due && *due > now) return due;
    }
  }
  return after(now);
}

// Growth and freed space have opposite signs: a delta of -4096 is answered as 4096 freed bytes, a
// delta of 4096 as -4096. A failed trend leaves `items` empty.
Json build_pro_history(const pro::history::HistoryStore& history) {
  Json items = Json::array();
  if (const auto trend = history.trend(std::nullopt); trend.ok()) {
    for (const auto& p : trend->points) {
      // A drop in use is freed space; wrap-around negation like the delta.
      const auto freed = static_cast<int64_t>(0 - static_cast<uint64_t>(p.delta_bytes));
      items.push_back(Json{{"label", "磁盘占用观测"}, {"at", pro::to_rfc3339(p.at)}, {"freed_bytes", freed}});
    }
  }
  return Json{{"items", std::move(items)}};
}

Json build_pro_forecast(const pro::history::HistoryStore& history) {
  const auto f = pro::forecast::forecast(history.snapshots(), kForecastDays);
  Json points = Json::array();
  // The reason goes into the summary, so the page gets the same two keys whether or not a forecast
  // exists.
  if (!f.ok()) return Json{{"points", std::move(points)}, {"summary", "数据不足，暂不预测：" + f.error().text()}};
  for (const auto& p : f->points) {
    // Flooring to whole days gives the UTC calendar date, also for instants before 1970, where
    // plain truncation would land a day late.
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(p.at)};
    points.push_back(Json{{"label", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                                                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()))},
                          {"value", static_cast<int64_t>(p.value)}});
  }
  const std::string summary =
      fmt::format("基于 {} 个真实快照，日增长 {:.0f} 字节/天，未来 {} 天预测区间 {}..{} 字节", f->samples,
                  f->slope_bytes_per_day, f->points.size(), f->band_low, f->band_high);
  return Json{{"points", std::move(points)}, {"summary", summary}};
}

Json build_pro_intelligence() {
  Json items = Json::array();
  // Without a private temporary folder there is nothing to rank.
  std::vector<pro::intelligence::ProCandidate> files;
  if (const auto temp = core::platform::user_temp_dir()) files = first_regular_files(*temp);
  for (const auto& c : pro::intelligence::rank_candidates(files)) {
    // File names may hold any bytes but JSON text must be UTF-8, so the path is converted for
    // display.
    items.push_back(Json{{"label", text::lossy_utf8(c.path)}, {"score", c.score}});
  }
  return Json{{"items", std::move(items)}};
}

Result<Json> build_premium_rules() {
  const auto rules = pro::policy::bundled_premium_rules();
  if (!rules.ok()) return Err{"premium 规则集解析失败：" + rules.error().text()};
  Json out = Json::array();
  for (const auto& r : rules.value()) out.push_back(Json{{"id", r.id}, {"title", r.title}, {"enabled", r.enabled}});
  return Json{{"rules", std::move(out)}};
}

Json build_pro_automation_status(const core::base::config::AppConfig& config, Instant now) {
  // The run the schedule worker waits for, which also counts from the last run.
  const auto due = scheduled_due(config, now);
  Json last = nullptr;
  // 0 means no run is recorded; a time that cannot be represented also stays null. A last run
  // later than `now` is still shown here, although `scheduled_due` does not count from it.
  if (config.schedule_last_run != 0) {
    if (const auto at = pro::from_unix_seconds(config.schedule_last_run)) last = pro::to_rfc3339(*at);
  }
  return Json{{"enabled", config.schedule_enabled},
              {"next_run_at", due ? Json(pro::to_rfc3339(*due)) : Json(nullptr)},
              {"last_run_at", last},
              {"dry_run", true}};
}

Json pro_history() { return build_pro_history(real_history_store(pro::now_utc())); }

Json pro_forecast() { return build_pro_forecast(real_history_store(pro::now_utc())); }

Json pro_ai_explain(const ProAiExplainArgs& args) {
  const auto history = real_history_store(pro::now_utc());
  const auto trend = history.trend(std::nullopt);
  const auto f = pro::forecast::forecast(history.snapshots(), kForecastDays);
  pro::ai::ExplanationInput input;
  input.categories = {{"disk-used", used_bytes_now()}};
  // The input holds plain pointers into `trend` and `f`, so both must outlive the `explain` call.
  // Null stands for a result that failed.
  input.trend = trend.ok() ? &trend.value() : nullptr;
  input.forecast = f.ok() ? &f.value() : nullptr;
  const auto e = pro::ai::explain(input);
  // The topic only labels the text; it is not part of the input the explanation is made from.
  return Json{{"text", fmt::format("[{}] {} {} {}", args.topic, e.summary, e.trend_text, e.advice)}};
}

Json pro_intelligence() { return build_pro_intelligence(); }

Result<Json> premium_rules() { return build_premium_rules(); }

Json pro_automation_status() { return build_pro_automation_status(core::base::config::load_config(), pro::now_utc()); }

}  // namespace quorsel::shell::commands
