#pragma once
// A deletion run: removes the items the user chose and reports every outcome
// on a channel of DeleteMessages. `start_delete` returns at once; a detached
// coordinator thread writes the pending manifest, lets one worker (two from
// 16 items on) work through the items, writes the final manifest, compacts
// the staging journal and ends the stream with its end messages:
//
//   per-item messages ... [Recorded] then  Log("🔐 ...") + NeedsAdmin
//                                       or Cancelled
//                                       or Finished
//
// The stream closes when the coordinator ends. A run whose worker or
// coordinator fails with an internal error ends without end messages and
// leaves its pending manifest behind, so the next start-up recovery marks it
// interrupted.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "core/deletion/delete_message.hpp"
#include "core/deletion/delete_worker.hpp"

namespace quorsel::core::deletion {

// From this many items on, a run has two workers.
inline constexpr size_t kTwoWorkerItems = 16;

// Starts a run over `items`. Whatever `slot` held is dropped and replaced by
// the receiving end of the run's new channel. `lang_en` chooses the language
// of every text; `handover` hands installed application bundles to their own
// uninstaller (none for a clean: a clean starts no program); `cancel` is read between items and never written.
void start_delete(std::vector<DeleteItem> items, bool lang_en, std::optional<DeleteReceiver>& slot,
                  UninstallerHandover handover, std::shared_ptr<std::atomic<bool>> cancel,
                  DeleteSeams seams = {});

// The coordinator itself, on the calling thread (start_delete runs it on a
// thread of its own).
void run_delete(std::vector<DeleteItem> items, DeleteSender tx, std::shared_ptr<std::atomic<bool>> cancel,
                UninstallerHandover handover, bool lang_en, DeleteSeams seams = {});

}  // namespace quorsel::core::deletion
