#pragma once
// The background clean job: "clean_execute" admits one job at a time and
// starts it on a thread of its own; "clean_status" reads its status.
//
// The job hands the items to a deletion run, reads the run's message stream
// to its end and turns every path result into a "clean-log" event, a count,
// a freed-bytes credit and a "clean-progress" event. Paths the run could not
// remove without administrator rights are then retried through the
// administrator route when the setting `settings_keep_sudo` is on. The job
// ends with one "clean-finished" event carrying its report or an error text;
// only after that event is `CLEAN_IN_FLIGHT` lowered, whatever happened in
// between (an escaping exception included).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/config.hpp"
#include "core/deletion/delete_message.hpp"
#include "shell/commands/args.hpp"
#include "shell/commands/clean_request.hpp"
#include "types/result.hpp"
#include "types/text.hpp"

namespace quorsel::shell::commands {

// "clean_execute"'s answer.
struct CleanAck {
  std::string job_id;
  uint64_t total_paths = 0;
};

// The current or last job.
struct CleanJobStatus {
  bool running = false;
  std::string job_id;
  uint64_t done = 0;        // paths reported so far, never above `total`
  uint64_t total = 0;       // paths the job reports on
  uint64_t started_ms = 0;  // when the job was accepted (ms since the Unix epoch)
  std::string path;         // the last progress step's path; empty after the end

  bool operator==(const CleanJobStatus&) const = default;
};

// The counts of one job.
struct CleanReport {
  uint64_t deleted = 0;
  uint64_t deleted_bytes = 0;
  uint64_t trashed_bytes = 0;  // the part of deleted_bytes that went to the Trash
  uint64_t intercepted = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;
  uint64_t need_password = 0;  // paths handed to the administrator retry
  std::optional<std::string> backup_id;  // the run's deletion manifest
  uint64_t restorable = 0;     // the manifest's entries that went to the Trash
  uint64_t total = 0;          // the manifest's entries
  bool cancelled = false;

  bool operator==(const CleanReport&) const = default;
};

// What is left on disk of a path the job tried and failed to remove (wholly
// or in part), measured once the job is over.
struct PathLeft {
  std::string path;
  bool exists = false;
  uint64_t size_bytes = 0;  // a file's allocated bytes, what removing a folder frees (engine::dir_freed); 0 when gone

  bool operator==(const PathLeft&) const = default;
};

template <class J>
void to_json(J& j, const PathLeft& l) {
  j = J::object();
  j["path"] = text::lossy_utf8(l.path);
  j["exists"] = l.exists;
  j["size_bytes"] = l.size_bytes;
}

template <class J>
void to_json(J& j, const CleanAck& a) {
  j = J::object();
  j["job_id"] = a.job_id;
  j["total_paths"] = a.total_paths;
}

template <class J>
void to_json(J& j, const CleanJobStatus& s) {
  j = J::object();
  j["running"] = s.running;
  j["job_id"] = s.job_id;
  j["done"] = s.done;
  j["total"] = s.total;
  j["started_ms"] = s.started_ms;
  j["path"] = text::lossy_utf8(s.path);
}

template <class J>
void to_json(J& j, const CleanReport& r) {
  j = J::object();
  j["deleted"] = r.deleted;
  j["deleted_bytes"] = r.deleted_bytes;
  j["trashed_bytes"] = r.trashed_bytes;
  j["intercepted"] = r.intercepted;
  j["failed"] = r.failed;
  j["skipped"] = r.skipped;
  j["need_password"] = r.need_password;
  j["backup_id"] = r.backup_id ? J(text::lossy_utf8(*r.backup_id)) : J(nullptr);
  j["restorable"] = r.restorable;
  j["total"] = r.total;
  j["cancelled"] = r.cancelled;
}

// ---- Process-wide state ---------------------------------------------------

// Set by the one "clean_execute" that admits a job; lowered after the job's
// "clean-finished" was sent.
extern std::atomic<bool> CLEAN_IN_FLIGHT;

struct CleanJobSlot {
  std::mutex mu;  // held only to copy or assign `status`
  CleanJobStatus status;
};
extern CleanJobSlot& CLEAN_JOB;

// ---- Texts -----------------------------------------------------------------

inline constexpr std::string_view kCleanBusy = "已有清理任务正在后台执行，请等本次完成后再试";
inline constexpr std::string_view kCleanStartFailed = "清理任务启动失败: {}";
inline constexpr std::string_view kCleanInterrupted = "删除任务意外中断，部分项目可能未处理";
inline constexpr std::string_view kCleanSudoOff = "有项目需要管理员权限，但设置中已关闭提权授权，这些项目未删除";
inline constexpr std::string_view kCleanAdminRefused = "已取消管理员授权，需要权限的项目未删除";
// {} is the path.
inline constexpr std::string_view kCleanSudoOffLine = "✗ {}（需要管理员权限，已在设置中关闭提权授权）";
// The deletion log's error text for such a path.
inline constexpr std::string_view kCleanSudoOffReason = "需要管理员权限，已在设置中关闭提权授权";

// ---- The services a job uses ----------------------------------------------

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct CleanServices {
  // A deletion run: (items, language, receiver slot, official-uninstaller flag, stop flag).
  std::function<void(std::vector<core::deletion::DeleteItem>, bool, std::optional<core::deletion::DeleteReceiver>&, bool,
                     StopFlag)>
      start_delete;
  // The administrator route: (paths, language, receiver slot, stop flag) → the refusal flag.
  std::function<StopFlag(std::vector<core::deletion::AdminPath>, bool, std::optional<core::deletion::DeleteReceiver>&,
                         StopFlag)>
      start_admin_delete;
  std::function<core::base::config::AppConfig()> load_config;
  // (total, available) bytes of the start-up volume.
  std::function<std::pair<uint64_t, uint64_t>()> disk_info;
  // Runs the job on a thread of its own; answers the system's reason when no
  // thread can be started.
  std::function<std::optional<std::string>(std::function<void()>)> start_thread;
  // What is left of a path the job did not remove; none when it cannot be told.
  std::function<std::optional<PathLeft>(const std::string&)> measure_left;
};

// The engine's deletion run, the administrator route, the settings file,
// `df`, a detached thread and `measure_left`.
CleanServices default_clean_services();

// ---- Commands ----------------------------------------------------------------

// The path as it stands now, without following a link at its end: a folder
// by the size engine (what removing its tree frees, as a scan offers it),
// anything else by its own allocated bytes; gone when it is not there, unless a removal as root that
// stopped part-way left the rest of it in pin folders beside it (then there,
// with what of those can be measured from here); none when it cannot be
// looked at (the page then keeps what it had).
std::optional<PathLeft> measure_left(const std::string& path);

// "clean_execute": admits the job and starts it; answers without waiting for
// it. The answer counts the paths of the items that go first: what lies
// inside another item is left for later (`without_nested`), so the job
// counts and removes each path once.
Result<CleanAck> clean_execute(std::vector<CleanItemReq> items, bool lang_en, AppHandle app);
Result<CleanAck> clean_execute_with(std::vector<CleanItemReq> items, bool lang_en, AppHandle app,
                                    CleanServices services);

// "clean_status": a copy of CLEAN_JOB's status.
CleanJobStatus clean_status();

// "{pid}-{ms since the Unix epoch}".
std::string make_job_id();

// The paths a job reports on: one per item plus its members, at least 1
// (saturating).
uint64_t clean_path_count(const std::vector<CleanItemReq>& items);

// ---- The run's pieces, public for tests -----------------------------------

enum class ResultClass { Removed, Intercepted, Failed, Skipped };

// A path result's class: `ok` is removed; otherwise the first character of
// the line after leading Unicode white space: "⛔" intercepted, "✗" failed,
// "⚠" or "⏭" skipped, anything else (an empty line too) failed.
ResultClass classify_delete_log(std::string_view line, bool ok);

struct LedgerEntry {
  uint64_t size_bytes = 0;
  bool use_trash = false;
};
// Every item's path (groups included) → its size and Trash flag; a repeated
// path keeps the later item's values.
using ItemLedger = std::unordered_map<std::string, LedgerEntry>;
// Every member path → its group's path (the last group that lists it).
using MemberIndex = std::unordered_map<std::string, std::string>;

struct BatchTally {
  uint64_t bytes = 0;      // the group's size
  uint64_t members = 0;    // its file count (names of one file count once)
  uint64_t done = 0;       // files reported removed so far
  uint64_t accounted = 0;  // bytes credited so far
  bool to_trash = false;
};
using BatchTallies = std::unordered_map<std::string, BatchTally>;
using CreditedPaths = std::unordered_set<std::string>;

// Credits the bytes of one path result (only `ok` ones) to `deleted_bytes`
// and, for items sent to the Trash, `trashed_bytes`: an item path once with
// its whole size; a member its group's share, so that all members together
// credit exactly the group's size. Sums saturate.
void accumulate_deleted_bytes(CleanReport& report, const ItemLedger& ledger, const MemberIndex& members,
                              BatchTallies& tallies, CreditedPaths& credited, const std::string& path, bool ok);

// The whole job on the calling thread, from the hand-over to "clean-finished";
// lowers CLEAN_IN_FLIGHT last. Never throws.
//
// The items go to deletion runs outermost first (`without_nested`): a path
// inside a single item's path waits for that item. When that item is
// removed, the path went with it: it gets an information line "✓ ..." and
// no count or bytes of its own (they are in that item's). When that item
// failed part-way and the path, there before, is gone after it, the path
// went with what was removed of it: it is told and counted as removed, with
// its own bytes (deleted, not trashed, when the item was removed for good)
// and its deletion-log line, and the job's total grows by one. Otherwise
// (the item was refused, skipped, failed or already gone) the path is
// handled on its own in a run that follows, through the gate like any
// other, and the job's total grows by its paths. A path given twice is
// handled once.
// The report counts every run; `backup_id` names the first run's manifest.
// Each chosen path counts once, under its last outcome: a path the
// administrator retry removed is removed, not also failed. A file with
// several of its names chosen (known by device and inode as a scan listed
// it, else as the job starts, without following a link at the end of a
// path) is one item, whichever
// items list its names: removed, with its bytes once, only when every one of
// those names went; otherwise a part-way failure, with no bytes, told at the
// end with each name that stayed. A name that went with a chosen folder adds
// nothing of its own.
//
// The bytes: each item's figure is what removing it alone frees (a scan
// leaves out of it every file with a name outside the item). A file whose
// names all lie inside the chosen items, but not all inside one, is in no
// figure: its bytes count once, when every chosen path holding a name of it
// was removed, and as moved to the Trash when one of those went there (the
// file then lies in the Trash, and emptying it frees the file). So
// `deleted_bytes` is what left its place, each file once, and
// `trashed_bytes` what emptying the Trash frees of it.
//
// A file a scan listed as the user's (engine::listed: large files,
// installers, duplicate copies, every name of a file with several) is handed
// to the run with what the scan saw of it: the run removes it only while the
// entry is still that file, and a duplicate copy only while the copy kept
// holds its bytes; otherwise it stays, its line says why. Names of one file
// are those the scan listed as one file; a name that holds another entry
// now is a path of its own. Such a file left for administrator rights is
// handed on only while it is still the file listed.
//
// "clean-finished" carries `report` when the job ran to its end, and `error`
// when it ended otherwise or with paths left for want of administrator
// rights (switched off, or refused): then both, since the counts still hold.
// `remaining` lists, in the order they were reported, the paths the job
// tried and failed to remove, then the paths that stood with one of them and
// were never handled on their own (given twice, or held when the job ended
// early), each as `measure_left` finds it after the job; the key is left out
// when the list is empty.
void run_clean_job(const AppHandle& app, std::vector<CleanItemReq> items, bool lang_en, const std::string& job_id,
                   const CleanServices& services) noexcept;

}  // namespace quorsel::shell::commands
