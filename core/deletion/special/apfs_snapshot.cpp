/*
 * Reduces a snapshot name to its bare stamp, checks it, and has tmutil delete it in at most two
 * attempts: first with the process's own rights, then, after a privilege failure outside root,
 * through osascript. The stamp check must come before both, because the same stamp is later placed
 * in a shell command inside an AppleScript literal. The wording of the first attempt's error
 * output decides whether the second is made. No state is kept between calls.
 */
#include "core/deletion/special/apfs_snapshot.hpp"

#include <unistd.h>

#include "core/base/i18n.hpp"
#include "core/base/process.hpp"
#include "core/deletion/special/tool_arg.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::special {
namespace {

constexpr std::string_view kFullPrefix = "com.apple.TimeMachine.";
constexpr std::string_view kFullSuffix = ".local";
constexpr size_t kMaxStamp = 64;

// Spaces, quotes, semicolons and dollar signs are all left out, so an accepted stamp stays one
// plain word to a shell.
bool stamp_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string decoded_trimmed(const std::string& bytes) {
  return std::string(text::trim_ascii_space(text::lossy_utf8(bytes)));
}

// The text inside an AppleScript string literal.
std::string applescript_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The backslash goes in before the character, so a"b becomes a\"b and the quote does not end
    // the literal early.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string snapshot_stamp(std::string_view name) {
  // The prefix has 22 bytes and the suffix 6, so from 28 bytes on they cannot overlap and the
  // length computed below cannot wrap round. A name of exactly 28 gives an empty stamp.
  if (name.size() >= 28 && name.substr(0, kFullPrefix.size()) == kFullPrefix &&
      name.substr(name.size() - kFullSuffix.size()) == kFullSuffix) {
    return std::string(name.substr(kFullPrefix.size(), name.size() - kFullPrefix.size() - kFullSuffix.size()));
  }
  return std::string(name);
}

bool is_valid_snapshot_stamp(std::string_view stamp) {
  if (stamp.size() > kMaxStamp || !is_safe_tool_name(stamp)) return false;
  for (char c : stamp) {
    if (!stamp_char(c)) return false;
  }
  return true;
}

bool is_permission_denied(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view phrase :
       {"operation not permitted", "permission denied", "must be run as root", "not authorized", "authorization"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Result<void> delete_snapshot(std::string_view name, std::optional<uint32_t> effective_uid) {
  const std::string stamp = snapshot_stamp(name);
  if (!is_valid_snapshot_stamp(stamp)) return Err{base::i18n::fill("非法的快照时间戳: {}", {text::lossy_utf8(stamp)})};

  base::process::Options options;
  // is_permission_denied searches for English phrases, so the tool's messages must not be
  // translated.
  options.c_locale = true;
  const auto out = base::process::run({"tmutil", "deletelocalsnapshots", stamp}, options);
  if (!out.started()) return Err{base::i18n::fill("执行 tmutil 失败: {}", {out.error})};
  if (out.success()) return {};

  const std::string err = decoded_trimmed(out.err);
  const uint32_t euid = effective_uid.value_or(static_cast<uint32_t>(::geteuid()));
  // A password would not cure any other kind of failure, and root has no higher privilege left to
  // ask for.
  if (!is_permission_denied(err) || euid == 0) {
    return Err{base::i18n::fill("删除快照失败: {}（可执行 sudo tmutil deletelocalsnapshots {} 重试）", {err, stamp})};
  }

  // Once more through the system's password dialog. The stamp passed the
  // character test above, so it cannot leave the quoted command.
  const std::string command = base::i18n::fill("/usr/bin/tmutil deletelocalsnapshots {}", {stamp});
  const std::string script =
      base::i18n::fill("do shell script \"{}\" with administrator privileges", {applescript_escape(command)});
  const auto admin = base::process::run({"osascript", "-e", script}, options);
  if (!admin.started()) return Err{base::i18n::fill("无法发起管理员授权: {}", {admin.error})};
  if (admin.success()) return {};
  return Err{base::i18n::fill("删除快照需要管理员权限，授权未完成或被取消: {}（也可执行 sudo tmutil deletelocalsnapshots {}）",
                        {decoded_trimmed(admin.err), stamp})};
}

}  // namespace quorsel::core::deletion::special
