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
#include "core/engine/listed.hpp"
#include "core/engine/same_file.hpp"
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
  // A file with several of its names chosen in the job.
  struct SharedFile {
    std::vector<std::string> names;  // normalised, in request order
    size_t known = 0;                // names with an outcome
    std::string credit_path;         // the path its bytes are credited through
    std::string item;                // the item whose figure holds it
    bool credited = false;
  };

  // The job up to its end: none when it ends with the report, else its error.
  std::optional<std::string> body() {
    before_ = s_.disk_info().second;
    build_tables();
    note_shared_across();
    NestedFold fold = without_nested(items_, file_of_fn());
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
      fold = without_nested(std::move(released), file_of_fn());
      bump(total_, clean_path_count(fold.items));
    }
    auto error = admin_retry();
    credit_shared_across();
    tell_files_left();
    // Paths left for want of rights end a job that ran to its end: its counts hold.
    ran_to_end_ = !error || *error != kCleanInterrupted;
    return error;
  }

  // Tables of every item asked for: a group's tally counts all its files,
  // those handled apart from it included (the names of one file once).
  void build_tables() {
    note_shared_files();
    const FileOf file_of = file_of_fn();
    for (const CleanItemReq& it : items_) {
      ledger_[it.path] = LedgerEntry{it.size_bytes, it.use_trash};
      if (it.batch_paths.empty()) {
        claim_file(it.path, it.path);
        continue;
      }
      tallies_[it.path] = BatchTally{it.size_bytes, file_count(it.batch_paths, file_of), 0, 0, it.use_trash};
      for (const std::string& m : it.batch_paths) members_[m] = it.path;
      for (const std::string& m : it.batch_paths) claim_file(m, it.path);
    }
  }

  // The files with more than one name among the paths chosen (single items'
  // paths and members): such a file is one item, counted once, removed only
  // when every one of those names went. A name a scan listed is a name of
  // the file the scan listed there (device and inode), whatever is there
  // now; a name that holds another entry now than the one listed is no name
  // of that file any more (its removal is refused and it counts as a path of
  // its own). A name no scan listed is known by what it is when the job
  // starts, without following a link at its end.
  void note_shared_files() {
    std::unordered_map<std::string, std::vector<std::string>> by_file;
    std::vector<std::string> order;
    std::unordered_set<std::string> moved_on;
    auto note = [&](const std::string& p) {
      if (!core::base::path::is_absolute(p)) return;
      struct stat st {};
      const bool here = ::lstat(p.c_str(), &st) == 0;
      std::string name = core::base::path::normalize(p);
      uint64_t dev = 0;
      uint64_t ino = 0;
      if (const auto listed = core::engine::listed::find(p)) {
        dev = listed->dev;
        ino = listed->ino;
        if (here && (static_cast<uint64_t>(st.st_dev) != dev || static_cast<uint64_t>(st.st_ino) != ino)) {
          moved_on.insert(name);
        }
      } else {
        if (!here || S_ISDIR(st.st_mode) || st.st_nlink < 2) return;
        dev = static_cast<uint64_t>(st.st_dev);
        ino = static_cast<uint64_t>(st.st_ino);
      }
      // Never a path: a file's count is kept beside those of paths.
      const std::string key = fmt::format("\n{}:{}", dev, ino);
      auto [at, fresh] = by_file.try_emplace(key);
      if (fresh) order.push_back(key);
      if (std::find(at->second.begin(), at->second.end(), name) == at->second.end()) at->second.push_back(std::move(name));
    };
    for (const CleanItemReq& it : items_) {
      if (it.batch_paths.empty()) note(it.path);
      for (const std::string& m : it.batch_paths) note(m);
    }
    for (const std::string& key : order) {
      std::vector<std::string>& names = by_file[key];
      if (names.size() < 2) continue;
      for (const std::string& n : names) {
        file_of_name_[n] = key;
        if (moved_on.count(n) > 0) not_its_name_.insert(n);
      }
      files_order_.push_back(key);
      files_[key].names = std::move(names);
    }
  }

  // The shared file `path` names; empty when none.
  std::string file_key(const std::string& path) const {
    if (files_.empty() || !core::base::path::is_absolute(path)) return {};
    const auto it = file_of_name_.find(core::base::path::normalize(path));
    return it == file_of_name_.end() ? std::string() : it->second;
  }

  FileOf file_of_fn() const {
    if (files_.empty()) return {};
    return [this](const std::string& p) { return file_key(p); };
  }

  // The first item (in request order) that lists a name of a shared file
  // holds its bytes: the file is credited through `path`, that item's own
  // path or that name.
  void claim_file(const std::string& path, const std::string& item) {
    const std::string key = file_key(path);
    if (key.empty()) return;
    SharedFile& f = files_[key];
    if (!f.credit_path.empty()) return;
    f.credit_path = path;
    f.item = item;
  }

  // How a chosen path ended, as far as the job knows.
  enum class End { Removed, WentWith, Gone, Intercepted, Failed, Skipped };

  static End end_of(ResultClass cls) {
    switch (cls) {
      case ResultClass::Removed: return End::Removed;
      case ResultClass::Intercepted: return End::Intercepted;
      case ResultClass::Failed: return End::Failed;
      case ResultClass::Skipped: break;
    }
    return End::Skipped;
  }

  // The count an outcome raises: none for a path that went with another.
  static std::optional<ResultClass> class_of(End end) {
    switch (end) {
      case End::Removed: return ResultClass::Removed;
      case End::WentWith: break;
      case End::Gone: return ResultClass::Skipped;
      case End::Intercepted: return ResultClass::Intercepted;
      case End::Failed: return ResultClass::Failed;
      case End::Skipped: return ResultClass::Skipped;
    }
    return std::nullopt;
  }

  // Counts how `path` ended: each chosen path is one item, counted once
  // under its last outcome (a path the administrator retry removed is
  // removed, not failed). A name of a shared file counts with its file, and
  // `credit` lets the file's bytes be credited when its last name goes.
  void count_end(const std::string& path, End end, bool credit) {
    const std::string key = file_key(path);
    if (key.empty()) {
      recount(path, class_of(end));
      return;
    }
    SharedFile& f = files_[key];
    const std::string name = core::base::path::normalize(path);
    // Another entry than the file listed under this name: a path of its own.
    if (not_its_name_.count(name) > 0) recount(path, class_of(end));
    if (ends_.insert_or_assign(name, end).second) ++f.known;
    if (f.known >= f.names.size()) settle_file(key, credit);
  }

  // Moves `unit`'s count to `cls` (none: not counted).
  void recount(const std::string& unit, std::optional<ResultClass> cls) {
    const auto it = counted_.find(unit);
    if (it != counted_.end()) {
      if (cls && it->second == *cls) return;
      uint64_t& was = count_of(it->second);
      if (was > 0) --was;
      counted_.erase(it);
    }
    if (!cls) return;
    bump(count_of(*cls));
    counted_.emplace(unit, *cls);
  }

  uint64_t& count_of(ResultClass cls) {
    switch (cls) {
      case ResultClass::Removed: return report_.deleted;
      case ResultClass::Intercepted: return report_.intercepted;
      case ResultClass::Failed: return report_.failed;
      case ResultClass::Skipped: break;
    }
    return report_.skipped;
  }

  // What became of a shared file's names.
  struct FileEnd {
    bool known = false;      // every name has an outcome
    bool named = false;      // a name of the file is still its name (not another entry now)
    bool removed = false;    // a name was removed here
    bool went_with = false;  // a name went with a chosen folder, whose figure holds the file
    std::vector<std::string> stayed;   // names still there after an attempt or a refusal
    std::optional<ResultClass> worst;  // of those: failed, then intercepted, then skipped
  };
  FileEnd file_end(const SharedFile& f) const {
    FileEnd out;
    for (const std::string& n : f.names) {
      const auto e = ends_.find(n);
      if (e == ends_.end()) return out;
      if (not_its_name_.count(n) > 0) continue;
      out.named = true;
      out.removed = out.removed || e->second == End::Removed;
      out.went_with = out.went_with || e->second == End::WentWith;
      if (e->second == End::Removed || e->second == End::WentWith || e->second == End::Gone) continue;
      const std::optional<ResultClass> stayed = class_of(e->second);
      out.stayed.push_back(n);
      if (!out.worst || rank(*stayed) > rank(*out.worst)) out.worst = stayed;
    }
    out.known = true;
    return out;
  }
  static int rank(ResultClass cls) { return cls == ResultClass::Failed ? 2 : cls == ResultClass::Intercepted ? 1 : 0; }

  // Counts a shared file once each of its names has an outcome: removed when
  // every name went and one of them was removed here; a part-way failure
  // when some went and some stayed; otherwise as the names that stayed were
  // (skipped when all were gone before the job came to them; not at all
  // when all went with chosen folders, or every name holds another entry
  // now: those count as paths of their own). Its bytes are credited once,
  // when it is removed, unless a name of it went with a chosen folder: that
  // folder's figure holds the file when every name of it lay there, and
  // otherwise the file is one the chosen items share (credit_shared_across).
  void settle_file(const std::string& key, bool credit) {
    SharedFile& f = files_[key];
    const FileEnd e = file_end(f);
    if (!e.known) return;
    std::optional<ResultClass> cls;
    if (!e.stayed.empty()) {
      cls = e.removed || e.went_with ? ResultClass::Failed : *e.worst;
    } else if (e.removed) {
      cls = ResultClass::Removed;
    } else if (!e.went_with && e.named) {
      cls = ResultClass::Skipped;
    }
    recount(key, cls);
    if (cls == ResultClass::Removed && credit && !e.went_with && !f.credited && !f.credit_path.empty()) {
      f.credited = true;
      accumulate_deleted_bytes(report_, ledger_, members_, tallies_, credited_, f.credit_path, true);
    }
  }

  // `name` of a shared file went with `cover`, a chosen folder that went.
  void went_with_cover(const std::string& name, const std::string& /*cover*/) {
    const std::string key = file_key(name);
    if (key.empty()) return;
    count_end(name, End::WentWith, false);
  }

  // The files whose names lie in several chosen items and wholly in none, as
  // the job starts (engine::shared_across): no item's figure holds them.
  // Only a job of several items can hold such files.
  void note_shared_across() {
    if (items_.size() < 2) return;
    std::vector<std::vector<std::string>> units;
    units.reserve(items_.size());
    for (const CleanItemReq& it : items_) {
      units.push_back(it.batch_paths.empty() ? std::vector<std::string>{it.path} : it.batch_paths);
    }
    across_ = core::engine::shared_across(units);
  }

  // Each such file's bytes count once, when every path holding a name of it
  // was removed by a run whose removals are credited (as items' figures are:
  // not by the administrator retry): to the Trash when one of them went
  // there, where the file now lies until the Trash is emptied.
  void credit_shared_across() {
    for (const core::engine::SharedAcross& s : across_) {
      bool went = true;
      bool trash = false;
      for (const std::string& p : s.paths) {
        const auto it = last_class_.find(p);
        went = went && it != last_class_.end() && it->second == ResultClass::Removed && removed_credited_.count(p) > 0;
        const auto group = members_.find(p);
        const auto l = ledger_.find(group == members_.end() ? p : group->second);
        trash = trash || (l != ledger_.end() && l->second.use_trash);
      }
      if (!went) continue;
      bump(report_.deleted_bytes, s.bytes);
      if (trash) bump(report_.trashed_bytes, s.bytes);
    }
  }

  // A shared file some of whose names went while others stayed is told so,
  // with the names that stayed.
  void tell_files_left() {
    for (const std::string& key : files_order_) {
      const FileEnd e = file_end(files_[key]);
      if (!e.known || e.stayed.empty() || !(e.removed || e.went_with)) continue;
      std::string names;
      for (const std::string& n : e.stayed) names += (names.empty() ? "" : lang_en_ ? ", " : "、") + n;
      send_info(fmt::format("✗ {}", core::base::i18n::tf_lang(lang_en_, "log_file_names_left", {names})));
    }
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
        went_with_cover(path, *above);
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
      const std::vector<std::string> held = it.batch_paths;
      std::vector<std::string> left;
      for (size_t k = 0; k < it.batch_paths.size(); ++k) {
        if (!settled(it.batch_paths[k], h.covers[k], it.category)) left.push_back(std::move(it.batch_paths[k]));
      }
      if (left.empty()) continue;
      it.size_bytes = files_share(it.size_bytes, held, left, file_of_fn());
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
    went_with_cover(path, cover);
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
  // count as moved to the Trash only when `cover` went there. A name of a
  // shared file is credited with its file, once its last name went.
  void count_part(const std::string& path, const std::string& cover, const std::string& category) {
    const bool shared = !file_key(path).empty();
    if (!shared) {
      const auto outer = ledger_.find(cover);
      const bool cover_to_trash = outer != ledger_.end() && outer->second.use_trash;
      CleanReport credit;
      accumulate_deleted_bytes(credit, ledger_, members_, tallies_, credited_, path, true);
      bump(report_.deleted_bytes, credit.deleted_bytes);
      if (cover_to_trash) bump(report_.trashed_bytes, credit.deleted_bytes);
    }
    bump(total_);
    const std::string line =
        fmt::format("✓ {}", core::base::i18n::tf_lang(lang_en_, "log_went_with_part", {cover, path}));
    on_item(msg::Item{line, path, category, true}, /*credit=*/shared);
    deletion::log_deletion(path, category, true);
  }

  // What the scans listed of the item's files (none for what no scan listed
  // as a file, folders included): the run removes each only while it is
  // still that file, and a duplicate copy only while it holds the bytes of
  // the copy its set keeps.
  static void add_listed(deletion::DeleteItem& d) {
    if (d.members.empty()) {
      d.listed = core::engine::listed::find(d.path);
      return;
    }
    std::vector<std::optional<core::engine::listed::File>> members;
    members.reserve(d.members.size());
    bool any = false;
    for (const std::string& m : d.members) {
      members.push_back(core::engine::listed::find(m));
      any = any || members.back().has_value();
    }
    if (any) d.listed_members = std::move(members);
  }

  // Hands `items` to a deletion run and reads its stream to its end; false
  // when it closed without an end message (the run failed inside and left
  // its manifest to recovery).
  bool run_pass(const std::vector<CleanItemReq>& items) {
    std::vector<deletion::DeleteItem> handed;
    handed.reserve(items.size());
    for (const CleanItemReq& it : items) {
      handed.push_back(deletion::DeleteItem{it.path, it.category, it.batch_paths, it.use_trash, it.size_bytes});
      add_listed(handed.back());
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
    // A file a scan listed goes to the administrator only while it is still
    // that file: root checks the entry it is handed (device, inode), taken
    // as the route starts, right after this.
    std::vector<deletion::AdminPath> handed;
    for (auto& [path, category] : pending_admin_) {
      if (!changed_since_listed(path)) {
        handed.emplace_back(std::move(path), std::move(category));
        continue;
      }
      const std::string reason(core::base::i18n::t_lang(lang_en_, deletion::kRefusedChangedSinceScan));
      app_.emit("clean-log",
                EventJson{{"line", fmt::format("✗ {} — {}", core::base::i18n::t_lang(lang_en_, "log_not_removed"), reason)},
                          {"path", path},
                          {"ok", false}});
      deletion::log_deletion(path, category, false, reason);
      note_outcome(path, ResultClass::Failed);
    }
    pending_admin_.clear();
    if (handed.empty()) return std::nullopt;
    std::optional<deletion::DeleteReceiver> slot;
    const StopFlag refused =
        s_.start_admin_delete(std::move(handed), lang_en_, slot, std::make_shared<std::atomic<bool>>(false));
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

  // True when a scan listed a file at `path` and the entry there now is
  // another, or changed (its final link not followed); false when it is
  // gone (the route tells that itself).
  static bool changed_since_listed(const std::string& path) {
    const auto listed = core::engine::listed::find(path);
    struct stat st {};
    return listed && ::lstat(path.c_str(), &st) == 0 && !core::engine::listed::is(*listed, st);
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
    // A shared file's bytes are credited with the file, not per name.
    const bool shared = !file_key(x.path).empty();
    if (credit && !shared) accumulate_deleted_bytes(report_, ledger_, members_, tallies_, credited_, x.path, x.ok);
    if (credit && x.ok && !across_.empty()) removed_credited_.insert(x.path);
    app_.emit("clean-log", EventJson{{"line", x.line}, {"path", x.path}, {"ok", x.ok}});
    count_end(x.path, end_of(cls), credit);
    bump(counter_);
    progress(x.path, x.ok);
  }

  // A path that was already gone: counted, no log line.
  void on_gone(const msg::Skipped& x) {
    note_outcome(x.path, ResultClass::Removed);  // nothing of it is left
    last_class_[x.path] = ResultClass::Skipped;  // nor did anything go now: what lay in it is told on its own
    count_end(x.path, End::Gone, false);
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
  std::unordered_map<std::string, std::string> file_of_name_;  // normalised name → its file's key
  std::unordered_map<std::string, SharedFile> files_;
  std::vector<std::string> files_order_;                       // their keys in request order
  std::unordered_map<std::string, End> ends_;                  // normalised name of a shared file → its outcome
  std::unordered_set<std::string> not_its_name_;               // names of shared files that hold another entry now
  std::unordered_map<std::string, ResultClass> counted_;       // path or file key → the count it is in
  std::vector<core::engine::SharedAcross> across_;             // files the chosen items share
  std::unordered_set<std::string> removed_credited_;           // paths a credited run removed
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
      left.size_bytes += core::engine::dir_freed(pin);
    }
    return left;
  }
  left.exists = true;
  left.size_bytes = S_ISDIR(st.st_mode) ? core::engine::dir_freed(path) : core::engine::same_file::allocated_size(st);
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
