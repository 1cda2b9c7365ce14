#pragma once
// The home folder and the data folder: HOME as the user set it, the account's
// home in the password database, and a home reached through a symbolic link.

#include <optional>
#include <string>
#include <string_view>

namespace quorsel::core::base::home {

// True when `p` can be the running user's own home: absolute, not the root,
// without a ".." component, and a folder (links followed) owned by the
// running uid; or missing, with the nearest existing folder above it owned
// by that uid (so whatever a writer creates there is below the user's own
// folder). A regular file, a FIFO, "/" or another account's folder is not.
bool is_own_folder(std::string_view p);

// HOME when it is the account's usable home: an absolute path that
// is_own_folder accepts. None when it is unset, empty, relative, "/", not a
// folder or another user's (as for root with HOME still naming the user it
// came from): a relative one would name a different folder in every working
// folder, and nothing of ours may be written into another account's home.
std::optional<std::string> env_home();

// env_home() when it is valid UTF-8; else the account's home in the password
// database when is_own_folder accepts it and it is valid UTF-8; else empty:
// there is no home, and nothing is stored anywhere (never in a shared folder
// such as /tmp or the root).
std::string home_dir();

// HOME when it names a folder the user's own data may be looked for in:
// env_home() when it is valid UTF-8. None otherwise (unset, empty, relative,
// "/", another user's folder), so a task never takes the system's folders or
// another account's for the user's.
std::optional<std::string> user_home();

// The data directory: home_dir() + "/.quorsel"; empty when home_dir() is.
// Every writer of the data folder (settings, logs, journal, manifests,
// deletion log) then stores nothing, and removal for good is refused.
std::string data_dir();

// The home folder of the account running the process as the password
// database gives it (getpwuid_r on getuid), whatever HOME says. The Trash
// and the protected homes hang on it. Falls back to home_dir() when the
// account has no entry or an empty one.
std::string real_home_dir();

// The account's home in the password database (getpwuid_r on getuid), read
// once per process; none when the account has no entry or an empty one.
const std::optional<std::string>& account_home();

// `p` with the home's own spelling replaced by its real location when the
// home is reached through a symbolic link (as where "/home" links to
// "/var/home"): the walks that refuse links start below it. The homes (HOME
// and the account's) are resolved once per process; a path outside them, or
// any path when no home passes through a link, comes back unchanged. The
// user's spelling stays the one shown and sent back; only the walk uses this.
std::string through_home_link(std::string_view p);

}  // namespace quorsel::core::base::home
