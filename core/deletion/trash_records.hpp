#pragma once
// The Trash records a deletion run makes, written down as it makes them, so
// that after a crash the recovery removes exactly the records that run left
// without their entry, and nothing that only looks like one.
//
// Each run that has a pending manifest keeps its log beside it
// (manifest::records_log_path): one compact JSON line per step of a record,
//   {"v":1,"ts":..,"step":"made","record":"<path>","dev":..,"ino":..,
//    "birth":..,"gen":..,"content":"<bytes>"}
// with the record's path and, on "made" lines, the bytes it holds once
// written whole, both percent-encoded (platform::trash::percent_encoded);
// "birth" (nanoseconds) and "gen" (the inode's generation) only where the
// file system keeps them. Logs written before the content was noted have no
// "content"; they are still read (see tidy).
// The run writes "made" before its entry moves (platform::trash::RecordNote),
// then "moved" or "dropped"; the recovery adds "removed", "gone",
// "not_ours", "entry_there" or "unproven" for each record it settles. A
// record is open from its "made" line until a later line of the same path
// and identity. A record whose Trash is not there (its volume is not
// mounted), or that could not be examined, gets no line and stays open for
// a later recovery. Once nothing is open, the recovery ends the log with
// {"v":1,"step":"closed"}.
//
// The log is read only for a run whose pending manifest is no longer locked
// by a live process (manifest::mark_interrupted_pending_in), or gone
// (interrupted) with records still open, so the records of a run still
// going are never touched; a recovery holds the log under an exclusive
// flock while it settles it. The log is an aid: a line that cannot be
// written is logged at WARN (once per run) and the move goes on; a record
// made without its line is then left in the Trash if the run dies before
// its move, never removed on a guess.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/trash.hpp"

namespace quorsel::core::deletion::trash_records {

// The function a run hands to its Trash moves: appends each note to the log
// at `path`, made at the first note. It never replaces a file of that name
// (a manifest id is not given out while its log exists): when one is there,
// the run's notes are not written (a WARN line says so). Safe to call from
// the run's workers at once.
platform::trash::RecordNotes writer(std::string path);

// One line of a log.
struct Line {
  std::string step;
  std::string record;
  platform::trash::RecordId id;
  std::optional<std::string> content;  // "made" lines since the content is noted
  friend bool operator==(const Line&, const Line&) = default;
};

// The line as written, without its line feed; none when it is not one.
std::string line_text(const Line& line);
std::optional<Line> parse_line(std::string_view text);

// The records the log at `path` notes as made and not yet settled, in the
// order made. A missing or unreadable log has none; bad lines are skipped.
std::vector<Line> open_records(const std::string& path);

struct Tidied {
  size_t removed = 0;    // records removed
  size_t failed = 0;     // records that could not be examined or removed (left open)
  size_t unsettled = 0;  // records whose Trash is not there (left open)
};

// Settles the open records of the ended run whose log is `path`: each is
// removed when it is shown to be that very record, its entry not in the
// Trash (platform::trash::remove_record_if); the outcome is added to the
// log, except for a record whose Trash is not there or that could not be
// examined, which stays open. Nothing is done while another recovery holds
// the log. Safe to run again after being killed at any point.
Tidied tidy(const std::string& path);

// Settles what earlier recoveries left open in the logs in `folder` of runs
// that are over (marked interrupted, no pending manifest): records on a
// volume that was not mounted then, or that could not be examined. A log
// ended as closed is not read again.
Tidied tidy_left(const std::string& folder);

}  // namespace quorsel::core::deletion::trash_records
