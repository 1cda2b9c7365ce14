// The Trash's own folders: never removed, wherever they lie, so that no
// choice can take a Trash's records from its entries.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/base/path.hpp"
#include "core/platform/trash.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::core::safety {

// The marks are tested in a fixed order, so a place with several set gets the first that matches:
// folder, then record, then holder. Unknown means that the platform gave no answer, and it is kept
// apart from None, where it answered with no mark set.
TrashRole trash_role_at(int dirfd, const std::string& name) {
  const auto place = platform::trash::trash_place_at(dirfd, name);
  if (!place) return TrashRole::Unknown;
  if (place->folder) return TrashRole::Folder;
  if (place->record) return TrashRole::Record;
  if (place->holder) return TrashRole::Holder;
  return TrashRole::None;
}

// No verdict means only that this check has no objection. A folder that merely holds a Trash
// passes here; holds_trash answers for it.
std::optional<SafetyVerdict> check_trash_folders(std::string_view p, std::string_view shown, bool resolved) {
  if (!base::path::is_absolute(p)) return std::nullopt;
  const auto place = platform::trash::trash_place(p, resolved);
  if (place.folder) {
    return SafetyVerdict::blocked(fmt::format("废纸篓自身的目录（废纸篓及其 info、files、expunged），拒绝删除: {}", shown));
  }
  if (place.record) return SafetyVerdict::blocked(fmt::format("废纸篓的删除记录（info 中的记录），拒绝删除: {}", shown));
  return std::nullopt;
}

bool holds_trash(std::string_view folder, bool resolved) {
  if (!base::path::is_absolute(folder)) return false;
  if (platform::trash::trash_place(folder, resolved).holder) return true;
  struct stat st {};
  // For user id 1000 the names are ".Trash" and ".Trash-1000". lstat makes a dangling link of
  // either name count too.
  for (const std::string& name : {std::string(".Trash"), ".Trash-" + std::to_string(::getuid())}) {
    if (::lstat(base::path::join(folder, name).c_str(), &st) == 0) return true;
  }
  return resolved && platform::trash::trash_in_mounts_at_or_below(folder);
}

}  // namespace quorsel::core::safety
