#pragma once
// Local Time Machine snapshots of an APFS volume. A snapshot is not a file:
// it is removed with "tmutil deletelocalsnapshots <stamp>", repeated once
// through the system's administrator-password dialog (osascript) when the
// first attempt fails for lack of privilege.
//
// Both tools are found through PATH; where they do not exist (Linux) the
// deletion fails cleanly with the start error. Nothing here writes a log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace quorsel::core::deletion::special {

// The time stamp of a snapshot name: what lies between
// "com.apple.TimeMachine." and ".local" when the name has both (and is at
// least 28 bytes long), otherwise the name unchanged.
std::string snapshot_stamp(std::string_view name);

// True when `stamp` may be handed to tmutil: 1 to 64 bytes of ASCII letters,
// digits, ".", "_" and "-", not beginning with "-" or "." (an option, or a
// relative name).
bool is_valid_snapshot_stamp(std::string_view stamp);

// True when a tool's error output says it lacked privilege (ASCII case
// ignored): "operation not permitted", "permission denied", "must be run as
// root", "not authorized" or "authorization".
bool is_permission_denied(std::string_view text);

// Deletes the local snapshot `name` (full name or bare stamp). Nothing on
// success, else the user's error text. An invalid stamp is refused before
// anything runs. `effective_uid` stands for geteuid() (tests inject it): as
// root a privilege failure is final; otherwise it is retried once through
// the password dialog.
Result<void> delete_snapshot(std::string_view name, std::optional<uint32_t> effective_uid = std::nullopt);

}  // namespace quorsel::core::deletion::special
