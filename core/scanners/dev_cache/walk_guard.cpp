/*
 * Keeps a folder walk off remote file systems and out of sandbox containers while asking about
 * mounts as rarely as it can. The walk calls admit on a folder it meets, then entered with the
 * returned device before going down, so that the folder's children can reuse its answer. Those
 * answers sit in levels_, one slot per depth, overwritten as the walk moves to another branch.
 * NameText separately gives an entry's name as valid UTF-8.
 */
#include "core/scanners/dev_cache/walk_guard.hpp"

#include <sys/stat.h>

#include "core/engine/fs_guard.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanners::dev_cache {

WalkGuard::WalkGuard(const std::string& root, const std::optional<std::string>& home) : home_(home) {
  root_in_container_ = engine::fs_guard::is_tcc_sandbox_container(root, home_);
  Level top;
  top.prefix = root;
  if (top.prefix.empty() || top.prefix.back() != '/') top.prefix.push_back('/');
  struct stat st {};
  top.dev = ::stat(root.c_str(), &st) == 0 ? st.st_dev : 0;
  top.remote = engine::fs_guard::is_remote_path(root);
  levels_.push_back(std::move(top));
}

const WalkGuard::Level* WalkGuard::parent_of(const engine::tree_walk::Entry& e) const {
  const size_t d = e.depth - 1;
  // At depth 0 the subtraction above wraps, so the depth is tested before `d` is used as an index.
  if (e.depth == 0 || d >= levels_.size()) return nullptr;
  const Level& level = levels_[d];
  // The walk may judge folders in another order than it enters them: the
  // level counts only when it holds this entry's parent.
  if (e.path.size() != level.prefix.size() + e.name.size()) return nullptr;
  if (e.path.compare(0, level.prefix.size(), level.prefix) != 0) return nullptr;
  return &level;
}

std::optional<dev_t> WalkGuard::admit(const engine::tree_walk::Entry& e) {
  struct stat st {};
  if (!e.lstat(st)) return std::nullopt;
  const Level* parent = parent_of(e);
  // Without a matching parent level, or on another device, the path itself is looked up.
  const bool remote =
      parent != nullptr && parent->dev == st.st_dev ? parent->remote : engine::fs_guard::is_remote_path(e.path);
  if (remote || root_in_container_) return std::nullopt;
  if ((e.name == "Containers" || e.name == "Group Containers") && engine::fs_guard::is_tcc_sandbox_container(e.path, home_)) {
    return std::nullopt;
  }
  return st.st_dev;
}

void WalkGuard::entered(const engine::tree_walk::Entry& e, dev_t dev) {
  if (levels_.size() <= e.depth) levels_.resize(e.depth + 1);
  Level& level = levels_[e.depth];
  level.prefix.assign(e.path);
  level.prefix.push_back('/');
  level.dev = dev;
  // admit returns no device for a remote folder, so one that is entered is local.
  level.remote = false;
}

NameText::NameText(std::string_view raw) {
  if (quorsel::text::is_valid_utf8(raw)) {
    text = raw;
  } else {
    owned_ = quorsel::text::lossy_utf8(raw);
    text = owned_;
  }
}

}  // namespace quorsel::core::scanners::dev_cache
