#pragma once
// An application's icon as a small PNG, made in memory from its icon file
// (.icns, or any format Qt's image plugins read). Safe to call from any
// thread; nothing is written to disk.

#include <cstddef>
#include <optional>
#include <string>

namespace quorsel::core::platform {

// The size cap of an icon file.
inline constexpr size_t kMaxIconFileBytes = 16 * 1024 * 1024;

// The PNG bytes of the largest image in the file at `path`, scaled smoothly
// so that its longer side is `edge` pixels (aspect ratio kept). The file is
// read like any file someone may have replaced (file_io::read_regular_file,
// links followed, at most kMaxIconFileBytes). None when it cannot be read or
// holds no image Qt can decode.
std::optional<std::string> icon_png(const std::string& path, int edge = 128);

}  // namespace quorsel::core::platform
