// The per-user temporary folder. This platform has no query for one, and the
// shared /tmp is never taken by default: other users' files there are not
// ours to rank, and our diagnostic files do not belong there.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/base/home.hpp"
#include "core/base/path.hpp"
#include "core/platform/platform.hpp"

namespace quorsel::core::platform {

namespace {

// An absolute value of the variable `name`, without a trailing "/".
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return base::path::normalize(v);
}

// Nobody else can put or take anything at `dir`: it is a real folder (not a
// link) of the effective user with mode 0700, and every folder above it, as
// the system resolves it, belongs to that user or to root and is open for
// writing to no one else unless it is sticky (as /tmp is), so nobody else
// can move it or a folder above it away and put another in its place.
bool private_folder(const std::string& dir) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 07777) != 0700) {
    return false;
  }
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return false;
  std::string above = resolved;
  while (above != "/") {
    above = base::path::parent(above).value_or("/");
    if (::lstat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> user_temp_dir() {
  // The user's own choice.
  if (auto dir = absolute_env("TMPDIR")) return std::move(*dir);
  if (auto dir = absolute_env("XDG_RUNTIME_DIR"); dir && private_folder(*dir)) return std::move(*dir);
  const std::string data = base::home::data_dir();
  if (data.empty()) return std::nullopt;  // no home: no data folder, and never the shared /tmp
  const std::string dir = data + "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == EEXIST) {
    // One of ours left with wider rights is closed again.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700) {
      ::chmod(dir.c_str(), 0700);
    }
  }
  // A link, someone else's folder, or one whose place others control is
  // never used: temporary files are written there and run from there.
  if (!private_folder(dir)) return std::nullopt;
  return dir;
}

}  // namespace quorsel::core::platform
