/*
 * Lists a folder through raw getdents64 records and, separately, keeps a process-wide tally of
 * folders that could not be listed. The listing opens the folder, feeds each record to a Collector
 * that stats regular files relative to the descriptor, and ends with `finish`, which folds in the
 * hard-linked files; totals are complete only after that call. The read buffer and the list of
 * linked files belong to the thread and are reused by its next listing. The tally sits behind one
 * mutex and is emptied by the call that turns it into text.
 */
#include "core/engine/bulkdir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/base/path.hpp"
#include "core/engine/same_file.hpp"

namespace quorsel::core::engine::bulkdir {

namespace imp_bulk {

// A symbolic link lands in kOther, so the collector counts it as an entry but never stats or
// descends into it.
uint32_t objtype_of_dtype(unsigned char d_type) {
  switch (d_type) {
    case DT_UNKNOWN: return kUnknown;
    case DT_REG: return kRegular;
    case DT_DIR: return kFolder;
    default: return kOther;
  }
}

namespace {
uint32_t objtype_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return kRegular;
  if (S_ISDIR(mode)) return kFolder;
  return kOther;
}

void add_saturating(uint64_t& sum, uint64_t n) {
  // The builtin stores the wrapped sum even on overflow, so it is overwritten; once at UINT64_MAX
  // a sum stays there.
  if (__builtin_add_overflow(sum, n, &sum)) sum = UINT64_MAX;
}

// Files with more than one link seen in the current folder, one record per name.
thread_local std::vector<same_file::Linked> LINKED;
}  // namespace

Collector::Collector(int dir_fd, const std::string& path, DirListing& out)
    : fd_(dir_fd), path_(path), out_(out), probe_(same_file::may_share_blocks(dir_fd, out.dev)), linked_(LINKED) {
  // The vector outlives each collector, so records left by an earlier use on this thread must go
  // first.
  linked_.clear();
}

void Collector::add(std::string_view name, uint32_t objtype) {
  if (name == "." || name == "..") return;
  struct stat st;
  bool have_stat = false;
  if (objtype == kUnknown) {
    // Reads `name.data()` as a C string, hence the NUL required after the name.
    if (fstatat(fd_, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    have_stat = true;
    objtype = objtype_of_mode(st.st_mode);
  }
  ++out_.entries;
  if (objtype == kFolder) {
    out_.dirs.push_back(base::path::join(path_, name));
    return;
  }
  if (objtype != kRegular) return;
  if (!have_stat && fstatat(fd_, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {  // vanished meanwhile
    out_.odd = true;
    return;
  }
  // The entry may have been replaced between the directory read and the stat, so the kernel's
  // earlier type is checked again.
  if (!S_ISREG(st.st_mode)) {
    out_.odd = true;
    return;
  }
  ++out_.files;
  if (st.st_mtim.tv_sec > out_.newest) out_.newest = st.st_mtim.tv_sec;
  const uint64_t bytes = same_file::allocated_size(st);
  uint64_t own = bytes;
  // The min keeps the unsigned subtraction from wrapping: 8 MiB allocated with 3 MiB shared leaves
  // 5 MiB, and 9 MiB reported as shared leaves 0.
  if (probe_ && bytes >= kProbeFloor) own -= std::min(bytes, same_file::shared_bytes_at(fd_, name.data(), st));
  // Bytes of a file with several names are held back until `finish`, though `files` has already
  // counted this name.
  if (st.st_nlink > 1) {
    linked_.push_back({st.st_dev, st.st_ino, bytes, own, static_cast<uint64_t>(st.st_nlink), 1});
    return;
  }
  add_saturating(out_.bytes, bytes);
  add_saturating(out_.own, own);
}

void Collector::finish() {
  // Each multiply-linked file counts once in this folder, with its names here.
  std::sort(linked_.begin(), linked_.end(), [](const same_file::Linked& a, const same_file::Linked& b) {
    return std::pair(a.dev, a.ino) < std::pair(b.dev, b.ino);
  });
  for (size_t k = 0; k < linked_.size(); ++k) {
    const same_file::Linked& l = linked_[k];
    // Sorting made equal identities adjacent, so `linked.back()` is this same file. Three names of
    // one 4096-byte inode add 4096 once and end with names = 3.
    if (k > 0 && l.dev == linked_[k - 1].dev && l.ino == linked_[k - 1].ino) {
      ++out_.linked.back().names;
      continue;
    }
    add_saturating(out_.bytes, l.bytes);
    add_saturating(out_.own, l.own);
    out_.linked.push_back(l);
  }
  linked_.clear();
}

}  // namespace imp_bulk

namespace {
constexpr size_t kBufferSize = 1 << 20;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// One zero-filled listing buffer per thread, allocated on its first listing.
char* thread_buffer() {
  // Initialised once per thread: if the allocation fails, the pointer stays null and later
  // listings on that thread fail too.
  thread_local std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::calloc(kBufferSize, 1)));
  return buffer.get();
}

// Closes the descriptor on every return path; it must not be copied, since each copy would close
// the same number.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

Result<DirListing> list_dir_bulk(const std::string& path) {
  // `c_str()` would end at the NUL, so "/a\0b" would open "/a" instead.
  if (path.find('\0') != std::string::npos) return Err{"路径含 NUL"};
  char* buf = thread_buffer();
  if (buf == nullptr) return Err{errno_text(ENOMEM)};
  const Fd dir{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return Err{errno_text(errno)};
  struct stat self;
  if (fstat(dir.fd, &self) != 0) return Err{errno_text(errno)};

  DirListing out;
  // Set before the collector is built, because its constructor reads `out.dev`.
  out.dev = self.st_dev;
  out.ino = self.st_ino;
  imp_bulk::Collector collect(dir.fd, path, out);
  for (;;) {
    const long n = syscall(SYS_getdents64, dir.fd, buf, kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as `finish` may change errno.
      const int err = errno;
      collect.finish();
      return Err{errno_text(err)};
    }
    if (n == 0) break;
    // The names point into `buf`, which the next call overwrites, so the collector stores joined
    // copies.
    const auto bad = imp_bulk::for_each_record(std::span<const char>(buf, static_cast<size_t>(n)),
                                               [&](const imp_bulk::RawEntry& e) { collect.add(e.name, e.objtype); });
    if (bad) {
      collect.finish();
      return Err{fmt::format("getattrlistbulk 数据异常: {}", *bad)};
    }
  }
  collect.finish();
  return out;
}

// ---- the tally ----

namespace {
struct FailureTally {
  std::optional<std::string> sample;
  uint64_t counts[3] = {0, 0, 0};  // by EnumFailure
  uint64_t timeouts = 0;
  uint64_t fallbacks = 0;
};

struct Tally {
  std::mutex mu;
  FailureTally t;
};

Tally& enum_failures() {
  // Allocated and never destroyed, so threads still running during process exit can record into
  // it.
  static Tally& ENUM_FAILURES = *new Tally;
  return ENUM_FAILURES;
}

// Keeps only the first path since the last take; the caller holds the mutex.
void keep_sample(FailureTally& t, std::string_view path) {
  if (!t.sample) t.sample = base::path::text(path);
}
}  // namespace

void record_enum_failure(std::string_view path, EnumFailure kind) {
  Tally& tally = enum_failures();
  std::lock_guard lock(tally.mu);
  ++tally.t.counts[static_cast<int>(kind)];
  keep_sample(tally.t, path);
}

void record_enum_timeout(std::string_view path) {
  Tally& tally = enum_failures();
  std::lock_guard lock(tally.mu);
  ++tally.t.timeouts;
  keep_sample(tally.t, path);
}

void record_enum_fallback() {
  Tally& tally = enum_failures();
  std::lock_guard lock(tally.mu);
  ++tally.t.fallbacks;
}

std::optional<std::string> take_enum_failures() {
  Tally& tally = enum_failures();
  std::lock_guard lock(tally.mu);
  FailureTally t = std::move(tally.t);
  // Moving leaves the counters and the engaged optional in place, so the tally needs this explicit
  // reset.
  tally.t = FailureTally{};
  const uint64_t permission = t.counts[0], vanished = t.counts[1], other = t.counts[2];
  const uint64_t failed = permission + vanished + other;
  if (failed == 0 && t.timeouts == 0) return std::nullopt;

  std::string text;
  if (failed > 0)
    text = fmt::format("{} 个目录未能枚举（权限 {} / 已消失 {} / 其他 {}）", failed, permission, vanished, other);
  // With counts {2, 1, 0} and one time-out, the text names 3 failed folders, then the separator
  // and the time-out; with time-outs alone there is no leading separator.
  if (t.timeouts > 0) {
    if (!text.empty()) text += "，";
    text += fmt::format("{} 个目录枚举超时（IO 忙/卡死，下次扫描重试）", t.timeouts);
  }
  text += "，这部分体积未计入";
  if (t.fallbacks > 0) text += fmt::format("；批量枚举回退 {} 次", t.fallbacks);
  if (t.sample) text += fmt::format("；示例: {}", *t.sample);
  return text;
}

}  // namespace quorsel::core::engine::bulkdir
