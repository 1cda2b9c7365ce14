#pragma once
// Deletion manifests: the written account of what a deletion run was asked
// to remove (the pending manifest, "<id>.pending.json", written before any
// item is touched) and of what it removed (the final manifest, "<id>.json").
// A pending manifest left by a run that never finished is renamed to
// "<id>.interrupted.json" by the next start-up recovery. All live in the
// folder "backups" of the data directory; ids are kept unique by creating
// each file exclusively. The module also names the Trash folder and predicts
// the name an item will get there.
//
// Nothing here reports an error to its caller: failures are logged at WARN
// and give no id. A missing manifest never stops a deletion run.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unique_fd.hpp"

namespace quorsel::core::deletion::manifest {

struct BackupEntry {
  std::string path;
  uint64_t size_bytes = 0;
  std::string category;
  bool restorable = false;  // goes to the Trash in this run
  std::string trash_name;
  // The Trash's "files" folder the entry went to (the home Trash's, or the
  // one of the entry's own volume); empty when not moved to the Trash.
  std::string trash_dir;
  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

struct BackupManifest {
  std::string id;
  uint64_t created_at = 0;
  std::string platform = "macos";
  std::vector<BackupEntry> entries;
};

// The manifest as written: pretty JSON, two-space indentation, keys in
// declared order, no line feed at the end.
std::string manifest_text(const BackupManifest& manifest);

// <data dir>/backups
std::string backup_dir();

// Writes the pending manifest of a run; its id, or none (also for no entries).
// Until finalize_pending, that manifest counts as in flight and is never
// marked interrupted: this process keeps it open under an exclusive flock,
// which a recovery in another process respects.
std::optional<std::string> record_pending(std::vector<BackupEntry> entries);

// Writes the final manifest of a run; its id, or none.
std::optional<std::string> record(std::vector<BackupEntry> entries);

// Removes the pending manifest `id` and its records log (an id holding "/",
// "\" or ".." is refused).
void finalize_pending(std::string_view id);

// Renames every "<id>.pending.json" in `folder` that is not in flight (in
// this process, locked by another, or empty and younger than a minute, so
// still being written) to "<id>.interrupted.json", never replacing an
// existing file: when that name is taken (left by a version that could give
// an id out twice), to "<id>.<n>.interrupted.json" with n from 2 to 999.
// Just before, while the file is still held locked (so its run has ended
// without finishing), `on_interrupted` (when given) is called with its id.
// Returns how many were renamed.
size_t mark_interrupted_pending_in(std::string_view folder,
                                   const std::function<void(const std::string& id)>& on_interrupted = {});

// "<folder>/<id>.trash-records": the log of the Trash records made by the
// run of the pending manifest `id` (see trash_records.hpp). It lives while
// that manifest is pending: finalize_pending removes it with the manifest;
// the log of an interrupted run stays beside its manifest.
std::string records_log_path(std::string_view folder, std::string_view id);

// "<folder>/<id>.pending.json" and "<folder>/<id>.interrupted.json".
std::string pending_path(std::string_view folder, std::string_view id);
std::string interrupted_path(std::string_view folder, std::string_view id);

// The name `path` is expected to get in the Trash folder `trash`: its last
// component, or empty when `trash` is empty, the path has no last component,
// or that name is taken in the Trash.
std::string claim_trash_name(std::string_view trash, std::string_view path);

// The folder the Trash move puts entries in, under the names that
// claim_trash_name predicts: the home Trash's "files" folder
// (platform::trash::home_trash_files_dir), as text.
std::string trash_dir();

struct ClaimedManifest {
  std::string id;
  base::UniqueFd file;  // newly created, open for writing
};
// Claims an id for time `secs` in `folder`: `secs`, then `secs`-1 ... `secs`-999,
// skipping ids of which any file exists (pending, final or interrupted
// manifest, records log); creates the file of the kind asked for
// exclusively, and gives it up again for the next id when another file of
// that id appeared meanwhile (a recovery marking that id's run
// interrupted). None when every id is taken or creating fails.
std::optional<ClaimedManifest> claim_manifest_file(std::string_view folder, uint64_t secs, bool pending);

// Writes the manifest whole to `fd`; true on success.
bool write_claimed_manifest(int fd, const BackupManifest& manifest);

}  // namespace quorsel::core::deletion::manifest
