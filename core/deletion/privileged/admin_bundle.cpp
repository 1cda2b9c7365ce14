/*
 * Turns a bundle path into a pinned target and has root remove it, trying one route after another.
 * sudo_remove_app checks the path as given, resolves its parent and tests the result again before
 * it starts any route. The sudo routes pass the removal script and its arguments as an argument
 * vector; the osascript route packs them into one string, quoted first for the shell and then for
 * AppleScript. A refusal at the checks returns the default BundleRemoval: nothing removed, no
 * prompt shown.
 */
#include "core/deletion/privileged/admin_bundle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "core/platform/admin_auth.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/system_places.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::privileged {

namespace {

namespace auth = platform::admin_auth;

std::string one_line(std::string_view s) {
  std::string out(text::trim_ascii_space(s));
  for (char& ch : out) {
    if (ch == '\n') ch = ' ';
  }
  return out;
}

// Trailing slashes go so that appending "/Applications/" gives no empty component: "/Users/a//"
// becomes "/Users/a". A lone "/" is kept.
std::string home_text() {
  std::string h = text::lossy_utf8(base::home::home_dir());
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

// The root command's tail: the fixed script and the pinned bundle.
std::vector<std::string> root_command(const PinnedPath& target) {
  // bash -c takes the word after the script as $0, so "quorsel" fills that place and the parent,
  // name and identity arrive as $1 to $3. Without it they would shift by one.
  std::vector<std::string> argv{"/bin/bash", "-c", recheck_remove_script(), "quorsel"};
  for (auto& a : recheck_remove_args({target})) argv.push_back(std::move(a));
  return argv;
}

// A failed read gives empty text, which the polling loop takes as "no marker yet".
std::string read_log(const std::string& p) {
  auto r = base::file_io::read_file(p);
  return r.ok() ? text::lossy_utf8(r.value()) : std::string();
}

SudoRmResult error(std::string text) { return {SudoRmResult::Kind::Error, std::move(text)}; }

// A result reached after sudo was started: the user was asked.
SudoRmResult prompted(SudoRmResult r) {
  r.prompted = true;
  return r;
}

// Runs sudo under `script` with its output in a private log, and polls both the child and the log.
// It ends when the child exits, when the password marker appears or at the deadline; each way out
// unlinks the log.
SudoRmResult run_touch_id(const PinnedPath& target, const BundleRouteOptions& options) {
  auto log = create_private_temp_file("quorsel_tid", "log");
  if (!log) return error(std::string("无法创建临时日志: ") + std::strerror(errno));
  // The duplicate shares the log's file offset, so what the child writes to stdout and stderr
  // follows on instead of overwriting.
  base::UniqueFd err_fd(::fcntl(log->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!err_fd) {
    // Saved before unlink, which may change errno.
    const int e = errno;
    ::unlink(log->path.c_str());
    return error(std::string("无法复制日志句柄: ") + std::strerror(e));
  }
  base::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // `script` writes its own transcript to /dev/null; what sudo prints in the pseudo-terminal also
  // reaches stdout, and so the log.
  std::vector<std::string> argv{"/usr/bin/script", "-q", "/dev/null", "/usr/bin/sudo", "-p",
                                std::string(kSudoPasswordMarker)};
  for (auto& a : root_command(target)) argv.push_back(std::move(a));
  std::string start_error;
  const auto pid = base::process::spawn_attached(argv, null_in.get(), log->fd.get(), err_fd.get(), start_error);
  err_fd.reset();
  if (!pid) {
    ::unlink(log->path.c_str());
    return error("无法启动 script/sudo: " + start_error);
  }
  // The wait after SIGKILL reaps the child, so no zombie stays behind.
  auto stop_child = [&] {
    ::kill(*pid, SIGKILL);
    return base::process::wait_for(*pid);
  };

  const auto deadline = std::chrono::steady_clock::now() + options.touch_id_deadline;
  base::process::Output ended;
  bool saw_marker = false;
  for (;;) {
    std::string wait_error;
    // Looked at before the deadline, so a child that has already ended is judged by its exit
    // status even when time is up.
    if (auto done = base::process::try_wait(*pid, wait_error)) {
      ended = *done;
      break;
    }
    // No result and no error text means the child is still running; only a non-empty text is a
    // failed wait.
    if (!wait_error.empty()) {
      stop_child();
      ::unlink(log->path.c_str());
      return prompted(error("等待 sudo 失败: " + wait_error));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stop_child();
      ::unlink(log->path.c_str());
      return prompted(error("等待 Touch ID 超时（60s）"));
    }
    if (read_log(log->path).find(kSudoPasswordMarker) != std::string::npos) {
      ended = stop_child();
      saw_marker = true;
      break;
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  // read_log opens the log by path, so this must come before the unlink.
  const std::string text = read_log(log->path);
  ::unlink(log->path.c_str());
  if (saw_marker) return prompted(error("Touch ID 未通过、sudo 要求密码（pty 内不可见），改走系统弹窗"));
  if (ended.success()) return prompted({SudoRmResult::Kind::Removed, {}});
  base::logger::warnf("[trash-sudo] sudo 退出码 {} — {}",
                exit_code_form(ended.status == base::process::Status::Exited, ended.exit_code), one_line(text));
  return prompted({SudoRmResult::Kind::NotRemoved, {}});
}

}  // namespace

// Example: it's becomes 'it'\''s': the quoting is closed, an escaped quote added, and the quoting
// opened again. An empty string gives '', still one argument.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (const char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += "'";
  return out;
}

// AppleScript takes this layer of escapes off again, so the shell receives `command` unchanged:
// a"b\c is written a\"b\\c.
std::string admin_move_applescript(std::string_view command) {
  std::string escaped;
  for (const char ch : command) {
    if (ch == '\\' || ch == '"') escaped += '\\';
    escaped += ch;
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

// Each prefix must end in "/", or "/Applications" would also admit "/ApplicationsOld/X.app". An
// empty prefix is skipped because every string starts with it.
bool bundle_form_ok(std::string_view p, const std::vector<std::string>& app_folders) {
  bool under = false;
  for (const auto& f : app_folders) under = under || (!f.empty() && p.starts_with(f));
  if (!under || !p.ends_with(".app") || !p.starts_with("/")) return false;
  std::string_view rest = p.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    // At the last component `slash` is npos and substr takes all that remains, so that one is
    // tested too before the function answers true.
    const std::string_view comp = rest.substr(0, slash);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool pam_tid_enabled(const std::vector<std::string>& pam_files) {
  return auth::any_pam_line(pam_files.empty() ? auth::default_pam_files() : pam_files, [](const std::string& line) {
    return !line.starts_with("#") && line.find("pam_tid") != std::string::npos;
  });
}

bool touch_id_enrolled() {
  const auto out = base::process::run({"/usr/bin/bioutil", "-r"});
  // When bioutil cannot be started the answer is false, which leads the caller to the password
  // prompt.
  return out.started() && auth::bioutil_says_enrolled(out.out);
}

SudoRmResult run_sudo_rm(const PinnedPath& target, bool non_interactive, const BundleRouteOptions& options) {
  if (!non_interactive) return run_touch_id(target, options);
  // With -n sudo fails instead of asking, so `prompted` stays false on this route.
  std::vector<std::string> argv{"/usr/bin/sudo", "-n"};
  for (auto& a : root_command(target)) argv.push_back(std::move(a));
  const auto out = base::process::run(argv);
  if (!out.started()) return error("无法启动 sudo: " + out.error);
  // Status 0 also covers a bundle already gone when root came to it: the script leaves rc at 0 for
  // that.
  if (out.success()) return {SudoRmResult::Kind::Removed, {}};
  const std::string err(text::trim_ascii_space(text::lossy_utf8(out.err)));
  if (!err.empty()) return error(err);
  return error("退出码 " + exit_code_form(out.status == base::process::Status::Exited, out.exit_code));
}

BundleRemoval sudo_remove_app(std::string_view bundle, const BundleRouteOptions& options) {
  using Prompt = BundleRemoval::Prompt;
  const std::string p(bundle);
  const std::string home = home_text();
  std::vector<std::string> folders{"/Applications/", home + "/Applications/"};
  // The applications folder of the system places (moved only under a fixture root).
  if (const auto& apps = platform::system_places().applications; apps != "/Applications") {
    folders.push_back(apps + "/");
    // The resolved spelling is needed for the second form test, which compares a canonical path.
    if (const auto real = base::path::canonical(apps)) folders.push_back(*real + "/");
  }
  if (!bundle_form_ok(p, folders)) {
    base::logger::warnf("[trash-sudo] 形态不符，拒绝提权回收: {}", p);
    return {};
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  struct stat home_st {};
  // stat follows a link, so a home reached through one gives the real folder's owner. If it fails,
  // only a bundle owned by root is accepted.
  const bool home_known = ::stat(base::home::home_dir().c_str(), &home_st) == 0;
  if (st.st_uid != 0 && !(home_known && st.st_uid == home_st.st_uid)) {
    base::logger::warnf("[trash-sudo] 属主既不是 root 也不是当前用户，拒绝提权回收: {}", p);
    return {};
  }
  if (has_unsafe_characters(p) || p.find('\'') != std::string::npos) {
    base::logger::warnf("[trash-sudo] 路径含危险字符，拒绝提权回收: {}", p);
    return {};
  }
  // What root removes is the canonical path, which must pass the same tests.
  PinnedPath target;
  target.path = p;
  target.name = std::string(base::path::components(p).back());
  const std::string lexical_parent = p.substr(0, p.rfind('/'));
  // The script compares `pwd -P` with this text, so an unresolved parent would be reported as
  // changed. Only the parent is resolved: a link in the last component must stay visible to the
  // script.
  target.parent = base::path::canonical(lexical_parent).value_or(lexical_parent);
  target.id = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (const auto real_home = base::path::canonical(home)) folders.push_back(*real_home + "/Applications/");
  const std::string canonical = target.parent + "/" + target.name;
  // Catches a link in the middle: if /Applications/Sub leads to /opt/x, the canonical path is
  // /opt/x/Foo.app and is refused.
  if (!bundle_form_ok(canonical, folders)) {
    base::logger::warnf("[trash-sudo] 形态不符，拒绝提权回收: {}", p);
    return {};
  }
  // Resolving the parent can bring in characters that the given path did not hold.
  if (has_unsafe_characters(canonical) || canonical.find('\'') != std::string::npos) {
    base::logger::warnf("[trash-sudo] 路径含危险字符，拒绝提权回收: {}", p);
    return {};
  }

  const auto cached = run_sudo_rm(target, true, options);
  if (cached.kind == SudoRmResult::Kind::Removed) {
    base::logger::infof("[trash-sudo] 免密票据直接永久删除成功: {}", p);
    return {true, Prompt::None};
  }
  if (cached.kind == SudoRmResult::Kind::Error) base::logger::warnf("[trash-sudo] sudo -n 不可用（{}）: {}", cached.error, p);

  // bioutil runs only if the PAM files mention pam_tid. Once inside, every result returns, so a
  // failed or cancelled Touch ID never leads to the password prompt.
  if (pam_tid_enabled(options.pam_files) && touch_id_enrolled()) {
    const auto tid = run_sudo_rm(target, false, options);
    switch (tid.kind) {
      case SudoRmResult::Kind::Removed:
        base::logger::infof("[trash-sudo] Touch ID 授权永久删除成功: {}", p);
        return {true, Prompt::TouchId};
      case SudoRmResult::Kind::NotRemoved:
        base::logger::warnf("[trash-sudo] Touch ID 未通过（取消/超次数），不转密码框，等用户重试: {}", p);
        return {false, Prompt::TouchId};
      case SudoRmResult::Kind::Error:
        base::logger::warnf("[trash-sudo] Touch ID 路径失败（{}），不转密码框: {}", tid.error, p);
        // `prompted` is false when the route failed before sudo was started, for instance when the
        // log could not be created.
        return {false, tid.prompted ? Prompt::TouchId : Prompt::None};
    }
  }

  base::logger::info("[trash-sudo] 本机不支持 Touch ID（或无指纹录入），走 osascript 密码弹窗");
  std::string command = "/bin/bash -c " + shell_quote(recheck_remove_script()) + " quorsel";
  // Each argument is quoted by itself, so a space in a bundle's name does not split it.
  for (const auto& a : recheck_remove_args({target})) command += " " + shell_quote(a);
  const auto out = base::process::run({"/usr/bin/osascript", "-e", admin_move_applescript(command)});
  if (!out.started()) {
    base::logger::warnf("[trash-sudo] 无法启动 osascript: {} — {}", p, out.error);
    return {};
  }
  if (out.success()) {
    base::logger::infof("[trash-sudo] 提权永久删除成功: {}", p);
    return {true, Prompt::Password};
  }
  const std::string err = text::lossy_utf8(out.err);
  // -128 is AppleScript's error number for a cancelled dialog. It changes only the logged reason;
  // the result is the same either way.
  const char* reason =
      err.find("-128") != std::string::npos || err.find("User canceled") != std::string::npos ? "用户取消授权"
                                                                                               : "授权失败";
  base::logger::warnf("[trash-sudo] 提权回收未完成（退出码 {}，{}）: {} — {}",
                exit_code_form(out.status == base::process::Status::Exited, out.exit_code), reason, p, one_line(err));
  return {false, Prompt::Password};
}

}  // namespace quorsel::core::deletion::privileged
