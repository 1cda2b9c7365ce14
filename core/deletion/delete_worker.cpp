#include "core/deletion/delete_worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/fault_points.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/deletion/delete_log.hpp"
#include "core/deletion/nofollow.hpp"
#include "core/deletion/special/apfs_snapshot.hpp"
#include "core/deletion/special/container_clean.hpp"
#include "core/deletion/special/simulator.hpp"
#include "core/deletion/staged_remove.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion {
namespace {

using base::i18n::t_lang;
using base::i18n::tf_lang;
using safety::SafetyVerdict;

// Everything one worker needs while it handles one item.
struct Ctx {
  DeleteRunState& run;
  DeleteSender& tx;
  bool en() const { return run.lang_en; }
  std::string t(std::string_view key) const { return std::string(t_lang(run.lang_en, key)); }
  std::string tf(std::string_view key, std::initializer_list<std::string_view> args) const {
    return tf_lang(run.lang_en, key, args);
  }
  void send(DeleteMessage m) const { (void)tx.send(std::move(m)); }
  void item(std::string line, const std::string& p, const std::string& category, bool ok) const {
    if (!ok) run.failed.fetch_add(1);
    send(msg::Item{std::move(line), p, category, ok});
  }
  void admin(const std::string& p, const std::string& category) const {
    std::lock_guard lock(run.admin_mu);
    run.admin.emplace_back(p, category);
  }
  // `trash_name`: the name the Trash move gave the entry; when empty (removed
  // for good, or a route that does not tell), the path's last component.
  void entry(const std::string& p, const std::string& category, uint64_t size, bool restorable,
             const std::string& trash_name = {}, const std::string& trash_dir = {}) const {
    manifest::BackupEntry e;
    e.path = p;
    e.size_bytes = size;
    e.category = category;
    e.restorable = restorable;
    const auto name = trash_name.empty() ? base::path::file_name(p) : std::optional<std::string>(trash_name);
    e.trash_name = name ? text::lossy_utf8(*name) : std::string();
    if (restorable) e.trash_dir = base::path::text(trash_dir);
    std::lock_guard lock(run.entries_mu);
    run.entries.push_back(std::move(e));
  }
};

// The text of `key` with its "{}" (or "[{}]") taken out and trimmed, as the
// deletion log records it.
std::string bare_text(bool en, std::string_view key, std::string_view placeholder = "{}") {
  std::string s(t_lang(en, key));
  if (const auto at = s.find(placeholder); at != std::string::npos) s.erase(at, placeholder.size());
  return std::string(text::trim_ascii_space(s));
}

std::optional<struct stat> stat_follow(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> stat_nofollow(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Gone: neither the path nor a link by that name exists.
bool is_gone(const std::string& p) { return !stat_follow(p) && !stat_nofollow(p); }

std::optional<Identity> identity_now(const std::string& p) {
  int err = 0;
  return identity_of(p, err);
}

// "⛔ Blocked: ..." or "⚠️ Skipped: ..." for a refusal of the gate.
std::string refusal_line(const Ctx& c, const SafetyVerdict& v, const std::string& p) {
  const bool blocked = v.kind == SafetyVerdict::Kind::Blocked;
  return fmt::format("{} {}", blocked ? "⛔" : "⚠️", c.tf(blocked ? "log_intercepted" : "log_skipped", {p, v.reason}));
}

// Outcome of one removal (Trash or for good) of an entry that was judged.
struct Removal {
  bool ok = false;
  std::string trash_name;            // Trash: the name the entry got there
  std::optional<FailReason> reason;  // for good: the failure class
  bool retry = false;                // for good: the path may be retried with rights
  std::string retry_path;
  std::string trash_dir;             // Trash: the "files" folder it went to
  std::string_view refusal;          // one of our own checks refused it (final)
  int64_t trash_error = 0;           // Trash: why it failed (platform::trash codes)
  bool gone = false;                 // the path was gone when the removal reached it: nothing went now
};

// Removes `p` for good, provided the entry there is still `judged`. A path
// found gone at any step of the removal was not removed by this run (another
// process, or an item before it, took it): it says so and is never counted
// as removed here. An entry that appeared after the path was judged (nothing
// was there then) is refused and never retried.
Removal remove_judged(const std::string& p, std::optional<Identity> judged) {
  if (!judged) return {false, {}, FailReason::Other, false, {}, {}, kRefusedChanged};
  const StagedRemoval r = remove_for_good(p, *judged);
  if (r.outcome == StagedRemoval::Outcome::Removed) return {true, {}, std::nullopt, false, {}, {}, {}};
  if (r.outcome == StagedRemoval::Outcome::Gone) {
    Removal out;
    out.gone = true;
    return out;
  }
  return {false, {}, r.reason.value_or(FailReason::Other), !r.retry_path.empty(), r.retry_path, {}, r.refusal};
}

// A failed move to the Trash names its cause where the Trash is our own;
// where the system's recycle route exists, the line keeps its advice.
#if defined(__APPLE__)
constexpr bool kTrashFailureNamesCause = false;
#else
constexpr bool kTrashFailureNamesCause = true;
#endif

// Why a move to the Trash failed: our own text for our own causes, else the
// system's error text.
std::string trash_cause(const Ctx& c, int64_t error) {
  if (error == platform::trash::kNoHomeTrash) return c.t("log_trash_no_home");
  const std::string text = platform::trash::error_text(error);
  return text.empty() ? c.t("log_unknown") : text;
}

// The item line of a failed move to the Trash of `p`.
std::string trash_failed_line(const Ctx& c, const Removal& r, const std::string& p) {
  if (!kTrashFailureNamesCause) return c.tf("log_trash_failed", {p});
  return c.tf("log_trash_failed_cause", {trash_cause(c, r.trash_error), p});
}

// Why a removal failed, as the item line and the deletion log give it.
std::string failure_text(const Ctx& c, const Removal& r, bool to_trash) {
  if (!r.refusal.empty()) return c.t(r.refusal);
  if (to_trash && !kTrashFailureNamesCause) return bare_text(c.en(), "log_trash_failed");
  if (to_trash) return std::string(text::trim_ascii_space(trash_failed_line(c, r, "")));
  return c.t(fail_reason_key(r.reason.value_or(FailReason::Other)));
}

// Moves `p` to the Trash, provided the entry there is still `judged`; the
// move goes relative to its folder, reached without following any link.
Removal trash(const Ctx& c, const std::string& p, std::optional<Identity> judged) {
  Removal r;
  if (!judged) {
    r.refusal = kRefusedChanged;
    return r;
  }
  const TrashMove moved = move_judged_to_trash(p, *judged, c.run.seams.trash, c.run.trash_notes);
  r.ok = moved.outcome == TrashMove::Outcome::Moved;
  r.gone = moved.outcome == TrashMove::Outcome::Gone;
  r.trash_name = moved.trashed.name;
  r.trash_dir = moved.trashed.files_dir;
  r.refusal = moved.refusal;
  r.trash_error = moved.trashed.error;
  return r;
}

// ---- A file item as a scan listed it ------------------------------------

// The entries a file item's removal is checked on, held open from the check
// to the removal: the inode the removal must find cannot be freed and its
// number handed to another file meanwhile.
struct FileHold {
  base::UniqueFd file;
  base::UniqueFd kept;
};

// What the check made as a file item is removed found.
struct FileCheck {
  bool gone = false;                 // nothing at the path: nothing goes now
  std::string_view refusal;          // it stays: the check that refused it (final)
  std::optional<Identity> expected;  // the entry the removal must find at the path
  bool other_file = false;           // the path names another file than the one listed
  FileHold hold;
};

FileCheck refused_file(std::string_view key, bool other_file = false) {
  FileCheck c;
  c.refusal = key;
  c.other_file = other_file;
  return c;
}

constexpr size_t kCompareBlock = 262'144;

// `name` in the folder `dirfd`, pinned without following a link and without
// opening a FIFO or a device for I/O; its status in `st`.
base::UniqueFd pin_at(int dirfd, const std::string& name, struct stat& st, int& err) {
  base::UniqueFd fd(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return fd;
  }
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    fd.reset();
  }
  return fd;
}

// The regular file pinned with status `pinned` at `name` in `dirfd`, opened
// for reading; invalid when the name holds another entry now or it cannot
// be read.
base::UniqueFd open_for_reading(int dirfd, const std::string& name, const struct stat& pinned) {
  base::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != pinned.st_dev || st.st_ino != pinned.st_ino) return {};
  return fd;
}

// Fills `buf` from `fd` at `offset`; false on a failed or short read.
bool pread_full(int fd, char* buf, size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// Whether the open files `a` and `b`, both `length` bytes long, hold the
// same bytes, read again from their start; none when one cannot be read
// whole.
std::optional<bool> same_bytes(int a, int b, uint64_t length) {
  thread_local std::vector<char> left(kCompareBlock), right(kCompareBlock);
  for (uint64_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareBlock, length - at));
    if (!pread_full(a, left.data(), n, static_cast<off_t>(at)) || !pread_full(b, right.data(), n, static_cast<off_t>(at))) {
      return std::nullopt;
    }
    if (std::memcmp(left.data(), right.data(), n) != 0) return false;
    at += n;
  }
  return true;
}

bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The copy a duplicate set keeps, checked against the copy `copy` (open for
// reading, status `copy_st`) about to be removed: still there under its
// path, another file, and holding the very bytes of the copy, read again
// through both descriptors. A refusal key when not so; the kept copy stays
// open in `hold`.
std::string_view kept_copy_refusal(const std::string& kept, int copy, const struct stat& copy_st, FileHold& hold) {
  const auto name = base::path::file_name(kept);
  const auto parent = base::path::parent(kept);
  if (kept.empty() || !name || !parent || parent->empty()) return kRefusedKeptUnknown;
  int err = 0;
  const base::UniqueFd dir = open_dir_nofollow(*parent, err);
  if (!dir) return err == ENOENT ? kRefusedKeptGone : kRefusedCopyUnreadable;
  struct stat kept_st {};
  const base::UniqueFd pin = pin_at(dir.get(), *name, kept_st, err);
  if (!pin) return err == ENOENT ? kRefusedKeptGone : kRefusedCopyUnreadable;
  if (!S_ISREG(kept_st.st_mode)) return kRefusedKeptGone;
  if (kept_st.st_dev == copy_st.st_dev && kept_st.st_ino == copy_st.st_ino) return kRefusedKeptSameFile;
  if (kept_st.st_size != copy_st.st_size) return kRefusedCopyDiffers;
  hold.kept = open_for_reading(dir.get(), *name, kept_st);
  if (!hold.kept) return kRefusedCopyUnreadable;
  const auto same = same_bytes(copy, hold.kept.get(), static_cast<uint64_t>(copy_st.st_size));
  if (!same) return kRefusedCopyUnreadable;
  if (!*same) return kRefusedCopyDiffers;
  // Neither was written while they were compared, and the kept copy is still
  // the file at its path.
  struct stat copy_after {}, kept_after {};
  if (::fstat(copy, &copy_after) != 0 || !same_status(copy_after, copy_st)) return kRefusedChangedSinceScan;
  if (::fstat(hold.kept.get(), &kept_after) != 0 || !same_status(kept_after, kept_st) || kept_after.st_nlink < 1) {
    return kRefusedCopyDiffers;
  }
  const auto there = identity_at(dir.get(), *name, err);
  if (!there) return err == ENOENT ? kRefusedKeptGone : kRefusedCopyUnreadable;
  if (*there != Identity{static_cast<uint64_t>(kept_st.st_dev), static_cast<uint64_t>(kept_st.st_ino)}) {
    return kRefusedCopyDiffers;
  }
  return {};
}

// The check made as a file item is removed, on the entry the removal acts
// on. With `listed` (what a scan showed): the entry at `p`, reached through
// its folder without following a link and pinned, must be that very file
// (device, inode, length, modification time), and the entry judged before
// (`judged`) too. With `kept` (a duplicate copy): the copy kept must still be
// there, another file holding the same bytes, compared now. The removal then
// expects the listed file (else the entry judged) and finds it by identity on
// a descriptor of its own, so a file swapped in after this check is refused
// there; what was checked stays open in `hold` until then.
FileCheck check_file_item(const std::string& p, const std::optional<engine::listed::File>& listed,
                          const std::string* kept, std::optional<Identity> judged) {
  FileCheck out;
  out.expected = judged;
  if (!listed && kept == nullptr) return out;
  if (listed) {
    // The entry the gate judged must be the listed file too.
    const Identity was{listed->dev, listed->ino};
    if (!judged || *judged != was) return refused_file(kRefusedChangedSinceScan, judged.has_value());
  }
  // What cannot be looked at now cannot be shown to be what the scan listed,
  // nor compared with the copy kept.
  const std::string_view unseen = listed ? kRefusedChangedSinceScan : kRefusedCopyUnreadable;
  const auto name = base::path::file_name(p);
  const auto parent = base::path::parent(p);
  if (p.find('\0') != std::string::npos || !name || !parent || parent->empty()) return refused_file(unseen);
  int err = 0;
  const base::UniqueFd dir = open_dir_nofollow(*parent, err);
  if (!dir && err == ENOENT) {
    out.gone = true;
    return out;
  }
  if (!dir) return refused_file(err == ENOTDIR || err == ELOOP ? kRefusedLink : unseen);
  struct stat st {};
  base::UniqueFd pin = pin_at(dir.get(), *name, st, err);
  if (!pin && err == ENOENT) {
    out.gone = true;
    return out;
  }
  if (!pin) return refused_file(unseen);
  if (listed && !engine::listed::is(*listed, st)) {
    const bool other = static_cast<uint64_t>(st.st_dev) != listed->dev || static_cast<uint64_t>(st.st_ino) != listed->ino;
    return refused_file(kRefusedChangedSinceScan, other);
  }
  if (kept == nullptr) {
    out.hold.file = std::move(pin);
  } else {
    if (!S_ISREG(st.st_mode)) return refused_file(kRefusedChangedSinceScan);
    out.hold.file = open_for_reading(dir.get(), *name, st);
    if (!out.hold.file) return refused_file(kRefusedCopyUnreadable);
    if (const std::string_view why = kept_copy_refusal(*kept, out.hold.file.get(), st, out.hold); !why.empty()) {
      return refused_file(why);
    }
  }
  base::fault_points::reach("delete.file_checked");
  return out;
}

// What a scan listed of member `k` of `it`, when the caller knows it.
const std::optional<engine::listed::File>& listed_member(const DeleteItem& it, size_t k) {
  static const std::optional<engine::listed::File> kNone;
  return k < it.listed_members.size() ? it.listed_members[k] : kNone;
}

// Removes `p` (to the Trash or for good) as `check` found it: nothing when it
// was gone or refused, else expecting the entry it checked.
Removal remove_checked(const Ctx& c, const std::string& p, bool to_trash, const FileCheck& check) {
  if (check.gone) {
    Removal r;
    r.gone = true;
    return r;
  }
  if (!check.refusal.empty()) {
    Removal r;
    r.reason = FailReason::Other;
    r.refusal = check.refusal;
    return r;
  }
  return to_trash ? trash(c, p, check.expected) : remove_judged(p, check.expected);
}

// A path already gone when the run reached it (before or during its removal):
// told as skipped, with no bytes, no manifest entry and no deletion-log line.
void already_gone(const Ctx& c, const std::string& p, const std::string& category) {
  c.send(msg::Skipped{fmt::format("⏭️ {}", c.tf("log_skipped", {p, c.t("already_cleaned")})), p, category});
}

// The item line of a group member that was not removed, naming it.
std::string member_failed_line(const Ctx& c, const Removal& r, bool to_trash, const std::string& member) {
  if (to_trash && !r.refusal.empty()) return c.tf("log_trash_refused", {member, c.t(r.refusal)});
  if (to_trash) return trash_failed_line(c, r, member);
  return c.tf("log_member_not_removed", {member, failure_text(c, r, false)});
}

// The files of a group's members: names of one file (one device and inode,
// not a folder) are one file, as the scan listed them where it did, else as
// they are now; any other member is a file of its own. Per member, the
// index of its file; `count` files in all.
struct MemberFiles {
  std::vector<size_t> file;
  size_t count = 0;
};
MemberFiles member_files(const DeleteItem& it) {
  MemberFiles out;
  std::map<std::pair<uint64_t, uint64_t>, size_t> seen;
  for (size_t k = 0; k < it.members.size(); ++k) {
    std::optional<std::pair<uint64_t, uint64_t>> id;
    if (const auto& listed = listed_member(it, k)) {
      id = std::make_pair(listed->dev, listed->ino);
    } else if (const auto st = stat_nofollow(it.members[k]); st && !S_ISDIR(st->st_mode) && st->st_nlink > 1) {
      id = std::make_pair(static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino));
    }
    if (!id) {
      out.file.push_back(out.count++);
      continue;
    }
    const auto [at, fresh] = seen.emplace(*id, out.count);
    out.file.push_back(at->second);
    if (fresh) ++out.count;
  }
  return out;
}

void group_route(const Ctx& c, const DeleteItem& it) {
  const bool duplicates = it.category == kCatDuplicates;
  uint64_t successes = 0;
  uint64_t failures = 0;
  // The group's size is shared among its files, not its names: a file's
  // share goes to the entry of the last of its names removed, and only when
  // every one of its names here went (removing some names frees nothing).
  const MemberFiles files = member_files(it);
  std::vector<bool> file_failed(files.count, false);
  std::vector<std::optional<size_t>> last_entry(files.count);  // per file: its last entry below
  struct Pending {
    std::string member;
    Removal removal;
    uint64_t size = 0;
  };
  std::vector<Pending> removed;
  // The deletion-log lines of the members removed or failed here (a refusal
  // writes its own at once; a path handed to the retry with rights gets its
  // line there), written below unless the group's own path takes a summary.
  std::vector<std::pair<std::string, std::optional<std::string>>> outcomes;
  for (size_t k = 0; k < it.members.size(); ++k) {
    const std::string& member = it.members[k];
    const size_t file = files.file[k];
    const auto judged = identity_now(member);
    const SafetyVerdict v = safety::gate_decision(member, it.category);
    if (!v.is_pass()) {
      ++failures;
      file_failed[file] = true;
      c.item(refusal_line(c, v, member), member, it.category, false);
      log_deletion(member, it.category, false, v.reason);
      continue;
    }
    if (is_gone(member)) {
      already_gone(c, member, it.category);
      continue;
    }
    // A duplicate copy goes only while it holds the bytes of the copy kept.
    const FileCheck check = check_file_item(member, listed_member(it, k), duplicates ? &it.path : nullptr, judged);
    const Removal r = remove_checked(c, member, it.use_trash, check);
    if (r.gone) {
      already_gone(c, member, it.category);
      continue;
    }
    if (r.ok) {
      c.item(fmt::format("✓ {}", c.tf("log_deleted_member", {member})), member, it.category, true);
      ++successes;
      last_entry[file] = removed.size();
      removed.push_back(Pending{member, r, 0});
      outcomes.emplace_back(member, std::nullopt);
      continue;
    }
    ++failures;
    // A name that is another file now than the one listed is no name of that
    // file any more: it does not keep it.
    if (!check.other_file) file_failed[file] = true;
    const bool retried = !it.use_trash && r.retry;
    if (retried) c.admin(r.retry_path, it.category);
    const std::string why = failure_text(c, r, it.use_trash);
    c.item(fmt::format("⚠️ {}", member_failed_line(c, r, it.use_trash, member)), member, it.category, false);
    if (!retried) outcomes.emplace_back(member, why);
  }
  // Each file wholly removed takes the next share of the size.
  const uint64_t n = std::max<size_t>(files.count, 1);
  uint64_t done = 0;
  uint64_t cumulative = 0;
  for (size_t f = 0; f < files.count; ++f) {
    if (file_failed[f] || !last_entry[f]) continue;
    done = std::min(done + 1, n);
    uint64_t product = 0;
    if (__builtin_mul_overflow(it.size, done, &product)) product = std::numeric_limits<uint64_t>::max();
    const uint64_t next = product / n;
    removed[*last_entry[f]].size = next > cumulative ? next - cumulative : 0;
    cumulative = next;
  }
  for (const Pending& p : removed) {
    c.entry(p.member, it.category, p.size, it.use_trash, p.removal.trash_name, p.removal.trash_dir);
  }
  // The group's summary says what happened: all, some or none removed.
  const bool none = successes == 0 && failures > 0;
  c.send(msg::Log{fmt::format("{} {}", none ? "✗" : failures > 0 ? "⚠️" : "✓",
                              c.tf(none ? "log_deleted_none" : "log_deleted",
                                   {it.category, it.path, std::to_string(successes), std::to_string(failures)}))});
  if (stat_follow(it.path)) {
    if (failures == 0) {
      log_deletion(it.path, it.category, true);
    } else {
      log_deletion(it.path, it.category, false, fmt::format("{} 个成员删除失败（逐条原因见实时日志）", failures));
    }
    return;
  }
  // The group is shown by a label, not a path (the names of one file, a set
  // of folders): each member's outcome is logged under its own path.
  for (const auto& [member, error] : outcomes) log_deletion(member, it.category, !error, error);
}

// Hands an installed application bundle to its own uninstaller through the
// run's hand-over; true when one was started. The uninstaller runs on its own
// and may remove nothing: the item is reported as not removed, never as
// deleted.
bool hand_to_uninstaller(const Ctx& c, const DeleteRunState& run, const DeleteItem& it) {
  if (!run.handover(it.path, it.category)) return false;
  const std::string handed = c.t("log_official_uninstaller");
  c.item(fmt::format("↗ {} [{}] {}", handed, it.category, it.path), it.path, it.category, false);
  log_deletion(it.path, it.category, false, handed);
  return true;
}

// A clean-up done by a tool: one Item, one deletion-log line.
void tool_outcome(const Ctx& c, const DeleteItem& it, const Result<std::string>& r, std::string_view fail_key,
                  bool fail_names_path) {
  if (r) {
    c.item(fmt::format("✓ {}", *r), it.path, it.category, true);
    log_deletion(it.path, it.category, true);
    return;
  }
  const std::string line = fail_names_path ? c.tf(fail_key, {it.path, r.error()}) : c.tf(fail_key, {r.error()});
  c.item(fmt::format("✗ {}", line), it.path, it.category, false);
  log_deletion(it.path, it.category, false, r.error());
}

Result<std::string> done_with(const Result<void>& r, std::string text) {
  if (!r) return Err{r.error()};
  return text;
}

void simulator_volume(const Ctx& c, const DeleteItem& it) {
  special::SimVolumeResult r = special::delete_simulator_volumes(it.path, c.en());
  if (const auto* ok = std::get_if<std::string>(&r)) {
    c.item(fmt::format("✓ {}", *ok), it.path, it.category, true);
    log_deletion(it.path, it.category, true);
    return;
  }
  const auto& e = std::get<special::SimVolumeError>(r);
  if (e.kind == special::SimVolumeError::Kind::Refused) {
    const std::string m = special::sim_refusal_message(e.code, c.en());
    c.item(fmt::format("⛔ {} — {}", it.path, m), it.path, it.category, false);
    log_deletion(it.path, it.category, false, m);
    base::logger::warnf("[删除] 模拟器镜像安全拒绝: {} — {}", text::lossy_utf8(it.path), m);
    return;
  }
  c.admin(it.path, it.category);
  c.send(msg::Log{fmt::format("🔄 {}", c.tf("log_xcrun_failed", {e.text}))});
}

void default_route(const Ctx& c, const DeleteItem& it, std::optional<Identity> judged) {
  c.send(msg::Log{fmt::format("🗑 {}", c.tf("log_deleting", {it.path}))});
  if (is_gone(it.path)) {
    already_gone(c, it.path, it.category);
    return;
  }
  if (const auto l = stat_nofollow(it.path); l && S_ISLNK(l->st_mode)) {
    c.item(fmt::format("⛔ {}", c.tf("log_symlink_rejected", {it.path})), it.path, it.category, false);
    log_deletion(it.path, it.category, false, bare_text(c.en(), "log_symlink_rejected"));
    return;
  }
  // A duplicate copy offered alone goes only while it holds the bytes of the
  // copy its set keeps (as the scan listed it; unknown, it stays).
  const bool duplicate = it.category == kCatDuplicates;
  const std::string kept = duplicate && it.listed ? it.listed->kept : std::string();
  const FileCheck check = check_file_item(it.path, it.listed, duplicate ? &kept : nullptr, judged);
  const Removal r = remove_checked(c, it.path, it.use_trash, check);
  if (r.gone) {
    already_gone(c, it.path, it.category);
    return;
  }
  if (!r.ok && !it.use_trash) {
    const std::string reason = failure_text(c, r, false);
    c.item(fmt::format("✗ {} — {}", c.t("log_not_removed"), reason), it.path, it.category, false);
    base::logger::warnf("[删除] 失败: {} — {} [{}]", text::lossy_utf8(it.path), reason, it.category);
    // Refusals of our own checks, and an entry that is not the one judged,
    // are never handed to the retry.
    if (r.retry) c.admin(r.retry_path, it.category);
    return;
  }
  if (!r.ok) {
    if (!r.refusal.empty()) {
      c.item(fmt::format("✗ {}", c.tf("log_trash_refused", {it.path, c.t(r.refusal)})), it.path, it.category, false);
    } else {
      c.item(fmt::format("✗ {}", trash_failed_line(c, r, it.path)), it.path, it.category, false);
    }
    log_deletion(it.path, it.category, false, failure_text(c, r, true));
    return;
  }
  const std::string action = c.t(it.use_trash ? "log_action_trashed" : "log_action_deleted");
  c.item(fmt::format("✓ {} [{}] {}", action, it.category, it.path), it.path, it.category, true);
  log_deletion(it.path, it.category, true);
  c.entry(it.path, it.category, it.size, it.use_trash, r.trash_name, r.trash_dir);
}

void single_route(const Ctx& c, const DeleteItem& it) {
  const auto judged = identity_now(it.path);
  const SafetyVerdict v = safety::gate_decision(it.path, it.category);
  if (!v.is_pass()) {
    c.item(refusal_line(c, v, it.path), it.path, it.category, false);
    log_deletion(it.path, it.category, false, v.reason);
    return;
  }
  const std::string_view cat = it.category;
  if (cat == kCatSnapshot) {
    // The item names "<snapshot> | <volume>"; the tool takes the snapshot alone.
    const std::string_view snapshot = std::string_view(it.path).substr(0, it.path.find(" | "));
    tool_outcome(c, it, done_with(special::delete_snapshot(snapshot), c.tf("log_snapshot_deleted", {it.path})),
                 "log_delete_failed", true);
  } else if (cat == kCatSimVolume || cat == kCatSimCryptex) {
    simulator_volume(c, it);
  } else if (cat == kCatSimRuntime) {
    tool_outcome(c, it, done_with(special::delete_simulator_runtime(it.path), c.tf("log_runtime_deleted", {it.path})),
                 "log_delete_failed", true);
  } else if (cat == kCatSimCache && safety::is_simulator_running()) {
    c.item(fmt::format("⏭️ {}", c.tf("log_skip_running", {it.path})), it.path, it.category, false);
    log_deletion(it.path, it.category, false, bare_text(c.en(), "log_skip_running", "[{}]"));
  } else if (cat == kCatDocker) {
    tool_outcome(c, it, special::run_docker_prune(c.en()), "log_docker_failed", false);
  } else if (cat == kCatOrbStack) {
    tool_outcome(c, it, special::run_orbctl_clean(c.en()), "log_docker_failed", false);
  } else {
    default_route(c, it, judged);
  }
}

}  // namespace

void run_delete_worker(DeleteRunState& run, DeleteSender tx) {
  const Ctx c{run, tx};
  for (;;) {
    const size_t index = run.next.fetch_add(1);
    if (index >= run.items.size()) return;
    if (run.cancel && run.cancel->load()) {
      run.cancelled.store(true);
      return;
    }
    if (base::fault_points::reach("delete.item")) throw std::runtime_error("fault injected before a deletion item");
    const DeleteItem it = run.items[index];
    if (run.handover && it.path.size() >= 4 && it.path.ends_with(".app") && hand_to_uninstaller(c, run, it)) {
      continue;
    }
    if (it.members.empty()) {
      single_route(c, it);
    } else {
      group_route(c, it);
    }
  }
}

}  // namespace quorsel::core::deletion
