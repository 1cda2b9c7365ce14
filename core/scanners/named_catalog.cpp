/*
 * Builds scan items for cache and log folders found by known names: a fixed table of developer
 * tools, and paths derived from the name and bundle identifier of installed applications. The
 * three scanners work alike, joining candidate folders below the home and passing them to
 * push_named_cache_item with a category, a description and an advice level. Names and identifiers
 * taken from bundles must first pass is_usable_folder_name, because they become parts of paths. An
 * empty home gives an empty list.
 */
#include "core/scanners/named_catalog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/apps/uninstall.hpp"
#include "core/base/path.hpp"
#include "core/safety/provenance.hpp"
#include "core/scanners/app_cache_detail.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanners::named_catalog {

using app_cache::join_text;
using app_cache::push_named_cache_item;
using app_cache::Roots;
using domain::Recommend;
using domain::ScanItem;

// Process names serve only the closing note of the description; nothing in these scanners tests
// whether they run. The two Caution rows hold downloaded browsers and installed gems, which are
// more than rebuildable caches.
const std::array<ToolchainRule, 11> TOOLCHAIN_RULES = {{
    {"Go构建缓存", "Go 编译产物缓存，删除后下次构建会重新编译；源码与已下载的模块缓存不受影响。", {"go"},
     {"~/Library/Caches/go-build"}, Recommend::CacheOnly},
    {"uv缓存", "uv（Python 包管理器）的下载与构建缓存，删除后下次安装依赖时重新下载。", {"uv"}, {"~/Library/Caches/uv"},
     Recommend::CacheOnly},
    {"Yarn缓存", "Yarn 下载的依赖包缓存，删除后下次安装时重新下载。", {"yarn", "node"},
     {"~/Library/Caches/Yarn", "~/Library/Caches/Yarn v6"}, Recommend::CacheOnly},
    {"Bun缓存", "Bun 包管理器下载的依赖缓存，删除后下次安装时重新下载。", {"bun"}, {"~/.bun/install/cache"},
     Recommend::CacheOnly},
    {"Deno缓存", "Deno 的模块与编译缓存，删除后下次运行脚本时重新下载/编译。", {"deno"}, {"~/Library/Caches/deno"},
     Recommend::CacheOnly},
    {"Playwright浏览器",
     "Playwright / Puppeteer 下载的浏览器运行时（Chromium/Firefox/WebKit 等），删除后需要重新下载（GB 级）。",
     {"Chromium", "Firefox", "node"}, {"~/Library/Caches/ms-playwright"}, Recommend::Caution},
    {"CocoaPods缓存", "CocoaPods 的 Specs 与下载缓存，删除后 pod install 时重新下载。", {"Xcode", "pod"},
     {"~/Library/Caches/CocoaPods"}, Recommend::CacheOnly},
    {"Swift SPM缓存", "Swift Package Manager 的依赖下载与编译缓存，删除后下次构建重新解析。", {"Xcode", "swift"},
     {"~/Library/Caches/org.swift.swiftpm"}, Recommend::CacheOnly},
    {"Composer缓存", "PHP Composer 的包下载缓存，删除后 composer install 时重新下载。", {"php", "composer"},
     {"~/Library/Caches/composer", "~/.composer/cache"}, Recommend::CacheOnly},
    {"Ruby gem",
     "Ruby 全局 gem 安装目录，删除后已安装的 gem 需重新安装；不影响 Gemfile 锁定的项目依赖（bundle 会重建）。",
     {"ruby", "gem"}, {"~/.gem"}, Recommend::Caution},
    {"Bundler缓存", "Ruby Bundler 的 gem 下载缓存，删除后 bundle install 时重新下载。", {"bundle", "ruby"},
     {"~/Library/Caches/Bundler"}, Recommend::CacheOnly},
}};

std::string rule_description(const ToolchainRule& rule) {
  std::string out(rule.description);
  // For the Yarn row this appends " 清理前请关闭：yarn、node。"; a rule without processes keeps its plain
  // description.
  if (!rule.processes.empty()) out += fmt::format(" 清理前请关闭：{}。", fmt::join(rule.processes, "、"));
  return out;
}

bool is_usable_folder_name(std::string_view name) {
  // Joined to a parent, these would name the parent itself or the folder above it: ".." below
  // Library/Caches would mean Library.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the test for control
    // characters. The cast lets names in Chinese or with accents pass.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> app_name_of_bundle(std::string_view bundle) {
  auto file = base::path::file_name(bundle);
  if (!file || !text::is_valid_utf8(*file)) return std::nullopt;
  // Repeated suffixes are all removed: "Foo.app" and "Foo.app.app" both give "Foo". A bundle named
  // just ".app" ends up empty and is refused below.
  std::string name = std::move(*file);
  while (name.ends_with(".app")) name.resize(name.size() - 4);
  // The lowered copy serves only the comparison with "safari"; the returned name keeps its case,
  // since it is used as a folder name.
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "safari" || !is_usable_folder_name(name)) return std::nullopt;
  return name;
}

std::vector<std::string> installed_bundles(const Roots& roots) {
  return apps::uninstall::collect_app_paths(roots.places.applications, roots.home);
}

namespace {

// The bundle's identifier when it can stand as a folder name.
std::optional<std::string> usable_bundle_id(const std::string& bundle) {
  auto id = apps::uninstall::get_bundle_id(bundle);
  // An identifier that was read but contains, say, a slash is treated like a missing one.
  if (!id || !is_usable_folder_name(*id)) return std::nullopt;
  return id;
}

}  // namespace

std::vector<ScanItem> scan_toolchain_rules(Roots roots) {
  std::vector<ScanItem> items;
  if (roots.home.empty()) return items;
  for (const auto& rule : TOOLCHAIN_RULES) {
    const std::string description = rule_description(rule);
    for (const std::string_view p : rule.paths) {
      // "~/.bun/install/cache" loses its first two characters and is joined to the home; a path
      // without that prefix is used as written.
      const std::string folder = p.size() > 1 && p.starts_with("~/") ? join_text(roots.home, p.substr(2)) : std::string(p);
      // Some rule folders lie outside the places the gate admits by home
      // (~/.bun, ~/.composer): this scanner vouches for them. Only a real
      // folder is vouched for, never one reached through a link.
      if (app_cache::is_real_dir(roots.home, folder)) safety::provenance::register_root(folder);
      // Each folder is passed on separately, so a rule with two folders, such as Yarn's, can give
      // two items under the same display name.
      push_named_cache_item(items, roots.home, folder, rule.display_name, description, rule.advice);
    }
  }
  return items;
}

std::vector<ScanItem> scan_installed_app_caches(Roots roots) {
  std::vector<ScanItem> items;
  if (roots.home.empty()) return items;
  const std::string caches = join_text(roots.home, "Library/Caches");
  const std::string logs = join_text(roots.home, "Library/Logs");
  for (const auto& bundle : installed_bundles(roots)) {
    const auto name = app_name_of_bundle(bundle);
    if (!name) continue;
    // The identifier is optional here: without it only the folder named after it is left out, and
    // the two folders named after the application are still tried.
    const auto id = usable_bundle_id(bundle);
    push_named_cache_item(items, roots.home, join_text(caches, *name), fmt::format("{}缓存", *name),
                          fmt::format("{} 的缓存数据（Library/Caches），删除后应用会自动重建；配置与用户数据不受影响。", *name),
                          Recommend::CacheOnly);
    // Applications may name their cache folder either way, so both are tried. For Foo with
    // identifier com.example.foo these are Library/Caches/Foo and Library/Caches/com.example.foo.
    if (id) {
      push_named_cache_item(items, roots.home, join_text(caches, *id), fmt::format("{}缓存", *name),
                            fmt::format("{} 的缓存数据（按 bundle id 建目录），删除后应用会自动重建。", *name),
                            Recommend::CacheOnly);
    }
    push_named_cache_item(items, roots.home, join_text(logs, *name), fmt::format("{}日志", *name),
                          fmt::format("{} 的诊断日志与临时数据，删除后自动重建；不影响应用配置。", *name),
                          Recommend::CacheOnly);
  }
  return items;
}

std::vector<ScanItem> scan_installed_container_caches(Roots roots) {
  std::vector<ScanItem> items;
  if (roots.home.empty()) return items;
  for (const auto& bundle : installed_bundles(roots)) {
    const auto name = app_name_of_bundle(bundle);
    if (!name) continue;
    const auto id = usable_bundle_id(bundle);
    // Containers are located by identifier alone, so an application without a usable one has
    // nothing to look up.
    if (!id) continue;
    const std::string data = join_text(join_text(roots.home, "Library/Containers"), *id + "/Data");
    const std::string category = fmt::format("{}容器缓存", *name);
    push_named_cache_item(
        items, roots.home, join_text(data, "Library/Caches"), category,
        fmt::format("{} 沙盒容器内的缓存数据，删除后应用会自动重建；聊天/文档等用户数据不受影响。清理前请退出{}。", *name, *name),
        Recommend::CacheOnly);
    const std::string support = join_text(data, "Library/Application Support");
    // This skips only the search in Application Support; the Library/Caches folder has already
    // been passed on above.
    if (!app_cache::is_real_dir(roots.home, support)) continue;
    for (const auto& dir : app_cache::real_subdirs(support)) {
      const std::string cache_name = base::path::file_name(dir).value_or("");
      // Application Support also holds user data, so only direct subfolders whose own name marks
      // them as a cache are offered, never the whole folder.
      if (!app_cache::is_cache_dir_name(cache_name)) continue;
      // The name shown goes through text because a folder name need not be valid UTF-8, while dir
      // is passed on unchanged so that it still names the real folder.
      push_named_cache_item(
          items, roots.home, dir, category,
          fmt::format("{} 沙盒容器内的缓存目录（{}），删除后应用会自动重建；用户数据不受影响。清理前请退出{}。", *name,
                      base::path::text(cache_name), *name),
          Recommend::CacheOnly);
    }
  }
  return items;
}

// These overloads take the roots afresh at each call; the ones above let a caller supply another
// home or set of places.
std::vector<ScanItem> scan_toolchain_rules() { return scan_toolchain_rules(app_cache::current_roots()); }
std::vector<ScanItem> scan_installed_app_caches() { return scan_installed_app_caches(app_cache::current_roots()); }
std::vector<ScanItem> scan_installed_container_caches() {
  return scan_installed_container_caches(app_cache::current_roots());
}

}  // namespace quorsel::core::scanners::named_catalog
