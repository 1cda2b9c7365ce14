#pragma once
// Moving one entry to the user's Trash.
//
// The silent move writes the freedesktop.org Trash itself: the home Trash
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) for an entry on the home
// Trash's own mount, else the Trash at the top of the entry's mount
// ($topdir/.Trash/$uid or $topdir/.Trash-$uid); the home Trash is not even
// opened for an entry elsewhere, so a broken one never stops such a move. The
// entry is given as a folder descriptor, opened by the caller without
// following links, and a name in it; nothing is moved by path. The record
// holds the path as chosen (relative to $topdir in a volume's Trash), and
// the move is refused when the pinned folder no longer sits at that path
// just before or just after the rename, so a Trash client restores the
// entry where it was chosen. The record is whole and on disk under its name
// before the entry moves, and the caller is told of it first (RecordNote),
// so that of a move killed in between, the record can be proved the
// mover's and removed on that proof alone (remove_record_if). A backend may
// also offer a system recycle, a request that completes on the main thread,
// possibly after an authorisation dialog, and that the caller waits for;
// this platform has none, so a refused silent move is the answer, with its
// cause.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::platform::trash {

inline constexpr std::chrono::milliseconds kRecycleWait = std::chrono::seconds(300);

// Causes of a refused move beyond the system's error numbers (errno values,
// which are positive).
inline constexpr int64_t kEntryReplaced = -1;  // the entry is no longer the one expected
inline constexpr int64_t kFolderMoved = -2;    // its folder no longer sits at the chosen path
inline constexpr int64_t kNoHomeTrash = -3;    // on the home's volume, but there is no usable home

// Reports the end of a system recycle: none on success, else the error code.
// It may be called from any thread at any time, also after the caller gave
// up waiting; calls after the first are ignored.
using RecycleDone = std::function<void(std::optional<int64_t> error)>;

// The identity of a .trashinfo record: device, inode and, where the file
// system keeps them, the birth time in nanoseconds and the inode's
// generation number. An inode number freed and given to a new file comes
// back with another birth time or generation, so there a record that was
// removed and made again by someone else never passes for the first. A file
// system with neither (FAT, many network file systems) gives inode numbers
// out again unmarked: device and inode alone prove nothing there.
struct RecordId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::optional<int64_t> birth_ns;
  std::optional<uint64_t> gen;
  // True when a file of this identity cannot be a later file under a reused
  // inode number.
  bool distinct() const { return birth_ns.has_value() || gen.has_value(); }
  friend bool operator==(const RecordId&, const RecordId&) = default;
};

// What a move tells about the record it makes, so that a move killed between
// its record and its rename can be tidied by proof rather than by likeness.
// `Made` comes before the record can be seen under its name where the file
// system makes unnamed files and keeps birth times (else just after it
// appears), and always before the entry moves; `Moved` once the entry lies
// under the record's name in "files"; `Dropped` once the move removed the
// record again (or never got the name). A record noted `Made` and neither
// `Moved` nor `Dropped` is one a killed move may have left.
struct RecordNote {
  enum class Step { Made, Moved, Dropped };
  Step step = Step::Made;
  std::string record;  // <trash>/info/NAME.trashinfo
  RecordId id;
  std::string content;  // the bytes the record holds once written whole
};
using RecordNotes = std::function<void(const RecordNote&)>;

// One entry to move: `name` inside the folder `parent_fd` (a descriptor of
// any kind, O_PATH included, opened without following links). `path` is the
// entry's absolute path as it was chosen: the original location recorded in
// the Trash and shown in logs. When `dev` and `ino` are set, they are the
// identity the entry must still have; an entry found otherwise after the
// move is put back and the move refused. `notes`, when set, hears of the
// record the move makes (see RecordNote).
struct TrashTarget {
  int parent_fd = -1;
  std::string name;
  std::string path;
  std::optional<std::pair<uint64_t, uint64_t>> identity;
  RecordNotes notes;
};

// The outcome of a move to the Trash.
struct Trashed {
  bool moved = false;
  // The name the entry got in the Trash's "files" folder; empty when it was
  // not moved or the route cannot tell.
  std::string name;
  // That "files" folder (the home Trash's, or the one at the top of the
  // entry's mount); empty when not moved or the route cannot tell.
  std::string files_dir;
  // Why it was not moved: an errno value or one of the codes above (the
  // recycle's own code when that route answered); 0 when moved.
  int64_t error = 0;
  explicit operator bool() const { return moved; }
};

struct TrashBackend {
  // The silent move of `target`: none when it was moved (with `out` telling
  // where), else an error code.
  std::function<std::optional<int64_t>(const TrashTarget& target, Trashed& out)> move;
  // Starts the system recycle of `path` and returns; `done` reports its end.
  // Empty where the platform has no such route.
  std::function<void(const std::string& path, RecycleDone done)> recycle;
};

// The system's routes: the freedesktop.org Trash written here for the silent
// move (symbolic links are moved themselves, never what they point to); no
// system recycle.
const TrashBackend& system_backend();

// The account's home Trash in the freedesktop.org layout: $XDG_DATA_HOME/Trash
// when that is an absolute path of the user's own (base::home::is_own_folder),
// else .local/share/Trash in the home (base::home::home_dir: HOME when it is
// the user's own usable folder, else the account's home). Its
// "files" folder holds the trashed entries under their names in the Trash,
// its "info" folder their .trashinfo records. Nothing is created. Empty when
// no absolute location can be formed.
std::string home_trash_dir();

// home_trash_dir() + "/files": where an entry moved to the home Trash lies,
// under the name the move gave it. Empty when home_trash_dir() is.
std::string home_trash_files_dir();

// What a place is to the account's Trash folders: the home Trash (where it
// is or would be made), and any folder named as a Trash (".Trash",
// ".Trash-<digits>", ".Trash/<digits>", names compared ignoring ASCII case),
// a volume's Trash among them. It is told from the place's path and the mount
// table, never by walking the place's folders: the path as given, the same
// folder in its own file system (a bind mount's folder, as the table's root
// field gives it), and the folders an overlay is made of or a FUSE mount
// names as its source (as the table gives them). The Trash folders are known
// once per reading of the mount table and home settings, and known again
// when the table changes, when HOME or XDG_DATA_HOME change, when the home
// Trash's path leads to another folder than before (a Trash made or replaced
// meanwhile) or when a move made a Trash folder. A Trash made later by
// another program is known too: the home Trash by its place, every other by
// its name. A flag is set when any of those paths says so; inside a Trash,
// the innermost Trash on the path decides.
struct TrashPlace {
  bool folder = false;  // a Trash, or its "info", "files" or "expunged"
  bool record = false;  // in a Trash's "info": a record
  bool inside = false;  // elsewhere in a Trash (an entry of "files" and anything below it)
  bool holder = false;  // a folder above the home Trash
  bool any() const { return folder || record || inside || holder; }
  TrashPlace& operator|=(const TrashPlace& o) {
    folder |= o.folder, record |= o.record, inside |= o.inside, holder |= o.holder;
    return *this;
  }
};

// The place of the absolute, normalised `path`. With `resolved` (the path has
// no symbolic link on it, as realpath gives it) the mount that holds it is
// asked (one statx of the path, or of its nearest existing folder) and the
// path is judged where that mount shows it too; otherwise by its text alone.
TrashPlace trash_place(std::string_view path, bool resolved);

// The place of the entry `name` of the open folder `dirfd` as they stand now
// (the entry not followed if a link): what a removal acting relative to that
// folder would take. None when the folder's path cannot be told (it was
// removed).
std::optional<TrashPlace> trash_place_at(int dirfd, const std::string& name);

// True when a mount at `folder` (absolute, normalised, resolved) or below it
// shows a Trash folder, a record, something inside a Trash or a folder above
// the home Trash, as the mount table tells (no mount point is looked at).
bool trash_in_mounts_at_or_below(std::string_view folder);

// The "files" folder of the Trash that an entry at `path` (absolute) would
// go to now: the home Trash's for an entry on its mount, else the one at the
// top of the entry's mount (told by the nearest folder of the path that
// exists). Nothing is created; empty when it cannot be told.
std::string files_dir_for(std::string_view path);

// The Path= value of a .trashinfo record: every byte outside the unreserved
// ASCII set and "/" written as %XX (upper-case hexadecimal).
std::string percent_encoded(std::string_view path);

// The system's text for an errno value ("Permission denied"); empty for the
// codes above.
std::string error_text(int64_t code);

// What remove_record_if found.
enum class RecordTidy {
  Removed,     // it was that very record, without its entry: removed
  Gone,        // no record of that name (its Trash is there)
  NotOurs,     // the name holds another file: left alone
  EntryThere,  // the entry lies in "files" under the record's name: kept
  Unproven,    // it may be ours, but nothing told shows it is: left alone
  Absent,      // its Trash cannot be found (a volume not mounted): left alone
  Failed,      // could not be examined or removed: left alone
};

// Removes the record `record` (<trash>/info/NAME.trashinfo) only when it can
// be shown to be the very file a move made and left without its entry: the
// Trash's "files" folder holds no entry NAME, the file is still of identity
// `id` (device, inode, and the birth time and generation `id` has), and it
// holds exactly `content`, the bytes the move was writing (or, where `id`
// is distinct(), a first part of them: a move killed while writing). Without
// `content` (a record told by an earlier version) only a distinct() identity
// proves it; on a file system without birth times or generations such a
// record is Unproven. A volume mounted again under another device number
// keeps its inode numbers, so there the device is not asked, but only the
// whole of `content` proves the file. Anything else, another program's
// record under that name above all, is left alone.
//
// The record is read through a descriptor held open (so its inode number
// cannot be given out again meanwhile), then set aside under a hidden name
// in "info" that no Trash reader lists, and removed only once that name is
// seen to hold the very file read; a file that took the record's name in
// between is put back under it. A tidy killed with the record set aside is
// finished by the next call for that record.
RecordTidy remove_record_if(std::string_view record, const RecordId& id,
                            const std::optional<std::string>& content);

// For tests: false makes every record by name (O_EXCL), as on a file system
// that cannot make unnamed files; true (the default) makes them unnamed
// wherever the file system can.
void set_unnamed_records(bool allowed);

// Moves `target` to the Trash; moved when it was, else `error` says why.
// - An entry that does not exist (not even as a dangling symbolic link)
//   gives false without a log line.
// - An entry on a read-only volume gives false with a WARN line; no route is
//   tried.
// - When the silent move is refused and the backend has no recycle, false
//   with a WARN line naming the cause. With one: on the main thread, false
//   (waiting there for the recycle could never end); elsewhere the system
//   recycle is asked for and awaited for at most `wait`. A result that
//   arrives later is logged.
// Blocks the calling thread; meant for deletion worker threads.
Trashed move_to_trash(const TrashTarget& target, std::chrono::milliseconds wait = kRecycleWait,
                      const TrashBackend& backend = system_backend());

// True on the process's main thread.
bool is_main_thread();

}  // namespace quorsel::core::platform::trash
