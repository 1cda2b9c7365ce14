#pragma once
// The application-cache scan as eight segments run one after another, each
// on a scanner thread of its own under a per-segment cap, all under a shared
// budget. A segment that overruns or fails costs only itself: it is logged
// and reported as unfinished, so the page can repeat just that segment.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands/clean_request.hpp"
#include "shell/commands/scan_events.hpp"

namespace quorsel::shell::commands {

// One segment: its id (what the page sends back in `onlySegments`) and the
// search. The function may be abandoned while it runs, so it owns what it uses.
struct Segment {
  std::string id;
  std::function<std::vector<domain::ScanItem>()> run;
};

// The application-cache scanner's segments in the order they run, on the
// roots of this moment.
std::vector<Segment> app_cache_segment_table();

inline constexpr std::chrono::seconds kDefaultSegmentCap{45};
inline constexpr std::chrono::seconds kSegmentBudget{150};

// The cap a text of `QUORSEL_TEST_SEG_CAP_MS` asks for: decimal digits,
// optionally after one "+", nothing else, at most 2^64-1 and not 0, taken as
// milliseconds (saturated where nanoseconds cannot hold it). None for any
// other text.
std::optional<std::chrono::nanoseconds> parse_segment_cap(std::string_view text);

// The cap of one call: `QUORSEL_TEST_SEG_CAP_MS` when it counts, else 45 s.
std::chrono::nanoseconds segment_cap_from_env();

// A duration as the log writes it: "45s", "12.5s", "500ms", "1.5µs", "0ns"
// (the largest unit it reaches, the fraction's digits without trailing zeros).
std::string duration_text(std::chrono::nanoseconds d);

// Runs one segment under a time limit: its items, or none when the limit
// passed first or the segment failed.
using SegmentRunner = std::function<std::optional<std::vector<domain::ScanItem>>(
    std::chrono::nanoseconds limit, std::function<std::vector<domain::ScanItem>()> segment)>;

// The real runner: a detached scanner thread at background priority.
SegmentRunner threaded_segment_runner();

struct SegmentLimits {
  std::chrono::nanoseconds cap = kDefaultSegmentCap;
  std::chrono::nanoseconds budget = kSegmentBudget;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  SegmentRunner run = threaded_segment_runner();
  DeletableTest deletable = default_deletable_test();
};

// Runs the segments of `table` that `filter` admits (exact ids; none admits
// all, an empty list none), in table order, then drops repeated paths (the
// earlier segment's item stays), sorts by size and runs the post-scan check
// on this thread. Unfinished segments are listed in table order.
ScanOutcome run_segments(std::span<const Segment> table, const std::optional<std::vector<std::string>>& filter,
                         const SegmentLimits& limits);

// The real scan: nothing without a home folder; the real table, the cap of
// the environment, the 150 s budget on the steady clock.
ScanOutcome run_app_cache_segmented(const std::optional<std::vector<std::string>>& filter);

}  // namespace quorsel::shell::commands
