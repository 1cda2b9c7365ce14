/*
 * Reaches folders through descriptors instead of repeated path lookups, and reads the identity
 * (device, inode) that tells whether an entry is still the same one. Opening is passed to the
 * platform layer, while creating missing folders is done here, one component at a time. Failures
 * come back as an empty descriptor or no identity, with an errno value in `error`.
 */
#include "core/deletion/nofollow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/home.hpp"
#include "core/base/path.hpp"
#include "core/platform/mounts.hpp"
#include "core/platform/platform.hpp"

namespace quorsel::core::deletion {

base::UniqueFd open_dir_nofollow(std::string_view p, int& error) {
  error = 0;
  if (p.empty() || p.find('\0') != std::string_view::npos) {
    error = EINVAL;
    return base::UniqueFd();
  }
  // A home reached through a link (resolved once at start) is walked at its
  // real location; below it, no link is followed.
  return platform::open_folder_nofollow(AT_FDCWD, base::home::through_home_link(p), error);
}

namespace {

// The folder `rel` below `dirfd`, one component at a time; a missing
// component is created first, with `mode`.
base::UniqueFd walk_dirs_nofollow(int dirfd, std::string_view rel, mode_t mode, int& error) {
  error = 0;
  if (rel.find('\0') != std::string_view::npos) {
    error = EINVAL;
    return base::UniqueFd();
  }
  // A descriptor of its own for the start folder, so `cur` can be replaced at each step while the
  // caller's `dirfd` stays open.
  base::UniqueFd cur(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) {
    error = errno;
    return base::UniqueFd();
  }
  for (std::string_view comp : base::path::components(rel)) {
    // Refused because it would climb out of the folder already reached. Components before it are
    // created by then: "a/../b" leaves "a" behind and gives EINVAL.
    if (comp == "..") {
      error = EINVAL;
      return base::UniqueFd();
    }
    const std::string name(comp);
    base::UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT) {
      // EEXIST is no failure: someone else made the entry since the look above. The second open
      // decides whether it is a folder, and a link there still fails.
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        error = errno;
        return base::UniqueFd();
      }
      next.reset(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) {
      error = errno;
      return base::UniqueFd();
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      error = ENOTDIR;
      return base::UniqueFd();
    }
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

base::UniqueFd open_dir_nofollow_at(int dirfd, std::string_view rel, int& error) {
  return platform::open_folder_nofollow(dirfd, rel, error);
}

base::UniqueFd make_dir_nofollow_at(int dirfd, std::string_view rel, mode_t mode, int& error) {
  return walk_dirs_nofollow(dirfd, rel, mode, error);
}

// A link gives its own identity, not its target's.
std::optional<Identity> identity_at(int dirfd, const std::string& name, int& error) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<Identity> identity_of(std::string_view p, int& error) {
  const std::string s(p);
  // c_str() would end at the NUL, so "a\0b" would give the identity of "a".
  if (s.empty() || s.find('\0') != std::string::npos) {
    error = ENOENT;
    return std::nullopt;
  }
  return identity_at(AT_FDCWD, s, error);
}

std::optional<std::string> folder_path(int dirfd) { return platform::fd_path(dirfd); }

}  // namespace quorsel::core::deletion
