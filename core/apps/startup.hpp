#pragma once
// Launchd jobs (launch agents and daemons): listed from the user's and the
// system's launchd folders with their labels and loaded state, and switched
// off and on by moving their property list into a backup folder and back.
// Switching runs no launchctl command and changes no property list.
//
// The user's folder hangs on platform::user_home(): without a usable home it
// is not listed and nothing is switched. The system folders come from
// platform::system_places().

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.hpp"

namespace quorsel::core::apps::startup {

struct StartupItem {
  std::string label;  // the job's Label, else the file name without its extension
  std::string plist;  // full path of its property list
  std::string scope;  // "user" or "system"
  bool enabled = false;
};

// The property-list size read_label accepts.
inline constexpr size_t kMaxLabelPlistBytes = 1024 * 1024;

// The launchd folders with their scopes, in listing order: the home's
// Library/LaunchAgents ("user", only with a usable home), then the system
// LaunchAgents and LaunchDaemons ("system").
std::vector<std::pair<std::string, std::string>> launchd_folders();

// Standard output of `program` with `args` (5 s limit), lossy UTF-8; none
// with a WARN line when it exits non-zero, cannot start or times out.
std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& args);

// The Label of a property list (XML or binary, read with the property-list
// reader: entities decoded, white space trimmed), none when it has no
// non-blank Label string. Only a regular file of at most kMaxLabelPlistBytes
// is read (non-blocking open).
std::optional<std::string> read_label(const std::string& path);

// read_label, else the file name without its extension (lossy UTF-8): the
// label a job is listed and found by.
std::string label_or_stem(const std::string& path);

// The labels of `launchctl list` (third column, header skipped) and of
// `launchctl print system` (tokens with a ".", not "0x…", only ASCII letters,
// digits, ".", "-", "_").
std::set<std::string> parse_loaded_labels(std::string_view output);
std::set<std::string> parse_system_service_labels(std::string_view output);

// Enabled first, then by label in byte order; stable.
void finalize_startup_items(std::vector<StartupItem>& items);

// Every entry with extension exactly "plist" of the launchd folders (each
// folder reached without following a link below the home or the system
// Library). When `launchctl list` gives no answer (it is missing, as on
// Linux, fails or times out) the loaded state is not known and every job
// listed here counts as on, since its list lies where launchd reads it.
std::vector<StartupItem> scan_startup_items();

// What the backup root holds, each as a job that is off, with `plist` its
// backup path: root/SCOPE/LaunchAgents/*.plist (and root/system/
// LaunchDaemons), then the old root/SCOPE/*.plist, user before system, in
// listing order. No link is followed.
std::vector<StartupItem> scan_backup_items(std::string_view root);

// ---- Switching ------------------------------------------------------------

// root / scope / name of the folder holding the item's plist.
std::string backup_dir_for(const StartupItem& item, std::string_view root);

// None when the item may be switched off: its plist is a direct child (no
// ".." component) of one of launchd_folders() named "*.plist", and its scope
// is that folder's. Else "不是可切换的启动项: {path}".
std::optional<std::string> unswitchable_reason(const StartupItem& item);

// Moves the plist to backup_dir_for(item, root) (never replacing a file).
// Every folder of the backup path is opened without following a link and
// made with mode 0700 when missing; the move is one renameat2 between the
// two pinned folders. Gives the new path, or the user's error text.
Result<std::string> disable_startup_item(const StartupItem& item, std::string_view root);

// Moves the backup (current layout, else the old root/scope/name) back to the
// item's plist, which must be a switchable place (see unswitchable_reason),
// never replacing a file there; folders reached as for switching off. Gives
// the plist path.
Result<std::string> enable_startup_item(const StartupItem& item, std::string_view root);

// The item a backup was taken from. Only root/{user,system}/LaunchAgents/x,
// root/system/LaunchDaemons/x and the old root/{user,system}/x are accepted;
// a system job returns below the system Library folder, a user job below
// `home`'s Library (a user job needs a non-empty home).
Result<StartupItem> restore_origin_from_backup(std::string_view backup, std::string_view root, std::string_view home);

// The backup from which the page's `row` is switched back on, among
// scan_backup_items(root) whose label (label_or_stem) equals row.label: the
// one at the row's own backup path when it has one, else the first in the
// row's scope, else the first in the other scope.
std::optional<std::string> find_backup_plist(std::string_view root, const StartupItem& row);

}  // namespace quorsel::core::apps::startup
