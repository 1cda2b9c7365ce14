/*
 * Finishes staged removals left open by earlier runs and publishes the totals as a GcStatus.
 * run_startup_cleanup takes the open journal records and hands each to finish_record, which closes
 * the record, or leaves it open for a later pass. It then compacts the journal, tidies Trash
 * records and settles leftover pin folders, adding the pin results to the same totals. GC_LOCK
 * admits one pass at a time, while the status has its own mutex, so readers never wait for a pass
 * to end.
 */
#include "core/deletion/recovery.hpp"
#include "core/deletion/root_pins.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/deletion/manifest.hpp"
#include "core/deletion/staged_remove.hpp"
#include "core/deletion/staging_journal.hpp"
#include "core/deletion/trash_records.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::gc {
namespace {

namespace sj = staging_journal;

// A pass stops touching records after this long; the rest wait for the next start.
constexpr auto kPassBound = std::chrono::seconds(30);

// The mutex is never destroyed, because the detached clean-up thread may still hold it while the
// process exits.
std::mutex& GC_LOCK() {
  static std::mutex& m = *new std::mutex;
  return m;
}

struct StatusSlot {
  std::mutex mu;
  std::optional<GcStatus> value;
};
StatusSlot& STATUS() {
  static StatusSlot& s = *new StatusSlot;
  return s;
}

void set_status(const GcStatus& s) {
  std::lock_guard lock(STATUS().mu);
  STATUS().value = s;
}

// Clamps instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX, not 3.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// A record that fails counts in both failed and kept; one that is merely postponed counts in kept
// alone. Only the closing log line shows kept, as GcStatus has no field for it.
struct Counters {
  uint64_t cleaned = 0, failed = 0, bytes = 0, kept = 0;
};

// Settles one open record (see the table of the pass).
void finish_record(const sj::JournalLine& rec, Counters& n) {
  if (!rec.path) return;
  const std::string& p = *rec.path;
  const auto name = base::path::file_name(p);
  const std::optional<sj::StageName> stage =
      name && text::is_valid_utf8(*name) ? sj::parse_staging_name(*name) : std::nullopt;
  if (!stage) {
    if (name && text::is_valid_utf8(*name)) {
      base::logger::warnf("[gc] 记录里的名字不符合 staging 格式，跳过不删: {}", text::lossy_utf8(p));
    }
    sj::record_done_with_why(p, sj::kWhyBadName);
    return;
  }
  // The pid in the record takes precedence over the one in the stage name. While that process
  // lives, the entry may still be in use, so the record stays open.
  const uint32_t owner = rec.pid.value_or(stage->pid);
  if (owner == static_cast<uint32_t>(::getpid())) {
    ++n.kept;
    return;
  }
  if (process_lives(owner)) {
    base::logger::infof("[gc] staging 属于仍存活的进程 pid={}，本轮跳过: {}", owner, text::lossy_utf8(p));
    ++n.kept;
    return;
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // Saved at once, since the logging and journal calls that follow may change errno.
    const int err = errno;
    if (err == ENOENT) {
      sj::record_done_with_why(p, sj::kWhyGone);
    } else {
      base::logger::warnf("[gc] 读取 staging 元数据失败，保留记录待下次重试: {} ({})", text::lossy_utf8(p),
                    std::strerror(err));
      ++n.failed;
      ++n.kept;
    }
    return;
  }
  const Identity actual{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // Identities are compared only when both numbers were recorded and they are not both zero. A
  // record of 16/900 against an actual 16/901 is closed and the entry stays on disk.
  if (rec.dev && rec.ino && (*rec.dev != 0 || *rec.ino != 0) && (*rec.dev != actual.dev || *rec.ino != actual.ino)) {
    base::logger::warnf("[gc] staging 物理身份与记录不一致（记录 {}/{}，实际 {}/{}），防误删直接放弃: {}", *rec.dev, *rec.ino,
                  actual.dev, actual.ino, text::lossy_utf8(p));
    sj::record_done_with_why(p, sj::kWhyIdentityMismatch);
    return;
  }
  const auto before = volume_available(p);
  // The identity just read is the one removed; an entry swapped in meanwhile is left alone.
  const auto failure = remove_staging_tree(p, p, actual);
  if (failure) {
    ++n.failed;
    ++n.kept;
    base::logger::warnf("[gc] 收尾失败（保留记录，下次启动重试）: {} ({})", text::lossy_utf8(p), fail_reason_key(*failure));
    return;
  }
  ++n.cleaned;
  const auto after = volume_available(p);
  // The gain is an estimate from free space, counted only when both readings come from the same
  // device: 100 bytes before and 160 after add 60. Other writes to the volume can hide it, and a
  // fall adds nothing.
  if (before && after && before->first == after->first && after->second > before->second) {
    n.bytes = saturating_add(n.bytes, after->second - before->second);
  }
  // Closed only after the removal. If the process dies in between, the next pass finds the path
  // missing and closes the record as gone.
  sj::record_done_with_why(p, std::nullopt);
  base::logger::infof("[gc] 已收尾残留 staging: {}", text::lossy_utf8(p));
}

}  // namespace

std::string status_json(const GcStatus& s) {
  return nlohmann::ordered_json(s).dump();
}

GcStatus status() {
  std::lock_guard lock(STATUS().mu);
  return STATUS().value.value_or(GcStatus{});
}

std::optional<std::pair<uint64_t, uint64_t>> volume_available(std::string_view p) {
  // An embedded NUL would cut the path short in c_str() and measure another folder.
  if (p.find('\0') != std::string_view::npos) return std::nullopt;
  // Measuring the parent lets finish_record ask again after the entry itself has been deleted.
  const auto parent = base::path::parent(p);
  const std::string folder = parent && !parent->empty() ? *parent : std::string(p);
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize; f_bsize stands in when that is zero. For example, 1000
  // units of 4096 bytes give 4096000.
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  uint64_t avail = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail), unit, &avail)) {
    avail = std::numeric_limits<uint64_t>::max();
  }
  return std::make_pair(static_cast<uint64_t>(st.st_dev), avail);
}

GcStatus run_startup_cleanup() {
  std::unique_lock pass(GC_LOCK(), std::try_to_lock);
  if (!pass.owns_lock()) return status();
  const auto start = std::chrono::steady_clock::now();
  // Starts from the previous status, so readers still see the last totals while running is true.
  GcStatus running = status();
  running.running = true;
  set_status(running);

  Counters n;
  const std::vector<sj::JournalLine> open = sj::reconcile_open();
  if (!open.empty()) base::logger::infof("[gc] 启动收尾开始：{} 条未完成 staging 记录", open.size());
  for (const sj::JournalLine& rec : open) {
    // The limit is checked between records, so one long removal can overrun it, and the steps
    // after this loop are not bound by it.
    if (std::chrono::steady_clock::now() - start > kPassBound) {
      ++n.kept;
      continue;
    }
    finish_record(rec, n);
  }
  if (auto r = sj::compact(); !r) base::logger::warnf("[gc] journal 压缩失败（原文件保持可用）: {}", r.error());
  sj::flush();
  // A run that ended mid-move may have left a Trash record without its
  // entry: only the records its own log proves it made are removed.
  size_t records = 0;
  const std::string backups = manifest::backup_dir();
  const size_t marked = manifest::mark_interrupted_pending_in(backups, [&](const std::string& id) {
    records += trash_records::tidy(manifest::records_log_path(backups, id)).removed;
  });
  if (marked > 0) base::logger::infof("[gc] 对账完成：{} 份中断待删快照已标记为 .interrupted.json", marked);
  // Records an earlier pass could not settle (their volume was not mounted).
  records += trash_records::tidy_left(backups).removed;
  if (records > 0) base::logger::infof("[gc] 已清理中断运行留下的 {} 条无条目的废纸篓记录", records);
  // What a removal as root stopped part-way left in its pin folders.
  const root_pins::Settled pins = root_pins::settle_left();
  n.cleaned = saturating_add(n.cleaned, pins.finished);
  n.failed = saturating_add(n.failed, pins.left);
  n.bytes = saturating_add(n.bytes, pins.bytes);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const GcStatus done{n.cleaned, n.failed, n.bytes, ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count()), false};
  // Published before the lock is released; otherwise a new pass could set running to true and have
  // it overwritten by this older result.
  set_status(done);
  pass.unlock();
  if (n.cleaned + n.failed > 0) {
    base::logger::infof("[gc] 收尾完成：清理 {} 条，失败 {} 条，回收 {} 字节，耗时 {}ms，待重试 {} 条", n.cleaned, n.failed,
                  n.bytes, done.took_ms, n.kept);
  }
  return done;
}

void spawn_startup_cleanup(std::function<void(const GcStatus&)> done) {
  std::thread([done = std::move(done)] {
    base::logger::run_guarded("startup cleanup", [&] {
      const GcStatus s = run_startup_cleanup();
      // Runs on the clean-up thread after the pass has released its lock; an empty callback is
      // allowed.
      if (done) done(s);
    });
  }).detach();
}

}  // namespace quorsel::core::deletion::gc
