#pragma once
// The tool cache registry: a fixed table of developer tools and the folder
// where each keeps its cache or data. `RegistryScanner` offers one item per
// row whose folder exists and is not empty; the developer-cache scanner runs
// it as its sub-scan "registry". A row that names an application's whole data
// folder is shown but never offered for removal.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/fs_guard.hpp"
#include "core/platform/system_places.hpp"
#include "types/scan.hpp"

namespace quorsel::core::scanners::cache_registry {

struct ToolCacheRow {
  std::string_view name;          // the item's category
  std::string_view macos_path;    // "~/..." below the home, or absolute
  std::string_view windows_path;  // read only by is_whole_app_data_dir; "N/A" when none
  std::string_view description;
  domain::Recommend recommend;
};

extern const std::array<ToolCacheRow, 41> TOOL_CACHE_TABLE;

inline constexpr std::string_view kWholeAppDataReason = "完整应用数据目录（含请求历史/配置），仅展示、不可清理";
inline constexpr std::string_view kWholeAppDataSuffix = "（仅展示，不可清理）";

// True when `path` (either form) names an application's whole data folder:
// it lies under "Application Support" or "%APPDATA%" (any case) and its last
// component is empty or not one of the cache folder names.
bool is_whole_app_data_dir(std::string_view path);

struct RegistryScanner {
  std::span<const ToolCacheRow> table = TOOL_CACHE_TABLE;
  // "~" stands for this text; none or empty: rows below the home are passed over.
  std::optional<std::string> home = engine::fs_guard::scanner_home();
  // Put in front of absolute rows.
  std::string root_prefix = platform::system_places().root_prefix;

  // One item per row, in table order, whose folder (links followed) exists,
  // is not on a remote file system and measures more than 0 bytes.
  domain::ScanResult scan() const;
};

}  // namespace quorsel::core::scanners::cache_registry
