/*
 * Takes one reading of the mount table, keeps its paths normalised, sorted and distinct, and
 * answers later lookups by binary search in that copy.
 */
#include "core/platform/mount_points.hpp"

#include <algorithm>

#include "core/base/path.hpp"
#include "core/platform/mounts.hpp"

namespace quorsel::core::platform {

MountPointsWithin::MountPointsWithin(std::string_view top) : top_(base::path::normalize(top)) {
  for (const auto& mount : mounts_at_or_below(top_)) points_.push_back(base::path::normalize(mount));
  std::sort(points_.begin(), points_.end());
  // Relies on the sort above, as std::unique drops equal neighbours only; two mounts stacked on
  // one point give the same path twice.
  points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
}

MountPointsWithin MountPointsWithin::of_entry(int dirfd, std::string_view name) {
  const auto folder = fd_path(dirfd);
  if (!folder) return {};
  return MountPointsWithin(name.empty() ? *folder : base::path::join(*folder, name));
}

bool MountPointsWithin::holds(std::string_view path) const {
  return !points_.empty() && std::binary_search(points_.begin(), points_.end(), base::path::normalize(path));
}

}  // namespace quorsel::core::platform
