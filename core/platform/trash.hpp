#pragma once
// Moving one entry to the user's Trash.
//
// Two routes are tried in turn. The silent move writes the freedesktop.org
// Trash itself: the home Trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) for an entry on the home Trash's own mount, else the
// Trash at the top of the entry's mount ($topdir/.Trash/$uid or
// $topdir/.Trash-$uid). The entry is given as a folder descriptor, opened by
// the caller without following links, and a name in it; nothing is moved by
// path. When the silent move is refused, the system recycle is asked for: a
// request that completes on the main thread, possibly after an authorisation
// dialog, and that the caller waits for. This platform has no such route, so
// the system backend answers it with failure at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorsel::core::platform::trash {

inline constexpr std::chrono::milliseconds kRecycleWait = std::chrono::seconds(300);

// Reports the end of a system recycle: none on success, else the error code.
// It may be called from any thread at any time, also after the caller gave
// up waiting; calls after the first are ignored.
using RecycleDone = std::function<void(std::optional<int64_t> error)>;

// One entry to move: `name` inside the folder `parent_fd` (a descriptor of
// any kind, O_PATH included, opened without following links). `path` is the
// entry's absolute path as it was chosen: the original location recorded in
// the Trash and shown in logs. When `dev` and `ino` are set, they are the
// identity the entry must still have; an entry found otherwise after the
// move is put back and the move refused.
struct TrashTarget {
  int parent_fd = -1;
  std::string name;
  std::string path;
  std::optional<std::pair<uint64_t, uint64_t>> identity;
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
  explicit operator bool() const { return moved; }
};

struct TrashBackend {
  // The silent move of `target`: none when it was moved (with `out` telling
  // where), else an error code.
  std::function<std::optional<int64_t>(const TrashTarget& target, Trashed& out)> move;
  // Starts the system recycle of `path` and returns; `done` reports its end.
  std::function<void(const std::string& path, RecycleDone done)> recycle;
};

// The system's routes: the freedesktop.org Trash written here for the silent
// move (symbolic links are moved themselves, never what they point to), and a
// system recycle that answers failure.
const TrashBackend& system_backend();

// The account's home Trash in the freedesktop.org layout: $XDG_DATA_HOME/Trash
// when that is an absolute path, else .local/share/Trash in HOME (in the
// account's home when HOME is unset or not absolute). Its
// "files" folder holds the trashed entries under their names in the Trash,
// its "info" folder their .trashinfo records. Nothing is created. Empty when
// no absolute location can be formed.
std::string home_trash_dir();

// home_trash_dir() + "/files": where an entry moved to the home Trash lies,
// under the name the move gave it. Empty when home_trash_dir() is.
std::string home_trash_files_dir();

// The Path= value of a .trashinfo record: every byte outside the unreserved
// ASCII set and "/" written as %XX (upper-case hexadecimal).
std::string percent_encoded(std::string_view path);

// Moves `target` to the Trash; moved when it was.
// - An entry that does not exist (not even as a dangling symbolic link)
//   gives false without a log line.
// - An entry on a read-only volume gives false with a WARN line; no route is
//   tried.
// - When the silent move is refused: on the main thread, false (waiting there
//   for the recycle could never end); elsewhere the system recycle is asked
//   for and awaited for at most `wait`. A result that arrives later is logged.
// Blocks the calling thread; meant for deletion worker threads.
Trashed move_to_trash(const TrashTarget& target, std::chrono::milliseconds wait = kRecycleWait,
                      const TrashBackend& backend = system_backend());

// True on the process's main thread.
bool is_main_thread();

}  // namespace quorsel::core::platform::trash
