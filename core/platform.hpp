#pragma once
// The few places where the back end asks the operating system directly:
// home folders, disk usage, read-only volumes and the Trash.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorsel::core::platform {

// HOME, or "/tmp" when HOME is unset or not valid UTF-8 (an empty value is
// returned unchanged).
std::string home_dir();

// The data directory: home_dir() + "/.quorsel".
std::string data_dir();

}  // namespace quorsel::core::platform
