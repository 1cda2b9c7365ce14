#pragma once
// Removal for good without ever deleting anything but the entry that was
// chosen. A removal:
//   1. reaches the entry's folder through a walk that refuses symbolic links
//      and checks that the entry there is the one judged (device, inode);
//   2. pins it with an O_PATH | O_NOFOLLOW descriptor (a FIFO or a device is
//      never opened for I/O);
//   3. refuses it, leaving everything in place, when the mount table holds a
//      mount at the entry or below it, or when the entry, by identity, is
//      one of the Trash's own folders, a record in one or a folder above
//      one (however the path reached it);
//   4. writes the stage name and the identity to the staging journal, then
//      moves the entry to that hidden name in the same folder with
//      renameat2(RENAME_NOREPLACE), so nothing is ever replaced;
//   5. checks that the entry under the stage name is still the pinned one,
//      and passes it through the checks registered for the chosen path
//      (check_when_staged), which may send it back whole;
//   6. deletes it relative to the pinned folder with the walk of
//      core/deletion/tree_remove (never across a mount, never through a link),
//      and closes the journal record.
// A crash at any instant leaves either the entry under its own name or an
// open journal record naming its stage name and identity, which the start-up
// recovery finishes. A failed deletion puts the entry back under its own
// name, so the retry with administrator rights acts on the real path.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/deletion/nofollow.hpp"
#include "core/platform/trash.hpp"

namespace quorsel::core::deletion {

// Why a removal for good failed.
enum class FailReason : uint8_t { Perm = 0, Sip = 1, InUse = 2, Immutable = 3, Other = 4 };

// "fail_reason_perm", "fail_reason_sip", "fail_reason_inuse",
// "fail_reason_immutable", "fail_reason_other".
std::string_view fail_reason_key(FailReason reason);

// The outcome of one staged removal, with what a retry needs.
struct StagedRemoval {
  enum class Outcome {
    Removed,  // the chosen entry was deleted now
    Gone,     // nothing to do: the path no longer exists
    Failed,   // see reason and retry_path
  };
  Outcome outcome = Outcome::Gone;
  std::optional<FailReason> reason;  // set when Failed
  // When Failed: the path a retry with administrator rights should act on:
  // the chosen path (the entry is back under it, or never left it), or the
  // stage path when the entry could not go back. Empty when the entry at
  // hand is not the one that was chosen, so that nothing may be retried.
  std::string retry_path;
  // When Failed because one of our own checks refused the entry (a link on
  // the way, an entry that changed since it was judged, a mount at or below
  // it, one of the Trash's own folders): the message key saying which. Such a refusal is final: retry_path
  // is then empty.
  std::string_view refusal;
};

// The message keys of the refusals of our own checks.
inline constexpr std::string_view kRefusedLink = "refused_link_on_way";
inline constexpr std::string_view kRefusedChanged = "refused_identity_changed";
inline constexpr std::string_view kRefusedMount = "refused_mount_below";
inline constexpr std::string_view kRefusedFolderMoved = "refused_folder_moved";
inline constexpr std::string_view kRefusedTrash = "refused_trash_folder";

// Removes `path` for good, provided the entry there is still `expected`
// (taken before the path was judged).
StagedRemoval remove_for_good(std::string_view path, Identity expected);

// As above, with the identity of the entry at `path` taken now.
StagedRemoval remove_for_good(std::string_view path);

// What a removal for good of one chosen path asks of the entry once it lies
// under its stage name, where nothing reaches it by that path any more, and
// right before it is deleted.
struct StagedCheck {
  // Judges the entry `stage` of the folder `dirfd`: none lets it go; a
  // message key (of static storage) refuses it: it goes back under its own
  // name whole (aside, see kForeignPrefix, when that name was taken
  // meanwhile), and the refusal is final.
  std::function<std::optional<std::string_view>(int dirfd, const std::string& stage)> judge;
  // When the first pass of the deletion fails, this takes the place of the
  // access fix of the second pass: it gives the owner access to what the
  // judge saw and to nothing else. Empty: no access fix at all.
  std::function<void(int dirfd, const std::string& stage)> give_access;
};

// Registered while it lives (check_when_staged); dropping it unregisters.
class StagedCheckHandle {
 public:
  StagedCheckHandle() = default;
  explicit StagedCheckHandle(std::string path, std::shared_ptr<const StagedCheck> check)
      : path_(std::move(path)), check_(std::move(check)) {}
  StagedCheckHandle(StagedCheckHandle&&) noexcept = default;
  StagedCheckHandle& operator=(StagedCheckHandle&&) = delete;
  ~StagedCheckHandle();

 private:
  std::string path_;
  std::shared_ptr<const StagedCheck> check_;
};

// Makes every removal for good of `path` (the text, byte for byte), in any
// run of this process, pass `check` while the handle lives.
[[nodiscard]] StagedCheckHandle check_when_staged(std::string path, StagedCheck check);

// The outcome of one move to the Trash of an entry that was judged.
struct TrashMove {
  enum class Outcome {
    Moved,    // the chosen entry is in the Trash now
    Gone,     // nothing to do: the path no longer exists
    Refused,  // an own check refused it (link on the way, identity changed,
              // mount below, folder moved away from the chosen path): final,
              // never retried with other rights
    Failed,   // the Trash refused or failed
  };
  Outcome outcome = Outcome::Gone;
  platform::trash::Trashed trashed;  // when Moved; when Failed, its `error` says why
  std::string_view refusal;          // when Refused: which check (kRefused...)
};

// Moves `path` to the Trash as removal for good reaches it: its folder is
// opened without following any link, the entry there must still be
// `expected`, and an entry with a mount at it or below it, or one of the
// Trash's own folders (by identity), is refused. The
// move itself goes relative to that folder, never by path. `backend` null
// means the system's; `notes` hears of the Trash record the move makes.
TrashMove move_judged_to_trash(std::string_view path, Identity expected,
                               const platform::trash::TrashBackend* backend = nullptr,
                               platform::trash::RecordNotes notes = {});

// remove_for_good(path) as a failure class. None: the path is gone (removed
// now or already absent).
std::optional<FailReason> best_effort_delete_with_reason(std::string_view path);

// Deletes `target` (normally an entry under a stage name) recursively, with
// one retry after giving the owner access to the tree's folders. `chosen` is
// the path under which the entry was selected (it decides between Perm and
// Sip). When `expected` is given, an entry of another identity is left
// untouched and reported as Other; an entry with a mount at it or below it
// is left untouched and reported as InUse, one of the Trash's own folders
// (by identity) as Other. None: the target is gone.
std::optional<FailReason> remove_staging_tree(std::string_view target, std::string_view chosen,
                                              std::optional<Identity> expected = std::nullopt);

// The failure class in the error output of `rm`: each line is judged by its
// error text, the part after its last ": " (never by the path before it):
// "not permitted" and "permission denied" give Perm (Sip under a critical
// system location), "resource busy" and "device busy" InUse, "read-only file
// system" Sip, in this order. None: unclassified.
std::optional<FailReason> classify_rm_failure(std::string_view err, std::string_view chosen);
// As above with the critical-location test already answered.
std::optional<FailReason> classify_rm_output(std::string_view err, bool chosen_is_critical);

// Removes stage leftovers of processes that have ended from `folder` (not
// recursive): entries named as stage names, owned by another process that no
// longer lives, unmodified for at least 60 seconds. Returns how many went.
size_t sweep_stale_staging(std::string_view folder);

// sweep_stale_staging at most once a minute per folder (256 folders kept).
void sweep_stale_staging_cached(std::string_view folder);

// True when process `pid` exists (kill with signal 0 succeeds or is refused
// with EPERM); 0 and ids beyond the signed range count as ended.
bool process_lives(uint32_t pid);

// ".quorsel_stage_<pid>_<nanoseconds, lower-case hex>_<attempt>".
std::string staging_name(uint32_t pid, uint64_t nanos, uint32_t attempt);

// Prefix of the name a foreign entry found under a stage name is moved to.
// It is not a stage name, so no sweep or recovery ever removes it.
inline constexpr std::string_view kForeignPrefix = ".quorsel_foreign_";

}  // namespace quorsel::core::deletion
