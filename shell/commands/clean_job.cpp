#include "shell/commands/clean_job.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/apps/uninstall_app.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/deletion/delete_log.hpp"
#include "core/deletion/delete_run.hpp"
#include "core/deletion/root_pins.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/scanner.hpp"
#include "core/engine/sizecache.hpp"
#include "core/platform/platform.hpp"
#include "shell/commands/admin_delete.hpp"

namespace quorsel::shell::commands {

std::atomic<bool> CLEAN_IN_FLIGHT{false};
CleanJobSlot& CLEAN_JOB = *new CleanJobSlot;

namespace {

namespace deletion = core::deletion;
namespace msg = core::deletion::msg;
namespace logger = core::base::logger;
using EventJson = nlohmann::json;  // event payloads: keys in ascending order

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

void bump(uint64_t& counter, uint64_t by = 1) { counter = sat_add(counter, by); }

uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<std::string> start_detached_thread(std::function<void()> job) {
  try {
    logger::spawn_detached("quorsel-clean", std::move(job));
    return std::nullopt;
  } catch (const std::system_error& e) {
    return e.code().message();
  }
}

// Lowers CLEAN_IN_FLIGHT when it goes out of scope, unless dismissed.
class InFlightGuard {
 public:
  InFlightGuard() = default;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    if (armed_) CLEAN_IN_FLIGHT.store(false);
  }
  void dismiss() { armed_ = false; }

 private:
  bool armed_ = true;
};

// The job's status at its end: not running, all paths done, no path.
void close_status() {
  std::lock_guard lock(CLEAN_JOB.mu);
  CLEAN_JOB.status.running = false;
  CLEAN_JOB.status.done = CLEAN_JOB.status.total;
  CLEAN_JOB.status.path.clear();
}

EventJson finished_payload(const std::string& job_id, uint64_t freed, uint64_t elapsed_ms) {
  return EventJson{{"job_id", job_id}, {"freed_bytes", freed}, {"elapsed_ms", elapsed_ms}};
}

// One job's working state, from the hand-over to its end.
class JobRun {
 public:
  JobRun(const AppHandle& app, std::vector<CleanItemReq> items, bool lang_en, std::string job_id,
         const CleanServices& services)
      : app_(app),
        items_(std::move(items)),
        lang_en_(lang_en),
        job_id_(std::move(job_id)),
        s_(services) {}

  void run() noexcept {
    start_ = std::chrono::steady_clock::now();
    std::optional<std::string> error;
    if (!logger::run_guarded("clean job", [&] { error = body(); })) error = std::string(kCleanInterrupted);
    finish(error);
  }

 private:
  // The job up to its end: none when it ends with the report, else its error.
  std::optional<std::string> body() {
    before_ = s_.disk_info().second;
    build_tables();
    NestedFold fold = without_nested(items_);
    total_ = clean_path_count(fold.items);
    for (;;) {
      covered_.insert(covered_.end(), std::make_move_iterator(fold.covered.begin()),
                      std::make_move_iterator(fold.covered.end()));
      held_ = std::move(fold.held);
      note_held_present();
      if (!run_pass(fold.items)) return std::string(kCleanInterrupted);
      if (held_.empty() || report_.cancelled) break;
      // What lay inside an item that was not removed is handled on its own,
      // outermost first, in a run of its own.
      std::vector<CleanItemReq> released = release_held();
      if (released.empty()) break;
      fold = without_nested(std::move(released));
      bump(total_, clean_path_count(fold.items));
    }
    auto error = admin_retry();
    // Paths left for want of rights end a job that ran to its end: its counts hold.
    ran_to_end_ = !error || *error != kCleanInterrupted;
    return error;
  }

  // Tables of every item asked for: a group's tally counts all its members,
  // those handled apart from it included.
  void build_tables() {
    for (const CleanItemReq& it : items_) {
      ledger_[it.path] = LedgerEntry{it.size_bytes, it.use_trash};
      if (it.batch_paths.empty()) continue;
      tallies_[it.path] = BatchTally{it.size_bytes, static_cast<uint64_t>(it.batch_paths.size()), 0, 0, it.use_trash};
      for (const std::string& m : it.batch_paths) members_[m] = it.path;
      note_shared_files(it);
    }
  }

  // The members of a group that are names of one file (hard links: one
  // device and inode, not a folder) share a key: the file is one deleted
  // item however many of its names go. Members of distinct files have none.
  void note_shared_files(const CleanItemReq& it) {
    std::unordered_map<std::string, std::vector<const std::string*>> by_file;
    for (const std::string& m : it.batch_paths) {
      struct stat st {};
      if (::lstat(m.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      by_file[fmt::format("{}\n{}:{}", it.path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))]
          .push_back(&m);
    }
    for (const auto& [key, names] : by_file) {
      if (names.size() < 2) continue;
      for (const std::string* m : names) file_of_name_[*m] = key;
    }
  }

  // True when a removed `path` is a deleted item of its own: not a further
  // name of a file already counted.
  bool counts_as_new_item(const std::string& path) {
    const auto f = file_of_name_.find(path);
    return f == file_of_name_.end() || counted_files_.insert(f->second).second;
  }

  // The held paths that are there before their item is handled: one of them
  // gone after its item failed part-way went with what of it was removed.
  void note_held_present() {
    held_present_.clear();
    for (const Held& h : held_) {
      if (h.item.batch_paths.empty()) {
        if (entry_present(h.item.path)) held_present_.insert(h.item.path);
        continue;
      }
      for (const std::string& m : h.item.batch_paths) {
        if (entry_present(m)) held_present_.insert(m);
      }
    }
  }

  static bool entry_present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  // The held paths whose item was removed went with it: each gets its line
  // and nothing else (its bytes are in that item's). Those that went with
  // what was removed of an item that failed part-way are told and counted as
  // removed, once: one inside another of them went with that one. The others
  // come back, to be handled on their own.
  std::vector<CleanItemReq> release_held() {
    std::vector<std::string> partly;
    for (const Held& h : held_) {
      for (size_t k = 0; k < h.covers.size(); ++k) {
        const std::string& path = h.item.batch_paths.empty() ? h.item.path : h.item.batch_paths[k];
        if (left_part_way(path, h.covers[k])) partly.push_back(path);
      }
    }
    // True when `path` is settled here: told, and counted where it is its own.
    auto settled = [&](const std::string& path, const std::string& cover, const std::string& category) {
      if (went_with(path, cover)) return true;
      if (std::find(partly.begin(), partly.end(), path) == partly.end()) return false;
      const std::string* above = nullptr;
      for (const std::string& q : partly) {
        if (core::base::path::strictly_under(path, q) && (above == nullptr || q.size() > above->size())) above = &q;
      }
      if (above != nullptr) {
        send_info(fmt::format("✓ {}", core::base::i18n::tf_lang(lang_en_, "log_went_with", {*above, path})));
      } else {
        count_part(path, cover, category);
      }
      return true;
    };
    std::vector<CleanItemReq> out;
    for (Held& h : held_) {
      CleanItemReq& it = h.item;
      if (it.batch_paths.empty()) {
        if (!settled(it.path, h.covers.front(), it.category)) out.push_back(std::move(it));
        continue;
      }
      const uint64_t held = it.batch_paths.size();
      std::vector<std::string> left;
      for (size_t k = 0; k < it.batch_paths.size(); ++k) {
        if (!settled(it.batch_paths[k], h.covers[k], it.category)) left.push_back(std::move(it.batch_paths[k]));
      }
      if (left.empty()) continue;
      it.size_bytes = members_share(it.size_bytes, held, left.size());
      it.batch_paths = std::move(left);
      out.push_back(std::move(it));
    }
    held_.clear();
    held_present_.clear();
    return out;
  }

  // True, with its information line, when `cover` was removed and `path`
  // with it.
  bool went_with(const std::string& path, const std::string& cover) {
    const auto it = last_class_.find(cover);
    if (it == last_class_.end() || it->second != ResultClass::Removed) return false;
    send_info(fmt::format("✓ {}", core::base::i18n::tf_lang(lang_en_, "log_went_with", {cover, path})));
    return true;
  }

  // True when `cover` failed part-way and took `path` with what of it went:
  // `path` was there before and is gone now.
  bool left_part_way(const std::string& path, const std::string& cover) const {
    const auto it = last_class_.find(cover);
    if (it == last_class_.end() || it->second != ResultClass::Failed) return false;
    return held_present_.count(path) > 0 && !entry_present(path);
  }

  // `path` went with what was removed of `cover`: a path result of its own,
  // removed, with its bytes. Its bytes left the disk as `cover` did, so they
  // count as moved to the Trash only when `cover` went there.
  void count_part(const std::string& path, const std::string& cover, const std::string& category) {
    const auto outer = ledger_.find(cover);
    const bool cover_to_trash = outer != ledger_.end() && outer->second.use_trash;
    CleanReport credit;
    accumulate_deleted_bytes(credit, ledger_, members_, tallies_, credited_, path, true);
    bump(report_.deleted_bytes, credit.deleted_bytes);
    if (cover_to_trash) bump(report_.trashed_bytes, credit.deleted_bytes);
    bump(total_);
    const std::string line =
        fmt::format("✓ {}", core::base::i18n::tf_lang(lang_en_, "log_went_with_part", {cover, path}));
    on_item(msg::Item{line, path, category, true}, /*credit=*/false);
    deletion::log_deletion(path, category, true);
  }

  // Hands `items` to a deletion run and reads its stream to its end; false
  // when it closed without an end message (the run failed inside and left
  // its manifest to recovery).
  bool run_pass(const std::vector<CleanItemReq>& items) {
    std::vector<deletion::DeleteItem> handed;
    handed.reserve(items.size());
    for (const CleanItemReq& it : items) {
      handed.push_back(deletion::DeleteItem{it.path, it.category, it.batch_paths, it.use_trash, it.size_bytes});
    }
    std::optional<deletion::DeleteReceiver> slot;
    // A clean removes or refuses its items and never starts a program: no
    // bundle is handed to an uninstaller found in it or beside it.
    s_.start_delete(std::move(handed), lang_en_, slot, /*official uninstaller=*/false,
                    std::make_shared<std::atomic<bool>>(false));
    if (!slot) return false;
    bool finished = false;
    bool ended = false;  // an end message other than Finished came
    std::vector<deletion::AdminPath> admin;
    while (!finished) {
      auto m = slot->recv();
      if (!m) break;
      std::visit(Overloaded{
                     [&](const msg::Item& x) { on_item(x, /*credit=*/true); },
                     [&](const msg::Skipped& x) { on_gone(x); },
                     [&](const msg::Log& x) { send_info(x.line); },
                     [&](msg::NeedsAdmin& x) {
                       admin = std::move(x.paths);  // a later list replaces an earlier one
                       bump(report_.need_password, admin.size());
                       bump(counter_, admin.size());
                       progress("", true);
                       ended = true;
                     },
                     [&](const msg::Cancelled&) {
                       report_.cancelled = true;
                       ended = true;
                     },
                     [&](msg::Recorded& x) {
                       // Each run records its own manifest: the report names
                       // the first and counts the entries of all.
                       if (!report_.backup_id) report_.backup_id = std::move(x.id);
                       bump(report_.restorable, x.restorable);
                       bump(report_.total, x.total);
                     },
                     [&](const msg::Finished&) { finished = true; },
                 },
                 *m);
    }
    pending_admin_.insert(pending_admin_.end(), std::make_move_iterator(admin.begin()),
                          std::make_move_iterator(admin.end()));
    return finished || ended;
  }

  std::optional<std::string> admin_retry() {
    if (pending_admin_.empty()) return std::nullopt;
    if (!s_.load_config().settings_keep_sudo) {
      for (const auto& [path, category] : pending_admin_) {
        app_.emit("clean-log", EventJson{{"line", fmt::format(fmt::runtime(kCleanSudoOffLine), path)},
                                         {"path", path},
                                         {"ok", false}});
        // The removal failed and nothing retries it: the deletion log says so.
        deletion::log_deletion(path, category, false, kCleanSudoOffReason);
        note_outcome(path, ResultClass::Failed);
      }
      return std::string(kCleanSudoOff);
    }
    std::optional<deletion::DeleteReceiver> slot;
    const StopFlag refused =
        s_.start_admin_delete(pending_admin_, lang_en_, slot, std::make_shared<std::atomic<bool>>(false));
    bool finished = false;
    while (slot && !finished) {
      auto m = slot->recv();
      if (!m) break;
      // The route sends path results, information lines and its end; other
      // kinds have no meaning here.
      std::visit(Overloaded{
                     [&](const msg::Item& x) { on_item(x, /*credit=*/false); },
                     [&](const msg::Skipped& x) { on_gone(x); },
                     [&](const msg::Log& x) { send_info(x.line); },
                     [&](const msg::Finished&) { finished = true; },
                     [&](const auto&) { logger::warn("[删除] 提权阶段收到意外的消息，已忽略"); },
                 },
                 *m);
    }
    if (!finished) return std::string(kCleanInterrupted);
    if (refused && refused->load()) return std::string(kCleanAdminRefused);
    return std::nullopt;
  }

  // Keeps, in report order, the paths whose last result says they were tried
  // and are still there: failures and skips after an attempt; a refusal of
  // the gate (intercepted) left the path untouched.
  void note_outcome(const std::string& path, ResultClass cls) {
    last_class_[path] = cls;
    if (cls == ResultClass::Removed || cls == ResultClass::Intercepted) {
      left_.erase(path);
      return;
    }
    if (left_.insert(path).second) left_order_.push_back(path);
  }

  // What is left of each path the job tried and failed to remove, then of
  // each path left out because such a path was to take it.
  EventJson measured_left() {
    std::vector<std::string> paths;
    for (const std::string& path : left_order_) {
      if (left_.count(path) > 0) paths.push_back(path);
    }
    for (const auto& [path, cover] : covered_) {
      if (left_.count(cover) > 0) paths.push_back(path);
    }
    // Held paths never handled (the job ended early) stand with their item.
    for (const Held& h : held_) {
      for (size_t k = 0; k < h.covers.size(); ++k) {
        if (left_.count(h.covers[k]) > 0) paths.push_back(h.item.batch_paths.empty() ? h.item.path : h.item.batch_paths[k]);
      }
    }
    EventJson out = EventJson::array();
    for (const std::string& path : paths) {
      std::optional<PathLeft> left;
      logger::run_guarded("clean job: measure", [&] { left = s_.measure_left(path); });
      if (!left) continue;  // cannot be looked at: the page keeps what it had
      left->path = path;
      out.push_back(*left);
    }
    return out;
  }

  void on_item(const msg::Item& x, bool credit) {
    const ResultClass cls = classify_delete_log(x.line, x.ok);
    note_outcome(x.path, cls);
    if (credit) accumulate_deleted_bytes(report_, ledger_, members_, tallies_, credited_, x.path, x.ok);
    app_.emit("clean-log", EventJson{{"line", x.line}, {"path", x.path}, {"ok", x.ok}});
    switch (cls) {
      case ResultClass::Removed:
        if (counts_as_new_item(x.path)) bump(report_.deleted);
        break;
      case ResultClass::Intercepted: bump(report_.intercepted); break;
      case ResultClass::Failed: bump(report_.failed); break;
      case ResultClass::Skipped: bump(report_.skipped); break;
    }
    bump(counter_);
    progress(x.path, x.ok);
  }

  // A path that was already gone: counted, no log line.
  void on_gone(const msg::Skipped& x) {
    note_outcome(x.path, ResultClass::Removed);  // nothing of it is left
    last_class_[x.path] = ResultClass::Skipped;  // nor did anything go now: what lay in it is told on its own
    bump(report_.skipped);
    bump(counter_);
    progress("", true);
  }

  void send_info(const std::string& line) {
    app_.emit("clean-log", EventJson{{"line", line}, {"path", ""}, {"ok", false}, {"info", true}});
  }

  void progress(const std::string& path, bool ok) {
    const uint64_t done = std::min(counter_, total_);
    const double pct = std::min(100.0, std::round(static_cast<double>(done) / static_cast<double>(total_) * 100.0));
    app_.emit("clean-progress", EventJson{{"done", done},
                                          {"total", total_},
                                          {"pct", pct},
                                          {"deleted", report_.deleted},
                                          {"intercepted", report_.intercepted},
                                          {"failed", report_.failed},
                                          {"skipped", report_.skipped},
                                          {"path", path},
                                          {"ok", ok}});
    std::lock_guard lock(CLEAN_JOB.mu);
    CLEAN_JOB.status.done = done;
    CLEAN_JOB.status.total = total_;
    CLEAN_JOB.status.path = path;
  }

  // The end, in order; each step runs even when one before it failed.
  void finish(const std::optional<std::string>& error) noexcept {
    // Folder sizes are stale once anything went; an error after removals
    // empties the cache too.
    if (!error || report_.deleted > 0) {
      logger::run_guarded("clean job: size cache", [] { core::engine::sizecache::invalidate_all(); });
    }
    uint64_t after = 0;
    logger::run_guarded("clean job: disk usage", [&] { after = s_.disk_info().second; });
    const uint64_t freed = after > before_ ? after - before_ : 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    const uint64_t elapsed_ms = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
    logger::run_guarded("clean job: status", close_status);
    if (error) {
      logger::errorf("[删除] 任务异常结束 job={}: {}（耗时 {} ms）", job_id_, *error, elapsed_ms);
    } else {
      using core::engine::format_size;
      logger::run_guarded("clean job: log", [&] {
        logger::infof("[删除] 任务结束 job={}: 成功 {} / 拦截 {} / 失败 {} / 跳过 {}，处理 {}（其中进废纸篓 {}），"
                      "磁盘实际释放 {}，耗时 {} ms",
                      job_id_, report_.deleted, report_.intercepted, report_.failed, report_.skipped,
                      format_size(report_.deleted_bytes), format_size(report_.trashed_bytes), format_size(freed),
                      elapsed_ms);
      });
    }
    // Sizes of what failed, after the size cache was emptied: the page shows
    // what is on disk, not what the scan found.
    EventJson left = EventJson::array();
    logger::run_guarded("clean job: what is left", [&] { left = measured_left(); });
    logger::run_guarded("clean job: finished event", [&] {
      EventJson payload = finished_payload(job_id_, freed, elapsed_ms);
      if (error) payload["error"] = *error;
      if (!error || ran_to_end_) payload["report"] = EventJson(report_);
      if (!left.empty()) payload["remaining"] = std::move(left);
      app_.emit("clean-finished", payload);
    });
  }

  const AppHandle& app_;
  std::vector<CleanItemReq> items_;
  std::vector<std::pair<std::string, std::string>> covered_;  // (given again, the item it repeats)
  std::vector<Held> held_;  // inside the items of the run under way
  std::unordered_set<std::string> held_present_;  // held paths that were there before the run
  bool lang_en_ = false;
  std::string job_id_;
  uint64_t total_ = 1;
  const CleanServices& s_;

  std::chrono::steady_clock::time_point start_{};
  uint64_t before_ = 0;
  ItemLedger ledger_;
  MemberIndex members_;
  BatchTallies tallies_;
  CreditedPaths credited_;
  std::unordered_map<std::string, std::string> file_of_name_;  // a name of a file with several: that file's key
  std::unordered_set<std::string> counted_files_;              // files with several names already counted deleted
  uint64_t counter_ = 0;  // path reports received; may pass total_
  CleanReport report_;
  std::vector<deletion::AdminPath> pending_admin_;
  bool ran_to_end_ = false;
  std::unordered_map<std::string, ResultClass> last_class_;  // each path's last result
  std::unordered_set<std::string> left_;  // tried, not removed
  std::vector<std::string> left_order_;
};

}  // namespace

CleanServices default_clean_services() {
  return CleanServices{
      [](std::vector<deletion::DeleteItem> items, bool en, std::optional<deletion::DeleteReceiver>& slot, bool official,
         StopFlag stop) {
        deletion::UninstallerHandover handover;
        if (official) handover = core::apps::uninstall_app::hand_to_official_uninstaller;
        deletion::start_delete(std::move(items), en, slot, std::move(handover), std::move(stop));
      },
      [](std::vector<deletion::AdminPath> paths, bool en, std::optional<deletion::DeleteReceiver>& slot, StopFlag stop) {
        return admin_delete::start_admin_delete(std::move(paths), en, slot, std::move(stop));
      },
      [] { return core::base::config::load_config(); },
      [] { return core::platform::disk_info(); },
      start_detached_thread,
      measure_left,
  };
}

std::optional<PathLeft> measure_left(const std::string& path) {
  PathLeft left{path};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // A removal as root stopped part-way may have left the rest in pin
    // folders beside it: it is not gone. Root's folders cannot be measured
    // from here; what can be is counted.
    for (const std::string& pin : core::deletion::root_pins::recorded_pins_of(path)) {
      left.exists = true;
      left.size_bytes += core::engine::dir_size_impl(pin).bytes;
    }
    return left;
  }
  left.exists = true;
  left.size_bytes = S_ISDIR(st.st_mode) ? core::engine::dir_size_impl(path).bytes
                                         : static_cast<uint64_t>(st.st_blocks < 0 ? 0 : st.st_blocks) * 512;
  return left;
}

std::string make_job_id() { return fmt::format("{}-{}", static_cast<long long>(::getpid()), now_ms()); }

uint64_t clean_path_count(const std::vector<CleanItemReq>& items) {
  uint64_t n = 0;
  for (const CleanItemReq& it : items) bump(n, sat_add(static_cast<uint64_t>(it.batch_paths.size()), 1));
  return std::max<uint64_t>(n, 1);
}

Result<CleanAck> clean_execute(std::vector<CleanItemReq> items, bool lang_en, AppHandle app) {
  return clean_execute_with(std::move(items), lang_en, std::move(app), default_clean_services());
}

Result<CleanAck> clean_execute_with(std::vector<CleanItemReq> items, bool lang_en, AppHandle app,
                                    CleanServices services) {
  bool idle = false;
  if (!CLEAN_IN_FLIGHT.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) {
    return Err{std::string(kCleanBusy)};
  }
  InFlightGuard guard;  // lowers the flag unless the job thread took it over
  std::string id = make_job_id();
  // The paths of the items that go first; what lies inside them is counted
  // in only when it is handled on its own.
  const NestedFold first = without_nested(items);
  if (first.items.empty()) return CleanAck{std::move(id), 0};

  const uint64_t total = clean_path_count(first.items);
  const CleanJobStatus fresh{true, id, 0, total, now_ms(), ""};
  CleanJobStatus previous;
  {
    std::lock_guard lock(CLEAN_JOB.mu);
    previous = CLEAN_JOB.status;
    CLEAN_JOB.status = fresh;
  }
  auto job = [app, items = std::move(items), lang_en, id, services]() mutable {
    run_clean_job(app, std::move(items), lang_en, id, services);
  };
  std::optional<std::string> why;
  try {
    why = services.start_thread(std::move(job));
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (why) {
    {
      std::lock_guard lock(CLEAN_JOB.mu);
      CLEAN_JOB.status = std::move(previous);
    }
    logger::errorf("[删除] 清理任务线程无法启动 job={}: {}", id, *why);
    return Err{fmt::format(fmt::runtime(kCleanStartFailed), *why)};
  }
  guard.dismiss();
  return CleanAck{std::move(id), total};
}

CleanJobStatus clean_status() {
  std::lock_guard lock(CLEAN_JOB.mu);
  return CLEAN_JOB.status;
}

ResultClass classify_delete_log(std::string_view line, bool ok) {
  if (ok) return ResultClass::Removed;
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(line.size(), static_cast<size_t>(INT32_MAX)));
  int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    switch (c) {
      case 0x26D4: return ResultClass::Intercepted;  // ⛔
      case 0x2717: return ResultClass::Failed;       // ✗
      case 0x26A0: return ResultClass::Skipped;      // ⚠
      case 0x23ED: return ResultClass::Skipped;      // ⏭
      default: return ResultClass::Failed;
    }
  }
  return ResultClass::Failed;
}

void accumulate_deleted_bytes(CleanReport& report, const ItemLedger& ledger, const MemberIndex& members,
                              BatchTallies& tallies, CreditedPaths& credited, const std::string& path, bool ok) {
  if (!ok) return;
  uint64_t credit = 0;
  bool to_trash = false;
  if (auto it = ledger.find(path); it != ledger.end()) {
    if (!credited.insert(path).second) return;
    credit = it->second.size_bytes;
    to_trash = it->second.use_trash;
  } else if (auto m = members.find(path); m != members.end()) {
    auto t = tallies.find(m->second);
    if (t == tallies.end()) return;
    BatchTally& tally = t->second;
    const uint64_t count = tally.members == 0 ? 1 : tally.members;
    tally.done = std::min(sat_add(tally.done, 1), count);
    uint64_t product = 0;
    if (__builtin_mul_overflow(tally.done, tally.bytes, &product)) product = kMax;
    const uint64_t now_credited = product / count;
    credit = now_credited > tally.accounted ? now_credited - tally.accounted : 0;
    tally.accounted = now_credited;
    to_trash = tally.to_trash;
  } else {
    return;
  }
  bump(report.deleted_bytes, credit);
  if (to_trash) bump(report.trashed_bytes, credit);
}

void run_clean_job(const AppHandle& app, std::vector<CleanItemReq> items, bool lang_en, const std::string& job_id,
                   const CleanServices& services) noexcept {
  InFlightGuard guard;  // the flag goes down last, whatever happens before
  const bool ran = logger::run_guarded("clean job", [&] {
    JobRun run(app, std::move(items), lang_en, job_id, services);
    run.run();
  });
  if (!ran) {
    // The job could not even be set up: end it all the same, so the page
    // does not wait for ever.
    logger::run_guarded("clean job: status", close_status);
    logger::run_guarded("clean job: finished event", [&] {
      EventJson payload = finished_payload(job_id, 0, 0);
      payload["error"] = std::string(kCleanInterrupted);
      app.emit("clean-finished", payload);
    });
  }
}

}  // namespace quorsel::shell::commands
