#pragma once
// Small helpers shared by the uninstall_*.cpp files; not for other modules.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/safety/fold.hpp"
#include "types/scan.hpp"

namespace quorsel::core::apps::uninstall::detail {

// A folder, symbolic links followed.
inline bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder by its own type: a symbolic link is not one.
inline bool is_own_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file, symbolic links followed.
inline bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Its metadata can be read, symbolic links followed.
inline bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The entry's own length (a symbolic link not followed), 0 when unreadable.
inline uint64_t own_length(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && safety::fold::ascii_lower(a) == safety::fold::ascii_lower(b);
}

// The name without every trailing ".app".
inline std::string_view strip_app(std::string_view name) {
  while (name.ends_with(".app")) name.remove_suffix(4);
  return name;
}

// The entries of `folder` with their file names (bytes), in listing order;
// nothing when it is not a folder or cannot be listed in time.
inline std::vector<std::pair<std::string, std::string>> named_entries(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!is_dir(folder)) return out;
  const auto entries = engine::read_dir_with_timeout(folder);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (auto name = base::path::file_name(e)) out.emplace_back(e, std::move(*name));
  }
  return out;
}

// An unselected item with the given fields and no member times.
inline domain::ScanItem scan_item(std::string path, uint64_t size, std::string category, domain::Recommend recommend,
                                  std::string description, std::vector<std::string> members = {}) {
  domain::ScanItem it;
  it.path = std::move(path);
  it.size_bytes = size;
  it.category = std::move(category);
  it.selected = false;
  it.deletable = true;
  it.recommend = recommend;
  it.description = std::move(description);
  it.batch_paths = std::move(members);
  return it;
}

}  // namespace quorsel::core::apps::uninstall::detail
