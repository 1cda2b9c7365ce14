/*
 * Deletes chosen paths with root rights on a background thread and reports each step as a message.
 * start_admin_delete takes the Touch ID route through sudo or the system password dialog, as
 * decide_route finds. The Touch ID route passes the entries it left in place on to the dialog
 * route, where run_security_agent filters them and run_dialog has root remove them in batches,
 * then reads root's marks to tell what became of each path. A Route carries the sender and the
 * flags shared with the caller through all of this, and its Finished message closes the run.
 */
#include "shell/commands/admin_delete.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "core/base/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/base/process.hpp"
#include "core/deletion/delete_log.hpp"
#include "core/deletion/nofollow.hpp"
#include "core/deletion/privileged/sudo_delete.hpp"
#include "core/deletion/privileged/sudo_simulator.hpp"
#include "core/deletion/root_pins.hpp"
#include "core/platform/admin_auth.hpp"

namespace quorsel::shell::admin_delete {

namespace {

namespace privileged = core::deletion::privileged;
namespace auth = core::platform::admin_auth;
namespace msg = core::deletion::msg;
namespace logger = core::base::logger;
using core::base::i18n::t_lang;
using core::base::i18n::tf_lang;

// The state of one run, kept alive by the thread's closure. Destroying it drops the sender.
struct Route {
  bool en = false;
  core::deletion::DeleteSender tx;
  // May be null, in which case the run cannot be stopped.
  Flag stop;
  // Shared with the caller, who got it from start_admin_delete. It turns true when the dialog is
  // cancelled or the rights are denied, and is not set back.
  Flag refused;
  Environment env;

  void log(std::string line) { tx.send(msg::Log{std::move(line)}); }
  void item(std::string line, const std::string& path, const std::string& category, bool ok) {
    tx.send(msg::Item{std::move(line), path, category, ok});
  }
  // Sent once on each way out of a run, after which the function returns without sending more.
  void finished() { tx.send(msg::Finished{}); }
  bool stopped() const { return stop && stop->load(); }
  void log_cancelled() { log(std::string(t_lang(en, "log_delete_cancelled"))); }
};

// Uses lstat, so a symbolic link counts by itself, even when its target is gone.
bool entry_exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string flag_text(bool v) { return v ? "true" : "false"; }

// The administrator dialog, then the batched removal as root.
void run_dialog(Route& r, const std::vector<privileged::PinnedPath>& items) {
  // Written down before root can start: what a stop part-way may leave is
  // found again. Without it, root is not asked for.
  core::deletion::root_pins::Record record(privileged::pin_watches(items));
  if (!record.written()) {
    logger::errorf("[提权] 无法写入提权删除记录，不请求管理员授权: {}", record.error());
    // Nothing has been removed yet, but each path still gets its own line, so the receiver is not
    // left waiting for an outcome.
    for (const auto& it : items) {
      r.item("✗ " + tf_lang(r.en, "log_root_unrecorded", {it.path, record.error()}), it.path, it.category, false);
    }
    r.finished();
    return;
  }
  r.log(r.en ? "Requesting administrator authorization (system password panel)…"
             : "正在请求管理员授权（系统密码面板）…");
  auth::AdminRights rights;
  const int32_t status = rights.request(kPromptText);
  const auto decision = auth::decide(status);
  logger::infof("[提权] AuthorizationCopyRights 返回 OSStatus={} → {}", status, decision.name());

  using Kind = auth::AuthDecision::Kind;
  // Only Proceed goes on. Cancelled and Denied set refused; a request that failed for another
  // reason does not, so the caller can tell a refusal from a fault.
  if (decision.kind != Kind::Proceed) {
    rights.free();
    std::string suffix;
    if (decision.kind == Kind::Cancelled) {
      logger::warn("[提权] SecurityAgent 用户取消授权，全部未删除");
      r.refused->store(true);
      suffix = "（已取消管理员授权，未删除）";
    } else if (decision.kind == Kind::Denied) {
      logger::warn("[提权] SecurityAgent 拒绝授予管理员权限，全部未删除");
      r.refused->store(true);
      suffix = "（系统拒绝授予管理员权限，未删除）";
    } else {
      logger::errorf("[提权] SecurityAgent 请求授权失败，OSStatus={}，全部未删除", decision.status);
      suffix = fmt::format("（请求系统授权失败，OSStatus={}）", decision.status);
    }
    for (const auto& it : items) r.item("✗ " + it.path + suffix, it.path, it.category, false);
    record.finish();
    r.finished();
    return;
  }

  logger::infof("[提权] SecurityAgent 授权成功，开始分批 rm -rf（共 {} 项，每批 {}）", items.size(), kBatchSize);
  const std::string script = privileged::recheck_remove_script();
  std::set<std::string> named;  // the pin folders root named, for any path
  for (size_t start = 0; start < items.size(); start += kBatchSize) {
    // Looked at between batches only: a batch that root has begun runs to its end, and the paths
    // of later batches get no item message, just the one line about the stop.
    if (r.stopped()) {
      logger::info("[提权] 用户在 SecurityAgent 阶段请求停止");
      r.log_cancelled();
      break;
    }
    // The last batch may be shorter: with a batch size of 20, 45 items would go as 0 to 19, 20 to
    // 39 and 40 to 44.
    const size_t end = std::min(items.size(), start + kBatchSize);
    const std::vector<privileged::PinnedPath> batch(items.begin() + static_cast<std::ptrdiff_t>(start),
                                                    items.begin() + static_cast<std::ptrdiff_t>(end));
    // The word after the script becomes $0 in bash -c, so the batch's own arguments begin at $1.
    // They are passed apart from the script text, so bash does not parse spaces or quotes in them
    // as code.
    std::vector<std::string> args{"-c", script, "quorsel"};
    for (auto& a : privileged::recheck_remove_args(batch)) args.push_back(std::move(a));
    // Returns once the batch's command has ended; root marks each path it
    // finished as it ends, so a batch stopped part-way still tells which.
    std::vector<std::string> output;
    const int32_t rc = rights.execute("/bin/bash", args, nullptr, &output);
    // A failure does not skip the batch: root may have finished some paths before it, so the marks
    // below still decide each one.
    if (rc != 0) {
      logger::warnf("[提权] AuthorizationExecuteWithPrivileges 失败，OSStatus={}", rc);
      r.log(fmt::format("⚠️ 提权执行失败（OSStatus={}），本批按实际结果上报", rc));
    }
    const privileged::RecheckMarks marks = privileged::recheck_marks(output);
    // Collects the named pin folders of the whole batch before any path is judged, because
    // pins_left below is given the full set and not just the path's own.
    for (size_t i = start; i < end; ++i) {
      if (auto pin = privileged::named_pin(items[i].parent, marks.pinned_of(i - start)); !pin.empty()) {
        named.insert(std::move(pin));
      }
    }
    core::deletion::root_pins::PinListing now;
    auto marked = [&](const std::vector<size_t>& v, size_t i) {
      // Marks count from the start of the batch: item 23 in a batch starting at 20 is mark 3.
      return std::find(v.begin(), v.end(), i - start) != v.end();
    };
    for (size_t i = start; i < end; ++i) {
      const auto& it = items[i];
      const size_t at = i - start;
      // The order of these tests matters. Root's done mark comes first and is taken without a look
      // at the disk, since an application may already have made a new entry under the same name.
      // Then come paths that were gone, paths root did not reach, and last those it tried without
      // finishing.
      if (marked(marks.done, i)) {
        r.item("✓ " + it.path, it.path, it.category, true);
        core::deletion::log_deletion(it.path, it.category, true, "admin-rm");
        continue;
      }
      // Not tried and gone, or gone before root came to it: another process
      // removed it, not this run.
      const bool tried = marks.was_tried(at);
      if (marked(marks.gone, i) || (!tried && !entry_exists(it.path))) {
        logger::infof("[提权] 已不存在，跳过: {}", it.path);
        r.tx.send(privileged::already_gone(it.path, it.category, r.en));
        continue;
      }
      if (!tried) {
        // Root's side ended before it came to the path.
        const std::string text = tf_lang(r.en, "log_root_not_tried", {it.path});
        logger::warnf("[提权] 未执行: {}", text);
        r.item("✗ " + text, it.path, it.category, false);
        continue;
      }
      // Root did not say it finished: what is left of it may lie in a pin
      // folder beside it, whatever stands under its name now. It is written
      // down before it is told.
      const std::string said = marks.said_of(at);
      auto pins = privileged::pins_left(
          record, i, {privileged::root_stopped(marks.failed_status(at)), marks.pinned_of(at)}, named, now);
      // A path that was tried but not marked done is unfinished if pins are left or its name has
      // gone. Only one that still stands with no pin beside it gets the plain message further
      // down.
      if (!pins.empty() || !entry_exists(it.path)) {
        // Built before pins is moved into the record, which would leave nothing to name in the
        // text.
        const std::string text = privileged::unfinished_root_text(it.path, pins, said, r.en);
        record.left(i, std::move(pins));
        logger::warnf("[提权] 未完成: {}", text);
        r.item("✗ " + text, it.path, it.category, false);
        core::deletion::log_deletion(it.path, it.category, false, text);
        continue;
      }
      r.item("✗ " + it.path + "（提权后仍未删除，可能被占用或受 SIP 保护）", it.path, it.category, false);
    }
  }
  record.finish();
  // Kept until here because each batch runs with the same rights, so the user is asked once for
  // all of them.
  rights.free();
  r.finished();
}

void run_security_agent(Route& r, const std::vector<AdminPath>& items) {
  // Checked before the dialog, so a run already stopped does not ask for a password.
  if (r.stopped()) {
    r.log_cancelled();
    r.finished();
    return;
  }
  // Splits the paths into refused ones, which are reported here with their reason, and kept ones,
  // which carry the pinned form that run_dialog works on.
  auto checked = privileged::sanitize_before_delete(items, r.en);
  for (const auto& f : checked.refused) {
    logger::warnf("[提权] 安全闸门拒绝: {} — {}", f.path, f.reason);
    r.item("⛔ " + tf_lang(r.en, "log_sudo_rejected", {f.path, f.reason}), f.path, f.category, false);
  }
  // Simulator volumes are removed only through xcrun simctl, never by rm.
  std::vector<privileged::PinnedPath> kept;
  for (auto& it : checked.kept) {
    if (privileged::is_simulator_volume(it.category)) {
      logger::warnf("[提权] 模拟器镜像不经 rm 删除，跳过: {}", it.path);
      r.item("✗ " + it.path + "（模拟器镜像只经 xcrun simctl 删除，未执行 rm）", it.path, it.category, false);
    } else {
      kept.push_back(std::move(it));
    }
  }
  // With nothing left to remove, the password dialog is not opened.
  if (kept.empty()) {
    r.finished();
    return;
  }
  logger::infof("[提权] 阶段 2：SecurityAgent 密码面板，{} 项", kept.size());
  run_dialog(r, kept);
}

// The identity of the entry at `p` now; none when there is none.
std::optional<core::deletion::Identity> identity_now(const std::string& p) {
  int err = 0;
  return core::deletion::identity_of(p, err);
}

void run_touchid_then_fallback(Route& r, const std::vector<AdminPath>& items) {
  logger::infof("[提权] 阶段 1/2：pam_tid 指纹路径，{} 项", items.size());
  // The dialog takes only the entries stage 1 left in place: one that stands
  // under a chosen name after stage 1 but is another entry (an application
  // made its folder again after root took the chosen one) was not chosen.
  std::vector<std::optional<core::deletion::Identity>> handed_in;
  // Must be read before stage 1 starts, since it is the only record of which entries were chosen.
  // The index ties each identity to its item.
  for (const auto& it : items) handed_in.push_back(identity_now(it.first));
  std::optional<DeleteReceiver> engine;
  if (!privileged::start_sudo_delete_touchid(items, r.en, engine, r.stop, r.env.sim) || !engine) {
    logger::warn("[提权] 阶段 1 未拉起（core 判定无需提权），直接结束");
    r.finished();
    return;
  }
  while (auto m = engine->recv()) {
    // The engine's own Finished is held back: the dialog may still follow, and the receiver would
    // take it for the end of the run.
    if (std::holds_alternative<msg::Finished>(*m)) break;
    // A failed send means nobody receives any more, so reading on has no use.
    if (!r.tx.send(std::move(*m))) break;
  }
  std::vector<AdminPath> remaining;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto now = identity_now(items[i].first);
    // The first test is needed because two empty optionals compare equal: a path missing both
    // before and after stage 1 would otherwise be passed on to the dialog.
    if (now && now == handed_in[i]) remaining.push_back(items[i]);
  }
  logger::infof("[提权] 阶段 1 结束：已删除 {}/{} 项，剩余 {} 项", items.size() - remaining.size(), items.size(),
                remaining.size());
  if (remaining.empty()) {
    r.finished();
    return;
  }
  // run_security_agent checks this too, but stopping here also keeps the message about switching
  // to the password dialog from being sent.
  if (r.stopped()) {
    logger::info("[提权] 用户已请求停止，不回落密码面板");
    r.log_cancelled();
    r.finished();
    return;
  }
  logger::warnf("[提权] 指纹未完成 {} 项 → 回落 SecurityAgent 密码面板", remaining.size());
  r.log(fmt::format("🔐 Touch ID 未完成，剩余 {} 项改用系统密码面板确认", remaining.size()));
  run_security_agent(r, remaining);
}

}  // namespace

// A line counts when its first word is auth and it names the module: "auth sufficient pam_tid.so"
// does, while a line starting with # or with another first word, such as account, does not.
bool pam_tid_configured(const std::vector<std::string>& pam_files) {
  return auth::any_pam_line(pam_files, [](const std::string& line) {
    if (line.empty() || line.starts_with("#")) return false;
    const size_t end = line.find_first_of(" \t");
    return line.substr(0, end) == "auth" && line.find("pam_tid.so") != std::string::npos;
  });
}

// Asks bioutil only when PAM is configured, as enrolment makes no difference otherwise. If bioutil
// cannot start, enrolled stays false and the password dialog is used.
RouteFlags decide_route(const Environment& env) {
  RouteFlags f;
  f.pam_tid = pam_tid_configured(env.pam_files.empty() ? auth::default_pam_files() : env.pam_files);
  if (f.pam_tid) {
    const auto out = core::base::process::run({"/usr/bin/bioutil", "-r"});
    if (!out.started()) {
      logger::warnf("[提权] bioutil -r 无法执行: {}", out.error);
    } else {
      // The printed text decides; the exit code is only logged.
      f.enrolled = auth::bioutil_says_enrolled(out.out);
      logger::infof("[提权] bioutil -r → 指纹已录入={}（退出码 {}）", flag_text(f.enrolled),
                    privileged::exit_code_form(out.status == core::base::process::Status::Exited, out.exit_code));
    }
  }
  const char* route = !f.pam_tid    ? "未启用 pam_tid → 走 SecurityAgent 密码面板"
                      : !f.enrolled ? "有 pam_tid 配置但未录入指纹 → 直接走 SecurityAgent 密码面板"
                                    : "走 pam_tid 指纹路径";
  logger::infof("[提权] 路由：pam_tid={} 指纹已录入={} → {}", flag_text(f.pam_tid), flag_text(f.enrolled), route);
  return f;
}

Flag start_admin_delete(std::vector<AdminPath> items, bool en, std::optional<DeleteReceiver>& slot, Flag stop,
                        Environment env) {
  auto refused = std::make_shared<std::atomic<bool>>(false);
  // Without items no thread starts and slot keeps what it held, so the caller gets a flag that
  // stays false and no new stream.
  if (items.empty()) return refused;
  auto [tx, rx] = core::base::channel::unbounded<core::deletion::DeleteMessage>();
  // Drops the receiver of an earlier run before the new one goes in. The slot is filled before the
  // thread starts, so the caller has the stream as soon as this returns.
  slot.reset();
  slot.emplace(std::move(rx));
  // Runs on the caller's thread, which therefore waits for bioutil when PAM is configured.
  const RouteFlags flags = decide_route(env);
  auto route = std::make_shared<Route>(Route{en, std::move(tx), std::move(stop), refused, std::move(env)});
  // The thread holds the last sender: the stream closes when it ends.
  logger::start_detached_or_stop("admin delete", [route, items = std::move(items), touch_id = flags.touch_id()] {
    if (touch_id) {
      run_touchid_then_fallback(*route, items);
    } else {
      run_security_agent(*route, items);
    }
  });
  return refused;
}

}  // namespace quorsel::shell::admin_delete
