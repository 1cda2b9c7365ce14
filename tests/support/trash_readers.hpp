#pragma once
// The Trash read back by programs other than ours, where they are installed:
// trash-cli (trash-list, trash-restore) and gio.

#include <optional>
#include <string>
#include <vector>

namespace quorsel::test {

// True when `tool` is found on PATH.
bool installed(const std::string& tool);

// The original locations below `under` of the entries trash-list lists,
// sorted (scratch: a file for its output); none when it is not installed,
// {"(failed)"} when it fails.
std::optional<std::vector<std::string>> trash_list_locations(const std::string& under, const std::string& scratch);

// The command that runs gio: within a session bus of its own when the
// caller has none (gio reaches the Trash through the desktop's virtual file
// system service, which the bus starts).
std::string gio();

// True when gio can list the Trash here (it needs that service, which a
// bare system lacks).
bool gio_lists_trash();

// The original locations below `under` of the entries gio lists in the
// Trash, sorted (scratch: a file for its output). gio leaves out the Trash
// of a volume it counts as the system's own (a tmpfs, say).
std::vector<std::string> gio_list_locations(const std::string& under, const std::string& scratch);

// Restores with gio the entry it lists as trashed from `original`; false
// when it lists none or the restore fails.
bool gio_restore(const std::string& original, const std::string& scratch);

// Restores the entry trashed from `original` with trash-restore, choosing
// the first (and only) entry it offers for that path; false when that fails.
bool trash_restore(const std::string& original);

}  // namespace quorsel::test
