// quorsel-cli insight trend|forecast|rank|explain|next-run|due: the insight
// libraries on JSON read from standard input, and
// quorsel-cli schedule-run --from T --until T: the schedule worker's loop on a
// simulated clock.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/config.hpp"
#include "pro/ai/explain.hpp"
#include "pro/automation/schedule.hpp"
#include "pro/forecast/forecast.hpp"
#include "pro/history/history.hpp"
#include "pro/intelligence/rank.hpp"
#include "shell/commands/insights.hpp"
#include "shell/commands/schedule_worker.hpp"
#include "tools/cli/cli.hpp"

namespace quorsel::cli {
namespace {

using Json = nlohmann::ordered_json;
using pro::Instant;

// A failed input: its text goes to standard error and the command exits 1.
struct InputError {
  // Carries no line end; insight() adds it when printing.
  std::string text;
};

// Reads to the end of input, so it can deliver the document only once per run. Parsing runs with
// exceptions off: bad text gives a discarded value, which becomes an InputError and so exit status
// 1.
Json read_stdin() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) throw InputError{"standard input is not JSON"};
  return v;
}

// `what` names the field or option in the error text. A value that is not a string and a string
// that does not parse give the same message.
Instant instant_of(const Json& v, const char* what) {
  const auto at = v.is_string() ? pro::parse_rfc3339(v.get<std::string>()) : std::nullopt;
  if (!at) throw InputError{std::string(what) + ": expected an RFC 3339 time in UTC"};
  return *at;
}

// The parser stores non-negative integers as unsigned, but a value built in code may be signed, so
// the second test admits that form too. Negative numbers, fractions, strings and null are refused.
// So is an integer beyond 64 bits, because the parser turns it into a floating-point number. A
// missing field passed in as null therefore fails here.
uint64_t u64_of(const Json& v, const char* what) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    throw InputError{std::string(what) + ": expected an unsigned integer"};
  }
  return v.get<uint64_t>();
}

// [{"taken_at": T, "used_bytes": n, "categories": {name: n}}] recorded in order.
pro::history::HistoryStore history_of(const Json& records) {
  if (!records.is_array()) throw InputError{"history: expected an array"};
  pro::history::HistoryStore store;
  for (const Json& r : records) {
    if (!r.is_object() || !r.contains("taken_at") || !r.contains("used_bytes")) {
      throw InputError{"history: each record needs taken_at and used_bytes"};
    }
    pro::history::StorageSnapshot s{u64_of(r["used_bytes"], "used_bytes"), {}, instant_of(r["taken_at"], "taken_at")};
    // Categories are optional, and null means the same as leaving them out.
    if (r.contains("categories") && !r["categories"].is_null()) {
      if (!r["categories"].is_object()) throw InputError{"categories: expected an object"};
      for (const auto& [name, bytes] : r["categories"].items()) s.categories[name] = u64_of(bytes, "categories");
    }
    // A record the store refuses ends the whole command with the store's own message; it is not
    // skipped, so a returned store holds every input record.
    const auto recorded = store.record(std::move(s));
    if (!recorded.ok()) throw InputError{recorded.error().message};
  }
  return store;
}

// Instants are written back as RFC 3339 text, the form the input uses.
Json trend_json(const pro::history::TrendSummary& t) {
  Json points = Json::array(), changes = Json::array();
  for (const auto& p : t.points) {
    points.push_back({{"used_bytes", p.used_bytes}, {"delta_bytes", p.delta_bytes}, {"at", pro::to_rfc3339(p.at)}});
  }
  for (const auto& [name, change] : t.top_category_changes) changes.push_back({{"category", name}, {"change", change}});
  return {{"points", points}, {"top_category_changes", changes}, {"net_change_bytes", t.net_change_bytes},
          {"span_days", t.span_days}};
}

// Puts the points first, then the figures that describe the fit and its band, with the values as
// the forecast gives them.
Json forecast_json(const pro::forecast::Forecast& f) {
  Json points = Json::array();
  for (const auto& p : f.points) points.push_back({{"value", p.value}, {"at", pro::to_rfc3339(p.at)}});
  return {{"points", points},
          {"samples", f.samples},
          {"span_days", f.span_days},
          {"slope_bytes_per_day", f.slope_bytes_per_day},
          {"rmse_bytes", f.rmse_bytes},
          {"band_low", f.band_low},
          {"band_high", f.band_high}};
}

// "HH:MM:SS[.f]" as a time of day.
pro::automation::TimeOfDay time_of_day(const Json& v) {
  // The time is placed on the epoch day, so the time since the epoch is the time of day itself:
  // "06:30:00" is parsed as "1970-01-01T06:30:00Z" and gives 23400 seconds. The input must not
  // carry its own "Z", since one is added here.
  const auto at = v.is_string() ? pro::parse_rfc3339("1970-01-01T" + v.get<std::string>() + "Z") : std::nullopt;
  if (!at) throw InputError{"time: expected HH:MM:SS[.fraction]"};
  return at->time_since_epoch();
}

// Builds a task from an object whose schedule has exactly one key, and that key selects the kind,
// as in {"weekly": {"weekday": 0, "time": "09:00:00"}}. The size test in the condition also
// guarantees that begin() below points at an entry.
pro::automation::ScheduleTask task_of(const Json& in) {
  if (!in.is_object() || !in.contains("enabled") || !in["enabled"].is_boolean() || !in.contains("schedule") ||
      !in["schedule"].is_object() || in["schedule"].size() != 1) {
    throw InputError{"expected {\"enabled\": bool, \"schedule\": {KIND: ...}}"};
  }
  pro::automation::ScheduleTask task;
  task.enabled = in["enabled"].get<bool>();
  const Json& schedule = in["schedule"];
  const std::string kind = schedule.begin().key();
  const Json& v = schedule.begin().value();
  if (kind == "once") {
    task.schedule = pro::automation::Once{instant_of(v, "once")};
  } else if (kind == "daily") {
    task.schedule = pro::automation::Daily{time_of_day(v)};
  } else if (kind == "weekly" && v.is_object() && v.contains("weekday") && v.contains("time")) {
    const uint64_t day = u64_of(v["weekday"], "weekday");
    // Tested before the cast to uint8_t, which would turn 256 into 0 and pass it off as Monday.
    if (day > 6) throw InputError{"weekday: expected 0 (Monday) to 6"};
    task.schedule = pro::automation::Weekly{static_cast<uint8_t>(day), time_of_day(v["time"])};
  } else if (kind == "every_days" && v.is_object() && v.contains("days") && v.contains("time")) {
    const uint64_t days = u64_of(v["days"], "days");
    // Tested before the cast to 32 bits, where 4294967296 would become 0. A plain 0 passes and is
    // left to the schedule code.
    if (days > UINT32_MAX) throw InputError{"days: out of range"};
    task.schedule = pro::automation::EveryDays{static_cast<uint32_t>(days), time_of_day(v["time"])};
  } else {
    // A weekly or every_days schedule that lacks one of its fields also ends here, because the
    // fields are part of the branch conditions.
    throw InputError{"schedule: unknown kind " + kind};
  }
  return task;
}

// The value after `flag` in args, or none.
std::optional<std::string> option(const std::vector<std::string>& args, const char* flag) {
  // Starts at 1 because args[0] is the subcommand, and stops before the last argument, so a flag
  // with nothing after it counts as absent. The first match wins, and the value is returned
  // unchecked.
  for (size_t k = 1; k + 1 < args.size(); ++k) {
    if (args[k] == flag) return args[k + 1];
  }
  return std::nullopt;
}

// Returns 0 so that a subcommand can print its result and give its exit status in one return
// statement.
int print(const Json& v) {
  std::printf("%s\n", v.dump().c_str());
  return 0;
}

// Picks the subcommand from args[0]. Input that cannot be used is thrown as InputError and exits
// 1, while a wrong command line goes through usage_error. Where a subcommand takes both an option
// and standard input, the option is read first, so a missing or bad one is reported without
// waiting for input.
int insight(const std::vector<std::string>& args) {
  constexpr const char* kUsage =
      "usage: quorsel-cli insight trend [--window SECONDS] | forecast --days N | rank | explain | "
      "next-run --after T | due --now T";
  if (args.empty()) return usage_error(kUsage);
  const std::string& what = args[0];
  try {
    if (what == "trend") {
      std::optional<std::chrono::nanoseconds> window;
      // Without --window the optional stays empty and trend() gets no window. Text that is not a
      // number, or is too large, makes stoll throw a logic_error, caught below as a usage error.
      if (const auto w = option(args, "--window")) window = std::chrono::seconds(std::stoll(*w));
      const auto t = history_of(read_stdin()).trend(window);
      if (!t.ok()) throw InputError{"not enough snapshots: " + std::to_string(t.error().count)};
      return print(trend_json(t.value()));
    }
    if (what == "forecast") {
      const auto days = option(args, "--days");
      if (!days) return usage_error(kUsage);
      const unsigned long n = std::stoul(*days);
      // Bounds the number before it is narrowed to 32 bits. It also stops "-1", which stoul
      // accepts and wraps to a huge value.
      if (n > 3650) return usage_error("insight forecast: --days takes 0 to 3650");
      const auto f = pro::forecast::forecast(history_of(read_stdin()).snapshots(), static_cast<uint32_t>(n));
      if (!f.ok()) throw InputError{f.error().text()};
      return print(forecast_json(f.value()));
    }
    if (what == "rank") {
      const Json in = read_stdin();
      if (!in.is_array()) throw InputError{"expected an array of candidates"};
      std::vector<pro::intelligence::ProCandidate> candidates;
      for (const Json& c : in) {
        // A missing risk or size_bytes becomes null, which u64_of refuses, so both are required; a
        // missing path or category is just an empty string.
        const uint64_t risk = u64_of(c.value("risk", Json()), "risk");
        // Without this test, the cast below would turn a risk of 256 into 0.
        if (risk > 255) throw InputError{"risk: out of range"};
        candidates.push_back({c.value("path", ""), c.value("category", ""), u64_of(c.value("size_bytes", Json()), "size_bytes"),
                              static_cast<uint8_t>(risk)});
      }
      Json out = Json::array();
      for (const auto& r : pro::intelligence::rank_candidates(candidates)) {
        out.push_back({{"path", r.path}, {"category", r.category}, {"size_bytes", r.size_bytes}, {"risk", r.risk},
                       {"score", r.score}});
      }
      return print(out);
    }
    if (what == "explain") {
      const Json in = read_stdin();
      if (!in.is_object()) throw InputError{"expected an object"};
      // A key set to null is treated as if it were not there.
      const auto given = [&](const char* key) { return in.contains(key) && !in[key].is_null(); };
      std::optional<pro::history::TrendSummary> trend;
      std::optional<pro::forecast::Forecast> forecast;
      pro::ai::ExplanationInput input;
      if (given("history")) {
        const auto history = history_of(in["history"]);
        // A history too short for a trend only leaves it empty here, whereas the trend subcommand
        // reports that as an error.
        if (auto t = history.trend(std::nullopt); t.ok()) trend = std::move(t).value();
        // Read only inside the history branch: without a history, forecast_days is neither used
        // nor checked.
        if (given("forecast_days")) {
          const uint64_t days = u64_of(in["forecast_days"], "forecast_days");
          if (days > 3650) throw InputError{"forecast_days: 0 to 3650"};
          if (auto f = pro::forecast::forecast(history.snapshots(), static_cast<uint32_t>(days)); f.ok()) {
            forecast = std::move(f).value();
          }
        }
      }
      if (given("categories")) {
        for (const Json& c : in["categories"]) {
          // Categories come as pairs in an array, not as an object like those of a history record,
          // and keep their input order.
          if (!c.is_array() || c.size() != 2 || !c[0].is_string()) throw InputError{"categories: [[name, bytes], ...]"};
          input.categories.emplace_back(c[0].get<std::string>(), u64_of(c[1], "categories"));
        }
      }
      if (given("last_freed_bytes")) input.last_freed_bytes = u64_of(in["last_freed_bytes"], "last_freed_bytes");
      // The input holds plain pointers into the two optionals, with null for an absent one. Both
      // are declared outside the history branch so that they still exist when explain() reads
      // them.
      input.trend = trend ? &*trend : nullptr;
      input.forecast = forecast ? &*forecast : nullptr;
      const auto e = pro::ai::explain(input);
      return print({{"summary", e.summary}, {"trend_text", e.trend_text}, {"forecast_text", e.forecast_text},
                    {"advice", e.advice}});
    }
    if (what == "next-run") {
      const auto after = option(args, "--after");
      if (!after) return usage_error(kUsage);
      // Wrapping the option text in a JSON string lets instant_of check it just like a field of
      // the input.
      const Instant at = instant_of(Json(*after), "--after");
      const auto next = pro::automation::next_run_after(task_of(read_stdin()), at);
      if (!next.ok()) throw InputError{"ZeroInterval"};
      // Success may still carry no instant, and that prints as null.
      return print(next.value() ? Json(pro::to_rfc3339(*next.value())) : Json(nullptr));
    }
    if (what == "due") {
      const auto now = option(args, "--now");
      if (!now) return usage_error(kUsage);
      // Works on the loaded settings and not on standard input, so the result depends on the
      // configuration of the account that runs it.
      const auto due = shell::commands::scheduled_due(core::base::config::load_config(), instant_of(Json(*now), "--now"));
      return print(due ? Json(pro::to_rfc3339(*due)) : Json(nullptr));
    }
  } catch (const InputError& e) {
    std::fprintf(stderr, "%s\n", e.text.c_str());
    return 1;
  } catch (const std::logic_error& e) {  // a number option that does not read
    return usage_error(std::string("insight: ") + e.what());
  }
  return usage_error(kUsage);
}

int schedule_run(const std::vector<std::string>& args) {
  constexpr const char* kUsage = "usage: quorsel-cli schedule-run --from T --until T";
  // With exactly four arguments, the loop below sees two complete flag and value pairs, in either
  // order.
  if (args.size() != 4) return usage_error(kUsage);
  std::optional<Instant> from, until;
  for (size_t k = 0; k + 1 < args.size(); k += 2) {
    // An unknown flag binds to `from` only because a reference must refer to something; the next
    // line returns before anything is written through it.
    auto& slot = args[k] == "--from" ? from : args[k] == "--until" ? until : from;
    if (args[k] != "--from" && args[k] != "--until") return usage_error(kUsage);
    slot = pro::parse_rfc3339(args[k + 1]);
    if (!slot) return usage_error("schedule-run: " + args[k] + " takes an RFC 3339 time in UTC");
  }
  // Catches a repeated flag: "--from A --from B" has four arguments but leaves `until` empty.
  if (!from || !until) return usage_error(kUsage);
  // Simulated time: it moves only when the worker sleeps.
  auto now = std::make_shared<Instant>(*from);
  // Both clock functions and the stop test below share one instant through the pointer, so a sleep
  // of an hour moves the time they all see by an hour, without any real waiting.
  const shell::commands::ScheduleWorkerClock clock{[now] { return *now; },
                                                   [now](std::chrono::nanoseconds d) { *now = pro::checked_add(*now, d); }};
  shell::commands::run_schedule_loop(
      clock, [now, end = *until] { return *now >= end; },
      [](Instant at) {
        std::printf("%s\n", pro::to_rfc3339(at).c_str());
        std::fflush(stdout);
      });
  return 0;
}

// The arguments passed on begin after the command's own name, which is why insight() finds the
// subcommand in args[0].
const Registrar kInsight("insight", "insight trend|forecast|rank|explain|next-run|due ...   insight libraries on stdin JSON",
                         insight);
const Registrar kScheduleRun("schedule-run", "schedule-run --from T --until T   the schedule worker on a simulated clock",
                             schedule_run);

}  // namespace
}  // namespace quorsel::cli
