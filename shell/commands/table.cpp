/*
 * Builds the page's command table once and finds commands in it by name. A row ties a name to the
 * kind of thread it runs on, a failure prefix and a runner, which bind_args makes from the handler
 * and the descriptions of its arguments. The index groups the rows by name length and keeps
 * pointers into the table, so the table is complete before the index is built and must not change
 * afterwards. command_index() creates both on its first call and hands out the same index from
 * then on.
 */
#include "shell/commands/table.hpp"

#include <string>
#include <vector>

#include "core/base/config.hpp"
#include "core/deletion/recovery.hpp"
#include "shell/commands/analysis.hpp"
#include "shell/commands/apps.hpp"
#include "shell/commands/clean_job.hpp"
#include "shell/commands/clean_request.hpp"
#include "shell/commands/folder_detail.hpp"
#include "shell/commands/insights.hpp"
#include "shell/commands/login_item.hpp"
#include "shell/commands/logs.hpp"
#include "shell/commands/optimize.hpp"
#include "shell/commands/palette.hpp"
#include "shell/commands/pro_args.hpp"
#include "shell/commands/scan.hpp"
#include "shell/commands/settings.hpp"
#include "shell/commands/startup.hpp"
#include "shell/commands/system.hpp"

namespace quorsel::shell::commands {

namespace {

using Text = std::string;
using Texts = std::vector<std::string>;
using CleanItems = std::vector<CleanItemReq>;

// One-letter aliases for the table's second column; they have no meaning outside this file.
constexpr Kind I = Kind::Immediate;
constexpr Kind T = Kind::Task;
constexpr Kind B = Kind::Blocking;

// Rows whose handler lives elsewhere use `pending(...)` with the handler's
// argument list until that handler is part of the build; the argument list
// stays when `pending(` becomes `bind_args(&handler, `.
std::vector<Command> build_table() {
  // The third column is filled only in the Blocking rows, the one kind that uses a failure prefix.
  // The vector copies its elements out of the initializer list, so Command, and with it Runner,
  // has to stay copyable. Names are string_views and must refer to text that lives as long as the
  // table, as these literals do.
  return {
      {"scan", B, "扫描任务异常", bind_args(&scan, Req<Text>{"scope"}, Opt<Texts>{"onlySegments"}, App{})},
      {"clean_preview", I, "", bind_args([](const CleanItems& items) { return clean_preview(items); },
                                          Req<CleanItems>{"items"})},
      {"clean_execute", T, "", bind_args(&clean_execute, Req<CleanItems>{"items"}, Req<bool>{"langEn"}, App{})},
      {"clean_status", T, "", bind_args(&clean_status)},
      {"apps_inventory", B, "应用清单加载异常", bind_args(&apps_inventory)},
      {"apps_sizes", B, "应用体积统计异常", bind_args(&apps_sizes, Req<Texts>{"paths"}, App{})},
      {"app_uninstall", B, "卸载任务异常", bind_args(&app_uninstall, Req<Text>{"appPath"}, Req<bool>{"langEn"})},
      {"app_open", I, "", bind_args(&app_open, Req<Text>{"bundleId"})},
      {"startups_list", I, "", bind_args(&startups_list)},
      {"startup_set_enabled", I, "",
       bind_args(&startup_set_enabled, Req<Text>{"label"}, Req<Text>{"plist"}, Req<Text>{"scope"}, Req<bool>{"enabled"})},
      {"optimize_list", I, "", bind_args(&optimize_list)},
      {"optimize_run", B, "维护任务执行异常", bind_args(&optimize_run, Req<Text>{"path"}, Req<bool>{"langEn"})},
      {"analyze_directory", I, "", bind_args(&analyze_directory, Req<Text>{"path"})},
      {"cache_children", I, "", bind_args(&cache_children, Req<Text>{"path"})},
      {"im_breakdown", B, "IM 占用分析任务执行失败", bind_args(&im_breakdown, Req<Text>{"path"})},
      {"reveal_path", I, "", bind_args(&reveal_path, Req<Text>{"path"})},
      {"disk_info", I, "", bind_args(&disk_info)},
      {"gc_status", I, "", bind_args(&core::deletion::gc::status)},
      {"reveal_trash", I, "", bind_args(&reveal_trash)},
      {"open_external_url", I, "", bind_args(&open_external_url, Req<Text>{"url"})},
      {"open_app_management_settings", I, "", bind_args(&open_app_management_settings)},
      {"open_full_disk_access_settings", I, "", bind_args(&open_full_disk_access_settings)},
      {"settings_get", I, "", bind_args(&core::base::config::load_config)},
      {"settings_set", I, "", bind_args(&settings_set, Req<Json>{"patch"})},
      {"menu_bar_set", I, "", bind_args(&menu_bar_set, Req<bool>{"show"}, App{})},
      {"menu_bar_status", I, "", bind_args(&menu_bar_status)},
      {"launch_at_login_get", I, "", bind_args(&launch_at_login_get)},
      {"launch_at_login_set", I, "", bind_args(&launch_at_login_set, Req<bool>{"enabled"})},
      {"logs_list", I, "", bind_args(&logs_list)},
      {"logs_read", I, "", bind_args(&logs_read, Opt<Text>{"name"})},
      {"logs_reveal", I, "", bind_args(&logs_reveal)},
      {"pro_history", I, "", bind_args(&pro_history)},
      {"pro_forecast", I, "", bind_args(&pro_forecast)},
      {"pro_ai_explain", I, "", bind_args(&pro_ai_explain, Req<ProAiExplainArgs>{"args"})},
      {"pro_intelligence", I, "", bind_args(&pro_intelligence)},
      {"premium_rules", I, "", bind_args(&premium_rules)},
      {"pro_automation_status", I, "", bind_args(&pro_automation_status)},
      {"palette", I, "", bind_args(&palette, Req<bool>{"dark"})},
  };
}

}  // namespace

// Sorts the commands into slots by name length. Within a slot they keep table order, so of two
// rows with the same name find() returns the earlier one, while commands() still lists both.
CommandIndex::CommandIndex(std::span<const Command> commands) : commands_(commands) {
  for (const auto& c : commands_) {
    // The length is itself the slot number, so a name of 4 bytes such as "scan" needs 5 slots.
    // Growing moves the lists of pointers, not the commands they point to.
    if (by_length_.size() <= c.name.size()) by_length_.resize(c.name.size() + 1);
    // The loop variable is a reference, so this is the address of the caller's element. With a
    // copy in the loop the stored pointer would dangle.
    by_length_[c.name.size()].push_back(&c);
  }
}

// Compares only with names of the same length: "disk_info" has 9 bytes and is checked against
// others of 9, such as "gc_status". Returns null for an unknown name; an empty name lands in slot
// 0, which no row of this table fills.
const Command* CommandIndex::find(std::string_view name) const {
  // Must come before the slot is read: a name longer than the longest command has no slot, and an
  // index over no commands has none at all.
  if (name.size() >= by_length_.size()) return nullptr;
  for (const Command* c : by_length_[name.size()]) {
    if (c->name == name) return c;
  }
  return nullptr;
}

const CommandIndex& command_index() {
  // Function-local statics are initialised once even when several threads make the first call
  // together. The objects are allocated and never deleted, so no destructor runs at exit and a
  // worker still running then can go on using them.
  static const auto& table = *new std::vector<Command>(build_table());
  // Comes after the table because the index holds a span over it and pointers to its elements.
  static const auto& index = *new CommandIndex(table);
  return index;
}

}  // namespace quorsel::shell::commands
