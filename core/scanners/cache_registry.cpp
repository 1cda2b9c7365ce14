/*
 * Reports the known cache folders of developer tools that exist on this machine and would free
 * space. RegistryScanner::scan takes its table row by row: expand turns the written macOS path
 * into a real one, absent, remote and empty folders are dropped, and dev_cache::make_item builds
 * the item. Whether an item may be deleted is decided by is_whole_app_data_dir from the paths as
 * written in the table, not from the disk. Items keep the table's order.
 */
#include "core/scanners/cache_registry.hpp"

#include <algorithm>
#include <chrono>

#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/scanner.hpp"
#include "core/safety/fold.hpp"
#include "core/scanners/dev_cache.hpp"

namespace quorsel::core::scanners::cache_registry {

// Checks at compile time that RegistryScanner satisfies the scanner concept, so a changed
// signature fails here and not at some distant use.
static_assert(engine::Scanner<RegistryScanner>);

using domain::Recommend;

// Each row holds name, macOS path, Windows path, description and advice. The Windows path is never
// opened by this scan, but it helps decide whether the item can be deleted, so it matters here
// too. The row count is part of the type: more rows than 41 do not compile, and fewer would leave
// blank rows at the end.
const std::array<ToolCacheRow, 41> TOOL_CACHE_TABLE = {{
    {"RubyGems", "~/.gem", "%USERPROFILE%\\.gem",
     "Ruby Gem 缓存，删除后安装时需重新下载", Recommend::Caution},
    {"Bundler", "~/.bundle/cache", "%USERPROFILE%\\.bundle\\cache",
     "Ruby Bundler 缓存，可安全删除", Recommend::Safe},
    {"rbenv", "~/.rbenv/versions", "%USERPROFILE%\\.rbenv\\versions",
     "rbenv 安装的 Ruby 版本，请确认后删除", Recommend::Advanced},
    {"Composer", "~/.composer/cache", "%USERPROFILE%\\.composer\\cache",
     "PHP Composer 下载缓存，可安全删除", Recommend::Safe},
    {"Flutter/Dart", "~/.pub-cache", "%LOCALAPPDATA%\\Pub\\Cache",
     "Dart/Flutter 包缓存，删除后需重新下载", Recommend::Caution},
    {"SwiftPM", "~/.swiftpm", "%USERPROFILE%\\.swiftpm",
     "Swift Package Manager 缓存，可安全删除", Recommend::Safe},
    {"CocoaPods", "~/Library/Caches/CocoaPods", "%LOCALAPPDATA%\\CocoaPods",
     "CocoaPods 缓存，可安全删除", Recommend::Safe},
    {"Carthage", "~/Library/Caches/org.carthage.CarthageKit", "%LOCALAPPDATA%\\Carthage",
     "Carthage 依赖构建缓存，可安全删除", Recommend::Safe},
    {"CMake", "~/.cmake", "%USERPROFILE%\\.cmake",
     "CMake 缓存，可安全删除", Recommend::Safe},
    {"AndroidSDK", "~/Library/Android/sdk/system-images", "%LOCALAPPDATA%\\Android\\sdk\\system-images",
     "Android 模拟器系统镜像，删除后需重新下载", Recommend::Caution},
    {"Yarn", "~/.yarn/cache", "%LOCALAPPDATA%\\Yarn\\Cache",
     "Yarn 包缓存，可安全删除", Recommend::Safe},
    {"Deno", "~/Library/Caches/deno", "%LOCALAPPDATA%\\deno",
     "Deno 缓存，可安全删除", Recommend::Safe},
    {"Bun", "~/.bun/install/cache", "%USERPROFILE%\\.bun\\install\\cache",
     "Bun 包缓存，可安全删除", Recommend::Safe},
    {"NuGet", "~/.nuget/packages", "%USERPROFILE%\\.nuget\\packages",
     ".NET NuGet 包缓存，删除后需重新还原", Recommend::Caution},
    {"Zig", "~/.cache/zig", "%LOCALAPPDATA%\\zig",
     "Zig 编译缓存，可安全删除", Recommend::Safe},
    {"Elixir Mix", "~/.mix", "%USERPROFILE%\\.mix",
     "Elixir Mix 构建缓存，删除后需重新编译", Recommend::Caution},
    {"Elixir Hex", "~/.hex/packages", "%USERPROFILE%\\.hex\\packages",
     "Elixir Hex 包缓存，可安全删除", Recommend::Safe},
    {"Haskell Stack", "~/.stack", "%USERPROFILE%\\.stack",
     "Haskell Stack 编译缓存和工具链，删除后需重新安装", Recommend::Caution},
    {"Nix", "/nix/var/nix/db", "N/A",
     "Nix 包管理器数据库，建议用 nix-collect-garbage 清理", Recommend::Advanced},
    {"Crystal", "~/.cache/crystal", "%LOCALAPPDATA%\\crystal",
     "Crystal shards 缓存，可安全删除", Recommend::Safe},
    {"Julia", "~/.julia/artifacts", "%USERPROFILE%\\.julia\\artifacts",
     "Julia 包构件缓存，删除后需重新下载", Recommend::Caution},
    {"Nim", "~/.nimble/pkgs", "%USERPROFILE%\\.nimble\\pkgs",
     "Nimble 包缓存，删除后需重新下载", Recommend::Caution},
    {"LuaRocks", "~/.luarocks", "%USERPROFILE%\\.luarocks",
     "LuaRocks 包缓存，删除后需重新安装", Recommend::Caution},
    {"R", "~/Library/Caches/R", "%LOCALAPPDATA%\\R\\cache",
     "R 语言包缓存，可安全删除", Recommend::Safe},
    {"Bazel", "~/.cache/bazel", "%LOCALAPPDATA%\\bazel",
     "Bazel 构建缓存，删除后需重新构建", Recommend::Caution},
    {"Fastlane", "~/.fastlane", "%USERPROFILE%\\.fastlane",
     "Fastlane lane 缓存，可安全删除", Recommend::Safe},
    {"React Native", "~/.rncache", "%LOCALAPPDATA%\\.rncache",
     "React Native 依赖缓存，可安全删除", Recommend::Safe},
    {"Expo", "~/.expo", "%USERPROFILE%\\.expo",
     "Expo CLI 缓存，可安全删除", Recommend::Safe},
    {"VSCode", "~/Library/Application Support/Code/Cache", "%APPDATA%\\Code\\Cache",
     "VSCode 编辑器缓存，可安全删除", Recommend::Safe},
    {"VSCode CachedData", "~/Library/Application Support/Code/CachedData", "%APPDATA%\\Code\\CachedData",
     "VSCode 缓存的 V8 字节码，可安全删除", Recommend::Safe},
    {"Cursor", "~/Library/Application Support/Cursor/Cache", "%APPDATA%\\Cursor\\Cache",
     "Cursor 编辑器缓存，可安全删除", Recommend::Safe},
    {"Windsurf", "~/Library/Application Support/Windsurf/Cache", "%APPDATA%\\Windsurf\\Cache",
     "Windsurf 编辑器缓存，可安全删除", Recommend::Safe},
    {"Trae", "~/Library/Application Support/Trae/Cache", "%APPDATA%\\Trae\\Cache",
     "Trae 编辑器缓存，可安全删除", Recommend::Safe},
    {"Trae CN", "~/Library/Application Support/Trae CN/Cache", "%APPDATA%\\Trae CN\\Cache",
     "Trae 国内版编辑器缓存，可安全删除", Recommend::Safe},
    {"Postman", "~/Library/Application Support/Postman", "%APPDATA%\\Postman",
     "Postman API 工具缓存，可能包含请求历史", Recommend::Caution},
    {"Unity", "~/Library/Unity/cache", "%LOCALAPPDATA%\\Unity\\cache",
     "Unity 编辑器缓存，删除后首次打开项目会变慢", Recommend::Caution},
    {"Unreal Engine", "~/Library/Epic/UE_DDC", "%LOCALAPPDATA%\\UnrealEngine\\Common\\DDC",
     "Unreal Engine DerivedDataCache，删除后需重新编译着色器", Recommend::Caution},
    {"Godot", "~/Library/Caches/Godot", "%LOCALAPPDATA%\\Godot",
     "Godot 编辑器缓存，可安全删除", Recommend::Safe},
    {"Terraform", "~/.terraform.d/plugin-cache", "%APPDATA%\\terraform.d\\plugin-cache",
     "Terraform 插件缓存，可安全删除", Recommend::Safe},
    {"Vagrant", "~/.vagrant.d/boxes", "%USERPROFILE%\\.vagrant.d\\boxes",
     "Vagrant box 镜像，删除后需重新下载", Recommend::Advanced},
    {"Electron", "~/Library/Caches/electron", "%LOCALAPPDATA%\\electron\\Cache",
     "Electron 二进制缓存，可安全删除", Recommend::Safe},
}};

namespace {

// Last path components that mark a folder as a cache inside application data. They must be lower
// case, because the name is lowered before the comparison, and they match as a whole:
// "plugin-cache" is not covered by "cache".
constexpr std::array<std::string_view, 6> kCacheNames = {"cache",      "caches",     "gpucache",
                                                         "cacheddata", "cache_data", "code cache"};

// The row's folder on this machine: "~" replaced by the home text as it is
// (no separator is added or dropped), an absolute path below the root prefix.
std::optional<std::string> expand(std::string_view written, const std::optional<std::string>& home,
                                  const std::string& root_prefix) {
  // With the home "/Users/x", "~/.gem" becomes "/Users/x/.gem". Without a home these rows give
  // nothing and are skipped, while absolute rows are still scanned.
  if (written.starts_with('~')) {
    if (!home || home->empty()) return std::nullopt;
    return *home + std::string(written.substr(1));
  }
  // The prefix applies to absolute paths and not to those under the home. An empty prefix leaves
  // "/nix/var/nix/db" as it is; "/mnt/r" gives "/mnt/r/nix/var/nix/db".
  if (base::path::is_absolute(written)) return root_prefix + std::string(written);
  return std::string(written);
}

}  // namespace

// Tells a folder that may hold an application's settings and data from a cache inside it. Paths
// outside application data give false. Within it, ".../Application Support/Code/Cache" gives false
// and ".../Application Support/Postman" true, because "postman" is not a cache name.
bool is_whole_app_data_dir(std::string_view p) {
  const std::string lower = safety::fold::ascii_lower(p);
  // The leading percent sign matters: "%LOCALAPPDATA%" does not contain "%appdata%", so rows below
  // it are not treated as application data.
  if (lower.find("application support") == std::string::npos && lower.find("%appdata%") == std::string::npos) {
    return false;
  }
  // Both separators are accepted because the function is given macOS and Windows paths. A path
  // without any separator is taken as one component.
  const size_t sep = p.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? p : p.substr(sep + 1);
  // A path ending in a separator has no last component and counts as whole application data, even
  // if a cache name stands before the separator.
  if (last.empty()) return true;
  const std::string name = safety::fold::ascii_lower(last);
  return std::find(kCacheNames.begin(), kCacheNames.end(), name) == kCacheNames.end();
}

// Measures one row at a time on the calling thread, adding to the result as it goes. Rows that
// fail a check leave no trace in the items or the total.
domain::ScanResult RegistryScanner::scan() const {
  const auto start = std::chrono::steady_clock::now();
  domain::ScanResult result;
  for (const ToolCacheRow& row : table) {
    // "N/A" marks a tool without a location on macOS. Without this test expand would return it
    // unchanged, as a path relative to the working directory.
    if (row.macos_path == "N/A") continue;
    const auto folder = expand(row.macos_path, home, root_prefix);
    // The empty case is tested first because the other two checks read the path. They also come
    // before dir_freed, so a missing or remote folder is never measured.
    if (!folder || !dev_cache::is_folder(*folder) || engine::fs_guard::is_remote_path(*folder)) continue;
    const uint64_t size = engine::dir_freed(*folder);
    if (size == 0) continue;
    // Either path is enough. The Terraform row's macOS path is outside application data, but its
    // Windows path is below %APPDATA% and ends in "plugin-cache", so its item is listed as not
    // deletable.
    const bool whole = is_whole_app_data_dir(row.macos_path) || is_whole_app_data_dir(row.windows_path);
    // The folder was measured by its raw path; the item carries the text form.
    domain::ScanItem item = dev_cache::make_item(base::path::text(*folder), size, row.name, row.description, row.recommend);
    if (whole) {
      // Overrides what the table's advice suggests: the item stays listed with its size, but with
      // a reason and an extended description instead of a way to delete it.
      item.deletable = false;
      item.undeletable_reason = std::string(kWholeAppDataReason);
      item.description += kWholeAppDataSuffix;
    }
    // Undeletable items count as well, so the total is the size of what is listed, not of what can
    // be removed.
    result.total_bytes += size;
    result.items.push_back(std::move(item));
  }
  result.elapsed_ms = engine::elapsed_ms_since(start);
  return result;
}

}  // namespace quorsel::core::scanners::cache_registry
