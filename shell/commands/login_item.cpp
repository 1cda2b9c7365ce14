#include "shell/commands/login_item.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/atomic_write.hpp"
#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "core/base/unicode.hpp"
#include "core/platform/platform.hpp"
#include "types/text.hpp"

namespace quorsel::shell::commands {

namespace {

std::string xml_text(std::string_view s) {
  std::string out;
  for (const char c : text::lossy_utf8(s)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> own_program() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Err{std::strerror(errno)};
  return std::string(buf, static_cast<size_t>(n));
}

core::base::process::Options tool_options() {
  core::base::process::Options o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLoginToolLimit);
  return o;
}

// "gui/" and the user's numeric id as `id -u` prints it; the id is empty when
// `id` cannot run or prints no valid UTF-8.
std::string gui_domain() {
  const auto r = core::base::process::run({"id", "-u"}, tool_options());
  std::string uid;
  if (r.started() && text::is_valid_utf8(r.out)) uid = std::string(core::base::unicode::trim_white_space(r.out));
  return "gui/" + uid;
}

// `launchctl VERB DOMAIN AGENT`; its outcome is not looked at (the file in
// place is what counts at the next login).
void launchctl(const char* verb, const std::string& agent) {
  const auto r = core::base::process::run(
      {"launchctl", verb, gui_domain(), text::is_valid_utf8(agent) ? agent : std::string()}, tool_options());
  if (!r.success()) core::base::logger::infof("[login-item] launchctl {} 未成功（忽略）", verb);
}

bool exists_following(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string login_agent_path() {
  const std::string home = core::base::home::home_dir();
  if (home.empty()) return {};  // no home: no login item, never one in a shared folder
  return core::base::path::join(home, "Library/LaunchAgents/com.quorsel.desktop.plist");
}

std::string login_agent_plist(std::string_view program) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key><array><string>{}</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "</dict>\n"
      "</plist>\n",
      kLoginItemLabel, xml_text(program));
}

bool launch_at_login_get() { return exists_following(login_agent_path()); }

Result<void> launch_at_login_set(bool enabled) {
  const std::string agent = login_agent_path();
  if (agent.empty()) return Err{"无法确定用户主目录，登录项未设置"};
  if (!enabled) {
    if (!exists_following(agent)) return {};
    launchctl("bootout", agent);
    if (::unlink(agent.c_str()) != 0) return Err{fmt::format("移除登录项失败：{}", std::strerror(errno))};
    return {};
  }

  if (exists_following(agent)) return {};
  auto program = own_program();
  if (!program) return Err{fmt::format("无法定位可执行文件：{}", program.error())};
  const auto folder = core::base::path::parent(agent);
  if (!folder || folder->empty()) return Err{"LaunchAgents 路径无效"};
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return Err{ec.message()};
  // Through a temporary file and a rename: a dangling link at the agent path
  // is replaced, never written through to wherever it points.
  if (auto written = core::base::atomic_write::atomic_write(agent, login_agent_plist(*program)); !written) {
    return Err{fmt::format("写入登录项失败：{}", written.error())};
  }
  launchctl("bootstrap", agent);
  return {};
}

}  // namespace quorsel::shell::commands
