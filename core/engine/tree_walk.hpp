#pragma once
// A walk of a folder tree on the calling thread, depth first, the entries of
// each folder in listing order. Symbolic links below the root are never
// followed (the root itself is, unless walk is told not to); a folder that is
// one of its own ancestors (a bind mount into itself) is not entered again.
// Folders that cannot be opened or read and entries that vanish are left out
// silently.
//
// The open folders are an explicit stack, never a recursion, so the depth of
// a tree costs heap, not the calling thread's stack: any depth the file
// system holds is walked, also on a small thread stack.
//
// Subfolders are opened relative to their parent's descriptor without
// following links, so a folder swapped for a link while the walk runs is not
// entered. Only the first kHeldDepth levels keep their descriptors open while
// their subtrees are walked; a deeper folder gives its descriptor up and is
// reopened afterwards by path (through its child's ".." where the path is
// longer than the system opens), and continued only when it is still the
// same folder (device and inode).

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace quorsel::core::engine::tree_walk {

inline constexpr unsigned kHeldDepth = 96;

struct Entry {
  const std::string& path;  // the root joined with the names down to this entry
  std::string_view name;    // the final component, followed by a NUL in memory
  unsigned depth;           // 1 for the root's children
  bool is_dir;              // by its own type: a link to a folder is neither
  bool is_file;             // a regular file by its own type
  int dir_fd;               // the descriptor of the folder that holds it

  // The entry's own status (a final link is not followed); false when it
  // cannot be read.
  bool lstat(struct stat& st) const;
};

struct Visitor {
  // Asked before a folder is entered; false prunes it (it is not yielded).
  std::function<bool(const Entry&)> enter_dir;
  // Every entry that is not a folder: regular files, links, special files.
  std::function<void(const Entry&)> other;
};

// With `follow_root` false a root that is a symbolic link is not walked.
void walk(const std::string& root, const Visitor& visitor, bool follow_root = true);

}  // namespace quorsel::core::engine::tree_walk
