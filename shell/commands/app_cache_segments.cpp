/*
 * Runs the application-cache scan segment by segment and merges what finished into one outcome.
 * Each admitted segment gets the smaller of the per-segment cap and what is left of the shared
 * budget; one that gives no result is recorded by id and the loop goes on. Deduplication, sorting
 * and the post-scan check happen once, after the loop, on the merged list. The clock, the runner
 * and the deletable test come in through SegmentLimits, so the loop itself depends on no real time
 * or thread.
 */
#include "shell/commands/app_cache_segments.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/base/logger.hpp"
#include "core/engine/scanner.hpp"
#include "core/scanners/app_cache.hpp"
#include "shell/commands/post_check.hpp"

namespace quorsel::shell::commands {

namespace {

using std::chrono::nanoseconds;

// `ns` in units of `per` nanoseconds: the whole part, then the fraction's
// `digits` digits without trailing zeros.
std::string with_fraction(uint64_t ns, uint64_t per, int digits, std::string_view suffix) {
  // For 1,050,000,000 ns in seconds the remainder 50,000,000 is padded to "050000000" and trimmed
  // to "05", giving "1.05s". `digits` must be the number of zeros in `per`; a smaller value could
  // make the padding count wrap around.
  std::string out = std::to_string(ns / per);
  if (const uint64_t frac = ns % per; frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    // A non-zero digit is certain to be found, because a zero remainder never enters this block.
    f.erase(f.find_last_not_of('0') + 1);
    out += '.';
    out += f;
  }
  out += suffix;
  return out;
}

}  // namespace

std::vector<Segment> app_cache_segment_table() {
  namespace ac = core::scanners::app_cache;
  // Each segment owns its copy of the roots: it may run on after its caller gave up.
  const ac::Roots roots = ac::current_roots();
  std::vector<Segment> table;
  for (const ac::Segment& s : ac::SEGMENTS)
    table.push_back({std::string(s.name), [fn = s.scan, roots] { return fn(roots); }});
  return table;
}

std::optional<nanoseconds> parse_segment_cap(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t ms = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With ms at
    // 1844674407370955161 a next digit of 5 still fits (2^64-1), a 6 is refused.
    if (ms > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    ms = ms * 10 + digit;
  }
  if (ms == 0) return std::nullopt;
  // A cap that nanoseconds cannot hold is as good as none: the budget limits.
  constexpr auto kMaxMs = static_cast<uint64_t>(nanoseconds::max().count() / 1'000'000);
  if (ms > kMaxMs) return nanoseconds::max();
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

nanoseconds segment_cap_from_env() {
  const char* text = std::getenv("QUORSEL_TEST_SEG_CAP_MS");
  if (text == nullptr) return kDefaultSegmentCap;
  // Text that does not parse, "0" included, falls back to the default cap instead of failing the
  // scan.
  return parse_segment_cap(text).value_or(kDefaultSegmentCap);
}

std::string duration_text(nanoseconds d) {
  // Negative durations are shown as "0ns"; casting them directly would give a huge unsigned
  // number.
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns, 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns, 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns, 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

SegmentRunner threaded_segment_runner() {
  return [](nanoseconds limit, std::function<std::vector<domain::ScanItem>()> segment) {
    return core::engine::scan_with_timeout(limit, std::move(segment));
  };
}

ScanOutcome run_segments(std::span<const Segment> table, const std::optional<std::vector<std::string>>& filter,
                         const SegmentLimits& limits) {
  ScanOutcome out;
  std::vector<domain::ScanItem> items;
  const auto start = limits.now();
  for (const Segment& segment : table) {
    // The filter comes before the budget test, so a segment nobody asked for is not reported as
    // unfinished.
    if (filter && std::find(filter->begin(), filter->end(), segment.id) == filter->end()) continue;
    // Skips with continue rather than leaving the loop, so every later admitted segment is also
    // listed as unfinished.
    if (limits.now() - start >= limits.budget) {
      out.partial_segments.push_back(segment.id);
      out.partial = true;
      core::base::logger::warnf("[scan] app_cache 分段总预算 {} 已耗尽，{} 本轮跳过；已完成分段照常返回。",
                          duration_text(limits.budget), segment.id);
      continue;
    }
    // The clock is read again and may have passed the budget since the test above, hence the floor
    // at zero. With a 45 s cap and a 150 s budget, a segment starting at 130 s gets 20 s.
    const nanoseconds left = std::max(nanoseconds::zero(), limits.budget - (limits.now() - start));
    const nanoseconds limit = std::min(limits.cap, left);
    // An empty vector still counts as finished; only a missing result marks the segment as
    // partial.
    if (auto got = limits.run(limit, segment.run)) {
      items.insert(items.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    } else {
      out.partial_segments.push_back(segment.id);
      out.partial = true;
      core::base::logger::warnf("[scan] app_cache 分段 {} 超过 {} 未完成，本轮只跳过该段，其它分段结果保留。", segment.id,
                          duration_text(limit));
    }
  }
  // Works on the merged list because two segments can report the same path; the check after it
  // then sees each remaining item in its final place.
  out.items = core::scanners::app_cache::finish_items(std::move(items));
  post_check(out.items, limits.deletable);
  return out;
}

ScanOutcome run_app_cache_segmented(const std::optional<std::vector<std::string>>& filter) {
  if (!core::scanners::app_cache::home_available()) return {};
  const std::vector<Segment> table = app_cache_segment_table();
  SegmentLimits limits;
  limits.cap = segment_cap_from_env();
  return run_segments(table, filter, limits);
}

}  // namespace quorsel::shell::commands
