#pragma once
// The deletion log: one line in "delete.log" of the data directory for every
// outcome the deletion engine settles (removed, moved to the Trash, refused,
// rejected, handed over, failed). A record for the user and for support;
// nothing reads it back.
//
// Each line is appended with one write(2), line feed included, so the lines
// of concurrent writers never interleave; a last line left without its line
// feed is ended first. Every field (the time, the category, the path, the
// error text) is escaped as the application log escapes its messages
// (`logger::escape_line`: backslash, line breaks of every kind, controls,
// bidirectional marks, malformed UTF-8), so no text handed in can forge a
// line or pass for an escape. The file
// is never reached through a symbolic link, never a FIFO or device, and in
// the shared fallback folder only a file of this user is written.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quorsel::core::deletion {

// Appends "[<time>] OK|FAIL [<category>] path=<path>[ error=<error>]". The time
// is `deletion_log_time` of now. Never fails: every error is swallowed.
void log_deletion(std::string_view path, std::string_view category, bool success,
                  std::optional<std::string_view> error = std::nullopt);

// The local time of `t` as `date "+%Y-%m-%d %H:%M:%S"` prints it, under the
// same time-zone rules (TZ as it stands now, else /etc/localtime), made in
// process; "unknown" when the year does not fit.
std::string deletion_log_time(std::time_t t);

// The line as written (with its line feed).
std::string deletion_log_line(std::string_view time, std::string_view path, std::string_view category, bool success,
                              std::optional<std::string_view> error);

// Where delete.log lives: HOME's ".quorsel" (the account's home when HOME is
// unset, empty or relative), or, when no home is known, the shared folder "/tmp" itself.
struct DeletionLogPlace {
  std::string dir;
  bool shared = false;
};
DeletionLogPlace deletion_log_place();

// Appends `line` to `file` as described above; `owned_only` refuses a file
// that belongs to another user. True when the line was written.
bool append_deletion_line(const std::string& file, std::string_view line, bool owned_only);

}  // namespace quorsel::core::deletion
