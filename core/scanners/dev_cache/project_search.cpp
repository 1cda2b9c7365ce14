// Project folders: the fixed project roots below the home, the bounded
// search for folders of one name, and the skip patterns of the .DS_Store walk.

#include <sys/stat.h>

#include <algorithm>

#include "core/base/path.hpp"
#include "core/engine/tree_walk.hpp"
#include "core/safety/safety.hpp"
#include "core/scanners/dev_cache.hpp"
#include "core/scanners/dev_cache/walk_guard.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanners::dev_cache {

namespace {

constexpr std::array<std::string_view, 3> kProjectRoots = {
    "Downloads/myproject/workspace",
    "Downloads/myStudy/project",
    "FrontProject",
};

bool is_vcs_name(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

// `p` without its components before the last `n` ("/a/b/./c/d", 2 -> "c/d");
// the whole of `p` when it has no more than `n`.
std::string_view last_components(std::string_view p, unsigned n) {
  size_t end = p.size();
  while (n > 0) {
    while (end > 0 && p[end - 1] == '/') --end;
    if (end == 0) return p;
    const size_t slash = p.rfind('/', end - 1);
    const std::string_view comp = p.substr(slash == std::string_view::npos ? 0 : slash + 1,
                                           end - (slash == std::string_view::npos ? 0 : slash + 1));
    if (slash == std::string_view::npos) return p;
    if (comp != ".") --n;
    end = slash;
  }
  return p.substr(end + 1);
}

}  // namespace

std::vector<std::string> get_project_search_paths(const std::optional<std::string>& home) {
  std::vector<std::string> roots;
  if (!home || home->empty()) return roots;
  for (std::string_view rel : kProjectRoots) {
    std::string root = base::path::join(*home, rel);
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0) roots.push_back(std::move(root));
  }
  return roots;
}

std::vector<std::string> search_dirs_with_mode(const std::string& root, std::string_view name, unsigned max_depth,
                                               SearchMode mode) {
  return search_dirs_with_mode(root, name, max_depth, mode, engine::fs_guard::scanner_home());
}

std::vector<std::string> search_dirs_with_mode(const std::string& root, std::string_view name, unsigned max_depth,
                                               SearchMode mode, const std::optional<std::string>& home) {
  std::vector<std::string> found;
  if (!is_folder(root) || max_depth == 0) return found;
  WalkGuard guard(root, home);
  // Whether the folder entered at each level lies in a managed tree (only
  // the root can; an entered folder never does).
  const bool root_managed = safety::is_manifest_managed_path(root);

  engine::tree_walk::Visitor visitor;
  visitor.enter_dir = [&](const engine::tree_walk::Entry& e) {
    // 1. Remote file systems and sandbox containers.
    const auto dev = guard.admit(e);
    if (!dev) return false;
    const NameText entry_name(e.name);
    // 2. Version-control folders.
    if (is_vcs_name(entry_name.text)) return false;
    const bool named = entry_name.text == name;
    // 3. In mode 1 the sought name is admitted as it is.
    if (!(named && mode == SearchMode::AdmitName)) {
      // 4. Managed trees: the parent's answer, or a marker that ends at this
      // folder, which lies within its last three components.
      const bool parent_managed = e.depth == 1 && root_managed;
      if (parent_managed || safety::is_manifest_managed_path(last_components(e.path, 3))) return false;
    }
    // A match is reported and not entered: whatever it holds would lie
    // below it and be dropped anyway.
    if (named) {
      found.push_back(e.path);
      return false;
    }
    if (e.depth >= max_depth) return false;
    guard.entered(e, *dev);
    return true;
  };
  engine::tree_walk::walk(root, visitor);

  const std::vector<bool> keep = outermost_paths(found);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (size_t k = 0; k < found.size(); ++k) {
    if (keep[k]) out.push_back(std::move(found[k]));
  }
  return out;
}

bool should_skip_dir_entry(std::string_view name, std::string_view p, std::span<const std::string_view> patterns) {
  // The path's last component as bytes; when it is plain ASCII without
  // backslashes it is also the last component of the path's text, and a
  // suffix pattern whose own last component differs cannot match.
  const std::string_view tail = p.substr(p.rfind('/') + 1);
  const bool plain_tail = std::all_of(tail.begin(), tail.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\\';
  });
  std::optional<std::string> text;  // built at most once, when needed
  for (std::string_view pattern : patterns) {
    const size_t slash = pattern.rfind('/');
    if (slash == std::string_view::npos) {
      if (name == pattern) return true;
      continue;
    }
    if (plain_tail && tail != pattern.substr(slash + 1)) continue;
    if (!text) {
      text = base::path::text(p);
      std::replace(text->begin(), text->end(), '\\', '/');
    }
    const std::string_view t = *text;
    if (t.size() > pattern.size() && t.ends_with(pattern) && t[t.size() - pattern.size() - 1] == '/') return true;
  }
  return false;
}

}  // namespace quorsel::core::scanners::dev_cache
