#include "shell/commands/table.hpp"

#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/ops/recovery.hpp"
#include "shell/commands/apps.hpp"
#include "shell/commands/clean_job.hpp"
#include "shell/commands/clean_request.hpp"
#include "shell/commands/insights.hpp"
#include "shell/commands/palette.hpp"
#include "shell/commands/pro_args.hpp"

namespace quorsel::shell::commands {

namespace {

using Text = std::string;
using Texts = std::vector<std::string>;
using CleanItems = std::vector<CleanItemReq>;

constexpr Kind I = Kind::Immediate;
constexpr Kind T = Kind::Task;
constexpr Kind B = Kind::Blocking;

// Rows whose handler lives elsewhere use `pending(...)` with the handler's
// argument list until that handler is part of the build; the argument list
// stays when `pending(` becomes `bind_args(&handler, `.
std::vector<Command> build_table() {
  return {
      {"scan", B, "扫描任务异常", pending(Req<Text>{"scope"}, Opt<Texts>{"onlySegments"}, App{})},
      {"clean_preview", I, "", bind_args([](const CleanItems& items) { return clean_preview(items); },
                                          Req<CleanItems>{"items"})},
      {"clean_execute", T, "", bind_args(&clean_execute, Req<CleanItems>{"items"}, Req<bool>{"langEn"}, App{})},
      {"clean_status", T, "", bind_args(&clean_status)},
      {"apps_inventory", B, "应用清单加载异常", bind_args(&apps_inventory)},
      {"apps_sizes", B, "应用体积统计异常", bind_args(&apps_sizes, Req<Texts>{"paths"}, App{})},
      {"app_uninstall", B, "卸载任务异常", pending(Req<Text>{"appPath"}, Req<bool>{"langEn"})},
      {"app_open", I, "", bind_args(&app_open, Req<Text>{"bundleId"})},
      {"startups_list", I, "", pending()},
      {"startup_set_enabled", I, "",
       pending(Req<Text>{"label"}, Req<Text>{"plist"}, Req<Text>{"scope"}, Req<bool>{"enabled"})},
      {"optimize_list", I, "", pending()},
      {"optimize_run", B, "维护任务执行异常", pending(Req<Text>{"path"}, Req<bool>{"langEn"})},
      {"analyze_directory", I, "", pending(Req<Text>{"path"})},
      {"cache_children", I, "", pending(Req<Text>{"path"})},
      {"im_breakdown", B, "IM 占用分析任务执行失败", pending(Req<Text>{"path"})},
      {"reveal_path", I, "", pending(Req<Text>{"path"})},
      {"disk_info", I, "", pending()},
      {"gc_status", I, "", bind_args(&core::gc::status)},
      {"reveal_trash", I, "", pending()},
      {"open_external_url", I, "", pending(Req<Text>{"url"})},
      {"open_app_management_settings", I, "", pending()},
      {"open_full_disk_access_settings", I, "", pending()},
      {"settings_get", I, "", bind_args(&core::config::load_config)},
      {"settings_set", I, "", pending(Req<Json>{"patch"})},
      {"menu_bar_set", I, "", pending(Req<bool>{"show"}, App{})},
      {"menu_bar_status", I, "", pending()},
      {"launch_at_login_get", I, "", pending()},
      {"launch_at_login_set", I, "", pending(Req<bool>{"enabled"})},
      {"logs_list", I, "", pending()},
      {"logs_read", I, "", pending(Opt<Text>{"name"})},
      {"logs_reveal", I, "", pending()},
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

CommandIndex::CommandIndex(std::span<const Command> commands) : commands_(commands) {
  for (const auto& c : commands_) {
    if (by_length_.size() <= c.name.size()) by_length_.resize(c.name.size() + 1);
    by_length_[c.name.size()].push_back(&c);
  }
}

const Command* CommandIndex::find(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (const Command* c : by_length_[name.size()]) {
    if (c->name == name) return c;
  }
  return nullptr;
}

const CommandIndex& command_index() {
  static const auto& table = *new std::vector<Command>(build_table());
  static const auto& index = *new CommandIndex(table);
  return index;
}

}  // namespace quorsel::shell::commands
