#pragma once
// Known cache locations turned into application-cache items: the toolchain
// rules, the caches and logs of every installed application by name and by
// bundle identifier, and the caches inside installed applications' sandbox
// containers. Every candidate goes through app_cache::push_named_cache_item
// (measured, 10 MiB floor or incomplete, judged by the gate on the spot).
//
// Installed bundles come from collect_app_paths on the roots' applications
// folder and home. Names and identifiers are pasted into paths only when
// they can stand as one folder name (is_usable_folder_name).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scanners/app_cache.hpp"
#include "types/recommend.hpp"
#include "types/scan.hpp"

namespace quorsel::core::scanners::named_catalog {

struct ToolchainRule {
  std::string_view display_name;  // the item's category
  std::string_view description;
  std::vector<std::string_view> processes;  // to quit before cleaning
  std::vector<std::string_view> paths;      // "~/" is the home
  domain::Recommend advice;
};

extern const std::array<ToolchainRule, 11> TOOLCHAIN_RULES;

// The rule's description followed by " 清理前请关闭：{processes joined by 、}。"
// (nothing added without processes).
std::string rule_description(const ToolchainRule& rule);

// False for a text that cannot stand as one folder name: empty, ".", "..",
// or holding "/", NUL or an ASCII control character.
bool is_usable_folder_name(std::string_view name);

// The application's name: the bundle's file name (valid UTF-8) without every
// trailing ".app"; none when that is empty, Safari in any ASCII case, or not
// a usable folder name.
std::optional<std::string> app_name_of_bundle(std::string_view bundle);

// The bundles of collect_app_paths, listed in `roots.places.applications`
// and below `roots.home`.
std::vector<std::string> installed_bundles(const app_cache::Roots& roots);

std::vector<domain::ScanItem> scan_toolchain_rules(app_cache::Roots roots);
std::vector<domain::ScanItem> scan_toolchain_rules();
std::vector<domain::ScanItem> scan_installed_app_caches(app_cache::Roots roots);
std::vector<domain::ScanItem> scan_installed_app_caches();
// The segment "container_caches".
std::vector<domain::ScanItem> scan_installed_container_caches(app_cache::Roots roots);
std::vector<domain::ScanItem> scan_installed_container_caches();

}  // namespace quorsel::core::scanners::named_catalog
