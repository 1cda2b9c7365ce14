#pragma once
// The mount points within a folder, taken from the mount table before the
// folder is walked, so that a walk tells a mount point by its path alone:
// it never opens, lists or stats one to find out (a server that stopped
// answering would hold it there, and a mount is never the walk's to judge
// by what it holds).

#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::platform {

class MountPointsWithin {
 public:
  // None known.
  MountPointsWithin() = default;
  // The mount points at `top` or below it, `top` an absolute path in the
  // form the mount table uses (as fd_path gives it for an open folder).
  explicit MountPointsWithin(std::string_view top);
  // Those of the entry `name` of the open folder `dirfd` (`name` empty: of
  // the folder itself); none when the system cannot tell the folder's path.
  static MountPointsWithin of_entry(int dirfd, std::string_view name);

  bool empty() const { return points_.empty(); }
  // The path the mount points were taken for (empty when none is known).
  const std::string& top() const { return top_; }
  // True when `path` (at or below the top) is one of them, component by
  // component.
  bool holds(std::string_view path) const;

 private:
  std::string top_;
  std::vector<std::string> points_;  // normalised, sorted
};

}  // namespace quorsel::core::platform
