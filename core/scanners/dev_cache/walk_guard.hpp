#pragma once
// What the developer-cache walks share: keeping out of remote file systems
// and sandbox containers without asking the mount table at every folder, and
// an entry's name as text.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/tree_walk.hpp"

namespace quorsel::core::scanners::dev_cache {

// Judges the folders of one tree_walk. A folder on its parent's device has
// its parent's remote answer; the mount table is asked for the root and
// where the device changes only. The sandbox containers of `home` can only
// begin at a folder named "Containers" or "Group Containers", so only those
// (and the root) are looked up.
class WalkGuard {
 public:
  WalkGuard(const std::string& root, const std::optional<std::string>& home);

  // The folder's device when the walk may go into it; none when it lies on a
  // remote file system or in a sandbox container, or cannot be examined.
  std::optional<dev_t> admit(const engine::tree_walk::Entry& e);

  // Call when the walk enters the folder `e` (admitted with device `dev`).
  void entered(const engine::tree_walk::Entry& e, dev_t dev);

 private:
  struct Level {
    std::string prefix;  // the folder's path as the walk writes it, with a final "/"
    dev_t dev = 0;
    bool remote = false;
  };
  const Level* parent_of(const engine::tree_walk::Entry& e) const;

  std::optional<std::string> home_;
  bool root_in_container_ = false;
  std::vector<Level> levels_;  // by depth; [0] is the root
};

// An entry's name as text: the bytes themselves when they are UTF-8, else
// their lossy form.
class NameText {
 public:
  explicit NameText(std::string_view raw);
  NameText(const NameText&) = delete;
  NameText& operator=(const NameText&) = delete;

  std::string_view text;

 private:
  std::string owned_;
};

}  // namespace quorsel::core::scanners::dev_cache
