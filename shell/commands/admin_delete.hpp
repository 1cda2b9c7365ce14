#pragma once
// The privileged retry of the paths a deletion run could not remove.
//
// Stage 1 (only where sudo's PAM files enable Touch ID and a finger is
// enrolled): the engine's sudo deletion (core/deletion/privileged/sudo_delete.hpp). Stage 2,
// alone or for what stage 1 left: the administrator dialog
// (core/platform/admin_auth.hpp) is asked once, then the paths are removed
// as root in batches of 64, each path re-checked by root first (canonical
// parent, no final link, same device and inode) and removed with
// `rm -rf --one-file-system --` from its parent; the paths are arguments of a
// fixed script, never part of its text. Simulator volumes never reach `rm`
// here: they are reported failed as stage 1 left them.
//
// The route reports on a DeleteMessage stream read like a deletion run's,
// ending with msg::Finished, and hands back a flag that is set when the user
// cancelled the dialog or the rights were refused.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deletion/delete_message.hpp"

namespace quorsel::core::deletion::privileged {
struct SimulatorServices;
}

namespace quorsel::shell::admin_delete {

using core::deletion::AdminPath;
using core::deletion::DeleteReceiver;
using Flag = std::shared_ptr<std::atomic<bool>>;

// The dialog's prompt, the same in both languages.
inline constexpr std::string_view kPromptText =
    "quorsel 需要管理员权限才能删除刚才失败的系统保护项目。请输入登录密码确认。";
inline constexpr size_t kBatchSize = 64;

// What the route reads from the machine; the defaults are the real places.
struct Environment {
  std::vector<std::string> pam_files;  // empty: sudo's own PAM files
  std::shared_ptr<const core::deletion::privileged::SimulatorServices> sim;  // null: the defaults
};

// A non-comment line whose first word is "auth" and that names "pam_tid.so".
bool pam_tid_configured(const std::vector<std::string>& pam_files);

struct RouteFlags {
  bool pam_tid = false;
  bool enrolled = false;
  bool touch_id() const { return pam_tid && enrolled; }
};

// The route decision (runs `bioutil -r` only when pam_tid is configured).
RouteFlags decide_route(const Environment& env);

// Starts the route for `items` and returns the refused flag. An empty list
// starts nothing, leaves `slot` alone and returns a flag that stays false.
Flag start_admin_delete(std::vector<AdminPath> items, bool en, std::optional<DeleteReceiver>& slot, Flag stop,
                        Environment env = {});

}  // namespace quorsel::shell::admin_delete
