#pragma once
// The user's settings: one record, AppConfig, stored as pretty-printed JSON in
// <home>/.quorsel/config/config.json. Nothing is kept in memory between calls:
// readers call load_config when they need a value; writers go through
// update_config, which holds one process-wide lock across load, change and
// save, so two writers never revert each other's keys.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "types/result.hpp"
#include "types/text.hpp"

namespace quorsel::core::base::config {

// Fields in the order of every JSON form of the record.
struct AppConfig {
  bool lang_en = false;
  bool settings_menubar_icon = true;
  bool settings_keep_sudo = true;
  bool settings_scan_cache = true;
  bool settings_scan_all_disks = false;
  bool settings_prefer_official_uninstaller = true;
  bool settings_show_protected_items = false;
  bool schedule_enabled = false;
  uint32_t schedule_interval_days = 7;
  uint64_t schedule_last_run = 0;  // seconds since the Unix epoch (UTC); 0: never
  bool settings_confirm_advanced = true;
  std::string settings_delete_strategy = "smart";
  bool settings_prevent_lid_close = true;
  bool settings_auto_restore_point = true;
  bool dark_mode = false;
  std::vector<std::string> dup_ignore_patterns;
  uint64_t large_file_min_bytes = 104857600;
  uint64_t dup_file_min_bytes = 204800;

  bool operator==(const AppConfig&) const = default;
};

// Calls f(key, field) for the 18 fields in order; `C` is AppConfig or
// const AppConfig. The one list of keys: the reader and to_json both use it.
template <class C, class F>
void for_each_field(C& c, F&& f) {
  f("lang_en", c.lang_en);
  f("settings_menubar_icon", c.settings_menubar_icon);
  f("settings_keep_sudo", c.settings_keep_sudo);
  f("settings_scan_cache", c.settings_scan_cache);
  f("settings_scan_all_disks", c.settings_scan_all_disks);
  f("settings_prefer_official_uninstaller", c.settings_prefer_official_uninstaller);
  f("settings_show_protected_items", c.settings_show_protected_items);
  f("schedule_enabled", c.schedule_enabled);
  f("schedule_interval_days", c.schedule_interval_days);
  f("schedule_last_run", c.schedule_last_run);
  f("settings_confirm_advanced", c.settings_confirm_advanced);
  f("settings_delete_strategy", c.settings_delete_strategy);
  f("settings_prevent_lid_close", c.settings_prevent_lid_close);
  f("settings_auto_restore_point", c.settings_auto_restore_point);
  f("dark_mode", c.dark_mode);
  f("dup_ignore_patterns", c.dup_ignore_patterns);
  f("large_file_min_bytes", c.large_file_min_bytes);
  f("dup_file_min_bytes", c.dup_file_min_bytes);
}

inline constexpr size_t kFieldCount = 18;

// One template for both JSON flavours (ordered_json keeps the field order;
// command replies dump it compact). Texts are made valid UTF-8 first, so
// dumping never throws.
template <class Json>
void to_json(Json& j, const AppConfig& c) {
  j = Json::object();
  for_each_field(c, [&j](const char* key, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, std::string>) {
      j[key] = text::lossy_utf8(value);
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
      Json list = Json::array();
      for (const auto& s : value) list.push_back(text::lossy_utf8(s));
      j[key] = std::move(list);
    } else {
      j[key] = value;
    }
  });
}

// The largest settings file read; a larger one counts as unreadable.
inline constexpr size_t kMaxConfigBytes = 1024 * 1024;

// <home>/.quorsel/config; not created by reading.
std::string config_dir();

// config_dir() + "/config.json".
std::string config_path();

// Parses the settings text strictly: one JSON object (or the array form, up
// to 18 values in field order) and nothing but white space after it (a NUL
// byte is no white space); no byte-order mark; keys matched exactly, unknown
// keys skipped with their value whatever it holds (numbers beyond a double
// included), a known key given twice refused; no value coerced (1.0 is not
// an integer, -0 is not unsigned, null is nothing). Absent keys keep their
// defaults. The error is the parser's text.
Result<AppConfig> parse_config(std::string_view text);

// The file as written: pretty JSON, two spaces, fields in order, no final
// line feed.
std::string render_config(const AppConfig& config);

// Reads the settings file: defaults when it does not exist; the error
// "读取 config.json 失败: ..." when it cannot be read as UTF-8 text (it is
// opened without blocking and read only when it is a regular file of at
// most kMaxConfigBytes); "config.json 解析失败: ..." when it does not parse.
Result<AppConfig> load_config_checked();

// load_config_checked, with any error logged and the defaults returned.
// Never writes.
AppConfig load_config();

// Stores `config`, unless an existing file reads as text but does not parse
// (it is kept for the user to repair). Every outcome is logged; the caller
// learns nothing. Prefer update_config, which cannot lose other writers' keys.
void save_config(const AppConfig& config);

// Loads the settings, hands them to `change` and saves them when `change`
// returns true, all under one process-wide lock. `change` runs under that
// lock: it must not call update_config or save_config itself.
void update_config(const std::function<bool(AppConfig&)>& change);

// update_config for callers that answer the user: an error of `change` is
// answered and nothing is saved; otherwise the record is saved and a failed
// save answers the text it logged ("config.json 已损坏，拒绝覆盖以保护原文件
// （如需重置请调用 reset_config）: ..." or "原子写用户设置失败: ...").
Result<void> update_config_checked(const std::function<Result<void>(AppConfig&)>& change);

}  // namespace quorsel::core::base::config
