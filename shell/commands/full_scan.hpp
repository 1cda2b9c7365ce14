#pragma once
// The scope "full": three lanes at once (caches and application data, large
// files, installed applications), each announcing its start and its result
// in "scan-module", all feeding one weighted "scan-progress" percentage. The
// developer-cache scanner's sub-scans reach the same percentage through the
// process-wide progress hook, which speaks only while a full scan runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/commands/scan_events.hpp"

namespace quorsel::shell::commands {

// Runs one scanner of a lane by id ("dev_cache", "app_cache", "app_data",
// "large", "apps").
using LaneStep = std::function<ScanOutcome(std::string_view id)>;

// Starts a lane's thread; throws when no thread can be started.
using LaneStarter = std::function<std::thread(std::function<void()> body)>;
LaneStarter default_lane_starter();

// A lane's bit in the done set: "all" 1, "large" 2, "dup" 4, "apps" 8, else 0.
uint32_t lane_bit(std::string_view scope);

// The weights of the lanes whose bits are set in `done` ("all" 40, "large"
// 25, "dup" 20, "apps" 15), or 2 when none is.
unsigned lane_base(uint32_t done);

// The full scan. Lanes are joined in order and their items answered in that
// order; a lane that fails adds nothing. When a lane thread cannot be
// started, the lanes already running are joined and the error is thrown.
// The full-scan state is cleared on every way out.
std::vector<domain::ScanItem> run_full_scan(const AppHandle& app, const LaneStep& step,
                                            const LaneStarter& start = default_lane_starter());

// The large-files and applications lanes: start event, the step, the done
// event, the lane's bit in `done`, the end percentage.
std::vector<domain::ScanItem> run_module(const AppHandle& app, std::atomic<uint32_t>& done, std::string_view scope,
                                         std::string_view label, const LaneStep& step);

// Installs the developer-cache progress hook once per process. It sends
// through the handle of the full scan running when it is called.
void install_dev_cache_progress_hook();

}  // namespace quorsel::shell::commands
