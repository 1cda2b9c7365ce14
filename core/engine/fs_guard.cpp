#include "core/engine/fs_guard.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/base/home.hpp"
#include "core/base/path.hpp"
#include "core/platform/mounts.hpp"
#include "core/platform/platform.hpp"
#include "types/text.hpp"

namespace quorsel::core::engine::fs_guard {

namespace {
constexpr std::array<std::string_view, 25> kRemoteTypes = {
    "nfs",   "ftp",      "cifs",    "ceph",    "9pfs",    "acfs",    "fuse",       "smbfs",  "afpfs",
    "ftpfs", "sshfs",    "drvfs",   "webdav",  "cephfs",  "fusefs",  "vmhgfs",     "vboxsf", "prl_fs",
    "9p",    "virtiofs", "osxfuse", "macfuse", "fuse_tx", "prl_fsf", "gvisor-fuse"};

constexpr auto kRefreshEvery = std::chrono::seconds(10);

struct MountCache {
  std::mutex mu;
  std::string source = "/proc/self/mounts";
  std::chrono::steady_clock::time_point refreshed = std::chrono::steady_clock::now() - kRefreshEvery;
  std::shared_ptr<const std::vector<std::string>> remote = std::make_shared<std::vector<std::string>>();
};

MountCache& mount_cache() {
  static MountCache& MOUNT_CACHE = *new MountCache;
  return MOUNT_CACHE;
}

std::shared_ptr<const std::vector<std::string>> remote_mounts() {
  MountCache& c = mount_cache();
  std::lock_guard lock(c.mu);
  const auto now = std::chrono::steady_clock::now();
  if (now - c.refreshed >= kRefreshEvery) {
    c.remote = std::make_shared<std::vector<std::string>>(read_remote_mounts(c.source));
    c.refreshed = now;
  }
  return c.remote;
}
}  // namespace

std::string canonical_fs_type(std::string_view type) {
  std::string t(type);
  for (char& ch : t) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (t == "nfs4") return "nfs";
  if (t == "smb3") return "cifs";
  if (t == "fuseblk" || t.rfind("fuse.", 0) == 0) return "fuse";
  return t;
}

bool is_remote_fs_type(std::string_view canonical_type) {
  for (auto name : kRemoteTypes) {
    if (name == canonical_type) return true;
  }
  return false;
}

std::vector<std::string> read_remote_mounts(const std::string& mounts_file) {
  std::vector<std::string> out;
  for (auto& entry : platform::read_mount_table(mounts_file)) {
    if (is_remote_fs_type(canonical_fs_type(quorsel::text::lossy_utf8(entry.type)))) out.push_back(std::move(entry.dir));
  }
  return out;
}

void set_mount_source(std::string mounts_file) {
  MountCache& c = mount_cache();
  std::lock_guard lock(c.mu);
  c.source = std::move(mounts_file);
  c.refreshed = std::chrono::steady_clock::now() - kRefreshEvery;
}

bool is_remote_path(std::string_view p) {
  const auto remote = remote_mounts();
  for (const auto& mount : *remote) {
    if (base::path::starts_with(p, mount)) return true;
  }
  return false;
}

bool is_remote_root(const std::string& p) {
  if (is_remote_path(p)) return true;
  if (remote_mounts()->empty()) return false;
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(p.c_str(), nullptr), &std::free);
  return resolved != nullptr && resolved.get() != p && is_remote_path(resolved.get());
}

std::optional<std::string> scanner_home() {
  if (auto home = base::home::env_home()) return home;
  return base::home::account_home();
}

bool is_tcc_sandbox_container(std::string_view p, const std::optional<std::string>& home) {
  if (!home) return false;
  // Only the first two components below the home that are valid UTF-8 count:
  // asked for every folder of a walk, this must not read whole deep paths.
  std::string_view first, second;
  int seen = 0;
  const bool below = base::path::for_each_component_below(p, *home, [&](std::string_view c) {
    if (!quorsel::text::is_valid_utf8(c)) return true;
    (seen == 0 ? first : second) = c;
    return ++seen < 2;
  });
  return below && seen == 2 && first == "Library" && (second == "Containers" || second == "Group Containers");
}

}  // namespace quorsel::core::engine::fs_guard
