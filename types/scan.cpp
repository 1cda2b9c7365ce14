/*
 * Looks up advice levels by name and edits the members of a finding, keeping the list of times in
 * step with the list of paths.
 */
#include "types/scan.hpp"

#include <stdexcept>

namespace quorsel::domain {

std::optional<Recommend> recommend_from_name(std::string_view name) {
  for (auto r : {Recommend::Safe, Recommend::CacheOnly, Recommend::Caution, Recommend::Advanced}) {
    if (recommend_name(r) == name) return r;
  }
  return std::nullopt;
}

void ScanItem::add_member(std::string member_path, int64_t mtime) {
  batch_paths.push_back(std::move(member_path));
  batch_mtimes.push_back(mtime);
}

void ScanItem::add_member(std::string member_path) {
  batch_paths.push_back(std::move(member_path));
  // Two paths with two times become three paths, and the resize adds a third time of 0.
  if (!batch_mtimes.empty()) batch_mtimes.resize(batch_paths.size(), 0);
}

void ScanItem::remove_member(size_t index) {
  if (index >= batch_paths.size()) throw std::out_of_range("ScanItem::remove_member");
  batch_paths.erase(batch_paths.begin() + static_cast<std::ptrdiff_t>(index));
  // The times may be an empty list, so their index is checked apart from the paths'.
  if (index < batch_mtimes.size()) batch_mtimes.erase(batch_mtimes.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace quorsel::domain
