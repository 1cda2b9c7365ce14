#include "core/platform/mounts.hpp"

#include <mntent.h>

#include <cstdio>
#include <mutex>

#include "types/text.hpp"

namespace quorsel::core::platform {
namespace {

struct MountTable {
  std::mutex mu;
  std::string source = "/proc/self/mounts";
};
MountTable& mount_table() {
  static MountTable& table = *new MountTable;
  return table;
}

}  // namespace

std::vector<MountEntry> read_mount_table(const std::string& mounts_file) {
  std::vector<MountEntry> out;
  FILE* f = std::fopen(mounts_file.c_str(), "re");
  if (f == nullptr) return out;
  struct mntent entry;
  char line[8192];
  while (getmntent_r(f, &entry, line, sizeof line) != nullptr) {
    out.push_back({entry.mnt_dir != nullptr ? entry.mnt_dir : "", entry.mnt_type != nullptr ? entry.mnt_type : ""});
  }
  std::fclose(f);
  return out;
}

std::vector<std::string> read_mount_points(const std::string& mounts_file) {
  std::vector<std::string> out;
  for (auto& e : read_mount_table(mounts_file)) {
    if (!e.dir.empty() && text::is_valid_utf8(e.dir)) out.push_back(std::move(e.dir));
  }
  return out;
}

std::vector<std::string> mount_points() {
  std::string source;
  {
    std::lock_guard lock(mount_table().mu);
    source = mount_table().source;
  }
  return read_mount_points(source);
}

void set_mount_table(std::string mounts_file) {
  std::lock_guard lock(mount_table().mu);
  mount_table().source = std::move(mounts_file);
}

}  // namespace quorsel::core::platform
