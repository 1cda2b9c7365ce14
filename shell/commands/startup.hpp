#pragma once
// The startup page's commands: the launchd jobs with their loaded state, and
// switching one off (its property list moved into the backup root) or on
// (moved back to where it came from, found by its label in the backup root).

#include <optional>
#include <string>

#include "shell/commands/args.hpp"
#include "types/result.hpp"

namespace quorsel::shell::commands {

// ".quorsel/disabled_launchd" under the user's home; none without a usable home.
std::optional<std::string> startup_backup_root();

// "startups_list": every job of the launchd folders and every one switched off
// into the backup root (listed as off, at its backup path), loaded ones
// first, then by label.
Json startups_list();

// "startup_set_enabled": the new path of the property list, or the error text.
// Switching on takes the backup the row names (its `plist` in the backup
// root), else the one found by `label` (find_backup_plist); where the job
// returns comes from the backup's place, never from the page's `plist`.
Result<std::string> startup_set_enabled(const std::string& label, const std::string& plist, const std::string& scope,
                                        bool enabled);

}  // namespace quorsel::shell::commands
