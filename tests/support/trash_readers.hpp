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

// True when gio can list the Trash here (it needs the desktop's virtual
// file system service, which a bare system lacks).
bool gio_lists_trash();

// Restores the entry trashed from `original` with trash-restore, choosing
// the first (and only) entry it offers for that path; false when that fails.
bool trash_restore(const std::string& original);

}  // namespace quorsel::test
