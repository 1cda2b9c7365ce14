/*
 * Serves the application page by turning the uninstall engine's records into JSON and by launching
 * an application through an external program. Sizing is bounded by a worker count derived from the
 * process's CPU affinity and by a time budget, and results go out twice: as events while it runs
 * and as the reply. Launching validates the identifier before it looks at the opener or starts a
 * process.
 */
#include "shell/commands/apps.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/apps/uninstall.hpp"
#include "core/apps/uninstall_app.hpp"
#include "core/base/config.hpp"
#include "core/base/logger.hpp"
#include "core/base/process.hpp"

namespace quorsel::shell::commands {

namespace uninstall = core::apps::uninstall;

namespace {
constexpr auto kSizeBudget = std::chrono::seconds(20);
constexpr auto kOpenLimit = std::chrono::seconds(10);
}  // namespace

Json apps_inventory() {
  // Starts as an explicit array so that no applications gives [] and not null, which a default
  // Json would be.
  Json out = Json::array();
  for (const auto& app : uninstall::list_installed_apps_light()) out.push_back(app);
  return out;
}

std::optional<long> available_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than the fixed cpu_set_t; the count is
  // then unknown and app_size_workers settles on 4.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  return CPU_COUNT(&set);
}

size_t app_size_workers(std::optional<long> available) {
  if (!available) return 4;
  // One available thread still gives 2 workers, and 16 give 6.
  return static_cast<size_t>(std::clamp<long>(*available, 2, 6));
}

Json apps_sizes(const std::vector<std::string>& paths, const AppHandle& app) {
  // The callback may run after this command answered, on a worker that
  // outlives it: it owns its copy of the handle.
  auto callback = [app](const uninstall::AppInventorySize& size) {
    app.emit("app-size", Json(size));
  };
  // The returned list holds what was measured within the budget; a size that arrives later reaches
  // the page only through the callback's event.
  const auto sizes =
      uninstall::app_inventory_sizes_bounded(paths, app_size_workers(available_threads()), kSizeBudget, callback);
  Json out = Json::array();
  for (const auto& s : sizes) out.push_back(s);
  return out;
}

bool is_valid_bundle_id(std::string_view id) {
  // The empty case needs its own test, since all_of is true for an empty range.
  if (id.empty() || id.size() > 255) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

std::optional<std::vector<std::string>> bundle_opener() {
#ifdef __APPLE__
  return std::vector<std::string>{"open", "-b"};
#else
  // Linux has no launcher by application identifier (and "open" there is
  // another program entirely), so nothing is started.
  return std::nullopt;
#endif
}

Result<void> app_open_with(const std::string& bundle_id, const std::optional<std::vector<std::string>>& opener) {
  if (!is_valid_bundle_id(bundle_id)) return Err{"非法的应用标识"};
  // Comes after the identifier check, so a malformed identifier gets the same error on systems
  // with and without an opener.
  if (!opener || opener->empty()) {
    return Err{"无法启动打开操作: no program opens applications by identifier on this system"};
  }
  std::vector<std::string> argv = *opener;
  // The identifier goes last as one argument of its own, for example "open", "-b",
  // "com.example.app"; the opener's final option takes it as its value.
  argv.push_back(bundle_id);
  core::base::process::Options options;
  options.timeout = kOpenLimit;
  const auto out = core::base::process::run(argv, options);
  // Separates a launcher that could not be started from one that ran without success, so that the
  // message for the second case can blame the application and not the launcher.
  if (out.status == core::base::process::Status::NotFound || out.status == core::base::process::Status::SpawnFailed) {
    return Err{fmt::format("无法启动打开操作: {}", out.error)};
  }
  if (!out.success()) return Err{fmt::format("应用未安装或无法打开（{}）", bundle_id)};
  core::base::logger::infof("已请求打开应用: {}", bundle_id);
  return {};
}

Result<void> app_open(const std::string& bundle_id) { return app_open_with(bundle_id, bundle_opener()); }

Json app_uninstall(const std::string& app_path, bool lang_en) {
  const bool prefer_official = core::base::config::load_config().settings_prefer_official_uninstaller;
  return Json(core::apps::uninstall_app::uninstall_app(app_path, lang_en, prefer_official));
}

}  // namespace quorsel::shell::commands
