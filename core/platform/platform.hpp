#pragma once
// The few places where the back end asks the operating system directly:
// home folders, disk usage and read-only volumes. The Trash move lives in
// core/platform/macos_trash.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorsel::core::platform {

// Whether the home volume compares names without regard to ASCII letter
// case. Here volumes are case-sensitive: "/home/ANN" is another folder than
// "/home/ann".
inline constexpr bool kNamesFoldCase = false;

// HOME when it is set to an absolute path; none when it is unset, empty or
// relative (a relative one would name a different folder in every working
// folder).
std::optional<std::string> env_home();

// env_home() when it is valid UTF-8; else the account's home in the password
// database (absolute, valid UTF-8); else empty: there is no home, and
// nothing is stored anywhere (never in a shared folder such as /tmp).
std::string home_dir();

// HOME when it names a folder the user's own data may be looked for in: set,
// valid UTF-8, absolute, without a ".." component and not the root itself.
// None otherwise (unset, empty, relative, "/"), so a task never takes the system's folders for
// the user's.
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

// (total bytes, available bytes) of the volume mounted at "/", read from
// `df -k /`; (0, 0) when df cannot be run or prints no usable line.
std::pair<uint64_t, uint64_t> disk_info();

// The table of `df -k` output: the first line (header included) with at
// least four fields whose second and fourth read as unsigned decimal
// integers gives 1024 x each; a product that does not fit in 64 bits does
// not qualify. A trailing carriage return is dropped from each line.
std::pair<uint64_t, uint64_t> disk_info_from_df(std::string_view output);

// The per-user temporary folder: TMPDIR when it is set to an absolute path
// (the user's own choice); else XDG_RUNTIME_DIR when it is absolute and a
// private folder; else the folder "tmp" of the data directory, created with
// mode 0700 when missing, when it is a private folder; none otherwise (also
// when there is no data directory). A
// private folder is a real folder of the effective user with mode 0700 whose
// every folder above belongs to that user or root and is writable by no one
// else unless sticky. Never the shared "/tmp" by default. Every temporary
// file of the back end goes here.
std::optional<std::string> user_temp_dir();

// True when the volume holding `path` is mounted read-only; false when it is
// not, when the path cannot be examined, or when it holds a NUL byte.
bool path_on_readonly_volume(std::string_view path);

}  // namespace quorsel::core::platform
