#pragma once
// The few places where the back end asks the operating system directly:
// disk usage, the per-user temporary folder and read-only volumes (the home
// folders are in core/base/home.hpp). The Trash move lives in
// core/platform/trash.hpp.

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
