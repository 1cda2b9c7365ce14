#pragma once
// Files found by a walk, known by device and inode: a file with several
// names (hard links) is one file, found once with every name the walk met,
// its allocated size and the number of names it has in all. Every finder
// that lists single files (the large files, the installers, the duplicate
// copies) and the post-scan check keep a file by this record, so a file is
// offered only as a whole: every name met and admitted, its bytes once.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <optional>
#include <vector>

namespace quorsel::core::engine::same_file {

// The bytes a file occupies on disk: its 512-byte blocks times 512. What
// removing it frees, and what every finder offers as its size (a sparse
// file's length says nothing about it).
uint64_t allocated_size(const struct stat& st);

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
  struct Hash {
    size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept;
  };
  std::unordered_map<std::pair<dev_t, ino_t>, size_t, Hash> index_;
  std::vector<Named> files_;
};

}  // namespace quorsel::core::engine::same_file
