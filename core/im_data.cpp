/*
 * Decides whether a messaging application's chat data stays protected by looking up its table row
 * among the bundle identifiers read from the installed applications. Doubt counts as installed, so
 * protection is lifted only on a full reading.
 */
#include "core/im_data.hpp"

#include <fmt/format.h>

#include "core/scanner/uninstall.hpp"

namespace quorsel::core::im_data {

const std::array<ImApp, 4> IM_APPS = {{
    {"com.tencent.xinWeChat", "微信", "微信「设置 → 通用 → 存储空间」"},
    {"com.tencent.qq", "QQ", "QQ「设置 → 通用 → 存储空间」"},
    {"com.tencent.WeWorkMac", "企业微信", "企业微信「设置 → 通用 → 存储空间」"},
    {"com.tencent.workbuddy.mac", "企业微信", "企业微信「设置 → 通用 → 存储空间」"},
}};

std::optional<ImApp> im_app(std::string_view bundle_id) {
  for (const auto& row : IM_APPS) {
    if (row.bundle_id == bundle_id) return row;
  }
  return std::nullopt;
}

InstalledBundleIds installed_bundle_ids(const std::vector<std::string>& bundles) {
  InstalledBundleIds out;
  for (const auto& bundle : bundles) {
    if (auto id = scanner::uninstall::get_bundle_id(bundle)) {
      out.ids.insert(std::move(*id));
    } else {
      // One unreadable bundle clears the flag for the whole set, yet the loop goes on and keeps
      // the identifiers that can be read.
      out.complete = false;
    }
  }
  return out;
}

InstalledBundleIds installed_bundle_ids() { return installed_bundle_ids(scanner::uninstall::collect_app_paths()); }

std::string im_protection_reason(const ImApp& app) {
  return fmt::format("{}仍在使用：聊天记录与收发文件受保护，建议在{}内清理或在访达中自行处理", app.name, app.storage_hint);
}

std::optional<std::string> im_data_protection(const ImApp& app, const InstalledBundleIds& installed) {
  // With nine of ten bundles read and none matching, complete is false and the reason is still
  // returned.
  if (installed.complete && !installed.ids.contains(app.bundle_id)) return std::nullopt;
  return im_protection_reason(app);
}

}  // namespace quorsel::core::im_data
