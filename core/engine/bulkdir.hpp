#pragma once
// Bulk listing of one folder, and the process-wide tally of folders whose
// listing failed or ran out of time.
//
// `list_dir_bulk` reads a folder with getdents64 (many entries per call) on a
// descriptor opened without following a final symbolic link, resolves the
// types the kernel leaves unknown with fstatat, and sums the allocated bytes
// of the regular files directly in it (each file once per folder, however
// many hard links it has there) with fstatat relative to the folder. The
// files with several names are listed apart as well, so that a walk counts
// each of them once in a whole tree. It never answers a partial listing: any
// problem is an error.

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/same_file.hpp"
#include "types/result.hpp"

namespace quorsel::core::engine::bulkdir {

struct DirListing {
  std::vector<std::string> dirs;  // subfolders: the folder's path joined with each name, in listing order
  uint64_t bytes = 0;             // allocated bytes of the regular files directly inside (saturating)
  // Of `bytes`, those no other file shares (same_file::shared_bytes, asked
  // for files of at least kProbeFloor where the file system can share blocks).
  uint64_t own = 0;
  // The files among them with several names, each once with its names here;
  // their bytes are in `bytes` and `own` too.
  std::vector<same_file::Linked> linked;
  // The folder's own identity, as the opened descriptor reports it.
  dev_t dev = 0;
  ino_t ino = 0;
  // A tally of what the folder holds, as a walk in listing order would see
  // it: every entry but "." and ".." (those whose type could not be read
  // left out), the regular files among them (every name of a hard-linked one) and the
  // newest modification time of those files in Unix seconds (0 when none or
  // all before 1970). `odd` is set when a file the kernel typed regular could
  // not be read or was no regular file any more when read.
  uint64_t entries = 0;
  uint64_t files = 0;
  int64_t newest = 0;
  bool odd = false;
};

// The smallest file whose extent map a listing reads to learn what of it is
// shared; smaller files count as their own. Reading the map costs an open
// and an ioctl per file: kept to the files that hold most of a tree's bytes,
// a walk on a file system that can share blocks stays about as fast as one
// on any other.
inline constexpr uint64_t kProbeFloor = 4 * 1024 * 1024;

enum class EnumFailure { Permission = 0, Vanished = 1, Other = 2 };

// Lists `path`; the error is a text (the system's error text, "路径含 NUL",
// or "getattrlistbulk 数据异常: {detail}" for a malformed record).
Result<DirListing> list_dir_bulk(const std::string& path);

// Counts one folder whose listing failed, by kind.
void record_enum_failure(std::string_view path, EnumFailure kind);
// Counts one folder whose listing ran out of time or lies on a remote file system.
void record_enum_timeout(std::string_view path);
// Counts one fall-back from the bulk listing to ordinary reading.
void record_enum_fallback();
// The summary line of everything counted since the last call, and an empty
// tally; none when no failure and no time-out was counted (fall-backs alone
// are then forgotten).
std::optional<std::string> take_enum_failures();

namespace imp_bulk {

// Object types of a RawEntry.
inline constexpr uint32_t kUnknown = 0;  // the kernel did not say
inline constexpr uint32_t kRegular = 1;
inline constexpr uint32_t kFolder = 2;
inline constexpr uint32_t kOther = 3;  // symbolic links, devices, sockets, ...

struct RawEntry {
  std::string_view name;  // without its terminating NUL, which follows it in the buffer
  uint32_t objtype = kUnknown;
};

// The packed records of one getdents64 call: u64 inode, s64 offset, u16
// record length, u8 type, then the NUL-terminated name.
inline constexpr size_t kHeader = 19;

uint32_t objtype_of_dtype(unsigned char d_type);

// Walks the records in `buf`, calling `on_entry` for each one (".", ".."
// included). Every field is bound-checked before it is read. Answers the
// detail text of the first malformed record, or none.
template <class F>
std::optional<std::string_view> for_each_record(std::span<const char> buf, F&& on_entry) {
  size_t i = 0;
  while (i < buf.size()) {
    if (buf.size() - i < kHeader) return "条目头越界";
    uint16_t reclen = 0;
    std::memcpy(&reclen, buf.data() + i + 16, sizeof reclen);
    if (reclen <= kHeader || reclen > buf.size() - i) return "条目长度非法";
    const char* name = buf.data() + i + kHeader;
    const size_t room = reclen - kHeader;
    const void* nul = std::memchr(name, '\0', room);
    if (nul == nullptr || nul == name) return "名字偏移/长度非法";
    const auto d_type = static_cast<unsigned char>(buf[i + 18]);
    on_entry(RawEntry{std::string_view(name, static_cast<const char*>(nul) - name), objtype_of_dtype(d_type)});
    i += reclen;
  }
  return std::nullopt;
}

// Adds the entries of an open folder to a listing: subfolders to `dirs`,
// regular files' allocated bytes to `bytes` (and `own`), hard links within
// the folder once, and those to `linked`. Shared by the bulk listing and the
// ordinary reading that stands in for it. `out.dev` must be the folder's
// device. One collector per thread at a time; `finish` must end each use.
class Collector {
 public:
  Collector(int dir_fd, const std::string& path, DirListing& out);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // `name` must be followed by a NUL in memory.
  void add(std::string_view name, uint32_t objtype);
  void finish();

 private:
  int fd_;
  const std::string& path_;
  DirListing& out_;
  bool probe_;                             // the file system can share blocks
  std::vector<same_file::Linked>& linked_;  // per-thread, reused
};

}  // namespace imp_bulk
}  // namespace quorsel::core::engine::bulkdir
