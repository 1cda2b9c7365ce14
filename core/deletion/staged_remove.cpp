#include "core/deletion/staged_remove.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/atomic_write.hpp"
#include "core/base/fault_points.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/deletion/staging_journal.hpp"
#include "core/deletion/tree_remove.hpp"
#include "core/platform/mounts.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion {
namespace {

namespace sj = staging_journal;
using Outcome = StagedRemoval::Outcome;

constexpr uint32_t kStageAttempts = 64;
constexpr int64_t kStaleSecs = 60;
constexpr size_t kSweptMax = 256;

bool chosen_is_critical(std::string_view chosen) { return safety::is_critical_system_path(chosen); }

// A fresh stamp for each removal, strictly increasing within the process, so
// two removals of this process never build the same stage name (their
// journal records would otherwise close each other).
uint64_t unique_stamp() {
  static std::atomic<uint64_t> LAST{0};
  const uint64_t now = base::atomic_write::now_ns();
  uint64_t prev = LAST.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = std::max(now, prev + 1);
    if (LAST.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

// renameat2 within one folder that never replaces an entry; 0 or the errno value.
int rename_noreplace(int dirfd, const std::string& from, const std::string& to) {
  return ::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool gone_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool is_immutable_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Only files and folders are opened: a FIFO or a device is never touched.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  base::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  int flags = 0;
  return ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
}

// The failure class of the errors met; none when they name no class.
// "Not permitted" and "permission denied" under a location the system
// protects mean the system refused, not the permissions.
std::optional<FailReason> failure_class(const RemoveErrors& e, bool chosen_is_critical) {
  if (e.not_permitted || e.denied) return chosen_is_critical ? FailReason::Sip : FailReason::Perm;
  if (e.busy) return FailReason::InUse;
  if (e.read_only) return FailReason::Sip;
  return std::nullopt;
}

// True when a mount lies at the entry `name` of `dirfd` or below it: its
// removal would reach into another file system, so it is refused and left
// as it is. The folder's path is the one the system gives for the descriptor
// (`shown` when it cannot tell), the form the mount table uses.
bool mount_within(int dirfd, const std::string& name, std::string_view shown) {
  const auto folder = folder_path(dirfd);
  const std::string entry = folder ? base::path::join(*folder, name) : std::string(shown);
  const auto mounts = platform::mounts_at_or_below(entry);
  if (mounts.empty()) return false;
  base::logger::warnf("[删除] 条目处或其下有挂载点，拒绝删除，保持原样: {}（挂载点 {}）", base::path::text(shown),
                base::path::text(mounts.front()));
  return true;
}

// True when the entry `name` of `dirfd` is one of the Trash's own folders, a
// record in one, or a folder above one, however the chosen path reached it (a
// bind mount or an overlay, say), or when its folder's place cannot be told:
// it is refused and left as it is.
bool trash_folder_at(int dirfd, const std::string& name, std::string_view shown) {
  const safety::TrashRole role = safety::trash_role_at(dirfd, name);
  if (role == safety::TrashRole::None) return false;
  if (role == safety::TrashRole::Unknown) {
    base::logger::warnf("[删除] 无法确定条目所在目录的位置，拒绝删除，保持原样: {}", base::path::text(shown));
  } else {
    base::logger::warnf("[删除] 条目是废纸篓自身的目录或记录，或其中含有废纸篓，拒绝删除，保持原样: {}",
                        base::path::text(shown));
  }
  return true;
}

using Checks = std::vector<std::shared_ptr<const StagedCheck>>;

// The checks registered for chosen paths (check_when_staged), each path's in
// the order registered.
struct StagedChecks {
  std::mutex mu;
  std::map<std::string, Checks, std::less<>> by_path;
};
StagedChecks& STAGED_CHECKS() {
  static auto& c = *new StagedChecks;
  return c;
}

Checks checks_for(std::string_view chosen) {
  auto& c = STAGED_CHECKS();
  std::lock_guard lock(c.mu);
  const auto it = c.by_path.find(chosen);
  return it == c.by_path.end() ? Checks{} : it->second;
}

// Deletes `name` inside `dirfd` with everything below it; none when it is
// gone. A first pass as things are; when it fails for want of access or for
// no named reason, a second pass that gives the owner access to the tree's
// folders, or, when the entry has checks, only to what they saw. A failure
// of the first pass that names a class (not permitted, busy, read-only) is
// returned at once.
std::optional<FailReason> remove_at(int dirfd, const std::string& name, std::string_view chosen,
                                    const Checks& checks = {}) {
  const RemoveErrors first = remove_tree_at(dirfd, name, /*fix_access=*/false);
  if (gone_at(dirfd, name)) return std::nullopt;
  const bool critical = chosen_is_critical(chosen);
  if (first.not_permitted || first.busy || first.read_only) return failure_class(first, critical);
  for (const auto& check : checks) {
    if (check->give_access) check->give_access(dirfd, name);
  }
  const RemoveErrors second = remove_tree_at(dirfd, name, /*fix_access=*/checks.empty());
  if (gone_at(dirfd, name)) return std::nullopt;
  if (const auto reason = failure_class(second, critical)) return reason;
  return is_immutable_at(dirfd, name) ? FailReason::Immutable : FailReason::Other;
}

StagedRemoval gone() { return {Outcome::Gone, std::nullopt, {}, {}}; }
StagedRemoval removed() { return {Outcome::Removed, std::nullopt, {}, {}}; }
StagedRemoval failed(FailReason r, std::string retry) { return {Outcome::Failed, r, std::move(retry), {}}; }
// A refusal of our own checks: final, never retried with other rights.
StagedRemoval refused(FailReason r, std::string_view key) { return {Outcome::Failed, r, {}, key}; }

// The folder or entry could not be reached without following a link (or at all).
StagedRemoval unreachable(int err, const std::string& chosen) {
  if (err == ENOENT) return gone();
  if (err == EACCES || err == EPERM) return failed(FailReason::Perm, chosen);
  if (err == ENOTDIR || err == ELOOP) return refused(FailReason::Other, kRefusedLink);
  return failed(FailReason::Other, {});
}

// Moves an entry that is not the chosen one away from its stage name, never
// replacing anything: back to `name`, or, when that was re-created meanwhile,
// to a name that no sweep or recovery removes. True when it left the stage name.
// `why` says why it may not stay there ("staging 后身份不符" by default).
bool move_foreign_away(int dirfd, const std::string& stage, const std::string& name, const std::string& parent,
                       std::string_view why = "staging 后身份不符") {
  const int back = rename_noreplace(dirfd, stage, name);
  if (back == 0 || back == ENOENT) {
    base::logger::warnf("[删除] {}，条目已移回原名: {}", why, base::path::text(base::path::join(parent, name)));
    return true;
  }
  const uint64_t stamp = unique_stamp();
  for (uint32_t attempt = 0; attempt < kStageAttempts; ++attempt) {
    const std::string aside = fmt::format("{}{}_{:x}_{}", kForeignPrefix, ::getpid(), stamp, attempt);
    const int rc = rename_noreplace(dirfd, stage, aside);
    if (rc == 0) {
      base::logger::warnf("[删除] {}且原名已被占用，外来条目已改名保留: {}", why,
                          base::path::text(base::path::join(parent, aside)));
      return true;
    }
    if (rc != EEXIST) break;
  }
  base::logger::warnf("[删除] {}且无法移走，条目仍在 staging 名下: {}", why,
                      base::path::text(base::path::join(parent, stage)));
  return false;
}

struct Swept {
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> folders;
};
Swept& SWEPT() {
  static auto& s = *new Swept;
  return s;
}

}  // namespace

bool process_lives(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string_view fail_reason_key(FailReason reason) {
  switch (reason) {
    case FailReason::Perm: return "fail_reason_perm";
    case FailReason::Sip: return "fail_reason_sip";
    case FailReason::InUse: return "fail_reason_inuse";
    case FailReason::Immutable: return "fail_reason_immutable";
    case FailReason::Other: break;
  }
  return "fail_reason_other";
}

std::string staging_name(uint32_t pid, uint64_t nanos, uint32_t attempt) {
  return fmt::format("{}{}_{:x}_{}", sj::kStagePrefix, pid, nanos, attempt);
}

std::optional<FailReason> classify_rm_output(std::string_view err, bool chosen_is_critical) {
  const std::string lower = safety::fold::ascii_lower(text::lossy_utf8(err));
  RemoveErrors found;
  std::string_view rest = lower;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // "rm: cannot remove './a: b': Operation not permitted": a path may hold
    // anything, so only the text after the last ": " is the error.
    const size_t cut = line.rfind(": ");
    const std::string_view error = cut == std::string_view::npos ? line : line.substr(cut + 2);
    auto has = [&](std::string_view what) { return error.find(what) != std::string_view::npos; };
    found.not_permitted = found.not_permitted || has("not permitted");
    found.denied = found.denied || has("permission denied");
    found.busy = found.busy || has("resource busy") || has("device busy");
    found.read_only = found.read_only || has("read-only file system");
  }
  return failure_class(found, chosen_is_critical);
}

std::optional<FailReason> classify_rm_failure(std::string_view err, std::string_view chosen) {
  return classify_rm_output(err, chosen_is_critical(chosen));
}

std::optional<FailReason> remove_staging_tree(std::string_view target, std::string_view chosen,
                                              std::optional<Identity> expected) {
  const auto name = base::path::file_name(target);
  const auto parent = base::path::parent(target);
  if (target.find('\0') != std::string_view::npos || !name || !parent || parent->empty()) return FailReason::Other;
  int err = 0;
  const base::UniqueFd dir = open_dir_nofollow(*parent, err);
  if (!dir) return err == ENOENT ? std::nullopt : std::optional(FailReason::Other);
  const auto found = identity_at(dir.get(), *name, err);
  if (!found) return err == ENOENT ? std::nullopt : std::optional(FailReason::Other);
  if (expected && *found != *expected) return FailReason::Other;
  if (mount_within(dir.get(), *name, target)) return FailReason::InUse;
  if (trash_folder_at(dir.get(), *name, target)) return FailReason::Other;
  return remove_at(dir.get(), *name, chosen);
}

StagedRemoval remove_for_good(std::string_view path_in, Identity expected) {
  const std::string p(path_in);
  const auto name = base::path::file_name(p);
  const auto parent = base::path::parent(p);
  if (p.find('\0') != std::string::npos || !name || !parent || parent->empty()) return failed(FailReason::Other, {});

  // The entry is reached through its folder, opened without following any
  // link, and must still be the entry that was judged.
  int err = 0;
  const base::UniqueFd dir = open_dir_nofollow(*parent, err);
  if (!dir) return unreachable(err, p);
  const auto found = identity_at(dir.get(), *name, err);
  if (!found) return unreachable(err, p);
  if (*found != expected) return refused(FailReason::Other, kRefusedChanged);
  // Held until the move is checked, so the inode cannot be freed and its
  // number handed to another entry meanwhile. O_PATH never opens a FIFO or
  // a device for I/O.
  base::UniqueFd pin(::openat(dir.get(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!pin) return unreachable(errno, p);
  struct stat pinned {};
  if (::fstat(pin.get(), &pinned) != 0 ||
      Identity{static_cast<uint64_t>(pinned.st_dev), static_cast<uint64_t>(pinned.st_ino)} != expected) {
    return refused(FailReason::Other, kRefusedChanged);
  }

  if (mount_within(dir.get(), *name, p)) return refused(FailReason::InUse, kRefusedMount);
  if (trash_folder_at(dir.get(), *name, p)) return refused(FailReason::Other, kRefusedTrash);
  // Without a home there is no journal to make the removal safe against a
  // crash: nothing is removed for good.
  if (sj::journal_path().empty()) {
    base::logger::warnf("[删除] 没有可用的主目录（无法记录暂存日志），不执行彻底删除: {}", base::path::text(p));
    return failed(FailReason::Other, {});
  }

  sweep_stale_staging_cached(*parent);

  // The journal names the stage path and the identity before the move, so a
  // crash right after the move still leaves a record of the staged entry.
  const uint64_t stamp = unique_stamp();
  const auto pid = static_cast<uint32_t>(::getpid());
  std::string stage, stage_path;
  bool staged = false;
  for (uint32_t attempt = 0; attempt < kStageAttempts && !staged; ++attempt) {
    stage = staging_name(pid, stamp, attempt);
    if (identity_at(dir.get(), stage, err)) continue;  // name taken
    stage_path = base::path::join(*parent, stage);
    sj::record_staged(stage_path, expected.dev, expected.ino);
    base::fault_points::reach("stage.journaled");
    const int rc = rename_noreplace(dir.get(), *name, stage);
    if (rc == 0) {
      staged = true;
      break;
    }
    sj::record_done_with_why(stage_path, sj::kWhyNotStaged);
    if (rc == EEXIST) continue;
    if (rc == ENOENT) return gone();
    if (rc == EACCES || rc == EPERM) return failed(FailReason::Perm, p);
    return failed(FailReason::Other, p);
  }
  if (!staged) return failed(FailReason::Other, p);
  base::fault_points::reach("stage.renamed");

  const auto staged_id = identity_at(dir.get(), stage, err);
  if (!staged_id && err == ENOENT) {
    sj::record_done_with_why(stage_path, sj::kWhyGone);
    return gone();
  }
  if (!staged_id || *staged_id != expected) {
    // Another entry took the chosen one's place before the move: it goes
    // back (or aside), never stays under a stage name, and nothing is retried.
    if (move_foreign_away(dir.get(), stage, *name, *parent)) {
      sj::record_done_with_why(stage_path, sj::kWhyIdentityMismatch);
    }
    return refused(FailReason::Other, kRefusedChanged);
  }
  pin.reset();
  base::fault_points::reach("stage.checked");

  const Checks checks = checks_for(p);
  for (const auto& check : checks) {
    if (!check->judge) continue;
    if (const auto refusal = check->judge(dir.get(), stage)) {
      // Refused where it lies: back whole, never retried.
      if (move_foreign_away(dir.get(), stage, *name, *parent, "复核未通过")) {
        sj::record_done_with_why(stage_path, sj::kWhyRestored);
      }
      return refused(FailReason::Other, *refusal);
    }
  }
  const auto reason = remove_at(dir.get(), stage, p, checks);
  if (!reason) {
    base::fault_points::reach("stage.removed");
    sj::record_done_with_why(stage_path, std::nullopt);
    return removed();
  }
  // The deletion failed: the entry goes back under its own name, so that the
  // retry with administrator rights acts on the real path.
  const int back = rename_noreplace(dir.get(), stage, *name);
  if (back == 0) {
    sj::record_done_with_why(stage_path, sj::kWhyRestored);
    return failed(*reason, p);
  }
  if (back == ENOENT) {
    sj::record_done_with_why(stage_path, sj::kWhyGone);
    return gone();
  }
  base::logger::warnf("[删除] 删除失败且无法移回原名（{}），条目留在 staging 名下待重试: {}", std::strerror(back),
                base::path::text(stage_path));
  return failed(*reason, stage_path);
}

StagedCheckHandle check_when_staged(std::string path, StagedCheck check) {
  auto shared = std::make_shared<const StagedCheck>(std::move(check));
  auto& c = STAGED_CHECKS();
  std::lock_guard lock(c.mu);
  c.by_path[path].push_back(shared);
  return StagedCheckHandle(std::move(path), std::move(shared));
}

StagedCheckHandle::~StagedCheckHandle() {
  if (!check_) return;
  auto& c = STAGED_CHECKS();
  std::lock_guard lock(c.mu);
  const auto it = c.by_path.find(path_);
  if (it == c.by_path.end()) return;
  std::erase(it->second, check_);
  if (it->second.empty()) c.by_path.erase(it);
}

StagedRemoval remove_for_good(std::string_view p) {
  int err = 0;
  const auto id = identity_of(p, err);
  if (!id) {
    if (err == ENOENT || err == ENOTDIR) return gone();
    return failed(err == EACCES ? FailReason::Perm : FailReason::Other, std::string(p));
  }
  return remove_for_good(p, *id);
}

TrashMove move_judged_to_trash(std::string_view path_in, Identity expected,
                               const platform::trash::TrashBackend* backend, platform::trash::RecordNotes notes) {
  namespace trash = platform::trash;
  using TOutcome = TrashMove::Outcome;
  const std::string p(path_in);
  const auto name = base::path::file_name(p);
  const auto parent = base::path::parent(p);
  if (p.find('\0') != std::string::npos || !name || !parent || parent->empty()) {
    return {TOutcome::Failed, trash::Trashed{false, {}, {}, EINVAL}, {}};
  }
  int err = 0;
  const base::UniqueFd dir = open_dir_nofollow(*parent, err);
  if (!dir) {
    if (err == ENOENT) return {TOutcome::Gone, {}, {}};
    base::logger::warnf("[删除] 上级目录无法不经符号链接到达，拒绝移入废纸篓: {}", base::path::text(p));
    if (err == ENOTDIR || err == ELOOP) return {TOutcome::Refused, {}, kRefusedLink};
    return {TOutcome::Failed, trash::Trashed{false, {}, {}, err}, {}};
  }
  const auto found = identity_at(dir.get(), *name, err);
  if (!found) return {err == ENOENT ? TOutcome::Gone : TOutcome::Failed, trash::Trashed{false, {}, {}, err}, {}};
  if (*found != expected) {
    base::logger::warnf("[删除] 条目已不是评估时的那一个，拒绝移入废纸篓: {}", base::path::text(p));
    return {TOutcome::Refused, {}, kRefusedChanged};
  }
  if (mount_within(dir.get(), *name, p)) return {TOutcome::Refused, {}, kRefusedMount};
  if (trash_folder_at(dir.get(), *name, p)) return {TOutcome::Refused, {}, kRefusedTrash};
  const trash::TrashTarget target{dir.get(), *name, p, std::pair(expected.dev, expected.ino), std::move(notes)};
  trash::Trashed moved = backend != nullptr ? trash::move_to_trash(target, trash::kRecycleWait, *backend)
                                            : trash::move_to_trash(target);
  if (moved) return {TOutcome::Moved, std::move(moved), {}};
  if (moved.error == trash::kEntryReplaced) return {TOutcome::Refused, {}, kRefusedChanged};
  if (moved.error == trash::kFolderMoved) return {TOutcome::Refused, {}, kRefusedFolderMoved};
  // Taken by another process between the check and the move: not moved by us.
  if (moved.error == ENOENT && gone_at(dir.get(), *name)) return {TOutcome::Gone, {}, {}};
  return {TOutcome::Failed, std::move(moved), {}};
}

std::optional<FailReason> best_effort_delete_with_reason(std::string_view p) { return remove_for_good(p).reason; }

size_t sweep_stale_staging(std::string_view folder) {
  int err = 0;
  const base::UniqueFd dir = open_dir_nofollow(folder, err);
  if (!dir) return 0;
  const int list_fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return 0;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return 0;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto self = static_cast<uint32_t>(::getpid());
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!text::is_valid_utf8(name)) continue;
    const auto parsed = sj::parse_staging_name(name);
    if (!parsed || parsed->pid == self || process_lives(parsed->pid)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (mtime > now || std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count() < kStaleSecs) continue;
    stale.push_back(name);
  }
  ::closedir(d);

  size_t count = 0;
  for (const std::string& name : stale) {
    const std::string entry = base::path::join(folder, name);
    const auto reason =
        mount_within(dir.get(), name, entry) ? std::optional(FailReason::InUse) : remove_at(dir.get(), name, entry);
    if (reason) {
      base::logger::warnf("[gc] 兜底扫描删除失败（保留给下次）: {} ({})", base::path::text(entry), fail_reason_key(*reason));
    } else {
      sj::record_done_with_why(entry, std::nullopt);
      base::logger::warnf("[gc] 兜底扫描清掉陈旧 staging: {}", base::path::text(entry));
      ++count;
    }
  }
  return count;
}

void sweep_stale_staging_cached(std::string_view folder) {
  {
    auto& s = SWEPT();
    std::lock_guard guard(s.mu);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(s.folders, [&](const auto& f) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - f.second).count() >= kStaleSecs;
    });
    for (const auto& f : s.folders) {
      if (base::path::same(f.first, folder)) return;
    }
    if (s.folders.size() >= kSweptMax) s.folders.erase(s.folders.begin());
    s.folders.emplace_back(std::string(folder), now);
  }
  sweep_stale_staging(folder);
}

}  // namespace quorsel::core::deletion
