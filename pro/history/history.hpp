#pragma once
// Disk-use snapshots in time order and the trend over them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pro/expected.hpp"
#include "pro/history/instant.hpp"

namespace quorsel::pro::history {

// One observation of the start-up disk.
struct StorageSnapshot {
  uint64_t used_bytes = 0;
  std::map<std::string, uint64_t> categories;  // bytes per category, by name
  Instant taken_at;
};

struct TrendPoint {
  uint64_t used_bytes = 0;
  int64_t delta_bytes = 0;  // change from the previous point; 0 for the first
  Instant at;
};

struct TrendSummary {
  std::vector<TrendPoint> points;                                // oldest first
  std::vector<std::pair<std::string, int64_t>> top_category_changes;  // at most 5, largest first
  int64_t net_change_bytes = 0;
  double span_days = 0;
};

struct HistoryError {
  enum class Kind { SnapshotOutOfOrder, NotEnoughSnapshots };
  Kind kind;
  std::string message;  // SnapshotOutOfOrder: what was refused
  size_t count = 0;     // NotEnoughSnapshots: snapshots in the window (0 or 1)
};

// Snapshots in the order recorded; `taken_at` never decreases.
class HistoryStore {
 public:
  // Appends `snapshot` unless it is earlier than the last one (equal instants
  // are fine); a refused snapshot leaves the store unchanged.
  Expected<std::monostate, HistoryError> record(StorageSnapshot snapshot);

  // The trend over the snapshots at or after (last instant - window), or over
  // all of them without a window. Fails with fewer than two.
  Expected<TrendSummary, HistoryError> trend(std::optional<std::chrono::nanoseconds> window) const;

  const std::vector<StorageSnapshot>& snapshots() const { return snapshots_; }

 private:
  std::vector<StorageSnapshot> snapshots_;
};

}  // namespace quorsel::pro::history
