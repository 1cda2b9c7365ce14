#pragma once
// Files found by a walk, known by device and inode: a file with several
// names (hard links) is one file, found once with every name the walk met,
// its allocated size and the number of names it has in all. Every finder
// that lists single files (the large files, the installers, the duplicate
// copies) and the post-scan check keep a file by this record, so a file is
// offered only as a whole: every name met and admitted, its bytes once.
//
// What removing a file frees: nothing while it keeps a name elsewhere, and
// of its allocated bytes only those it shares with no other file. Blocks a
// file shares with a clone (a copy made by reflink) or a snapshot stay on
// disk when it goes; where the file system can share blocks, the extent map
// tells which (`shared_bytes`).

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <optional>
#include <vector>

namespace quorsel::core::engine::same_file {

// The bytes a file occupies on disk: its 512-byte blocks times 512 (a
// sparse file's length says nothing about it).
uint64_t allocated_size(const struct stat& st);

// True when files on the file system of the open descriptor `fd` (on device
// `dev`) can share blocks with one another: btrfs, xfs, bcachefs and ocfs2,
// by the file-system type (statfs), remembered per thread for the last
// device asked about. ext4, tmpfs and the rest never share.
bool may_share_blocks(int fd, dev_t dev);

// The part of a regular file's allocated bytes (allocated_size of `st`, its
// status) that it shares with other files: the extents its extent map
// (FIEMAP) marks shared, in proportion to all its extents. 0 where the file
// system cannot share blocks, or when the file cannot be opened (without
// following a link, without blocking) as the file `st` describes or its map
// cannot be read. `_at` opens `name` in the folder `dir_fd`.
uint64_t shared_bytes(const std::string& path, const struct stat& st);
uint64_t shared_bytes_at(int dir_fd, const char* name, const struct stat& st);

// What removing the last name of the regular file at `path` frees:
// allocated_size(st) less shared_bytes.
uint64_t own_size(const std::string& path, const struct stat& st);

// A file's identity (device, inode) as a hash key.
struct IdHash {
  size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept;
};

// A file with several names, as a walk of folders met it: once per folder
// listing, with the number of its names in that listing.
struct Linked {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t bytes = 0;  // allocated bytes
  uint64_t own = 0;    // of those, the ones no other file shares
  uint64_t links = 2;  // the names it has in all
  uint64_t names = 1;  // the names of it met
};

// The files with several names met while measuring folder trees, each once,
// with every name of it met counted: a file's bytes count once however many
// of its names lie below a folder, and removing the folder frees them only
// when every name of it lies below. Holds only such files, so its memory
// grows with the files that have several names, not with the files walked.
class NameTally {
 public:
  // One more sighting of `file` with `file.names` names.
  void add(const Linked& file);
  void merge(const NameTally& other);
  // Allocated bytes of the files, each once.
  uint64_t bytes() const;
  // The own bytes of the files whose every name was met.
  uint64_t freed() const;
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  // Calls `f(const Linked&)` for each file, with the names met in all.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, e] : files_) f(Linked{id.first, id.second, e.bytes, e.own, e.links, e.names});
  }

 private:
  struct Entry {
    uint64_t bytes = 0;
    uint64_t own = 0;
    uint64_t links = 0;
    uint64_t names = 0;
  };
  std::unordered_map<std::pair<dev_t, ino_t>, Entry, IdHash> files_;
};

// One file and the names of it a walk met, in walk order.
struct Named {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;  // the first is the one the file is shown by
  uint64_t size = 0;               // allocated bytes (allocated_size)
  uint64_t length = 0;             // its length in bytes
  uint64_t links = 1;              // the names the file has in all

  // True when the walk met every name of the file: removing them frees its
  // space; with a name left elsewhere, removing these frees nothing.
  bool all_names_found() const { return names.size() >= links; }
  // The names the file has that the walk did not meet.
  uint64_t names_elsewhere() const { return all_names_found() ? 0 : links - names.size(); }
};

// What a file with several names is listed as: "~/rel/first 等 N 个名称"
// with the first name met below `home`, else its file name; never a path, so
// no name of the file stands for the whole item. `first` is display text.
std::string names_label(std::string_view first, std::string_view home, uint64_t names);

// The words a file's item adds to its description when the file has
// `names` names, all of them offered: " · 共 N 个名称（硬链接），删除时一并删除".
std::string names_note(uint64_t names);
// Why a file with `elsewhere` names the walk did not meet is not offered.
std::string names_elsewhere_reason(uint64_t elsewhere);

// The gate's verdict on a whole file: none when it admits every one of
// `names` with `category`, else the reason it gives for the first name it
// refuses. A file is offered only when every name of it is admitted:
// removing the others would free nothing.
std::optional<std::string> refusal(const std::vector<std::string>& names, std::string_view category);

// Gathers found files by device and inode, in the order first met.
class ByInode {
 public:
  // Adds `path` with its status (its final link not followed): a new file,
  // sized by its allocated bytes (answers true), or one more name of a file
  // already met (answers false).
  bool add(std::string path, const struct stat& st);
  std::vector<Named> take() { return std::move(files_); }

 private:
  std::unordered_map<std::pair<dev_t, ino_t>, size_t, IdHash> index_;
  std::vector<Named> files_;
};

}  // namespace quorsel::core::engine::same_file
