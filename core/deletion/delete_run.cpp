/*
 * Carries one deletion from the chosen items to the closing messages of its stream. The
 * coordinator first records what is about to go, then lets workers draw items from one shared
 * DeleteRunState, where they gather entries, paths needing rights and the failure count. It reads
 * those results once the workers are joined and builds the final manifest from them. The pending
 * manifest is written before the first path moves and retired after the final one is recorded, so
 * a crash in between leaves a record to recover from.
 */
#include "core/deletion/delete_run.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/base/fault_points.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/deletion/manifest.hpp"
#include "core/deletion/staging_journal.hpp"
#include "core/deletion/trash_records.hpp"
#include "core/platform/trash.hpp"

namespace quorsel::core::deletion {
namespace {

// The Trash folder each entry would go to, asked once per folder of entries.
class TrashDirs {
 public:
  std::string of(const std::string& p) {
    const std::string folder = base::path::parent(p).value_or("");
    // An empty value is put in first, and only a new folder triggers the question; later siblings
    // get the answer given for the first path.
    const auto [it, fresh] = by_folder_.try_emplace(folder);
    if (fresh) it->second = base::path::text(platform::trash::files_dir_for(p));
    return it->second;
  }

 private:
  std::map<std::string, std::string> by_folder_;
};

// The pending entry of `p`: for the Trash, the "files" folder it is to go to
// and the name it is expected to get.
manifest::BackupEntry pending_entry(TrashDirs& dirs, const std::string& p, const DeleteItem& it, uint64_t size) {
  manifest::BackupEntry e;
  e.path = p;
  e.size_bytes = size;
  e.category = it.category;
  e.restorable = it.use_trash;
  if (it.use_trash) {
    e.trash_dir = dirs.of(p);
    // Needs `trash_dir` set above. An entry removed for good keeps both Trash fields empty.
    e.trash_name = manifest::claim_trash_name(e.trash_dir, p);
  }
  return e;
}

}  // namespace

void run_delete(std::vector<DeleteItem> items, DeleteSender tx, std::shared_ptr<std::atomic<bool>> cancel,
                UninstallerHandover handover, bool lang_en, DeleteSeams seams) {
  auto run = std::make_shared<DeleteRunState>();
  run->items = std::move(items);
  run->cancel = std::move(cancel);
  run->lang_en = lang_en;
  run->handover = std::move(handover);
  run->seams = seams;
  base::logger::infof("删除任务开始: {} 项", run->items.size());

  TrashDirs trash_dirs;
  std::vector<manifest::BackupEntry> pending;
  for (const DeleteItem& it : run->items) {
    pending.push_back(pending_entry(trash_dirs, it.path, it, it.size));
    // Members carry size 0 because the group's own entry holds the whole size: 900 bytes over
    // three members gives 900, 0, 0, 0.
    for (const std::string& m : it.members) pending.push_back(pending_entry(trash_dirs, m, it, 0));
  }
  const std::optional<std::string> pending_id = manifest::record_pending(std::move(pending));
  // Each Trash record is written down before its entry moves, so that a
  // crash mid-move leaves the recovery proof of which records are the run's.
  if (pending_id) {
    run->trash_notes = trash_records::writer(manifest::records_log_path(manifest::backup_dir(), *pending_id));
  }
  if (base::fault_points::reach("delete.coordinator")) throw std::runtime_error("fault injected in a deletion run");

  const size_t worker_count = run->items.size() >= kTwoWorkerItems ? 2 : 1;
  // Declared outside the block below, since the workers write to it by reference until they are
  // joined.
  std::atomic<bool> worker_failed{false};
  {
    std::vector<std::jthread> workers;  // joined when this block ends, also while unwinding
    for (size_t k = 0; k < worker_count; ++k) {
      workers.emplace_back([run, tx, &worker_failed]() mutable {
        // A failure is only noted here: the other worker, if there is one, goes on through the
        // remaining items.
        if (!base::logger::run_guarded("deletion worker", [&] { run_delete_worker(*run, std::move(tx)); })) {
          worker_failed.store(true);
        }
      });
    }
  }
  if (worker_failed.load()) {
    // The pending manifest stays: the next start-up marks the run interrupted.
    base::logger::error("删除任务因内部错误中止，待删快照保留待下次启动对账");
    return;
  }

  // The workers have ended, so their results are read without the mutexes.
  const size_t n = run->admin.size();
  // Set by a worker that claimed an item and then saw the request; a request made while the last
  // item is under way leaves the run finished.
  const bool cancelled = run->cancelled.load();
  base::logger::infof("阶段1删除完成, 失败 {} 项{}", run->failed.load(), cancelled ? ", 用户中途取消" : "");
  staging_journal::compact_finished();

  std::vector<manifest::BackupEntry> entries = run->entries;
  // Both counts are taken before `entries` is moved away.
  uint64_t restorable = 0;
  for (const auto& e : entries) restorable += e.restorable ? 1 : 0;
  const uint64_t total = entries.size();
  if (auto id = manifest::record(std::move(entries))) {
    (void)tx.send(msg::Recorded{std::move(*id), restorable, total});
  }
  if (pending_id) manifest::finalize_pending(*pending_id);

  // Paths needing rights come before cancellation: a cancelled run with two such paths ends with
  // NeedsAdmin, not Cancelled.
  if (n > 0) {
    (void)tx.send(msg::Log{fmt::format("🔐 {}", base::i18n::tf_lang(lang_en, "log_need_sudo", {std::to_string(n)}))});
    (void)tx.send(msg::NeedsAdmin{run->admin});
  } else if (cancelled) {
    (void)tx.send(msg::Cancelled{});
  } else {
    (void)tx.send(msg::Finished{});
  }
}

void start_delete(std::vector<DeleteItem> items, bool lang_en, std::optional<DeleteReceiver>& slot,
                  UninstallerHandover handover, std::shared_ptr<std::atomic<bool>> cancel, DeleteSeams seams) {
  auto [tx, rx] = base::channel::unbounded<DeleteMessage>();
  slot.reset();
  slot.emplace(std::move(rx));
  // The closure owns all it uses, as the thread outlives this call; `mutable` lets it move them
  // on.
  base::logger::start_detached_or_stop(
      "deletion run", [items = std::move(items), tx = std::move(tx), cancel = std::move(cancel),
                       handover = std::move(handover), lang_en, seams]() mutable {
        run_delete(std::move(items), std::move(tx), std::move(cancel), std::move(handover), lang_en, seams);
      });
}

}  // namespace quorsel::core::deletion
