#pragma once
// The staging journal: an append-only file of JSON lines in the data
// directory that records every entry moved under a stage name before it is
// deleted, and its completion afterwards, so that a crash, a forced quit or a
// failed deletion never loses track of a staged entry. The start-up recovery
// finishes what is left open.
//
// The journal is an aid, never a precondition: a line that cannot be written
// is logged at WARN and the deletion goes on.
//
// Locks, always in this order: the lock-file mutex, an exclusive flock on
// "staging.journal.lock" (between processes), the writer mutex. Every line is
// written with one write(2), text and line feed together; a line that
// another writer left without its line feed is ended first, so a torn line
// never swallows the next one. Compaction rewrites the file in place (other
// processes keep appending to the same file) in an order that keeps every
// unfinished entry readable at every instant, and restores the original
// bytes when the rewrite fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.hpp"

namespace quorsel::core::deletion::staging_journal {

// One line of the journal. A staged line carries v, ts, pid, path, dev, ino;
// a completion line v, ts, done and, when there is a reason, why.
struct JournalLine {
  uint8_t v = 0;
  uint64_t ts = 0;
  std::optional<uint32_t> pid;
  std::optional<std::string> path;
  std::optional<uint64_t> dev;
  std::optional<uint64_t> ino;
  std::optional<std::string> done;
  std::optional<std::string> why;
  friend bool operator==(const JournalLine&, const JournalLine&) = default;
};

// Reasons written with a completion line when the entry was not removed.
inline constexpr std::string_view kWhyBadName = "bad_name";
inline constexpr std::string_view kWhyIdentityMismatch = "identity_mismatch";
inline constexpr std::string_view kWhyGone = "gone";
// The move under the stage name did not happen: nothing was staged there.
inline constexpr std::string_view kWhyNotStaged = "not_staged";
// The deletion failed and the entry went back to its own name.
inline constexpr std::string_view kWhyRestored = "restored";

// <data dir>/staging.journal
std::string journal_path();

// Records the staged path with the identity of the entry that belongs there.
// Never fails: a write error is logged at WARN.
void record_staged(std::string_view staged_path, uint64_t dev, uint64_t ino);

// Closes the record of `staged_path`; no reason means the entry was removed.
// Never fails: a write error is logged at WARN.
void record_done_with_why(std::string_view staged_path, std::optional<std::string_view> why);

// Appends one line under the journal's locks.
Result<void> append_line(const JournalLine& line);

// Syncs the open writer to the storage device.
void flush();

// Rewrites the journal in place with only its unfinished staged lines.
Result<void> compact();

// flush, then compact; a failure is logged at WARN.
void compact_finished();

// Compacts first when the journal holds more than 20000 lines, then returns
// the unfinished staged lines.
std::vector<JournalLine> reconcile_open();

// Staged lines without a later completion line, oldest first (by ts).
std::vector<JournalLine> unfinished();

struct LinesWithStats {
  std::vector<JournalLine> lines;
  size_t bad = 0;
};
// Every line that parses, in file order, and the number that do not.
LinesWithStats read_lines_with_stats();

// Number of line-feed bytes in the journal; 0 when it cannot be read.
uint64_t line_count();

// The fields of a stage name ".quorsel_stage_<pid>_<hex nanoseconds>_<attempt>".
struct StageName {
  uint32_t pid = 0;
  uint64_t nanos = 0;
  uint32_t attempt = 0;
  friend bool operator==(const StageName&, const StageName&) = default;
};
inline constexpr std::string_view kStagePrefix = ".quorsel_stage_";
std::optional<StageName> parse_staging_name(std::string_view file_name);

// One line as compact JSON without its line feed; absent fields write no key.
std::string serialize_line(const JournalLine& line);
// One line of text as a JournalLine; none when it is not exactly one JSON
// object with fields of the right types and no key twice.
std::optional<JournalLine> parse_line(std::string_view text);

}  // namespace quorsel::core::deletion::staging_journal
