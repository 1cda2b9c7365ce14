#include "shell/commands/scan.hpp"

#include <algorithm>
#include <iterator>

#include "core/apps/uninstall.hpp"
#include "core/base/logger.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/listed.hpp"
#include "core/engine/scanner.hpp"
#include "core/engine/sizecache.hpp"
#include "core/finders/dup_files.hpp"
#include "core/finders/large_files.hpp"
#include "core/scanners/app_data.hpp"
#include "core/scanners/dev_cache.hpp"
#include "shell/commands/app_cache_segments.hpp"
#include "shell/commands/full_scan.hpp"
#include "shell/commands/post_check.hpp"

namespace quorsel::shell::commands {

namespace {

using std::chrono::seconds;
using Items = std::vector<domain::ScanItem>;
namespace engine = core::engine;

// The category of the installers the developer-cache scanner lists (in
// Downloads and Desktop): the user's files, not caches.
constexpr std::string_view kInstallerCategory = "安装包";

bool every_item(const domain::ScanItem&) { return true; }
bool installers(const domain::ScanItem& it) { return it.category == kInstallerCategory; }

// The finders' fixed thresholds; the settings' thresholds play no part in a scan.
constexpr uint64_t kLargeFileMinBytes = 104'857'600;
constexpr uint64_t kDupFileMinBytes = 204'800;
constexpr size_t kDupMaxGroups = 2000;

template <class Finder>
Findings capped(const Finder& finder) {
  engine::Unlisted unlisted;
  Items items = finder.scan(unlisted).items;
  return Findings{std::move(items), unlisted};
}

ScanSetup build_real_setup() {
  ScanSetup setup;
  setup.scanners = {
      {"dev_cache", seconds(150), [] { return quorsel::core::scanners::dev_cache::DevCacheScanner{}.scan().items; },
       installers},
      {"app_data", seconds(90), [] { return quorsel::core::scanners::app_data::AppDataScanner{}.scan().items; }},
      {"large", seconds(180), [] { return capped(quorsel::core::finders::large_files::LargeFileScanner{kLargeFileMinBytes}); },
       every_item},
      {"dup", seconds(420), [] { return capped(quorsel::core::finders::dup_files::DuplicateFileScanner{kDupFileMinBytes, kDupMaxGroups}); },
       every_item},
      {"apps", seconds(120), [] { return quorsel::core::apps::uninstall::UninstallScanner{}.scan().items; }},
  };
  setup.app_cache = run_app_cache_segmented;
  return setup;
}

void emit_done(const AppHandle& app) { emit_progress(app, "done", "完成", 100); }

}  // namespace

const ScanSetup& real_scan_setup() {
  static const ScanSetup& SETUP = *new ScanSetup(build_real_setup());
  return SETUP;
}

ScanOutcome run_scanner(std::string_view id, const ScanSetup& setup) {
  if (id == "app_cache") return setup.app_cache(std::nullopt);
  std::chrono::milliseconds deadline = kUnknownScannerDeadline;
  std::function<Findings()> body = [] { return Findings{}; };
  std::function<bool(const domain::ScanItem&)> keeps_files;
  for (const auto& row : setup.scanners) {
    if (row.id == id) {
      deadline = row.deadline;
      // The thread owns its copy: it may outlive this call.
      body = [search = row.scan] {
        Findings found = search();
        post_check(found.items);
        return found;
      };
      keeps_files = row.keeps_files;
      break;
    }
  }
  auto found = engine::scan_with_timeout(deadline, std::move(body));
  if (!found) {
    core::base::logger::warnf(
        "[scan] 扫描器 {} 超过 {}s "
        "仍未完成，本轮返回已统计到的部分（可能偏小）；多见于磁盘繁忙、不可达网络卷或被系统拒绝访问的目录。",
        id, std::chrono::duration_cast<seconds>(deadline).count());
    return ScanOutcome{{}, {}, true};
  }
  // The user's files as the page is shown them: what a clean of them expects.
  if (keeps_files) {
    Items files;
    std::copy_if(found->items.begin(), found->items.end(), std::back_inserter(files), keeps_files);
    engine::listed::note(files);
  }
  return ScanOutcome{std::move(found->items), {}, false, found->unlisted};
}

ScanOutcome run_all_scanners(const AppHandle& app, const ScanSetup& setup) {
  ScanOutcome out;
  for (const auto& row : kCachesSequence) {
    emit_progress(app, row.id, row.label, row.pct);
    out.absorb(run_scanner(row.id, setup));
  }
  emit_done(app);
  return out;
}

Items run_scan(const AppHandle& app, const std::string& scope, const std::optional<std::vector<std::string>>& only,
               const ScanSetup& setup) {
  if (only && !only->empty()) {
    emit_progress(app, "app_cache", "正在补扫未完成的段", 30);
    ScanOutcome outcome = setup.app_cache(only);
    emit_module_done(app, "all", {}, outcome.partial, outcome.partial_segments);
    engine::sizecache::flush();
    emit_done(app);
    return std::move(outcome.items);
  }
  emit_progress(app, scope, "准备扫描", 2);
  Items items;
  if (scope == "all") {
    items = run_all_scanners(app, setup).items;
  } else if (scope == "full") {
    items = run_full_scan(app, [&setup](std::string_view id) { return run_scanner(id, setup); });
  } else {
    // A failure of the run itself (no thread to be had) costs this scope its
    // items; the panic is logged, the scan still ends normally.
    ScanOutcome outcome;
    core::base::logger::run_guarded("scan", [&] { outcome = run_scanner(scope, setup); });
    // A finder that lists only its largest findings: the page tells how many
    // there were and what they come to.
    emit_unlisted(app, scope, outcome.unlisted);
    items = std::move(outcome.items);
  }
  emit_done(app);
  engine::sizecache::flush();
  engine::flush_enum_failures();
  return items;
}

Json scan(const std::string& scope, const std::optional<std::vector<std::string>>& only_segments,
          const AppHandle& app) {
  Json out = Json::array();
  for (const auto& item : run_scan(app, scope, only_segments)) out.push_back(item);
  return out;
}

}  // namespace quorsel::shell::commands
