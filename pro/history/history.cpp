/*
 * Keeps snapshots in time order and summarises the change across a window of them. `record` guards
 * the order that `trend` depends on: the window is a suffix of the list, its first element is the
 * oldest and the last is the newest. Changes are taken as wrapped unsigned differences read as
 * signed, so a drop from 100 to 70 gives -30.
 */
#include "pro/history/history.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorsel::pro::history {

namespace {

// a - b in signed 64-bit arithmetic with wrap-around.
int64_t wrapping_diff(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }

}  // namespace

Expected<std::monostate, HistoryError> HistoryStore::record(StorageSnapshot snapshot) {
  if (!snapshots_.empty() && snapshot.taken_at < snapshots_.back().taken_at) {
    return HistoryError{HistoryError::Kind::SnapshotOutOfOrder,
                        fmt::format("snapshot time {} earlier than last {}", to_display_utc(snapshot.taken_at),
                                    to_display_utc(snapshots_.back().taken_at))};
  }
  snapshots_.push_back(std::move(snapshot));
  return std::monostate{};
}

Expected<TrendSummary, HistoryError> HistoryStore::trend(std::optional<std::chrono::nanoseconds> window) const {
  auto first = snapshots_.begin();
  if (window && !snapshots_.empty()) {
    // The window is measured back from the last snapshot, not from the current time; checked_add
    // throws if the cutoff is unrepresentable.
    const Instant cutoff = checked_add(snapshots_.back().taken_at, -*window);
    first = std::find_if(snapshots_.begin(), snapshots_.end(),
                         [&](const StorageSnapshot& s) { return s.taken_at >= cutoff; });
  }
  const auto selected = static_cast<size_t>(snapshots_.end() - first);
  if (selected < 2) return HistoryError{HistoryError::Kind::NotEnoughSnapshots, {}, selected};

  const StorageSnapshot& oldest = *first;
  const StorageSnapshot& newest = snapshots_.back();
  TrendSummary out;
  for (auto it = first; it != snapshots_.end(); ++it) {
    // The first point of the window gets 0 even when an older snapshot exists before it.
    const int64_t delta = it == first ? 0 : wrapping_diff(it->used_bytes, (it - 1)->used_bytes);
    out.points.push_back({it->used_bytes, delta, it->taken_at});
  }
  out.net_change_bytes = wrapping_diff(newest.used_bytes, oldest.used_bytes);
  out.span_days = static_cast<double>(whole_seconds_between(oldest.taken_at, newest.taken_at)) / 86400.0;

  // Walks the newest snapshot's categories; one missing from the oldest counts from 0, and
  // unchanged ones are left out.
  for (const auto& [name, last] : newest.categories) {
    const auto was = oldest.categories.find(name);
    const uint64_t before = was == oldest.categories.end() ? 0 : was->second;
    if (before != last) out.top_category_changes.emplace_back(name, wrapping_diff(last, before));
  }
  // The order is by signed change, so +5, +1, -3. Ties keep the map's name order because the sort
  // is stable.
  std::stable_sort(out.top_category_changes.begin(), out.top_category_changes.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.top_category_changes.size() > 5) out.top_category_changes.resize(5);
  return out;
}

}  // namespace quorsel::pro::history
