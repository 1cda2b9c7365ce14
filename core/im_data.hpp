#pragma once
// Instant-messaging applications: the fixed table of the ones whose chat data
// Quorsel knows, and whether such an application's data stays protected.
//
// Chat data is never offered while its application is installed. Whether it
// is installed is decided afresh at every scan from the installed bundles:
// the data becomes a leftover only when every installed bundle's identifier
// could be read and none is the row's. A bundle whose identifier cannot be
// read might be the messaging application itself, so it keeps every row
// protected.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::im_data {

// One known instant-messaging application; all fields are fixed texts.
struct ImApp {
  std::string_view bundle_id;
  std::string_view name;          // display name
  std::string_view storage_hint;  // where the application's own storage settings are
};

// The four known applications, in this order: WeChat, QQ, WeCom, WorkBuddy.
extern const std::array<ImApp, 4> IM_APPS;

// The row whose bundle identifier equals `bundle_id` (exact, case-sensitive).
std::optional<ImApp> im_app(std::string_view bundle_id);

// The identifiers of the installed bundles, as read.
struct InstalledBundleIds {
  std::set<std::string, std::less<>> ids;
  // False when some bundle gave no identifier (missing or unreadable
  // property list, no CFBundleIdentifier). An identifier that was read counts
  // as read even when it could not stand as a folder name.
  bool complete = true;
};

// The identifiers of `bundles` (bundle folder paths) through get_bundle_id.
InstalledBundleIds installed_bundle_ids(const std::vector<std::string>& bundles);
// installed_bundle_ids(collect_app_paths()).
InstalledBundleIds installed_bundle_ids();

// "{name}仍在使用：聊天记录与收发文件受保护，建议在{storage_hint}内清理或在访达中自行处理"
std::string im_protection_reason(const ImApp& app);

// Why `app`'s data stays protected (im_protection_reason), or none when the
// application is surely removed: the identifier set is complete and lacks
// the row's identifier.
std::optional<std::string> im_data_protection(const ImApp& app, const InstalledBundleIds& installed);

}  // namespace quorsel::core::im_data
