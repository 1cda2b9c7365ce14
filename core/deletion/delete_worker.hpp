#pragma once
// The loop that the one or two worker threads of a deletion run execute. Each
// worker claims the next item of the run, picks its route (an application's
// own uninstaller (installed bundles only, when the caller asks; reported as
// not removed), a group of members, a special clean-up chosen by the
// category, or the default route to the Trash or removal for good), carries
// it out and reports every outcome as DeleteMessages, deletion-log lines and
// manifest entries. Removals for good that fail are collected for the retry
// with administrator rights.
//
// Every path passes the safety gate before anything acts on it, and the entry
// removed is the one that was judged: its identity (device, inode) is taken
// before the gate and checked again by the removal. A file a scan listed
// (the item says so) goes only while it is still that file: the entry the
// removal acts on is pinned and checked (device, inode, length,
// modification time) as it is removed, and the removal expects that very
// file. A duplicate copy goes only while the copy its set keeps is there,
// another file, holding the same bytes, both read again through the
// descriptors checked. Refusals of these checks are final, as those of the
// removal's own checks are.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/deletion/delete_message.hpp"
#include "core/deletion/manifest.hpp"
#include "core/platform/trash.hpp"

namespace quorsel::core::deletion {

// Starts the own uninstaller of the installed application bundle at `path`
// (category `category`): true when one was started. The run then reports the
// item as handed over, never as removed. An empty function hands nothing over.
using UninstallerHandover = std::function<bool(const std::string& path, const std::string& category)>;

// Seams of a run for tests; the defaults are the system's own.
struct DeleteSeams {
  // The Trash routes; null means the system's (trash::system_backend).
  const platform::trash::TrashBackend* trash = nullptr;
};

// The state one run shares between its coordinator and its workers.
struct DeleteRunState {
  std::vector<DeleteItem> items;
  std::atomic<size_t> next{0};                   // next unclaimed item
  std::shared_ptr<std::atomic<bool>> cancel;     // the caller's; only read
  std::atomic<bool> cancelled{false};            // a worker saw `cancel`
  std::mutex admin_mu;
  std::vector<AdminPath> admin;                  // need administrator rights, in the order found
  std::atomic<size_t> failed{0};                 // paths reported as not removed
  std::mutex entries_mu;
  std::vector<manifest::BackupEntry> entries;      // removed or moved to the Trash
  platform::trash::RecordNotes trash_notes;        // the run's records log; empty: none
  bool lang_en = false;
  UninstallerHandover handover;                  // none: nothing is handed over
  DeleteSeams seams;
};

// Category texts that choose a special route (compared byte for byte).
inline constexpr std::string_view kCatSnapshot = "APFS快照";
inline constexpr std::string_view kCatSimVolume = "模拟器镜像";
inline constexpr std::string_view kCatSimCryptex = "模拟器Cryptex";
inline constexpr std::string_view kCatSimRuntime = "模拟器运行时";
inline constexpr std::string_view kCatSimCache = "模拟器缓存";
inline constexpr std::string_view kCatDocker = "Docker清理";
inline constexpr std::string_view kCatOrbStack = "OrbStack清理";
inline constexpr std::string_view kCatDuplicates = "重复文件";

// The message keys of the refusals of a file item's checks (see above).
inline constexpr std::string_view kRefusedChangedSinceScan = "refused_changed_since_scan";
inline constexpr std::string_view kRefusedKeptGone = "refused_kept_gone";
inline constexpr std::string_view kRefusedKeptSameFile = "refused_kept_same_file";
inline constexpr std::string_view kRefusedKeptUnknown = "refused_kept_unknown";
inline constexpr std::string_view kRefusedCopyDiffers = "refused_copy_differs";
inline constexpr std::string_view kRefusedCopyUnreadable = "refused_copy_unreadable";

// Works through the run's items until none is left or the cancel flag is
// seen between two items. Sends on `tx`; a send to a gone receiver is ignored.
void run_delete_worker(DeleteRunState& run, DeleteSender tx);

}  // namespace quorsel::core::deletion
