#pragma once
// The Trash records a deletion run makes, written down as it makes them, so
// that after a crash the recovery removes exactly the records that run left
// without their entry, and nothing that only looks like one.
//
// Each run that has a pending manifest keeps its log beside it
// (manifest::records_log_path): one compact JSON line per step of a record,
//   {"v":1,"ts":..,"step":"made","record":"<path>","dev":..,"ino":..,"birth":..}
// with the record's path percent-encoded (platform::trash::percent_encoded)
// and "birth" (nanoseconds) only where the file system keeps birth times.
// The run writes "made" before its entry moves (platform::trash::RecordNote),
// then "moved" or "dropped"; the recovery adds "removed", "gone", "not_ours"
// or "entry_there" for each record it settles. A record is open from its
// "made" line until a later line of the same path and identity.
//
// The log is read only for a run whose pending manifest is no longer locked
// by a live process (manifest::mark_interrupted_pending_in), so the records
// of a run still going are never touched. The log is an aid: a line that
// cannot be written is logged at WARN (once per run) and the move goes on;
// a record made without its line is then left in the Trash if the run dies
// before its move, never removed on a guess.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/trash.hpp"

namespace quorsel::core::deletion::trash_records {

// The function a run hands to its Trash moves: appends each note to the log
// at `path` (made afresh at the first note, replacing a log left by an
// earlier run of the same id). Safe to call from the run's workers at once.
platform::trash::RecordNotes writer(std::string path);

// One line of a log.
struct Line {
  std::string step;
  std::string record;
  platform::trash::RecordId id;
  friend bool operator==(const Line&, const Line&) = default;
};

// The line as written, without its line feed; none when it is not one.
std::string line_text(const Line& line);
std::optional<Line> parse_line(std::string_view text);

// The records the log at `path` notes as made and not yet settled, in the
// order made. A missing or unreadable log has none; bad lines are skipped.
std::vector<Line> open_records(const std::string& path);

struct Tidied {
  size_t removed = 0;  // records removed
  size_t failed = 0;   // records that could not be examined or removed
};

// Settles the open records of the ended run whose log is `path`: each is
// removed when it is still that very record and its entry is not in the
// Trash (platform::trash::remove_record_if); the outcome is added to the log.
// Safe to run again after being killed at any point.
Tidied tidy(const std::string& path);

}  // namespace quorsel::core::deletion::trash_records
