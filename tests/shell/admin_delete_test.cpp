#include "shell/commands/admin_delete.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <chrono>
#include <sstream>
#include <thread>

#include "core/base/i18n.hpp"
#include "core/deletion/privileged/sudo_delete.hpp"
#include "core/deletion/recovery.hpp"
#include "core/deletion/root_pins.hpp"
#include "core/platform/admin_auth.hpp"
#include "shell/commands/clean_job.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/privileged.hpp"
#include "tests/support/run.hpp"

namespace ad = quorsel::shell::admin_delete;
namespace auth = quorsel::core::platform::admin_auth;
namespace deletion = quorsel::core::deletion;
namespace msg = quorsel::core::deletion::msg;
using quorsel::test::drain;
using quorsel::test::ends_with_finished;
using quorsel::test::entry_exists;
using quorsel::test::items_of;
using quorsel::test::lines_of;
using quorsel::test::make_tree;
using quorsel::test::names_in;
using quorsel::test::read_file;
using quorsel::test::write_file;

namespace {

namespace root_pins = quorsel::core::deletion::root_pins;

constexpr const char* kCat = "系统缓存";

// Renames the records of this process's removals as root as if a process
// that has ended had left them, so that a start settles them; their new paths.
std::vector<std::string> records_of_an_ended_process() {
  std::vector<std::string> out;
  for (const auto& name : names_in(root_pins::records_dir())) {
    out.push_back(root_pins::records_dir() + "/" + std::to_string(quorsel::test::ended_pid()) + "_" +
                  std::to_string(out.size()) + ".json");
    EXPECT_EQ(::rename((root_pins::records_dir() + "/" + name).c_str(), out.back().c_str()), 0);
  }
  return out;
}

// The report of a route on two paths: `unfinished` told once, exactly
// `told` (so written in the deletion log too), and `removed` told removed.
void expect_told(const std::vector<deletion::DeleteMessage>& msgs, const std::string& unfinished,
                 const std::string& told, const std::string& removed, const std::string& home) {
  std::map<std::string, deletion::msg::Item> by_path;
  for (const auto& it : items_of(msgs)) {
    EXPECT_EQ(by_path.count(it.path), 0u) << "told twice: " << it.line;
    by_path[it.path] = it;
  }
  ASSERT_EQ(by_path.size(), 2u) << ::testing::PrintToString(lines_of(msgs));
  EXPECT_FALSE(by_path[unfinished].ok);
  EXPECT_EQ(by_path[unfinished].line, "✗ " + told);
  EXPECT_TRUE(by_path[removed].ok) << by_path[removed].line;
  const std::string log = read_file(home + "/.quorsel/delete.log");
  EXPECT_NE(log.find(" FAIL [系统缓存] path=" + unfinished + " error=" + told + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" OK [系统缓存] path=" + removed), std::string::npos) << log;
}

// A start as a user who cannot open root's folders (nobody, with the home
// handed to it for the while): its GcStatus.failed; none when such a start
// cannot be made here.
std::optional<uint64_t> start_without_root(const std::string& home) {
  auto chown_home = [&](const char* owner) {
    return quorsel::test::run_program({"/bin/chown", "-R", owner, home}).exit_code == 0;
  };
  if (!chown_home("65534:65534")) return std::nullopt;
  const int status = quorsel::test::as_nobody([] {
    if (::access(root_pins::records_dir().c_str(), R_OK | X_OK) != 0) return quorsel::test::kChildUnavailable;
    const auto gc = quorsel::core::deletion::gc::run_startup_cleanup();
    return static_cast<int>(std::min<uint64_t>(gc.failed, 50));
  });
  EXPECT_TRUE(chown_home("0:0"));
  if (status < 0 || status == quorsel::test::kChildUnavailable) return std::nullopt;
  return static_cast<uint64_t>(status);
}

class AdminDelete : public ::testing::Test {
 protected:
  struct Run {
    std::vector<deletion::DeleteMessage> msgs;
    bool refused = false;
  };
  Run run(std::vector<deletion::AdminPath> items, bool stop = false, bool en = false) {
    std::optional<deletion::DeleteReceiver> slot;
    auto flag = ad::start_admin_delete(std::move(items), en, slot, std::make_shared<std::atomic<bool>>(stop), env);
    Run r;
    r.msgs = drain(slot);
    r.refused = flag->load();
    return r;
  }
  // Touch ID set up: pam_tid in sudo_local and an enrolled finger.
  void enable_touch_id() {
    write_file(fx.home() + "/pam/sudo_local", "auth       sufficient     pam_tid.so\n");
    env.pam_files = {fx.home() + "/pam/sudo_local", fx.home() + "/pam/sudo"};
    setenv("FAKE_BIOUTIL_OUT", "Biometrics for unlock: 1", 1);
  }
  // The sizes of the batches the privileged helper was sent.
  std::vector<size_t> batch_sizes(const std::string& stdin_copy) const {
    std::vector<std::string> fields;
    std::string cur;
    for (const char ch : read_file(stdin_copy)) {
      if (ch == '\0') {
        fields.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(ch);
      }
    }
    std::vector<size_t> out;
    for (size_t i = 0; i < fields.size();) {
      const size_t n = std::stoul(fields[i]);
      // /bin/bash -c SCRIPT quorsel, then three arguments per path
      out.push_back((n - 4) / 3);
      i += 1 + n;
    }
    return out;
  }

  quorsel::test::PrivilegedFixture fx;
  ad::Environment env{{"/nonexistent/pam"}, nullptr};
};

TEST_F(AdminDelete, EmptyListStartsNothing) {
  auto [tx, rx] = quorsel::core::base::channel::unbounded<deletion::DeleteMessage>();
  std::optional<deletion::DeleteReceiver> slot(std::move(rx));
  auto flag = ad::start_admin_delete({}, true, slot, std::make_shared<std::atomic<bool>>(false), env);
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(tx.receiver_alive());
  EXPECT_TRUE(fx.calls("pkexec").empty());
}

TEST_F(AdminDelete, OneRightsRequestServesBatchesOf64) {
  std::vector<deletion::AdminPath> items;
  for (int i = 0; i < 130; ++i) {
    write_file(fx.tree("many/f" + std::to_string(i)), "x");
    items.push_back({fx.tree("many/f" + std::to_string(i)), kCat});
  }
  write_file(fx.tree("many/keep"), "k");
  setenv("FAKE_PKEXEC_STDIN", fx.tree("helper.stdin").c_str(), 1);
  const auto r = run(items);
  EXPECT_EQ(fx.calls("pkexec").size(), 1u);
  EXPECT_EQ(batch_sizes(fx.tree("helper.stdin")), (std::vector<size_t>{64, 64, 2}));
  EXPECT_EQ(names_in(fx.tree("many")), (std::vector<std::string>{"keep"}));
  const auto out = items_of(r.msgs);
  ASSERT_EQ(out.size(), 130u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(out[i].ok);
    EXPECT_EQ(out[i].line, "✓ " + items[i].first);
  }
  EXPECT_EQ(lines_of(r.msgs).front(), "正在请求管理员授权（系统密码面板）…");
  EXPECT_TRUE(ends_with_finished(r.msgs));
  EXPECT_FALSE(r.refused);
  EXPECT_NE(read_file(fx.home() + "/.quorsel/delete.log").find("OK [系统缓存] path=" + items[129].first + " error=admin-rm"),
            std::string::npos);
}

TEST_F(AdminDelete, DialogNotGrantedFailsEveryItem) {
  struct Case {
    const char* mode;
    std::string suffix;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"cancel", "（已取消管理员授权，未删除）", true},
      {"deny", "（系统拒绝授予管理员权限，未删除）", true},
      {"fail", "（请求系统授权失败，OSStatus=-60008）", false},
  };
  write_file(fx.tree("a"), "x");
  write_file(fx.tree("b"), "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    setenv("FAKE_PKEXEC", c.mode, 1);
    const auto r = run({{fx.tree("a"), kCat}, {fx.tree("b"), kCat}}, false, true);
    EXPECT_EQ(lines_of(r.msgs), (std::vector<std::string>{"Requesting administrator authorization (system password panel)…",
                                                          "✗ " + fx.tree("a") + c.suffix,
                                                          "✗ " + fx.tree("b") + c.suffix}));
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_TRUE(ends_with_finished(r.msgs));
    EXPECT_TRUE(entry_exists(fx.tree("a")));
  }
}

TEST_F(AdminDelete, StopBeforeTheDialogShowsNoDialog) {
  write_file(fx.tree("a"), "x");
  const auto r = run({{fx.tree("a"), kCat}}, true, true);
  EXPECT_EQ(lines_of(r.msgs), (std::vector<std::string>{"Deletion stopped; unprocessed items were kept"}));
  EXPECT_TRUE(ends_with_finished(r.msgs));
  EXPECT_TRUE(fx.calls("pkexec").empty());
}

TEST_F(AdminDelete, StopDuringABatchStartsNoFurtherBatch) {
  // The helper's first command waits until the test has asked to stop.
  const std::string hook = fx.tree("hook");
  write_file(hook, "#!/bin/sh\nif mkdir \"" + fx.tree("started") + "\" 2>/dev/null; then\n"
                   "  while [ ! -e \"" + fx.tree("go") + "\" ]; do sleep 0.05; done\n"
                   "fi\n"
                   "exec \"$@\"\n");
  ::chmod(hook.c_str(), 0755);
  setenv("FAKE_PKEXEC_HOOK", hook.c_str(), 1);
  std::vector<deletion::AdminPath> items;
  for (int i = 0; i < 70; ++i) {
    write_file(fx.tree("s/f" + std::to_string(i)), "x");
    items.push_back({fx.tree("s/f" + std::to_string(i)), kCat});
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<deletion::DeleteReceiver> slot;
  auto flag = ad::start_admin_delete(items, true, slot, stop, env);
  for (int i = 0; i < 500 && !entry_exists(fx.tree("started")); ++i) ::usleep(20000);
  ASSERT_TRUE(entry_exists(fx.tree("started")));
  stop->store(true);
  write_file(fx.tree("go"), "");
  const auto msgs = drain(slot);
  const auto out = items_of(msgs);
  ASSERT_EQ(out.size(), 64u);  // the first batch only
  for (const auto& it : out) EXPECT_TRUE(it.ok) << it.line;
  EXPECT_EQ(lines_of(msgs).back(), "Deletion stopped; unprocessed items were kept");
  EXPECT_TRUE(ends_with_finished(msgs));
  EXPECT_EQ(names_in(fx.tree("s")).size(), 6u);
  EXPECT_FALSE(flag->load());
}

TEST_F(AdminDelete, HostileNamesReachRmUnchanged) {
  const std::vector<std::string> names = {"with space", "it's", "say \"hi\"", "-rf", "--help", "*", "$HOME", "a;b|c&d"};
  std::vector<deletion::AdminPath> items;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string dir = fx.tree("c" + std::to_string(i));
    make_tree(dir + "/" + names[i]);
    write_file(dir + "/sibling", "s");
    items.push_back({dir + "/" + names[i], kCat});
  }
  write_file(fx.home() + "/keep", "k");
  const auto r = run(items);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names_in(fx.tree("c" + std::to_string(i))), (std::vector<std::string>{"sibling"})) << names[i];
  }
  EXPECT_TRUE(entry_exists(fx.home() + "/keep"));
  for (const auto& it : items_of(r.msgs)) EXPECT_TRUE(it.ok) << it.line;
}

TEST_F(AdminDelete, RefusalsAndChangedPathsAreNeverRemoved) {
  make_tree(fx.tree("p/victim"));
  make_tree(fx.tree("other/victim"));
  make_tree(fx.tree("sim"));
  make_tree(fx.tree("real"));
  ::symlink(fx.tree("real").c_str(), fx.tree("link").c_str());
  write_file(fx.tree("$(touch x)"), "x");
  setenv("FAKE_PKEXEC_BEFORE", ("cd '" + fx.tree() + "' && mv p p_old && ln -s other p").c_str(), 1);
  const auto r = run({{fx.tree("link"), kCat},
                      {fx.tree("$(touch x)"), kCat},
                      {fx.tree("sim"), std::string(deletion::privileged::kSimulatorImageCategory)},
                      {fx.tree("p/victim"), kCat}});
  const auto out = items_of(r.msgs);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].line.starts_with("⛔ sudo 删除前被安全校验拦截：" + fx.tree("link"))) << out[0].line;
  EXPECT_TRUE(out[1].line.starts_with("⛔ ")) << out[1].line;
  EXPECT_EQ(out[2].line, "✗ " + fx.tree("sim") + "（模拟器镜像只经 xcrun simctl 删除，未执行 rm）");
  EXPECT_EQ(out[3].line, "✗ " + fx.tree("p/victim") + "（提权后仍未删除，可能被占用或受 SIP 保护）");
  for (const char* s : {"real/inner/file", "sim/inner/file", "other/victim/inner/file", "p_old/victim/inner/file"}) {
    EXPECT_TRUE(entry_exists(fx.tree(s))) << s;
  }
  EXPECT_FALSE(entry_exists(fx.tree("x")));
}

TEST_F(AdminDelete, TouchIdFirstThenTheDialogForWhatIsLeft) {
  enable_touch_id();
  write_file(fx.tree("a"), "x");
  write_file(fx.tree("b"), "x");
  setenv("FAKE_SUDO", "refuse", 1);
  const auto r = run({{fx.tree("a"), kCat}, {fx.tree("b"), kCat}});
  EXPECT_EQ(fx.calls("sudo").size(), 1u);
  EXPECT_EQ(fx.calls("pkexec").size(), 1u);
  EXPECT_FALSE(entry_exists(fx.tree("a")));
  EXPECT_FALSE(entry_exists(fx.tree("b")));
  const auto lines = lines_of(r.msgs);
  const auto at = std::find(lines.begin(), lines.end(), "🔐 Touch ID 未完成，剩余 2 项改用系统密码面板确认");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(lines.back(), "✓ " + fx.tree("b"));
  EXPECT_TRUE(ends_with_finished(r.msgs));
  // Exactly one Finished: the engine's own is not forwarded.
  size_t finished = 0;
  for (const auto& m : r.msgs) finished += std::holds_alternative<msg::Finished>(m) ? 1 : 0;
  EXPECT_EQ(finished, 1u);
}

TEST_F(AdminDelete, PathsStageOneRefusedAreRefusedAgainByStageTwo) {
  enable_touch_id();
  make_tree(fx.tree("real"));
  ::symlink(fx.tree("real").c_str(), fx.tree("link").c_str());
  write_file(fx.tree("a"), "x");
  setenv("FAKE_SUDO", "refuse", 1);
  const auto r = run({{fx.tree("link"), kCat}, {fx.tree("a"), kCat}});
  const auto out = items_of(r.msgs);
  size_t refusals = 0;
  for (const auto& it : out) refusals += it.path == fx.tree("link") && it.line.starts_with("⛔ ") ? 1 : 0;
  EXPECT_EQ(refusals, 2u);
  EXPECT_TRUE(entry_exists(fx.tree("link")));
  EXPECT_TRUE(entry_exists(fx.tree("real/inner/file")));
  EXPECT_FALSE(entry_exists(fx.tree("a")));
  // The deletion log has the refusal of stage 1 only.
  const std::string log = read_file(fx.home() + "/.quorsel/delete.log");
  EXPECT_EQ(log.find("path=" + fx.tree("link")), log.rfind("path=" + fx.tree("link")));
}

TEST_F(AdminDelete, TouchIdThatRemovesEverythingShowsNoDialog) {
  enable_touch_id();
  write_file(fx.tree("a"), "x");
  const auto r = run({{fx.tree("a"), kCat}});
  EXPECT_FALSE(entry_exists(fx.tree("a")));
  EXPECT_TRUE(fx.calls("pkexec").empty());
  EXPECT_EQ(lines_of(r.msgs).back(), "✓ 已删除 [系统缓存] " + fx.tree("a") + " (Touch ID)");
  EXPECT_TRUE(ends_with_finished(r.msgs));
}

TEST_F(AdminDelete, TouchIdLeftoversWithTheStopFlagSetGetNoDialog) {
  enable_touch_id();
  write_file(fx.tree("a"), "x");
  setenv("FAKE_SUDO", "refuse", 1);
  const auto r = run({{fx.tree("a"), kCat}}, true);
  // The engine reads the stop flag first and removes nothing.
  EXPECT_TRUE(entry_exists(fx.tree("a")));
  EXPECT_TRUE(fx.calls("pkexec").empty());
  EXPECT_EQ(lines_of(r.msgs).back(), "删除已停止，未处理项已保留");
}

// Root's side stopped part-way (killed, as a logout, a shutdown or a crash
// would), on both administrator routes: root had pinned the entry into a
// folder of its own beside it and removed part of it. The entry is told as
// not removed, naming the pin folder that holds the rest, with a FAIL line
// in the deletion log; an entry root finished is told removed. The pin folder
// is written down, so what is left is measured as there and the next start
// finishes it (a folder it can open that holds the entry) or reports it on
// every start (anything else), never forgetting it.
TEST_F(AdminDelete, RootStoppedPartWayIsToldWithWhatIsLeftAndSettledLater) {
  namespace root_pins = quorsel::core::deletion::root_pins;
  for (const bool touch_id : {false, true}) {
    SCOPED_TRACE(touch_id ? "Touch ID" : "administrator dialog");
    if (touch_id) enable_touch_id();
    const std::string dir = fx.tree(touch_id ? "tid" : "dialog");
    const std::string slow = dir + "/slow";
    const std::string done = dir + "/done";
    for (int i = 0; i < 20; ++i) {
      write_file(slow + "/a/f" + std::to_string(i), "a");
      write_file(slow + "/b/f" + std::to_string(i), "b");
    }
    write_file(done + "/f", "d");
    // Root's rm takes ./slow/a, then hangs until it is stopped with the pin
    // program that runs it.
    const std::string mark = fx.tree(touch_id ? "tid.pids" : "dialog.pids");
    fx.root_tool("rm", "for a in \"$@\"; do last=$a; done\n"
                       "if [ \"$last\" = ./slow ]; then\n"
                       "  /bin/rm -rf ./slow/a\n"
                       "  echo \"$PPID $$\" > '" + mark + ".tmp' && /bin/mv '" + mark + ".tmp' '" + mark + "'\n"
                       "  exec sleep 300\n"
                       "fi\n"
                       "exec /bin/rm \"$@\"");
    std::thread stopper([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!entry_exists(mark) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::istringstream pids(read_file(mark));
      pid_t pin_program = 0, rm = 0;
      pids >> pin_program >> rm;
      if (pin_program > 0) ::kill(pin_program, SIGKILL);
      if (rm > 0) ::kill(rm, SIGKILL);
    });
    const auto r = run({{slow, kCat}, {done, kCat}});
    stopper.join();
    ASSERT_TRUE(entry_exists(mark)) << "root's rm never ran";

    // The tree: the finished entry is gone; the stopped one is not at its
    // path, its rest is in the one pin folder beside it.
    const auto pins = quorsel::test::names_with_prefix(dir, ".quorsel_pin.");
    ASSERT_EQ(pins.size(), 1u) << ::testing::PrintToString(names_in(dir));
    const std::string pin = dir + "/" + pins[0];
    EXPECT_EQ(names_in(dir), pins);
    EXPECT_EQ(names_in(pin + "/slow"), std::vector<std::string>{"b"});
    EXPECT_EQ(names_in(pin + "/slow/b").size(), 20u);

    // The report agrees.
    const std::string told =
        quorsel::core::base::i18n::tf_lang(false, "log_root_unfinished", {slow, pin});
    expect_told(r.msgs, slow, told, done, fx.home());
    EXPECT_EQ(fx.calls("pkexec").size(), 1u);  // the dialog's round only: Touch ID left nothing for it
    const std::string log = read_file(fx.home() + "/.quorsel/delete.log");
    EXPECT_EQ(log.find(" OK [系统缓存] path=" + slow), std::string::npos) << log;

    // Written down: what is left is there, not gone.
    EXPECT_EQ(root_pins::recorded_pins_of(slow), std::vector<std::string>{pin});
    const auto left = quorsel::shell::commands::measure_left(slow);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->exists);
    EXPECT_GT(left->size_bytes, 0u);

    // The next start, once this process is taken as ended: the record is
    // renamed for an ended process.
    const auto records = names_in(root_pins::records_dir());
    ASSERT_EQ(records.size(), 1u);
    const std::string ended = root_pins::records_dir() + "/" + std::to_string(quorsel::test::ended_pid()) + "_0.json";
    ASSERT_EQ(::rename((root_pins::records_dir() + "/" + records[0]).c_str(), ended.c_str()), 0);
    if (touch_id) {
      // Something the entry did not hold is in the pin folder: it stays,
      // and is reported on every start.
      write_file(pin + "/stranger", "s");
      for (int start = 0; start < 2; ++start) {
        const auto gc = quorsel::core::deletion::gc::run_startup_cleanup();
        EXPECT_EQ(gc.failed, 1u);
        EXPECT_TRUE(entry_exists(pin + "/slow/b/f0"));
        EXPECT_TRUE(entry_exists(ended));
      }
      ASSERT_EQ(::unlink((pin + "/stranger").c_str()), 0);
    }
    const auto gc = quorsel::core::deletion::gc::run_startup_cleanup();
    EXPECT_EQ(gc.failed, 0u);
    EXPECT_GE(gc.cleaned, 1u);
    EXPECT_TRUE(names_in(dir).empty()) << ::testing::PrintToString(names_in(dir));
    EXPECT_FALSE(entry_exists(ended));
    EXPECT_FALSE(quorsel::shell::commands::measure_left(slow)->exists);
  }
}

// Root takes the chosen folder while the application that owns it makes it
// again, as applications do with their caches; then root's side is killed
// part-way, or its rm fails part-way and the rest cannot go back under the
// name, now taken. On both routes the rest stays in root's pin folder: the
// path is told not removed with that folder named (and root's reason, when
// it gave one), the folder is written down before the route ends, a start
// that cannot open it reports it and keeps it recorded, and one that can
// settles it. Nothing else in the tree changes; the application's new
// folder is never taken, not even by the dialog after Touch ID.
TEST_F(AdminDelete, WhatRootLeavesBesideANameMadeAgainIsToldRecordedAndSettled) {
  using quorsel::core::base::i18n::tf_lang;
  struct Case {
    const char* name;
    bool touch_id;
    bool killed;  // else root's rm fails
  };
  const Case cases[] = {{"dialog, root killed", false, true},
                        {"dialog, root's rm failed", false, false},
                        {"Touch ID, root killed", true, true},
                        {"Touch ID, root's rm failed", true, false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.touch_id) enable_touch_id();
    const std::string top = fx.tree("case" + std::to_string(round++));
    const std::string app = top + "/Caches/app";
    const std::string chosen = app + "/r100";
    const std::string done = top + "/Caches/other/done";
    write_file(chosen + "/sub/f1", "one");
    write_file(chosen + "/sub/f2", "two");
    write_file(app + "/keep", "k");
    write_file(done + "/f", "d");
    const auto before = quorsel::test::tree_state(top);
    // Root's rm takes sub/f1 of the pinned r100; the application makes r100
    // again; then root is killed, or rm fails on sub/f2.
    const std::string said = "rm: cannot remove './r100/sub/f2': Operation not permitted";
    fx.root_tool("rm",
                 "for a in \"$@\"; do last=$a; done\n"
                 "if [ \"$last\" = ./r100 ]; then\n"
                 "  /bin/rm -f ./r100/sub/f1\n"
                 "  /bin/mkdir ../r100 && echo fresh > ../r100/fresh\n" +
                     std::string(c.killed ? "  kill -9 $PPID; kill -9 $$\n" : "  echo \"" + said + "\" >&2; exit 1\n") +
                     "fi\n"
                     "exec /bin/rm \"$@\"");
    const size_t dialogs = fx.calls("pkexec").size();
    const auto r = run({{chosen, kCat}, {done, kCat}});

    // The tree: the rest of the chosen r100, exactly as it was, in one pin
    // folder beside the new r100; the other chosen entry gone; nothing else.
    const auto pins = quorsel::test::names_with_prefix(app, ".quorsel_pin.");
    ASSERT_EQ(pins.size(), 1u) << ::testing::PrintToString(names_in(app));
    const std::string pin = app + "/" + pins[0];
    EXPECT_EQ(read_file(chosen + "/fresh"), "fresh\n");
    std::vector<std::string> after;
    const std::string pin_rel = "Caches/app/" + pins[0];
    for (const auto& line : quorsel::test::tree_state(top)) {
      if (line.starts_with("Caches/app/r100 ") || line.starts_with("Caches/app/r100/")) continue;  // the new one
      if (line.starts_with(pin_rel + " ")) {
        EXPECT_TRUE(line.starts_with(pin_rel + " d 700 ")) << line;
        continue;
      }
      after.push_back(line.starts_with(pin_rel + "/") ? "Caches/app" + line.substr(pin_rel.size()) : line);
    }
    std::sort(after.begin(), after.end());
    std::vector<std::string> want;
    for (const auto& line : before) {
      if (!line.starts_with("Caches/other/done") && !line.starts_with("Caches/app/r100/sub/f1 ")) want.push_back(line);
    }
    EXPECT_EQ(after, want);

    // The report: the pin folder named, with what root said when it said anything.
    const std::string told = c.killed ? tf_lang(false, "log_root_unfinished", {chosen, pin})
                                      : tf_lang(false, "log_root_left",
                                                {chosen,
                                                 said + "; quorsel: ../r100 is taken meanwhile" +
                                                     std::string(quorsel::core::deletion::privileged::kStaysIn) + pin,
                                                 pin});
    expect_told(r.msgs, chosen, told, done, fx.home());
    EXPECT_EQ(fx.calls("pkexec").size(), dialogs + (c.touch_id ? 0 : 1));

    // Written down before the route ended.
    EXPECT_EQ(root_pins::recorded_pins_of(chosen), std::vector<std::string>{pin});

    // A start that cannot open root's folder reports it and keeps it; one
    // that can settles it, and only it.
    const auto records = records_of_an_ended_process();
    ASSERT_EQ(records.size(), 1u);
    if (const auto failed = start_without_root(fx.home())) {
      EXPECT_EQ(*failed, 1u);
      EXPECT_TRUE(entry_exists(pin + "/r100/sub/f2"));
      EXPECT_TRUE(entry_exists(records[0]));
    }
    const auto gc = quorsel::core::deletion::gc::run_startup_cleanup();
    EXPECT_EQ(gc.failed, 0u);
    EXPECT_EQ(gc.cleaned, 1u);
    EXPECT_FALSE(entry_exists(pin));
    EXPECT_FALSE(entry_exists(records[0]));
    EXPECT_EQ(names_in(app), (std::vector<std::string>{"keep", "r100"}));
    EXPECT_EQ(read_file(chosen + "/fresh"), "fresh\n");
  }
}

// Root's side is stopped while it works on two entries of one folder, on
// both routes: on the Touch ID route both are pinned at once; the dialog's
// script comes to the second after the first was stopped. Each entry is told
// not removed naming the one pin folder that holds it (root named it as it
// made it), each is written down with that folder only, and the next start
// judges each folder once: a start that cannot open them reports two, one
// that can removes both and counts two, each folder in one line of the log.
TEST_F(AdminDelete, TwoEntriesStoppedInOneFolderAreEachToldWithTheirOwnPinFolder) {
  using quorsel::core::base::i18n::tf_lang;
  for (const bool touch_id : {false, true}) {
    SCOPED_TRACE(touch_id ? "Touch ID" : "administrator dialog");
    if (touch_id) enable_touch_id();
    const std::string dir = fx.tree(touch_id ? "tid/app" : "dialog/app");
    const std::string r003 = dir + "/r003", r007 = dir + "/r007", done = fx.tree(touch_id ? "tid/done" : "dialog/done");
    for (const auto& p : {r003, r007}) {
      write_file(p + "/sub/f1", "1");
      write_file(p + "/sub/f2", "2");
    }
    write_file(dir + "/keep", "k");
    write_file(done + "/f", "d");
    const std::string marks = fx.tree(touch_id ? "tid.marks" : "dialog.marks");
    ASSERT_EQ(::mkdir(marks.c_str(), 0700), 0);
    fx.root_tool("rm", quorsel::test::slowed_root_rm(marks, {"r003", "r007"}, "sub/f1"));
    std::thread stopper([&] {
      if (touch_id && !quorsel::test::root_marked(marks, {"r003", "r007"})) return;
      for (const char* name : {"r003", "r007"}) {
        if (!quorsel::test::root_marked(marks, {name})) return;
        quorsel::test::stop_root_on(marks, name);
      }
    });
    const auto r = run({{r003, kCat}, {r007, kCat}, {done, kCat}});
    stopper.join();

    // Each entry, less its f1, in a pin folder of its own.
    const auto pins = quorsel::test::names_with_prefix(dir, ".quorsel_pin.");
    ASSERT_EQ(pins.size(), 2u) << ::testing::PrintToString(names_in(dir));
    std::map<std::string, std::string> pin_of;
    for (const auto& name : pins) {
      const auto held = names_in(dir + "/" + name);
      ASSERT_EQ(held.size(), 1u) << name;
      EXPECT_EQ(names_in(dir + "/" + name + "/" + held[0] + "/sub"), std::vector<std::string>{"f2"});
      pin_of[dir + "/" + held[0]] = dir + "/" + name;
    }
    ASSERT_EQ(pin_of.size(), 2u);

    // Told and written down with its own pin folder only.
    std::map<std::string, std::string> told;
    for (const auto& it : items_of(r.msgs)) told[it.path] = it.line;
    const std::string log = read_file(fx.home() + "/.quorsel/delete.log");
    for (const auto& p : {r003, r007}) {
      const std::string text = tf_lang(false, "log_root_unfinished", {p, pin_of[p]});
      EXPECT_EQ(told[p], "✗ " + text);
      EXPECT_NE(log.find(" FAIL [系统缓存] path=" + p + " error=" + text + "\n"), std::string::npos) << log;
      EXPECT_EQ(root_pins::recorded_pins_of(p), std::vector<std::string>{pin_of[p]});
    }
    EXPECT_EQ(told[done], "✓ " + (touch_id ? tf_lang(false, "log_deleted_touchid", {kCat, done}) : done));

    // The next start, once this process is taken as ended.
    ASSERT_EQ(records_of_an_ended_process().size(), 1u);
    if (const auto failed = start_without_root(fx.home())) {
      EXPECT_EQ(*failed, 2u);
    }
    const auto start = quorsel::test::logged_start();
    EXPECT_EQ(start.status.cleaned, 2u);
    EXPECT_EQ(start.status.failed, 0u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep"});
    for (const auto& [path, pin] : pin_of) {
      EXPECT_EQ(quorsel::test::lines_naming(start.log, pin), 1u) << pin << "\n" << start.log;
    }
    EXPECT_EQ(start.log.find("保留不动"), std::string::npos) << start.log;
    EXPECT_TRUE(names_in(root_pins::records_dir()).empty());
  }
}

// Where the record of a removal as root cannot be written (its folder is
// read-only, or full), root is not started on either route: the chosen
// entry is left as it was, no pin folder appears, the administrator dialog is
// not shown, and each path is told why, in the system's words. The Touch ID
// route's line goes to the deletion log too.
TEST_F(AdminDelete, RootIsNotStartedWhenItsRecordCannotBeWritten) {
  using quorsel::core::base::i18n::tf_lang;
  struct Case {
    const char* name;
    bool touch_id;
    bool full;  // else read-only
  };
  const Case cases[] = {{"dialog, read-only", false, false},
                        {"dialog, full", false, true},
                        {"Touch ID, read-only", true, false},
                        {"Touch ID, full", true, true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.touch_id) enable_touch_id();
    const std::string dir = fx.tree("case" + std::to_string(round++));
    const std::string chosen = dir + "/cache";
    make_tree(chosen);
    write_file(dir + "/keep", "k");
    const auto before = quorsel::test::tree_state(dir);
    const std::string records = root_pins::records_dir();
    std::filesystem::create_directories(records);
    const size_t sudo_calls = fx.calls("sudo").size(), dialogs = fx.calls("pkexec").size();
    const std::string lines_file = fx.tree("lines" + std::to_string(round));
    const int status = quorsel::test::in_mount_namespace([&] {
      if (c.full) {
        if (!quorsel::test::tmpfs_mount(records, "4k")) return quorsel::test::kChildUnavailable;
        const int fd = ::open((records + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        if (fd < 0 || errno != ENOSPC) return quorsel::test::kChildUnavailable;
        ::close(fd);
      } else if (!quorsel::test::bind_mount(records, records) ||
                 ::mount(nullptr, records.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return quorsel::test::kChildUnavailable;
      }
      std::string lines;
      for (const auto& it : items_of(run({{chosen, kCat}}).msgs)) lines += it.path + "\t" + it.line + "\n";
      write_file(lines_file, lines);
      return 0;
    });
    if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
    ASSERT_EQ(status, 0);

    EXPECT_EQ(quorsel::test::tree_state(dir), before);
    EXPECT_EQ(fx.calls("sudo").size(), sudo_calls);
    EXPECT_EQ(fx.calls("pkexec").size(), dialogs);
    // Each stage that had the path tells why (Touch ID, then the dialog for what it left).
    const std::string text = tf_lang(false, "log_root_unrecorded", {chosen, "\x01"});
    const std::string head = text.substr(0, text.find('\x01')), tail = text.substr(text.find('\x01') + 1);
    const char* why = c.full ? "No space left on device" : "Read-only file system";
    std::istringstream in(read_file(lines_file));
    size_t told = 0;
    for (std::string l; std::getline(in, l); ++told) {
      EXPECT_TRUE(l.starts_with(chosen + "\t✗ " + head)) << l;
      EXPECT_TRUE(l.ends_with(tail)) << l;
      EXPECT_NE(l.find(why), std::string::npos) << l;
    }
    EXPECT_EQ(told, c.touch_id ? 2u : 1u);
    const std::string log = read_file(fx.home() + "/.quorsel/delete.log");
    EXPECT_EQ(log.find(" FAIL [系统缓存] path=" + chosen + " error=" + head) != std::string::npos, c.touch_id) << log;
    EXPECT_EQ(log.find(" OK [系统缓存] path=" + chosen), std::string::npos) << log;
  }
}

TEST(AdminRoute, PamTidLines) {
  quorsel::test::TempDir d;
  struct Case {
    const char* sudo_local;  // nullptr: absent
    const char* sudo;
    bool want;
  };
  const std::vector<Case> cases = {
      {"auth   sufficient\tpam_tid.so\n", "", true},
      {"  auth sufficient pam_tid.so\r\n", nullptr, true},
      {"# auth sufficient pam_tid.so\n", "", false},
      {"account required pam_tid.so\n", "", false},
      {nullptr, "auth sufficient pam_tid.so\n", true},
      {"auth sufficient pam_opendirectory.so\n", "auth include sudo_local\n", false},
      {"\xff auth sufficient pam_tid.so\nauth sufficient pam_tid.so\n", "", false},  // not UTF-8: passed over
  };
  for (const auto& c : cases) {
    ::unlink(d.sub("sudo_local").c_str());
    ::unlink(d.sub("sudo").c_str());
    if (c.sudo_local != nullptr) write_file(d.sub("sudo_local"), c.sudo_local);
    if (c.sudo != nullptr) write_file(d.sub("sudo"), c.sudo);
    EXPECT_EQ(ad::pam_tid_configured({d.sub("sudo_local"), d.sub("sudo")}), c.want)
        << (c.sudo_local ? c.sudo_local : "(none)") << " | " << (c.sudo ? c.sudo : "(none)");
  }
}

TEST(AdminRoute, BioutilEnrolment) {
  EXPECT_TRUE(auth::bioutil_says_enrolled("Touch ID for unlock: 1\n  Biometrics for unlock: 1  \n"));
  EXPECT_FALSE(auth::bioutil_says_enrolled("Biometrics for unlock: 0\n"));
  EXPECT_FALSE(auth::bioutil_says_enrolled("Effective biometrics for unlock: 1\n"));
}

TEST(AdminRoute, AuthStatusesMapToDecisions) {
  EXPECT_EQ(auth::decide(0).name(), "Proceed");
  EXPECT_EQ(auth::decide(-60005).name(), "Denied");
  EXPECT_EQ(auth::decide(-60007).name(), "Denied");
  EXPECT_EQ(auth::decide(-60006).name(), "Cancelled");
  EXPECT_EQ(auth::decide(-60008).name(), "Failed(-60008)");
}

TEST(AdminRoute, ArgumentsWithANulByteAreNeverRun) {
  quorsel::test::PrivilegedFixture fx;
  auth::AdminRights rights;
  ASSERT_EQ(rights.request(ad::kPromptText), 0);
  EXPECT_EQ(rights.execute("/bin/touch", {fx.tree(std::string("a\0b", 3))}), -1);
  int code = -1;
  EXPECT_EQ(rights.execute("/bin/touch", {fx.tree("made")}, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(entry_exists(fx.tree("made")));
  EXPECT_FALSE(entry_exists(fx.tree("a")));
  rights.free();
  EXPECT_EQ(rights.execute("/bin/touch", {fx.tree("late")}), auth::kToolExecuteFailure);
  EXPECT_FALSE(entry_exists(fx.tree("late")));
}

}  // namespace
