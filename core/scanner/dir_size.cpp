/*
 * Adds up the bytes of a folder tree with a parallel walk, and reads the names of one folder under
 * a time limit. Each visit has its folder listed on the I/O pool, adds the listing's bytes to the
 * shared WalkAcc and hands all subfolders but the last to the task group. Remote folders, timeouts
 * and failed jobs set the incomplete flag while the bytes counted so far stay; a folder that
 * cannot be opened is recorded and counts as empty. The totals are final only once the task group
 * has been waited for, which walk_tree does before it returns.
 */
#include "core/scanner/dir_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/scanner/bg_pool.hpp"
#include "core/scanner/fs_guard.hpp"
#include "core/scanner/io_pool.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanner {

using std::chrono::seconds;
using Duration = std::chrono::steady_clock::duration;

namespace {
// Holds for walks that are not deep. The root has depth 0, so folders at depth 50 are still listed
// and those at depth 51 are not.
constexpr unsigned kMaxDepth = 50;
constexpr Duration kSandboxLimit = seconds(2);
constexpr Duration kReadDirFirst = seconds(10);
constexpr Duration kReadDirRetry = seconds(28);

// "/a/b/" gives "b". The loop leaves a lone "/" in place, and its last component is then the empty
// text.
std::string_view last_component(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Photo, music and TV libraries are measured by their own applications.
bool is_library_bundle(std::string_view p) {
  const std::string_view name = last_component(p);
  // A name that is not valid UTF-8 is never taken for a library, so such a folder is walked like
  // any other.
  if (!quorsel::text::is_valid_utf8(name)) return false;
  std::string lower(name);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (std::string_view suffix : {".photoslibrary", ".musiclibrary", ".tvlibrary"}) {
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// ENOTDIR counts as vanished along with ENOENT: either way no folder stands at the path now.
bulkdir::EnumFailure failure_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return bulkdir::EnumFailure::Vanished;
    case EACCES:
    case EPERM: return bulkdir::EnumFailure::Permission;
    default: return bulkdir::EnumFailure::Other;
  }
}

using Lister = std::function<Listed(const std::string&)>;

// Runs the lister for `path` on the I/O pool; the job owns what it uses, as
// it may outlive its caller.
std::optional<Listed> run_dir_io(const std::shared_ptr<const std::string>& path,
                                 const std::shared_ptr<const Lister>& lister, Duration limit, Duration start_wait) {
  return io_pool::run_with_timeout([path, lister] { return (*lister)(*path); }, limit, start_wait);
}

// A folder on the way from the root, for telling loops apart.
struct Ancestor {
  // The pair is needed because inode numbers are unique only within one device. Siblings share one
  // chain of parents, and its nodes never change after creation, so jobs on several threads read
  // it without a lock.
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> up;
};

bool is_ancestor(const Ancestor* a, dev_t dev, ino_t ino) {
  for (; a != nullptr; a = a->up.get()) {
    if (a->dev == dev && a->ino == ino) return true;
  }
  return false;
}

// One Walk serves all jobs of a walk, which hold a plain pointer to it. It and the accumulator
// must therefore outlive every job.
struct Walk {
  WalkAcc& acc;
  bool deep;
  ListingLimits limits;
  std::shared_ptr<const Lister> lister;
  std::optional<std::string> home;
  tbb::task_group& tasks;
};

// Relaxed order is enough, as the flag guards no other data and the result is read after the walk
// has ended.
void mark_incomplete(Walk& w) { w.acc.incomplete.store(true, std::memory_order_relaxed); }

// The listing with its time limits: one retry outside sandbox containers.
std::optional<Listed> list_watched(Walk& w, const std::string& path) {
  auto shared = std::make_shared<const std::string>(path);
  const bool sandbox = fs_guard::is_tcc_sandbox_container(path, w.home);
  // A sandbox container gets a single attempt with its own limit. Elsewhere a stuck folder may
  // take both limits one after the other, 10 and then 28 seconds by the defaults of a walk that is
  // not deep.
  auto r = run_dir_io(shared, w.lister, sandbox ? w.limits.sandbox : w.limits.first, w.limits.start_wait);
  if (r || sandbox) return r;
  logger::warnf("[dir_watchdog] 本地目录首次枚举超时，降低并发后退避重试一次: {}", path::text(path));
  return run_dir_io(shared, w.lister, w.limits.retry, w.limits.start_wait);
}

void visit_dir(Walk& w, std::string path, unsigned depth, std::shared_ptr<const Ancestor> up);

// One subfolder's visit as a job of the walk. The pool calls jobs as const
// objects; each is called once, so it may hand its members on.
struct VisitJob {
  Walk* w;
  mutable std::string path;
  unsigned depth;
  mutable std::shared_ptr<const Ancestor> up;

  void operator()() const {
    // A visit that the guard reports as failed costs only its own branch. The other jobs go on,
    // and the total is marked as incomplete.
    if (!logger::run_guarded("dir_size walk", [&] { visit_dir(*w, std::move(path), depth, std::move(up)); })) {
      mark_incomplete(*w);
    }
  }
};

void spawn_visit(Walk& w, std::string path, unsigned depth, std::shared_ptr<const Ancestor> up) {
  w.tasks.run(VisitJob{&w, std::move(path), depth, std::move(up)});
}

// Visits one folder; its last subfolder is visited in the same loop, the
// others become jobs of the walk.
void visit_dir(Walk& w, std::string path, unsigned depth, std::shared_ptr<const Ancestor> up) {
  for (;;) {
    if (!w.deep && depth > kMaxDepth) return;
    if (is_library_bundle(path)) return;
    if (depth == 0 ? fs_guard::is_remote_root(path) : fs_guard::is_remote_path(path)) {
      mark_incomplete(w);
      bulkdir::record_enum_timeout(path);
      return;
    }
    std::optional<Listed> listed = list_watched(w, path);
    if (!listed) {
      mark_incomplete(w);
      bulkdir::record_enum_timeout(path);
      return;
    }
    // Unlike a timeout, a failed listing leaves the incomplete flag alone; it shows up only in the
    // failure record.
    if (listed->failure) {
      bulkdir::record_enum_failure(path, *listed->failure);
      return;  // an empty listing
    }
    bulkdir::DirListing& listing = listed->listing;
    // A folder that is its own ancestor (a bind mount of a folder into
    // itself) was counted already.
    if (is_ancestor(up.get(), listing.dev, listing.ino)) return;
    // Must stay behind the loop check: the listing already carries its bytes, so adding them first
    // would count a folder mounted into itself twice.
    w.acc.bytes.fetch_add(listing.bytes, std::memory_order_relaxed);

    std::vector<std::string>& dirs = listing.dirs;
    // Closes the gaps left by remote folders in place. From A, a remote R and C, C moves to slot 1
    // and kept ends as 2; the entries past kept are leftovers and must not be visited.
    size_t kept = 0;
    for (auto& d : dirs) {
      if (fs_guard::is_remote_path(d)) {
        mark_incomplete(w);
        continue;
      }
      // Until something is dropped, source and target are the same slot, and moving a string onto
      // itself could lose its text.
      if (&dirs[kept] != &d) dirs[kept] = std::move(d);
      ++kept;
    }
    if (kept == 0) return;
    // Takes over up, so it has to come after the loop check that still reads it.
    auto self = std::make_shared<const Ancestor>(Ancestor{listing.dev, listing.ino, std::move(up)});
    // With three folders kept, the first two become jobs and the third is visited by the next turn
    // of the loop. A long chain of single subfolders thus adds neither jobs nor stack depth.
    for (size_t k = 0; k + 1 < kept; ++k) spawn_visit(w, std::move(dirs[k]), depth + 1, self);
    path = std::move(dirs[kept - 1]);
    ++depth;
    up = std::move(self);
  }
}

std::optional<std::vector<std::string>> read_names(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the stream owns the descriptor and closedir closes it, so close is called only when
  // this fails.
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(path::join(path, name));
  }
  closedir(d);
  return names;
}
}  // namespace

Listed list_folder(const std::string& path) {
  Listed r;
  auto bulk = bulkdir::list_dir_bulk(path);
  if (bulk) {
    r.listing = std::move(*bulk);
    return r;
  }
  // Ordinary reading; unlike the bulk listing it follows a root that is a
  // symbolic link.
  bulkdir::record_enum_fallback();
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    r.failure = failure_of(errno);
    return r;
  }
  struct stat self;
  // When fstat fails, fdopendir is not tried, and errno still belongs to the call that failed. It
  // is read before close, which may overwrite it.
  DIR* d = fstat(fd, &self) == 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    r.failure = failure_of(errno);
    close(fd);
    return r;
  }
  // The walk's loop check depends on these two, so this way of reading has to fill them in as
  // well.
  r.listing.dev = self.st_dev;
  r.listing.ino = self.st_ino;
  bulkdir::imp_bulk::Collector collect(dirfd(d), path, r.listing);
  while (const dirent* e = readdir(d)) {
    collect.add(e->d_name, bulkdir::imp_bulk::objtype_of_dtype(e->d_type));
  }
  // The collector works with the stream's descriptor, so it has to finish before closedir closes
  // that.
  collect.finish();
  closedir(d);
  return r;
}

ListingLimits default_limits(bool deep) {
  return deep ? ListingLimits{seconds(20), seconds(45), kSandboxLimit, io_pool::kStartWait}
              : ListingLimits{seconds(10), seconds(28), kSandboxLimit, io_pool::kStartWait};
}

void walk_tree(const std::string& root, WalkAcc& acc, bool deep, const WalkSetup& setup) {
  // Shared ownership lets a listing that outlasts its time limit keep using the lister after the
  // walk has returned.
  auto lister = std::make_shared<const Lister>(setup.lister);
  auto home = fs_guard::scanner_home();
  background_pool().execute([&] {
    tbb::task_group tasks;
    Walk w{acc, deep, setup.limits, lister, home, tasks};
    if (!logger::run_guarded("dir_size walk", [&] { visit_dir(w, root, 0, nullptr); })) mark_incomplete(w);
    // Waits even when the root's own visit failed, because jobs it had already started still use w
    // and acc. oneTBB also requires a task group to be waited for before it is destroyed.
    tasks.wait();
  });
}

void walk_tree(const std::string& root, WalkAcc& acc, bool deep) {
  walk_tree(root, acc, deep, WalkSetup{default_limits(deep)});
}

SizeResult dir_size_impl(const std::string& path) {
  // A remote root is answered without starting a walk: 0 bytes and incomplete.
  if (fs_guard::is_remote_root(path)) return {0, true};
  WalkAcc acc;
  walk_tree(path, acc, false);
  return {acc.bytes.load(), acc.incomplete.load()};
}

// Drops the incomplete flag, so 0 may mean an empty tree or one that could not be measured.
// Callers that must tell them apart need dir_size_impl.
uint64_t dir_size(const std::string& path) { return dir_size_impl(path).bytes; }

// None covers a remote path, a timeout and a folder that cannot be opened; an empty list means a
// folder without entries.
std::optional<std::vector<std::string>> read_dir_with_timeout(const std::string& path) {
  if (fs_guard::is_remote_path(path)) return std::nullopt;
  auto shared = std::make_shared<const std::string>(path);
  const auto attempt = [&](Duration limit) -> std::optional<std::vector<std::string>> {
    auto r = io_pool::run_with_timeout([shared] { return read_names(*shared); }, limit);
    // The outer optional is empty when the job gave no result in time, the inner one when the
    // folder could not be opened. Both come out as none, so either leads to the second attempt.
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  };
  const bool sandbox = fs_guard::is_tcc_sandbox_container(path);
  auto names = attempt(sandbox ? kSandboxLimit : kReadDirFirst);
  if (!names && !sandbox) {
    logger::warnf("[dir_watchdog] 本地目录首次枚举超时，降低并发后退避重试一次: {}", path::text(path));
    names = attempt(kReadDirRetry);
  }
  if (!names) logger::warnf("[read_dir] 目录遍历超时/失败（IO 卡死或被系统拒绝），跳过: {}", path::text(path));
  return names;
}

void flush_enum_failures() {
  if (auto text = bulkdir::take_enum_failures()) logger::infof("[dir_size] {}", *text);
}

}  // namespace quorsel::core::scanner
