#include "core/engine/dir_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/io_pool.hpp"
#include "types/text.hpp"

namespace quorsel::core::engine {

using std::chrono::seconds;
using Duration = std::chrono::steady_clock::duration;

namespace {
constexpr unsigned kMaxDepth = 50;
constexpr Duration kSandboxLimit = seconds(2);
constexpr Duration kReadDirFirst = seconds(10);
constexpr Duration kReadDirRetry = seconds(28);

std::string_view last_component(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Photo, music and TV libraries are measured by their own applications.
bool is_library_bundle(std::string_view p) {
  const std::string_view name = last_component(p);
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

bulkdir::EnumFailure failure_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return bulkdir::EnumFailure::Vanished;
    case EACCES:
    case EPERM: return bulkdir::EnumFailure::Permission;
    default: return bulkdir::EnumFailure::Other;
  }
}

// A folder on the way from the root, for telling loops apart.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<Ancestor> up;

  // The chain is let go one level at a time: released by recursion, a deep
  // tree's chain would take one stack frame per level.
  ~Ancestor() {
    std::shared_ptr<Ancestor> next = std::move(up);
    while (next && next.use_count() == 1) next = std::move(next->up);
  }
};

bool is_ancestor(const Ancestor* a, dev_t dev, ino_t ino) {
  for (; a != nullptr; a = a->up.get()) {
    if (a->dev == dev && a->ino == ino) return true;
  }
  return false;
}

// File systems whose folders this machine's own kernel lists from local
// storage or memory: a listing there is not waited for under a time limit.
bool is_local_fs_type(unsigned long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// True when `path` (links followed) lies on a local file system.
bool on_local_fs(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && is_local_fs_type(static_cast<unsigned long>(fs.f_type));
}

// ---- the walk ----
//
// A walk is run by a few runner jobs on the I/O pool (at most the gate's
// current limit). Each runner lists one folder after the other, passing the
// gate for each listing, and puts the subfolders it finds on the walk's stack
// of pending folders, where any runner picks them up; so runners rarely wait
// for one another, and no thread wakes another per folder. The calling thread
// is the watchdog: it gives up on a listing that has not started (queue and
// gate) within the start wait or not ended within its limit, exactly as
// io_pool::run_with_timeout would, counts the time-out against the gate and
// retries the folder once or leaves it out. A runner whose listing was given
// up on leaves the walk when it returns; its result is dropped.

using Lister = std::function<Listed(const std::string&)>;
using Clock = std::chrono::steady_clock;

struct Folder {
  std::string path;
  unsigned depth = 0;
  std::shared_ptr<Ancestor> up;
  bool retry = false;  // the second and last attempt
};

enum SlotState : int { kQueued, kRunning, kDone, kAbandoned };

// The listing a runner is on.
struct Slot {
  Folder folder;  // written by its runner under Walk::mu only
  Duration limit{};
  Clock::time_point queued_at;
  std::atomic<Clock::rep> started_at{0};
  std::atomic<int> state{kDone};
};

struct Walk {
  bool deep = false;
  ListingLimits limits;
  Lister lister;
  std::optional<std::string> home;
  std::atomic<uint64_t> single{0};
  std::atomic<uint64_t> single_own{0};
  std::atomic<bool> incomplete{false};
  std::atomic<uint64_t> entries{0};
  std::atomic<uint64_t> files{0};
  std::atomic<int64_t> newest{0};
  std::atomic<bool> pruned{false};
  // The files with several names, in shards by identity, each behind its
  // own mutex (held only to add to it), so that runners seldom wait.
  struct Shard {
    std::mutex mu;
    same_file::NameTally linked;
  };
  std::array<Shard, 16> shards;

  std::mutex mu;
  std::condition_variable settled;             // the last folder was settled
  std::vector<Folder> pending;                 // a stack: depth first keeps it short
  std::vector<std::shared_ptr<Slot>> runners;  // those that still count for this walk
  size_t unsettled = 0;                        // folders pending or being listed
};

void mark_pruned(Walk& w) { w.pruned.store(true, std::memory_order_relaxed); }

void mark_incomplete(Walk& w) {
  w.incomplete.store(true, std::memory_order_relaxed);
  mark_pruned(w);
}

void raise_to(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

bool in_sandbox(const Walk& w, const std::string& p) { return fs_guard::is_tcc_sandbox_container(p, w.home); }

// Called with w.mu held, from here on.

void settle_one(Walk& w) {
  if (--w.unsettled == 0) w.settled.notify_all();
}

void assign(Walk& w, Slot& slot, Folder f) {
  slot.limit = in_sandbox(w, f.path) ? w.limits.sandbox : f.retry ? w.limits.retry : w.limits.first;
  slot.folder = std::move(f);
  slot.queued_at = Clock::now();
  slot.state.store(kQueued);
}

// A listing that gave no result (it ran out of time or failed): retried once
// with the longer limit outside sandbox containers, else left out.
void no_result(Walk& w, Folder f) {
  if (!f.retry && !in_sandbox(w, f.path)) {
    base::logger::warnf("[dir_watchdog] 本地目录首次枚举超时，降低并发后退避重试一次: {}", base::path::text(f.path));
    f.retry = true;
    w.pending.push_back(std::move(f));
    return;
  }
  mark_incomplete(w);
  bulkdir::record_enum_timeout(f.path);
  settle_one(w);
}

void run_listings(const std::shared_ptr<Walk>& w, const std::shared_ptr<Slot>& slot);

// Runner jobs of all walks that hold or wait for an I/O worker. Together
// they take at most the pool's width, so that concurrent walks never fill the
// pool's queue; a walk without a runner may always start one.
std::atomic<unsigned> LIVE_RUNNERS{0};

void start_runners(const std::shared_ptr<Walk>& w) {
  const size_t quota = load::load().current_limit();
  static const unsigned width = load::pool_width(load::available_processors());
  while (w->runners.size() < quota && !w->pending.empty() && (w->runners.empty() || LIVE_RUNNERS.load() < width)) {
    auto slot = std::make_shared<Slot>();
    assign(*w, *slot, std::move(w->pending.back()));
    w->pending.pop_back();
    w->runners.push_back(slot);
    ++LIVE_RUNNERS;
    io_pool::pool().tx.send(io_pool::Task::self_gated([w, slot] {
      struct Leave {
        ~Leave() { --LIVE_RUNNERS; }
      } leave;
      run_listings(w, slot);
    }));
  }
}

void drop_runner(Walk& w, const Slot* slot) {
  for (size_t k = 0; k < w.runners.size(); ++k) {
    if (w.runners[k].get() == slot) {
      w.runners.erase(w.runners.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
  }
}

// A listing's bytes: those of its files with one name as they are, its
// files with several names into the walk's tally, where each counts once.
void add_listing_bytes(Walk& w, const bulkdir::DirListing& listing) {
  uint64_t single = listing.bytes;
  uint64_t single_own = listing.own;
  for (const same_file::Linked& l : listing.linked) {
    single -= std::min(single, l.bytes);
    single_own -= std::min(single_own, l.own);
    Walk::Shard& shard = w.shards[same_file::IdHash()({l.dev, l.ino}) % w.shards.size()];
    std::lock_guard lock(shard.mu);
    shard.linked.add(l);
  }
  w.single.fetch_add(single, std::memory_order_relaxed);
  w.single_own.fetch_add(single_own, std::memory_order_relaxed);
}

// Without the lock: what a listing adds to the walk; answers the subfolders to visit.
std::vector<Folder> take_listing(Walk& w, const Folder& f, Listed& listed) {
  std::vector<Folder> next;
  if (listed.failure) {
    // A folder that is gone held nothing; any other failure leaves bytes out.
    mark_pruned(w);
    if (*listed.failure != bulkdir::EnumFailure::Vanished) mark_incomplete(w);
    bulkdir::record_enum_failure(f.path, *listed.failure);
    return next;
  }
  bulkdir::DirListing& listing = listed.listing;
  // A folder that is its own ancestor (a bind mount of a folder into itself)
  // was counted already.
  if (is_ancestor(f.up.get(), listing.dev, listing.ino)) {
    mark_pruned(w);
    return next;
  }
  add_listing_bytes(w, listing);
  w.entries.fetch_add(listing.entries, std::memory_order_relaxed);
  w.files.fetch_add(listing.files, std::memory_order_relaxed);
  raise_to(w.newest, listing.newest);
  if (listing.odd) mark_pruned(w);
  if (listing.dirs.empty()) return next;
  if (!w.deep && f.depth + 1 > kMaxDepth) {
    mark_pruned(w);
    return next;
  }

  auto self = std::make_shared<Ancestor>(listing.dev, listing.ino, f.up);
  next.reserve(listing.dirs.size());
  for (auto& d : listing.dirs) {
    if (is_library_bundle(d)) {
      mark_pruned(w);
      continue;
    }
    if (fs_guard::is_remote_path(d)) {
      mark_incomplete(w);
      continue;
    }
    next.push_back(Folder{std::move(d), f.depth + 1, self, false});
  }
  return next;
}

// A runner: lists its folder, then takes the next pending one, until none is left.
void run_listings(const std::shared_ptr<Walk>& w, const std::shared_ptr<Slot>& slot) {
  load::Load& gate = load::load();
  for (;;) {
    gate.admit();
    const auto took_from = gate.now();
    slot->started_at.store(Clock::now().time_since_epoch().count());
    int expected = kQueued;
    if (!slot->state.compare_exchange_strong(expected, kRunning)) {  // not started in time
      gate.release();
      return;
    }
    std::optional<Listed> listed;
    const bool ok = base::logger::run_guarded("dir_size listing", [&] { listed.emplace(w->lister(slot->folder.path)); });
    if (ok) gate.finished(gate.now() - took_from);
    gate.release();
    expected = kRunning;
    if (!slot->state.compare_exchange_strong(expected, kDone)) return;  // given up on: the result is dropped

    std::vector<Folder> next;
    if (ok && !base::logger::run_guarded("dir_size walk", [&] { next = take_listing(*w, slot->folder, *listed); })) {
      mark_incomplete(*w);
    }
    std::lock_guard lock(w->mu);
    if (ok) {
      w->unsettled += next.size();
      for (auto& f : next) w->pending.push_back(std::move(f));
      settle_one(*w);
    } else {
      no_result(*w, std::move(slot->folder));  // it threw: like a listing that gave nothing
    }
    if (w->pending.empty()) {
      drop_runner(*w, slot.get());
      return;
    }
    assign(*w, *slot, std::move(w->pending.back()));
    w->pending.pop_back();
    start_runners(w);
  }
}

// Lists the walk's first folders on the calling thread, depth first, while
// they are folders of their own on the root's device, which must be a local
// file system, and lie outside the sandbox containers; at most
// kInlineListings of them. Whatever is left stays in `todo` for the runners,
// which list it under the time limits: the rest of a bigger tree, a folder on
// another device (a mount below the root), a container, an entry that is no
// plain folder (any more), a listing that threw. Only the watchdog's
// time-outs are out of play here; what a listing adds to the walk is the same.
void walk_inline(Walk& w, std::vector<Folder>& todo) {
  struct stat root {};
  if (todo.size() != 1 || ::lstat(todo.front().path.c_str(), &root) != 0 || !S_ISDIR(root.st_mode) ||
      !on_local_fs(todo.front().path)) {
    return;
  }
  std::vector<Folder> handed;
  for (size_t budget = kInlineListings; !todo.empty() && budget > 0;) {
    Folder f = std::move(todo.back());
    todo.pop_back();
    struct stat st {};
    if (in_sandbox(w, f.path) || ::lstat(f.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != root.st_dev) {
      handed.push_back(std::move(f));
      continue;
    }
    --budget;
    std::optional<Listed> listed;
    if (!base::logger::run_guarded("dir_size listing", [&] { listed.emplace(w.lister(f.path)); })) {
      handed.push_back(std::move(f));
      continue;
    }
    std::vector<Folder> next;
    if (!base::logger::run_guarded("dir_size walk", [&] { next = take_listing(w, f, *listed); })) mark_incomplete(w);
    for (auto& n : next) todo.push_back(std::move(n));
  }
  for (auto& f : handed) todo.push_back(std::move(f));
}

// The watchdog's round, with w.mu held.
void give_up_overdue(const std::shared_ptr<Walk>& w) {
  const auto now = Clock::now();
  for (size_t k = 0; k < w->runners.size();) {
    Slot& s = *w->runners[k];
    int state = s.state.load();
    const bool overdue =
        (state == kQueued && now - s.queued_at >= w->limits.start_wait) ||
        (state == kRunning && now - Clock::time_point(Clock::duration(s.started_at.load())) >= s.limit);
    if (overdue && s.state.compare_exchange_strong(state, kAbandoned)) {
      load::load().report_timeout();
      Folder f = s.folder;  // a copy: the runner may still be reading it
      w->runners.erase(w->runners.begin() + static_cast<std::ptrdiff_t>(k));
      no_result(*w, std::move(f));
      continue;
    }
    ++k;
  }
  start_runners(w);
}

std::optional<std::vector<std::string>> read_names(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(base::path::join(path, name));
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
  DIR* d = fstat(fd, &self) == 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    r.failure = failure_of(errno);
    close(fd);
    return r;
  }
  r.listing.dev = self.st_dev;
  r.listing.ino = self.st_ino;
  bulkdir::imp_bulk::Collector collect(dirfd(d), path, r.listing);
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    collect.add(e->d_name, bulkdir::imp_bulk::objtype_of_dtype(e->d_type));
  }
  const int err = errno;  // readdir ends with errno set when the reading failed
  collect.finish();
  closedir(d);
  if (err != 0) {
    r.listing = bulkdir::DirListing{};
    r.failure = failure_of(err);
  }
  return r;
}

ListingLimits default_limits(bool deep) {
  return deep ? ListingLimits{seconds(20), seconds(45), kSandboxLimit, io_pool::kStartWait}
              : ListingLimits{seconds(10), seconds(28), kSandboxLimit, io_pool::kStartWait};
}

void walk_tree(const std::string& root, WalkAcc& acc, bool deep, const WalkSetup& setup) {
  if (is_library_bundle(root)) return;
  if (fs_guard::is_remote_root(root)) {
    acc.incomplete.store(true);
    bulkdir::record_enum_timeout(root);
    return;
  }
  // Shared with the runners, which may outlive this call.
  auto w = std::make_shared<Walk>();
  w->deep = deep;
  w->limits = setup.limits;
  w->lister = setup.lister;
  w->home = fs_guard::scanner_home();

  const auto round = std::max<Duration>(std::chrono::milliseconds(1),
                                        std::min({Duration(std::chrono::milliseconds(100)), setup.limits.first / 4,
                                                  setup.limits.sandbox / 4, setup.limits.start_wait / 4}));
  std::vector<Folder> todo{Folder{root, 0, nullptr, false}};
  if (setup.local_inline) walk_inline(*w, todo);
  if (!todo.empty()) {
    std::unique_lock lock(w->mu);
    w->unsettled = todo.size();
    w->pending = std::move(todo);
    start_runners(w);
    while (w->unsettled > 0) {
      if (!w->settled.wait_for(lock, round, [&] { return w->unsettled == 0; })) give_up_overdue(w);
    }
  }
  acc.single.fetch_add(w->single.load());
  acc.single_own.fetch_add(w->single_own.load());
  for (Walk::Shard& shard : w->shards) {
    std::lock_guard lock(shard.mu);
    acc.linked.merge(shard.linked);
  }
  acc.entries.fetch_add(w->entries.load());
  acc.files.fetch_add(w->files.load());
  raise_to(acc.newest, w->newest.load());
  if (w->incomplete.load()) acc.incomplete.store(true);
  if (w->pruned.load()) acc.pruned.store(true);
}

void walk_tree(const std::string& root, WalkAcc& acc, bool deep) {
  WalkSetup setup{default_limits(deep)};
  setup.local_inline = true;
  walk_tree(root, acc, deep, setup);
}

SizeResult WalkAcc::result() const {
  uint64_t bytes = 0;
  uint64_t freed = 0;
  if (__builtin_add_overflow(single.load(), linked.bytes(), &bytes)) bytes = UINT64_MAX;
  if (__builtin_add_overflow(single_own.load(), linked.freed(), &freed)) freed = UINT64_MAX;
  return {bytes, incomplete.load(), std::min(freed, bytes)};
}

void add_file(const std::string& path, const struct stat& st, WalkAcc& acc) {
  if (!S_ISREG(st.st_mode)) return;
  const uint64_t bytes = same_file::allocated_size(st);
  const uint64_t own = bytes - std::min(bytes, same_file::shared_bytes(path, st));
  if (st.st_nlink > 1) {
    acc.linked.add({st.st_dev, st.st_ino, bytes, own, static_cast<uint64_t>(st.st_nlink), 1});
    return;
  }
  acc.single.fetch_add(bytes);
  acc.single_own.fetch_add(own);
}

SizeResult dir_size_impl(const std::string& path) {
  if (fs_guard::is_remote_root(path)) return {0, true, 0};
  WalkAcc acc;
  walk_tree(path, acc, false);
  return acc.result();
}

uint64_t dir_size(const std::string& path) { return dir_size_impl(path).bytes; }

uint64_t dir_freed(const std::string& path) { return dir_size_impl(path).freed; }

EntriesSize entries_size(const std::vector<std::string>& paths) {
  EntriesSize out;
  out.each.resize(paths.size());
  const std::vector<bool> outermost = outermost_paths(paths);
  WalkAcc together;
  for (size_t k = 0; k < paths.size(); ++k) {
    const std::string& p = paths[k];
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    WalkAcc acc;
    if (S_ISDIR(st.st_mode)) {
      if (fs_guard::is_remote_root(p)) {
        acc.incomplete.store(true);
      } else {
        walk_tree(p, acc, false);
      }
    } else {
      add_file(p, st, acc);
    }
    out.each[k] = acc.result();
    if (acc.incomplete.load()) together.incomplete.store(true);
    if (!outermost[k]) continue;
    together.single.fetch_add(acc.single.load());
    together.single_own.fetch_add(acc.single_own.load());
    together.linked.merge(acc.linked);
  }
  out.together = together.result();
  return out;
}

std::vector<SharedAcross> shared_across(const std::vector<std::vector<std::string>>& units) {
  std::vector<std::string> paths;
  std::vector<size_t> unit_of;
  for (size_t u = 0; u < units.size(); ++u) {
    for (const std::string& p : units[u]) {
      paths.push_back(p);
      unit_of.push_back(u);
    }
  }
  const std::vector<bool> outermost = outermost_paths(paths);
  // Per file: its size, names in all, and the names each path holds.
  struct Held {
    uint64_t own = 0;
    uint64_t links = 0;
    uint64_t names = 0;
    std::vector<std::pair<size_t, uint64_t>> by_path;
  };
  std::unordered_map<std::pair<dev_t, ino_t>, Held, same_file::IdHash> files;
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!outermost[k] || !base::path::is_absolute(paths[k])) continue;
    struct stat st {};
    if (::lstat(paths[k].c_str(), &st) != 0) continue;
    WalkAcc acc;
    if (S_ISDIR(st.st_mode)) {
      if (fs_guard::is_remote_root(paths[k])) continue;
      walk_tree(paths[k], acc, false);
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      add_file(paths[k], st, acc);
    }
    acc.linked.for_each([&](const same_file::Linked& l) {
      Held& h = files[{l.dev, l.ino}];
      if (h.links == 0) {
        h.own = l.own;
        h.links = l.links;
      }
      h.names += l.names;
      h.by_path.emplace_back(k, l.names);
    });
  }
  std::map<std::vector<size_t>, SharedAcross> groups;
  for (auto& [id, h] : files) {
    if (h.names < h.links || h.by_path.size() < 2) continue;
    // Held whole by one item, the file is in that item's own figure.
    std::unordered_map<size_t, uint64_t> per_unit;
    bool whole = false;
    for (const auto& [k, n] : h.by_path) whole = whole || (per_unit[unit_of[k]] += n) >= h.links;
    if (whole) continue;
    std::vector<size_t> key;
    for (const auto& [k, n] : h.by_path) key.push_back(k);
    std::sort(key.begin(), key.end());
    SharedAcross& g = groups[key];
    if (g.paths.empty()) {
      for (size_t k : key) g.paths.push_back(paths[k]);
    }
    g.bytes = g.bytes > UINT64_MAX - h.own ? UINT64_MAX : g.bytes + h.own;
    ++g.files;
  }
  std::vector<SharedAcross> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) out.push_back(std::move(g));
  return out;
}

std::vector<bool> outermost_paths(const std::vector<std::string>& paths) {
  // Each absolute path's normal form, mapped to the first index that has it.
  std::vector<std::string> norm(paths.size());
  std::unordered_map<std::string_view, size_t> first;
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!base::path::is_absolute(paths[k])) continue;
    norm[k] = base::path::normalize(paths[k]);
  }
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!norm[k].empty()) first.emplace(norm[k], k);
  }
  std::vector<bool> keep(paths.size(), true);
  for (size_t k = 0; k < paths.size(); ++k) {
    if (norm[k].empty()) continue;
    std::string_view p = norm[k];
    if (first.at(p) != k) {
      keep[k] = false;
      continue;
    }
    // Every ancestor in turn: "/a/b/c" -> "/a/b" -> "/a" -> "/".
    while (p.size() > 1) {
      const size_t slash = p.rfind('/');
      p = p.substr(0, slash == 0 ? 1 : slash);
      if (first.contains(p)) {
        keep[k] = false;
        break;
      }
    }
  }
  return keep;
}

TalliedSize dir_size_tallied(const std::string& path) {
  TalliedSize r;
  if (fs_guard::is_remote_root(path)) {
    r.size = {0, true, 0};
    return r;
  }
  WalkAcc acc;
  walk_tree(path, acc, false);
  r.size = acc.result();
  r.whole = !acc.pruned.load() && !acc.incomplete.load();
  r.entries = acc.entries.load();
  r.files = acc.files.load();
  r.newest = acc.newest.load();
  return r;
}

std::optional<std::vector<std::string>> read_dir_with_timeout(const std::string& path) {
  if (fs_guard::is_remote_path(path)) return std::nullopt;
  auto shared = std::make_shared<const std::string>(path);
  bool timed_out = false;
  const auto attempt = [&](Duration limit) -> std::optional<std::vector<std::string>> {
    auto r = io_pool::run_with_timeout([shared] { return read_names(*shared); }, limit);
    timed_out = !r;
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  };
  const bool sandbox = fs_guard::is_tcc_sandbox_container(path);
  std::optional<std::vector<std::string>> names;
  if (!sandbox && on_local_fs(path)) {
    names = read_names(path);
  } else {
    names = attempt(sandbox ? kSandboxLimit : kReadDirFirst);
  }
  // A folder that is not there is no failure, and only a listing that ran
  // out of time is worth a second try.
  if (!names && !timed_out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  }
  if (!names && timed_out && !sandbox) {
    base::logger::warnf("[dir_watchdog] 本地目录首次枚举超时，降低并发后退避重试一次: {}", base::path::text(path));
    names = attempt(kReadDirRetry);
  }
  if (!names) base::logger::warnf("[read_dir] 目录遍历超时/失败（IO 卡死或被系统拒绝），跳过: {}", base::path::text(path));
  return names;
}

void flush_enum_failures() {
  if (auto text = bulkdir::take_enum_failures()) base::logger::infof("[dir_size] {}", *text);
}

}  // namespace quorsel::core::engine
