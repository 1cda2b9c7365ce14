/*
 * Runs a full scan as three parallel lanes (caches, large files, installed applications) and joins
 * their items into one list. Each lane calls the given step, sends its module events and then sets
 * its bit in a shared done set, from which the percentages are computed. The developer-cache hook
 * is a plain function without context, so it reaches the running scan through process-wide state:
 * the active flag, the done set, the high-water mark and the handle slot. That state must be reset
 * before the flag is raised.
 */
#include "shell/commands/full_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/logger.hpp"
#include "core/engine/scanner.hpp"

namespace quorsel::shell::commands {

namespace {

// The running full scan's shared progress. Nothing reads them while
// FULL_SCAN_ACTIVE is false.
std::atomic<bool> FULL_SCAN_ACTIVE{false};
std::atomic<uint32_t> FULL_SCAN_DONE{0};
std::atomic<uint8_t> FULL_SCAN_LAST_PCT{0};
std::once_flag DEV_CACHE_HOOK_INSTALLED;

// The handle of the full scan that started last: the hook sends through it.
struct HandleSlot {
  std::mutex mu;
  std::shared_ptr<const AppHandle> app;
};
HandleSlot& handle_slot() {
  static HandleSlot& SLOT = *new HandleSlot;
  return SLOT;
}

// Hands out a shared copy, so the hook can send without holding the lock and its handle survives a
// newer scan replacing the slot.
std::shared_ptr<const AppHandle> running_scan_handle() {
  auto& slot = handle_slot();
  std::lock_guard lock(slot.mu);
  return slot.app;
}

// Bit and weight must match what `lane_bit` and `lane_base` use for "all".
constexpr uint32_t kCachesBit = 1;
constexpr unsigned kCachesWeight = 40;
constexpr std::string_view kCachesLabel = "缓存与应用数据";

// The caches lane's percentage at module percentage `m`, raised into the
// shared high-water mark; answers the mark.
unsigned raise_caches_pct(unsigned m) {
  // With no lane done and `m` = 50 this gives 2 + 20 = 22; once the large-file lane is done, 25 +
  // 20 = 45.
  const unsigned pct = std::min(99u, lane_base(FULL_SCAN_DONE.load()) + kCachesWeight * m / 100);
  auto mark = FULL_SCAN_LAST_PCT.load();
  // A failed exchange reloads `mark`, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (mark < pct && !FULL_SCAN_LAST_PCT.compare_exchange_weak(mark, static_cast<uint8_t>(pct))) {
  }
  return std::max<unsigned>(mark, pct);
}

// Sets the lane's bit in the scan's done set and publishes the set; answers it.
uint32_t finish_lane(std::atomic<uint32_t>& done, uint32_t bit) {
  const uint32_t now = done.fetch_or(bit) | bit;
  FULL_SCAN_DONE.store(now);
  return now;
}

// Runs the steps of `kCachesSequence` one after another and reports them as the single module
// "all".
std::vector<domain::ScanItem> run_caches_lane(const AppHandle& app, std::atomic<uint32_t>& done, const LaneStep& step) {
  emit_module_start(app, "all");
  ScanOutcome lane;
  for (size_t i = 0; i < kCachesSequence.size(); ++i) {
    const CachesStep& row = kCachesSequence[i];
    emit_progress(app, "full", fmt::format("正在扫描：{} · {}（{}/3）", kCachesLabel, row.label, i + 1),
                  raise_caches_pct(row.pct));
    lane.absorb(step(row.id));
  }
  // `unique` drops only adjacent repeats, so the segments are sorted first.
  std::sort(lane.partial_segments.begin(), lane.partial_segments.end());
  lane.partial_segments.erase(std::unique(lane.partial_segments.begin(), lane.partial_segments.end()),
                              lane.partial_segments.end());
  emit_module_done(app, "all", lane.items, lane.partial, lane.partial_segments);
  const uint32_t now = finish_lane(done, kCachesBit);
  emit_progress(app, "full", fmt::format("已完成：{}", kCachesLabel), lane_base(now));
  return std::move(lane.items);
}

void dev_cache_progress(std::string_view label, uint8_t p) {
  if (!FULL_SCAN_ACTIVE.load()) return;
  const auto app = running_scan_handle();
  if (!app) return;
  // Maps the hook's 0 to 100 onto 20 to 55 of the caches lane: `p` = 50 gives 37, which is 2 + 14
  // = 16 overall while no lane is done.
  const unsigned m = 20 + 35u * p / 100;
  emit_progress(*app, "full", fmt::format("正在扫描：{} · 开发者缓存 · {}", kCachesLabel, label), raise_caches_pct(m));
}

}  // namespace

// An unknown scope gives 0, which leaves the done set as it was.
uint32_t lane_bit(std::string_view scope) {
  if (scope == "all") return 1;
  if (scope == "large") return 2;
  if (scope == "dup") return 4;
  if (scope == "apps") return 8;
  return 0;
}

// Adds up the weights of the finished lanes: large and apps (2 | 8) give 40. An empty set gives 2,
// the figure a scan opens with.
unsigned lane_base(uint32_t done) {
  unsigned base = 0;
  if (done & 1) base += 40;
  if (done & 2) base += 25;
  if (done & 4) base += 20;
  if (done & 8) base += 15;
  return base == 0 ? 2 : base;
}

LaneStarter default_lane_starter() {
  return [](std::function<void()> body) {
    return std::thread([lane = std::move(body)] {
      core::base::logger::set_thread_name("quorsel-lane");
      lane();
    });
  };
}

void install_dev_cache_progress_hook() {
  // The hook is installed once per process and stays; `FULL_SCAN_ACTIVE` silences it between
  // scans.
  std::call_once(DEV_CACHE_HOOK_INSTALLED, [] { core::engine::progress::set_hook(&dev_cache_progress); });
}

std::vector<domain::ScanItem> run_module(const AppHandle& app, std::atomic<uint32_t>& done, std::string_view scope,
                                         std::string_view label, const LaneStep& step) {
  emit_module_start(app, scope);
  emit_progress(app, "full", fmt::format("正在扫描：{}", label), lane_base(done.load()));
  ScanOutcome outcome = step(scope);
  emit_unlisted(app, scope, outcome.unlisted);
  emit_module_done(app, scope, outcome.items, outcome.partial, outcome.partial_segments);
  // The bit is set only after the step has returned, so the closing percentage already includes
  // this lane.
  const uint32_t now = finish_lane(done, lane_bit(scope));
  emit_progress(app, "full", fmt::format("已完成：{}", label), lane_base(now));
  return std::move(outcome.items);
}

std::vector<domain::ScanItem> run_full_scan(const AppHandle& app, const LaneStep& step, const LaneStarter& start) {
  {
    auto& slot = handle_slot();
    std::lock_guard lock(slot.mu);
    slot.app = std::make_shared<const AppHandle>(app);
  }
  install_dev_cache_progress_hook();
  // Cleared however this scan ends, so the hook falls silent with it.
  struct Active {
    Active() { FULL_SCAN_ACTIVE.store(true); }
    ~Active() { FULL_SCAN_ACTIVE.store(false); }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;
  };
  FULL_SCAN_DONE.store(0);
  FULL_SCAN_LAST_PCT.store(2);
  const Active active;
  emit_progress(app, "full", "开始全盘体检", 2);

  std::atomic<uint32_t> done{0};
  std::array<std::optional<std::vector<domain::ScanItem>>, 3> results;
  // The lanes refer to this frame's locals, so every started thread must be joined before the
  // function is left.
  const std::array<std::function<std::vector<domain::ScanItem>()>, 3> lanes = {
      [&] { return run_caches_lane(app, done, step); },
      [&] { return run_module(app, done, "large", "磁盘大文件", step); },
      [&] { return run_module(app, done, "apps", "已安装应用", step); },
  };
  std::vector<std::thread> threads;
  // Reserving up front keeps `push_back` from reallocating, and so from throwing while it holds a
  // running thread.
  threads.reserve(lanes.size());
  try {
    for (size_t k = 0; k < lanes.size(); ++k) {
      // Each lane writes only its own slot; one that ends by an exception leaves it empty and adds
      // no items.
      threads.push_back(
          start([&, k] { core::base::logger::run_guarded("full-scan lane", [&] { results[k] = lanes[k](); }); }));
    }
  } catch (...) {
    // Destroying a joinable thread would terminate the process, so lanes already started are
    // waited for first.
    for (auto& t : threads) t.join();
    throw;
  }
  std::vector<domain::ScanItem> items;
  // Joining in lane order keeps the items in the order caches, large, apps, whichever finishes
  // first.
  for (size_t k = 0; k < threads.size(); ++k) {
    threads[k].join();
    if (results[k])
      items.insert(items.end(), std::make_move_iterator(results[k]->begin()),
                   std::make_move_iterator(results[k]->end()));
  }
  // The three lanes add up to 80, as "dup" is not run here, so 100 is sent explicitly.
  emit_progress(app, "done", "完成", 100);
  return items;
}

}  // namespace quorsel::shell::commands
