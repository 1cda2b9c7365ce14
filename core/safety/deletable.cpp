/*
 * Judges a path by its text first and its owner second; lstat looks at a symbolic link itself, and
 * when it fails the path counts as deletable without a note.
 */
#include "core/safety/deletable.hpp"

#include <sys/stat.h>

#include "core/safety/safety.hpp"

namespace quorsel::core::safety {

std::pair<bool, std::string> check_deletable(std::string_view p, uid_t effective_uid) {
  if (p.starts_with("snapshot:")) return {true, ""};
  if (safety::is_critical_system_path(p)) return {false, "SIP保护: 此路径受 macOS 系统保护，任何权限均无法删除"};
  struct stat st {};
  if (::lstat(std::string(p).c_str(), &st) == 0 && st.st_uid == 0 && effective_uid != 0) {
    return {true, "root 属主：需要管理员权限（提权删除）"};
  }
  return {true, ""};
}

}  // namespace quorsel::core::safety
