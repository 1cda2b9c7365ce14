/*
 * Works out what deleting files with hard links or shared blocks frees, and words the texts shown
 * for them. Both shared_bytes functions open the file and pass the descriptor to shared_of_open,
 * which reads the extent map only if may_share_blocks agrees, then scales the allocation by the
 * shared part. NameTally and ByInode both key on device and inode: the first adds up names and
 * bytes, the second collects paths.
 */
#include "core/engine/same_file.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::core::engine::same_file {

std::string names_label(std::string_view first, std::string_view home, uint64_t names) {
  std::string shown;
  if (!home.empty() && base::path::strictly_under(first, home)) {
    shown = "~";
    base::path::for_each_component_below(first, home, [&](std::string_view c) {
      shown += '/';
      shown += c;
      return true;
    });
  } else {
    // A text without a file name is shown whole.
    shown = base::path::file_name(first).value_or(std::string(first));
  }
  return fmt::format("{} 等 {} 个名称", shown, names);
}

std::string names_note(uint64_t names) { return fmt::format(" · 共 {} 个名称（硬链接），删除时一并删除", names); }

std::string names_elsewhere_reason(uint64_t elsewhere) {
  return fmt::format("此文件另有 {} 个名称（硬链接）不在扫描范围内，删除列出的名称不会释放空间", elsewhere);
}

uint64_t allocated_size(const struct stat& st) {
  if (st.st_blocks <= 0) return 0;
  const auto blocks = static_cast<uint64_t>(st.st_blocks);
  // 8 blocks give 4096; a product beyond 64 bits becomes UINT64_MAX instead of wrapping to a small
  // size.
  return blocks > UINT64_MAX / 512 ? UINT64_MAX : blocks * 512;
}

namespace {
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// File systems whose files can share extents (reflink copies, snapshots).
constexpr unsigned long kBtrfs = 0x9123683e;
constexpr unsigned long kXfs = 0x58465342;
constexpr unsigned long kBcachefs = 0xca451a4e;
constexpr unsigned long kOcfs2 = 0x7461636f;

// The name may have been replaced since its status was read: a symbolic link then fails to open,
// and a FIFO cannot hang the scan.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The shared part of the allocation of the open regular file `fd`, whose
// status was `st` when it was found.
uint64_t shared_of_open(int fd, const struct stat& st) {
  struct stat now {};
  // Compares the opened file itself, not its path, with the one `st` describes. A failed open
  // arrives here as a negative descriptor and also answers 0.
  if (fd < 0 || ::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return 0;
  }
  if (!may_share_blocks(fd, now.st_dev)) return 0;
  constexpr unsigned kBatch = 64;
  alignas(struct fiemap) char buf[sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent)];
  auto* map = reinterpret_cast<struct fiemap*>(buf);
  uint64_t total = 0;
  uint64_t shared = 0;
  uint64_t start = 0;
  for (;;) {
    // The previous round's answer fills the same buffer, so the request is built afresh from
    // zeros.
    std::memset(buf, 0, sizeof buf);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = kBatch;
    // A failure in a later round discards the sums so far; a partial map would give a wrong
    // proportion.
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return 0;
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (unsigned k = 0; k < map->fm_mapped_extents; ++k) {
      const struct fiemap_extent& e = map->fm_extents[k];
      total = sat_add(total, e.fe_length);
      if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared = sat_add(shared, e.fe_length);
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
      start = e.fe_logical + e.fe_length;
    }
    // A batch that is not full has reached the end of the map. A start of 0 would read it from the
    // beginning again, without end.
    if (last || map->fm_mapped_extents < kBatch || start == 0) break;
  }
  if (shared == 0 || total == 0) return 0;
  // In proportion: the lengths of compressed extents are their logical ones.
  const uint64_t allocated = allocated_size(st);
  if (shared >= total) return allocated;
  // With 4096 bytes allocated and 4096 of 16384 extent bytes shared, the answer is 1024. Floating
  // point is used because the product may not fit 64 bits.
  return static_cast<uint64_t>(static_cast<long double>(allocated) * static_cast<long double>(shared) /
                               static_cast<long double>(total));
}
}  // namespace

bool may_share_blocks(int fd, dev_t dev) {
  struct Last {
    bool known = false;
    dev_t dev = 0;
    bool shares = false;
  };
  thread_local Last last;
  if (last.known && last.dev == dev) return last.shares;
  struct statfs fs {};
  // A failure is not remembered, so the next call for this device asks again.
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case kBtrfs:
    case kXfs:
    case kBcachefs:
    case kOcfs2: last = {true, dev, true}; break;
    default: last = {true, dev, false}; break;
  }
  return last.shares;
}

uint64_t shared_bytes(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_blocks <= 0) return 0;
  const base::UniqueFd fd(::open(path.c_str(), kOpenFlags));
  return shared_of_open(fd.get(), st);
}

uint64_t shared_bytes_at(int dir_fd, const char* name, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_blocks <= 0) return 0;
  const base::UniqueFd fd(::openat(dir_fd, name, kOpenFlags));
  return shared_of_open(fd.get(), st);
}

uint64_t own_size(const std::string& path, const struct stat& st) {
  const uint64_t allocated = allocated_size(st);
  const uint64_t shared = shared_bytes(path, st);
  // An unreadable extent map counts as nothing shared, so the whole allocation is then taken as
  // the file's own.
  return shared >= allocated ? 0 : allocated - shared;
}

std::optional<std::string> refusal(const std::vector<std::string>& names, std::string_view category) {
  for (const std::string& name : names) {
    auto verdict = safety::gate_decision(name, category);
    if (!verdict.is_pass()) return std::move(verdict.reason);
  }
  return std::nullopt;
}

size_t IdHash::operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
  // The odd multiplier spreads neighbouring inode numbers over the 64 bits and keeps different
  // inodes of one device different before the final hash.
  return std::hash<uint64_t>()(static_cast<uint64_t>(id.second) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(id.first));
}

// The first sighting fixes the bytes and link count; later ones add only their names. Sightings of
// 2 names and 1 name make 3.
void NameTally::add(const Linked& file) {
  const auto [at, fresh] = files_.try_emplace({file.dev, file.ino});
  Entry& e = at->second;
  if (fresh) {
    e.bytes = file.bytes;
    // Own bytes never exceed the allocated ones, so freed() cannot exceed bytes().
    e.own = std::min(file.own, file.bytes);
    e.links = file.links;
  }
  e.names = sat_add(e.names, file.names);
}

void NameTally::merge(const NameTally& other) {
  other.for_each([&](const Linked& file) { add(file); });
}

uint64_t NameTally::bytes() const {
  uint64_t sum = 0;
  for (const auto& [id, e] : files_) sum = sat_add(sum, e.bytes);
  return sum;
}

uint64_t NameTally::freed() const {
  uint64_t sum = 0;
  for (const auto& [id, e] : files_) {
    // A file with 3 links and 2 names met adds nothing; the third name brings in its own bytes.
    if (e.names >= e.links) sum = sat_add(sum, e.own);
  }
  return sum;
}

bool ByInode::add(std::string path, const struct stat& st) {
  // files_.size() is the position the new file takes in the push_back below. These indexes hold
  // because files_ only grows until take() hands it over.
  const auto [at, fresh] = index_.try_emplace({st.st_dev, st.st_ino}, files_.size());
  if (!fresh) {
    files_[at->second].names.push_back(std::move(path));
    return false;
  }
  Named file;
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  file.names.push_back(std::move(path));
  file.size = allocated_size(st);
  file.length = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  file.links = st.st_nlink < 1 ? 1 : static_cast<uint64_t>(st.st_nlink);
  files_.push_back(std::move(file));
  return true;
}

}  // namespace quorsel::core::engine::same_file
