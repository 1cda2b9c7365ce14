#pragma once
// The developer-cache scanner: caches, downloaded packages, old tool versions
// and build outputs of developer tools, found by nineteen sub-scans that run
// one after another in a fixed order. The driver (dev_cache/driver.cpp)
// registers the folders the scanner vouches for, reports progress after each
// sub-scan, logs their timings and drops repeated and nested items; each
// sub-scan lives with its concern under core/scanners/dev_cache/.
//
// Everything here only lists and measures: no file is changed. Nothing below
// a starting folder is followed through a symbolic link.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/platform/system_places.hpp"
#include "types/scan.hpp"

namespace quorsel::core::scanners::dev_cache {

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

// Time limits of the tools the sub-scans run. A run that exceeds its limit is
// ended with its whole process group and counts as the tool failing.
struct ToolLimits {
  std::chrono::milliseconds simctl{60'000};       // /usr/bin/xcrun simctl runtime list
  std::chrono::milliseconds du{120'000};          // /usr/bin/du -sk
  std::chrono::milliseconds docker_info{10'000};  // docker info (hangs while its daemon starts)
  std::chrono::milliseconds docker_df{60'000};    // docker system df
  std::chrono::milliseconds orbctl{15'000};       // orbctl status, orbctl list (each)
};

// What a scan looks at. The defaults are the real ones; tests and quorsel-cli
// change them.
struct DevCacheOptions {
  // The home folder (HOME, else the account's). None or empty: nothing
  // home-relative is looked at.
  std::optional<std::string> home = engine::fs_guard::scanner_home();
  // Put in front of every fixed absolute folder ("/usr/local/Caskroom",
  // "/nix/var/nix/db"); empty for the real root.
  std::string root_prefix = platform::system_places().root_prefix;
  std::vector<SubScan> sub_scans = sub_scan_table();
  ToolLimits limits;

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

// engine::outermost_paths, which the scanners use to drop nested finds.
using engine::outermost_paths;

// The progress percentage after sub-scan `index` (from 0) of `count`: never
// 100, so that the end of the whole scan stays for the caller to report.
uint8_t progress_percent(size_t index, size_t count);

// ---- Shared by the sub-scans ------------------------------------------------

// An item found by a sub-scan: not selected, deletable, no reason, no members.
domain::ScanItem make_item(std::string_view path, uint64_t size, std::string_view category,
                           std::string_view description, domain::Recommend recommend);

// True when `path` is a folder, symbolic links followed.
bool is_folder(const std::string& path);

// True when `path` is a folder reached from the home without a symbolic link
// (every component below the home is a folder by its own type). A fixed
// folder of the home is offered only then: a link in its place is never
// measured, offered or entered.
bool is_own_home_folder(const DevCacheOptions& o, const std::string& path);

// What removing an entry found in a listing frees: a folder's tree
// (engine::dir_freed), a regular file's own blocks (0 when it has another
// name), 0 for a symbolic link (its removal frees only the link), any other
// kind of entry or anything on a remote file system.
uint64_t entry_size(const std::string& path);

// What removing a fixed folder frees (engine::dir_freed): none unless it is a
// folder (links followed) on a local file system.
std::optional<uint64_t> local_folder_size(const std::string& path);

// A fixed folder below the home and the item it becomes.
struct FixedFolder {
  std::string_view rel;
  std::string_view category;
  std::string_view description;
  domain::Recommend recommend;
};

// Appends the item of `f` when its folder is its own (is_own_home_folder),
// local and not empty; returns it (null when none was added).
domain::ScanItem* add_non_empty(std::vector<domain::ScanItem>& out, const DevCacheOptions& o, const FixedFolder& f);

// Runs a tool whose output is parsed: LC_ALL=C and a time limit that ends the
// child's process group.
base::process::Output run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A decimal number with an optional sign and fraction, the whole text or none.
std::optional<double> read_decimal(std::string_view s);

// `v` as a byte count, fraction dropped: 0 for a negative value or NaN, the
// largest value from 2^64 on.
uint64_t saturating_u64(double v);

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

// dev_cache/driver.cpp: the tool cache registry (core/scanners/cache_registry.hpp).
std::vector<domain::ScanItem> scan_registry(const DevCacheOptions& o);

// dev_cache/xcode.cpp: build folders, device support, archives, simulator
// data, documentation and logs.
std::vector<domain::ScanItem> scan_xcode(const DevCacheOptions& o);

// The first size other than 0 of the "Total Disk Images" lines of
// `xcrun simctl runtime list`: the text in the first brackets, a number of
// digits and "." and a unit of B, K, M, G, T (optionally followed by B), read
// in steps of 1024 (T reads as 0). 0 when there is none.
uint64_t simctl_disk_images_bytes(std::string_view output);

// `du -sk` output in bytes: the first word as a decimal count of KiB (an
// optional "+", digits only), 0 when it does not read or overflows.
uint64_t du_kib_bytes(std::string_view output);

// dev_cache/homebrew.cpp: the download cache and old cask versions.
std::vector<domain::ScanItem> scan_homebrew(const DevCacheOptions& o);

// dev_cache/containers.cpp: kubectl and Helm caches; Docker, the data folders
// of container and VM products, OrbStack machines.
std::vector<domain::ScanItem> scan_k8s(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_docker(const DevCacheOptions& o);

// What a Docker prune would reclaim, from the tab-separated lines
// "type, size, reclaimable" of `docker system df`; volumes never count. Sums
// saturate.
uint64_t docker_reclaimable_bytes(std::string_view output);

// The disks of stopped machines in `orbctl list` output (sizes in GB, MB, KB
// or B, steps of 1000). Sums saturate.
uint64_t orbctl_stopped_bytes(std::string_view output);

// dev_cache/ai_tools.cpp: model caches (offered) and CLI histories (shown).
std::vector<domain::ScanItem> scan_ai_models(const DevCacheOptions& o);
std::vector<domain::ScanItem> scan_ai_histories(const DevCacheOptions& o);

// The model of a Hugging Face hub entry: "models--org--name" gives "org/name"
// (every leading "models--" removed); none for other entries.
std::optional<std::string> hub_model_name(std::string_view entry_name);

// dev_cache/leftovers.cpp: orphaned launch agents and daemons, installers.
std::vector<domain::ScanItem> scan_launchd_orphans(const DevCacheOptions& o);
// Installers of at least 50 MiB (by length) in Downloads and on the Desktop,
// each file once with every name met, sized by its allocated bytes. A file
// with a name not met, or one the gate refuses, is listed and not offered.
std::vector<domain::ScanItem> scan_installers(const DevCacheOptions& o);

// `path` as one word of a shell command: in double quotes, or in single
// quotes (each "'" as "'\''") when it holds a character that the shell
// would expand or that a terminal would act on inside double quotes.
std::string shell_word(std::string_view path);

// The application an installer file installs: its stem without the platform
// suffixes ("-darwin-arm64", "-mac", ...), white space trimmed.
std::string installer_app_name(std::string_view file_name);

// True when `lower` (a lower-cased file name) is an installer's kind; a
// ".zip" must also name itself an installer.
bool is_installer_name(std::string_view lower);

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

}  // namespace quorsel::core::scanners::dev_cache
