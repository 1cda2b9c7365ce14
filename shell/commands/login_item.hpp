#pragma once
// Starting the application at login: a launch agent of our own, one property
// list in the user's LaunchAgents folder that names this program, loaded into
// or removed from the user's GUI domain with `launchctl`. The file is the only
// state. (Nothing on Linux reads that folder at login.)

#include <chrono>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace quorsel::shell::commands {

inline constexpr std::string_view kLoginItemLabel = "com.quorsel.desktop";

// The limit for each of `id` and `launchctl`.
inline constexpr std::chrono::seconds kLoginToolLimit{10};

// <home>/Library/LaunchAgents/com.quorsel.desktop.plist, home as in the data
// directory (HOME, "/tmp" when unset).
std::string login_agent_path();

// The agent's nine lines for the program at `program` (made valid UTF-8 and
// escaped as XML character data).
std::string login_agent_plist(std::string_view program);

// "launch_at_login_get": whether anything exists at the agent path (a link is
// followed; a dangling one counts as nothing).
bool launch_at_login_get();

// "launch_at_login_set": writes the agent (replacing whatever dangling link
// stood there) and loads it, or unloads and removes it. An existing agent is
// left as it is when enabling; nothing runs when disabling without one.
Result<void> launch_at_login_set(bool enabled);

}  // namespace quorsel::shell::commands
