#pragma once
// Deleting one entry and, when it is a folder, everything below it, without
// ever leaving the mount it lies on. Before the walk, the mount points at the
// entry and below it are taken from the mount table: the walk knows each by
// its path alone and never opens, lists, stats or unlinks one, so a server
// that stopped answering cannot hold it; each is left alone with everything
// in it and counts as busy. The walk goes depth first on the calling
// thread: each folder is opened relative to its parent with O_NOFOLLOW (a
// symbolic link is removed as itself, never followed), and is entered only
// when statx says it belongs to the same mount (STATX_MNT_ID) and the same
// device as the folder holding the entry, so a mount made while the walk
// runs is left alone the same way. Entries that are not folders go with one
// unlinkat each and are never opened, so a FIFO or a device cannot hold the
// walk.
//
// Only the innermost levels keep their descriptors open; a deeper walk gets
// a level back through its child's ".." and checks that it is the same
// folder, so the depth of a tree is bounded by neither descriptors nor stack.

#include <string>

namespace quorsel::core::deletion {

// The kinds of error met while removing, as the failure classes read them.
struct RemoveErrors {
  bool not_permitted = false;  // EPERM
  bool denied = false;         // EACCES
  bool busy = false;           // EBUSY, or a folder on another mount left alone
  bool read_only = false;      // EROFS
  bool other = false;          // anything else (a folder left non-empty, EIO, ...)

  void add(int err);
  bool any() const { return not_permitted || denied || busy || read_only || other; }
};

// Removes the entry `name` of the folder `dirfd` (a descriptor of any kind,
// O_PATH included) with everything below it. When `fix_access` is set, a
// folder of the tree that refuses its owner listing or changing it first gets
// the owner's read, write and search permission (as "chmod u+rwx" would),
// never the folder `dirfd` itself. An entry already gone is no error.
// Reaches the fault point "remove.files" once per folder, after the entries
// of that folder that are not folders were removed.
RemoveErrors remove_tree_at(int dirfd, const std::string& name, bool fix_access);

// The same walk, giving the owner of the entry `name` of `dirfd` and of
// everything below it read and write permission, and search permission on
// folders and on entries someone may execute (as "chmod -R u+rwX" would),
// instead of removing. It stays on the mount of that entry itself: a folder
// or file mounted inside the tree (a bind mount) is neither examined nor
// changed, and counts as busy. Each entry is pinned without following a
// link and changed through that descriptor; links are left as they are.
RemoveErrors repair_owner_access_at(int dirfd, const std::string& name);

}  // namespace quorsel::core::deletion
