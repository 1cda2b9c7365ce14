// The per-user temporary folder. This platform has no query for one, and the
// shared /tmp is never taken by default: other users' files there are not
// ours to rank, and our diagnostic files do not belong there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/path.hpp"
#include "core/platform.hpp"

namespace quorsel::core::platform {

namespace {

// An absolute value of the variable `name`, without a trailing "/".
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return path::normalize(v);
}

// A real folder (not a link) of the effective user, closed to everyone else.
bool private_folder(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

}  // namespace

std::string user_temp_dir() {
  // The user's own choice.
  if (auto dir = absolute_env("TMPDIR")) return std::move(*dir);
  if (auto dir = absolute_env("XDG_RUNTIME_DIR"); dir && private_folder(*dir)) return std::move(*dir);
  const std::string data = data_dir();
  const std::string dir = data + "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == EEXIST) {
    // One left with wider rights is closed again; a link or someone else's
    // folder is left alone (files are always created exclusively, without
    // following a link, so they cannot be redirected through it).
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700) {
      ::chmod(dir.c_str(), 0700);
    }
  }
  return dir;
}

}  // namespace quorsel::core::platform
