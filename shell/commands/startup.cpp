/*
 * Lists launchd jobs together with the property lists parked in the backup root, and moves a
 * property list between the two places when a job is switched. Listing still works without a
 * backup root, showing just the launchd folders, while switching stops with an error. Switching on
 * runs in three steps: find the backup, derive its origin from where it lies, then enable the
 * resulting item.
 */
#include "shell/commands/startup.hpp"

#include <fmt/format.h>

#include "core/apps/startup.hpp"
#include "core/base/home.hpp"
#include "core/base/path.hpp"
#include "core/platform/platform.hpp"
#include "types/text.hpp"

namespace quorsel::shell::commands {

namespace startup = core::apps::startup;

namespace {
// Without a usable home there is no backup root, and nothing is switched.
constexpr std::string_view kNoHome = "无法确定用户主目录，启动项未切换";
}  // namespace

std::optional<std::string> startup_backup_root() {
  const auto home = core::base::home::user_home();
  if (!home) return std::nullopt;
  return core::base::path::join(*home, ".quorsel/disabled_launchd");
}

Json startups_list() {
  auto items = startup::scan_startup_items();
  if (const auto root = startup_backup_root()) {
    auto backups = startup::scan_backup_items(*root);
    items.insert(items.end(), std::make_move_iterator(backups.begin()), std::make_move_iterator(backups.end()));
    // The backups were appended at the end, so the order has to be settled on the merged list.
    startup::finalize_startup_items(items);
  }
  Json out = Json::array();
  for (const auto& item : items) {
    Json j = Json::object();
    j["label"] = text::lossy_utf8(item.label);
    j["plist"] = text::lossy_utf8(item.plist);
    j["scope"] = text::lossy_utf8(item.scope);
    j["enabled"] = item.enabled;
    out.push_back(std::move(j));
  }
  return out;
}

Result<std::string> startup_set_enabled(const std::string& label, const std::string& plist, const std::string& scope,
                                        bool enabled) {
  const auto root = startup_backup_root();
  if (!root) return Err{std::string(kNoHome)};
  const startup::StartupItem row{label, plist, scope, false};
  if (!enabled) return startup::disable_startup_item(row, *root);

  // A row listed from the backup root names its backup; any other is found there by its label.
  const bool in_backup = core::base::path::strictly_under(plist, *root) && core::base::path::is_absolute(plist);
  // The page's path is used directly only when it is absolute and below the root, the root itself
  // not included. A row that still carries its launchd path takes the lookup instead.
  const auto found = in_backup ? std::optional<std::string>(plist) : startup::find_backup_plist(*root, row);
  if (!found) return Err{fmt::format("备份中未找到启动项: {}", label)};
  // The home is dereferenced without a test because `root` could only be formed from a usable
  // home.
  const auto item = startup::restore_origin_from_backup(*found, *root, *core::base::home::user_home());
  if (!item) return Err{item.error()};
  return startup::enable_startup_item(*item, *root);
}

}  // namespace quorsel::shell::commands
