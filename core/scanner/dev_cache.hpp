#pragma once
// The developer-cache scanner: caches, downloaded packages, old tool versions
// and build outputs of developer tools, found by nineteen sub-scans that run
// one after another in a fixed order. The driver (dev_cache/driver.cpp)
// registers the folders the scanner vouches for, reports progress after each
// sub-scan, logs their timings and drops repeated and nested items; each
// sub-scan lives with its concern under core/scanner/dev_cache/.
//
// Everything here only lists and measures: no file is changed. Nothing below
// a starting folder is followed through a symbolic link.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/system_places.hpp"
#include "core/scanner/fs_guard.hpp"
#include "types/scan.hpp"

namespace quorsel::core::scanner::dev_cache {

struct DevCacheOptions;

// A sub-scan: a step that returns its items in the order it found them.
using SubScanFn = std::function<std::vector<domain::ScanItem>(const DevCacheOptions&)>;

struct SubScan {
  std::string id;     // short ASCII name in the timings line
  std::string label;  // shown with the progress percentage
  SubScanFn run;
};

// The nineteen sub-scans in the order they run: "node", "go", "pip",
// "jetbrains", "java", "python", "registry", "xcode", "homebrew", "k8s",
// "docker", "ai_model", "ai_history", "launchd", "installer", "ds_store",
// "monorepo", "build_artifacts", "rust".
std::vector<SubScan> sub_scan_table();

// What a scan looks at. The defaults are the real ones; tests and quorsel-cli
// change them.
struct DevCacheOptions {
  // The home folder (HOME, else the account's). None or empty: nothing
  // home-relative is looked at.
  std::optional<std::string> home = fs_guard::scanner_home();
  // Put in front of every fixed absolute folder ("/usr/local/Caskroom",
  // "/nix/var/nix/db"); empty for the real root.
  std::string root_prefix = platform::system_places().root_prefix;
  std::vector<SubScan> sub_scans = sub_scan_table();

  // `rel` below the home, or none without a home.
  std::optional<std::string> in_home(std::string_view rel) const;
  // The fixed folder `absolute` below the root prefix.
  std::string system_place(std::string_view absolute) const;
};

struct DevCacheScanner {
  DevCacheOptions options;

  // Registers the scanner's roots, runs every sub-scan (progress after each),
  // logs "[dev_cache] 子扫描耗时(ms): id=ms, ..." and returns the items in
  // sub-scan order without repeated or nested paths. Registers each remaining
  // deletable single item strictly below the home as a vetted root.
  domain::ScanResult scan() const;
};

// ---- The driver's shaping of the item list ---------------------------------

// Keeps the first item of every exact `path` text.
void dedup_items_by_path(std::vector<domain::ScanItem>& items);

// For each path, whether it stays: a path goes when another absolute path of
// the list is its ancestor, component by component, or equals it and comes
// earlier. Relative texts (group display texts) never hide anything and are
// never below an absolute path.
std::vector<bool> outermost_paths(const std::vector<std::string>& paths);

// The progress percentage after sub-scan `index` (from 0) of `count`: never
// 100, so that the end of the whole scan stays for the caller to report.
uint8_t progress_percent(size_t index, size_t count);

// ---- Shared by the sub-scans ------------------------------------------------

// An item found by a sub-scan: not selected, deletable, no reason, no members.
domain::ScanItem make_item(std::string_view path, uint64_t size, std::string_view category,
                           std::string_view description, domain::Recommend recommend);

// True when `path` is a folder, symbolic links followed.
bool is_folder(const std::string& path);

// ---- Project folders (dev_cache/project_search.cpp) -------------------------

// The project roots below `home`: "Downloads/myproject/workspace",
// "Downloads/myStudy/project" and "FrontProject", each only when an entry
// (a dangling link included) stands there. None without a home.
std::vector<std::string> get_project_search_paths(const std::optional<std::string>& home);

enum class SearchMode {
  // Folders a package manager manages are neither reported nor entered.
  SkipManaged = 0,
  // As SkipManaged, but a folder with the sought name is reported even when
  // it is managed.
  AdmitName = 1,
};

// The outermost folders named `name` at most `max_depth` levels below `root`
// (its children are level 1), in walk order. Never enters version-control
// folders, remote file systems or the home's sandbox containers; links below
// the root are neither followed nor reported. Names are compared as text.
std::vector<std::string> search_dirs_with_mode(const std::string& root, std::string_view name, unsigned max_depth,
                                               SearchMode mode, const std::optional<std::string>& home);
std::vector<std::string> search_dirs_with_mode(const std::string& root, std::string_view name, unsigned max_depth,
                                               SearchMode mode);

// True when a pattern matches the folder: a pattern with "/" is a suffix of
// the path's text ("/" + pattern, backslashes read as "/"), any other pattern
// is the folder's whole name.
bool should_skip_dir_entry(std::string_view name, std::string_view path, std::span<const std::string_view> patterns);

// ---- Version ordering and size texts (dev_cache/version_text.cpp) ----------

// Orders by the runs of ASCII digits that fit in 32 bits, element by element;
// a longer list of equal elements is greater.
std::strong_ordering version_compare(std::string_view a, std::string_view b);

// A token of compare_versions: a number (empty text) or one lower-cased
// character (number 0).
struct VersionToken {
  uint64_t number = 0;
  std::string text;
  friend bool operator==(const VersionToken&, const VersionToken&) = default;
};

// Digit runs become numbers (0 when too large for 64 bits); "+", "-", "." and
// "_" only separate; every other character is a text token of its own,
// fully lower-cased.
std::vector<VersionToken> version_tokens(std::string_view text);

// Token by token (number, then text); when one list is a prefix of the
// other, a following text token makes its list the lesser ("1.0rc1" < "1.0")
// and a following number the greater ("1.0.1" > "1.0").
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// A size text such as "1.5GB", "512", "2.5 MB" in bytes: B, K/KB, M/MB, G/GB
// in steps of 1000 (`decimal`) or 1024; any other unit or a number that does
// not read gives 0; negative gives 0, too large saturates.
uint64_t parse_size_str(std::string_view text, bool decimal);

// The double-quoted value after the first "=>" of a line of `plutil -p`
// output, up to a second "=>" (nothing is unescaped); none otherwise.
std::optional<std::string> extract_quoted_value(std::string_view line);

// ---- The sub-scans ----------------------------------------------------------

// dev_cache/toolchains.cpp
std::vector<domain::ScanItem> scan_node_caches(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_go_modules(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_pip_cache(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_jetbrains_caches(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_java_caches(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_python_caches(const DevCacheOptions& o);

// dev_cache/driver.cpp: the tool cache registry (core/scanner/cache_registry.hpp).
std::vector<domain::ScanItem> scan_registry(const DevCacheOptions& o);

// Rows whose sub-scans are still to come: each finds nothing yet
// (dev_cache/later_rows.cpp).
std::vector<domain::ScanItem> scan_xcode(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_homebrew(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_k8s(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_docker(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_ai_models(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_ai_histories(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_launchd_orphans(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_installers(const DevCacheOptions& o);

// dev_cache/build_outputs.cpp

// Where the .DS_Store walk never goes (names, or path suffixes when they hold "/").
extern const std::array<std::string_view, 23> DS_STORE_SKIP_DIRS;

struct BuildArtifactRule {
  std::string_view name;
  std::string_view category;
  std::string_view description;
  domain::Recommend recommend;
};
extern const std::array<BuildArtifactRule, 8> BUILD_ARTIFACT_RULES;

struct MonorepoMarker {
  std::string_view file;
  std::string_view tool;
  std::string_view command;  // the install command shown to the user
};
extern const std::array<MonorepoMarker, 5> MONOREPO_MARKERS;

std::vector<domain::ScanItem> scan_ds_store_files(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_monorepo_caches(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_build_artifacts(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_rust_targets(const DevCacheOptions& o);

// The folders at most 3 levels below `root` (the root included) that hold a
// "package.json", never looking into ".git", "dist", "build" or "node_modules".
uint64_t count_monorepo_packages(const std::string& root);

}  // namespace quorsel::core::scanner::dev_cache
