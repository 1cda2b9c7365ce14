// Deletion runs end to end: the message stream, the manifests and the
// deletion log, over fixture trees below a temporary HOME, with the removal
// tools and pgrep replaced by the fakes.

#include "core/apps/uninstall_app.hpp"
#include "core/deletion/delete_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/fault_points.hpp"
#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "core/base/unique_fd.hpp"
#include "core/deletion/delete_log.hpp"
#include "core/deletion/manifest.hpp"
#include "core/deletion/special/simulator.hpp"
#include "core/engine/listed.hpp"
#include "core/platform/mounts.hpp"
#include "core/platform/platform.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace deletion = quorsel::core::deletion;
namespace backup = quorsel::core::deletion::manifest;
namespace fp = quorsel::core::base::fault_points;
namespace trash = quorsel::core::platform::trash;
using deletion::DeleteItem;
using deletion::DeleteMessage;
using quorsel::test::clear_fake_env;
using quorsel::test::entry_exists;
using quorsel::test::names_in;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

constexpr const char* kTime = "T";  // each logged line's time, once its shape was checked

// One message as a line of text, for comparisons with readable failures.
std::string show(const DeleteMessage& m) {
  struct V {
    std::string operator()(const deletion::msg::Item& x) const {
      return "Item " + std::string(x.ok ? "ok" : "no") + " " + x.path + " [" + x.category + "] | " + x.line;
    }
    std::string operator()(const deletion::msg::Skipped& x) const {
      return "Skipped " + x.path + " [" + x.category + "] | " + x.line;
    }
    std::string operator()(const deletion::msg::Log& x) const { return "Log | " + x.line; }
    std::string operator()(const deletion::msg::NeedsAdmin& x) const {
      std::string s = "NeedsAdmin";
      for (const auto& [p, c] : x.paths) s += " " + p + " [" + c + "]";
      return s;
    }
    std::string operator()(const deletion::msg::Cancelled&) const { return "Cancelled"; }
    std::string operator()(const deletion::msg::Finished&) const { return "Finished"; }
    std::string operator()(const deletion::msg::Recorded& x) const {
      return "Recorded " + std::to_string(x.restorable) + "/" + std::to_string(x.total);
    }
  };
  return std::visit(V{}, m);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The Trash refuses paths holding "notrash" (EPERM) and "nohome" (as without
// a home); everything else goes to
// the account's freedesktop.org Trash below the test's HOME. As on this
// system, there is no second route.
const trash::TrashBackend& picky_trash() {
  static const trash::TrashBackend b{
      [](const trash::TrashTarget& target, trash::Trashed& trashed) -> std::optional<int64_t> {
        if (target.path.find("notrash") != std::string::npos) return EPERM;
        if (target.path.find("nohome") != std::string::npos) return trash::kNoHomeTrash;
        return trash::system_backend().move(target, trashed);
      },
      nullptr};
  return b;
}

// Fault hook state shared with the plain-function hooks below.
std::mutex g_mu;
std::condition_variable g_cv;
std::string g_pending_text;                  // the pending manifest as the workers started
std::set<std::thread::id> g_worker_threads;  // threads that handled an item
int g_items_reached = 0;
std::shared_ptr<std::atomic<bool>> g_cancel;

std::string only_file_with_suffix(const std::string& dir, const std::string& suffix) {
  std::string found;
  for (const auto& n : names_in(dir)) {
    if (n.size() > suffix.size() && n.ends_with(suffix)) found = n;
  }
  return found.empty() ? found : dir + "/" + found;
}

bool keep_pending(std::string_view point) {
  if (point == "delete.coordinator") {
    g_pending_text = read_file(only_file_with_suffix(backup::backup_dir(), ".pending.json"));
  }
  return false;
}

// Holds each worker's first item until a second worker arrives (at most 3 s),
// so a run with two workers shows both threads.
bool count_workers(std::string_view point) {
  if (point != "delete.item") return false;
  std::unique_lock lock(g_mu);
  if (!g_worker_threads.insert(std::this_thread::get_id()).second) return false;
  g_cv.notify_all();
  g_cv.wait_for(lock, std::chrono::seconds(3), [] { return g_worker_threads.size() >= 2; });
  return false;
}

// Sets the cancel flag when the second item is claimed.
bool cancel_at_second(std::string_view point) {
  if (point == "delete.item" && ++g_items_reached == 2) g_cancel->store(true);
  return false;
}

// Another process takes the entry between the run's checks and its staging
// rename: the paths in g_taken are removed when their removal is journaled.
std::vector<std::string> g_taken;
bool taken_before_the_rename(std::string_view point) {
  if (point == "stage.journaled") {
    for (const auto& p : g_taken) ::unlink(p.c_str());
  }
  return false;
}

// Another file is saved at g_swap (written and renamed over it) once the
// run checked the entry there.
std::string g_swap;
bool swap_after_check(std::string_view point) {
  if (point == "delete.file_checked" && !g_swap.empty()) {
    write_file(g_swap + ".swap", "swapped in");
    ::rename((g_swap + ".swap").c_str(), g_swap.c_str());
    g_swap.clear();
  }
  return false;
}

bool fail_at(std::string_view point) {
  const char* want = std::getenv("TEST_FAIL_AT");
  return want != nullptr && point == want;
}

class DeleteRun : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.sub("home");
    caches_ = home_ + "/Library/Caches";
    ASSERT_EQ(::mkdir(root_.sub("home").c_str(), 0755), 0);
    quorsel::test::set_home(home_);
    unsetenv("XDG_DATA_HOME");
    const std::string fakes = QUORSEL_FAKES_BIN;
    setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
    quorsel::test::use_fake_removal_tools();
    quorsel::core::base::process::set_tool("/usr/bin/pgrep", fakes + "/pgrep");
    for (const char* v : {"FAKE_PGREP_RUNNING"}) unsetenv(v);
    // The folders busy/x and busy/y hold mounts: their removal is refused.
    write_file(root_.sub("busy-mounts"), "/dev/root / ext4 rw 0 0\nnone " + c("busy/x/in") + " tmpfs rw 0 0\nnone " +
                                             c("busy/y") + " tmpfs rw 0 0\n");
    quorsel::core::platform::set_mount_table(root_.sub("busy-mounts"));
  }
  void TearDown() override {
    for (const auto& p : locked_) quorsel::test::set_immutable(p, false);
    fp::set_hook(nullptr);
    quorsel::core::platform::set_mount_table("/proc/self/mounts");
  }

  std::string c(const std::string& rel) const { return caches_ + "/" + rel; }

  // A folder holding a file with the immutable flag: its removal for good
  // fails for want of permission and is handed to the administrator retry.
  // False where the flag cannot be set.
  bool lock(const std::string& rel) {
    write_file(c(rel + "/in"), "locked");
    if (!quorsel::test::set_immutable(c(rel + "/in"), true)) return false;
    locked_.push_back(c(rel + "/in"));
    return true;
  }

  static DeleteItem single(std::string p, bool use_trash, uint64_t size, std::string cat = "缓存") {
    return DeleteItem{std::move(p), std::move(cat), {}, use_trash, size};
  }

  // Runs to the end of the stream.
  static std::vector<DeleteMessage> run(std::vector<DeleteItem> items, bool en = false,
                                        std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<deletion::DeleteReceiver> slot;
    deletion::start_delete(std::move(items), en, slot, quorsel::core::apps::uninstall_app::hand_to_official_uninstaller, std::move(cancel), deletion::DeleteSeams{&picky_trash()});
    std::vector<DeleteMessage> out;
    for (;;) {
      auto r = slot->recv_for(std::chrono::seconds(60));
      if (r.status == quorsel::core::base::channel::RecvStatus::Timeout) {
        ADD_FAILURE() << "the stream did not close";
        break;
      }
      if (!r) break;
      out.push_back(std::move(*r.value));
    }
    return out;
  }

  static std::vector<std::string> shown(const std::vector<DeleteMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(show(m));
    return out;
  }

  std::vector<std::string> log_lines() const {
    static const std::regex time(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])");
    auto lines = split_lines(read_file(home_ + "/.quorsel/delete.log"));
    for (auto& l : lines) l = std::regex_replace(l, time, std::string("[") + kTime + "]");
    return lines;
  }

  static std::string log_line(const std::string& p, const std::string& cat, bool ok,
                              std::optional<std::string> err = std::nullopt) {
    std::string l = quorsel::core::deletion::deletion_log_line(kTime, p, cat, ok, err);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }

  std::vector<std::string> manifests(const std::string& suffix) const {
    std::vector<std::string> out;
    for (const auto& n : names_in(backup::backup_dir()))
      if (n.ends_with(suffix) && (suffix != ".json" || (!n.ends_with(".pending.json") && !n.ends_with(".interrupted.json"))))
        out.push_back(n);
    return out;
  }

  TempDir root_;
  std::string home_, caches_;
  std::vector<std::string> locked_;
};

using Entry = std::tuple<std::string, uint64_t, std::string, bool, std::string>;

std::vector<Entry> entries_of(const std::string& manifest_text) {
  const auto j = nlohmann::json::parse(manifest_text);
  std::vector<Entry> out;
  for (const auto& e : j.at("entries")) {
    out.emplace_back(e.at("path"), e.at("size_bytes"), e.at("category"), e.at("restorable"), e.at("trash_name"));
  }
  return out;
}

// Splits the stream of a run with two workers into the messages of each
// item, by matching every message against the items' expected messages.
std::vector<std::vector<std::string>> per_item(const std::vector<std::string>& got,
                                               const std::vector<std::vector<std::string>>& want) {
  std::vector<std::vector<std::string>> out(want.size());
  for (const auto& g : got) {
    for (size_t k = 0; k < want.size(); ++k) {
      if (std::find(want[k].begin(), want[k].end(), g) != want[k].end()) {
        out[k].push_back(g);
        break;
      }
    }
  }
  return out;
}

TEST_F(DeleteRun, MixedRunOfSixteenItems) {
  fp::set_hook(keep_pending);
  setenv("FAKE_PGREP_RUNNING", "Simulator", 1);
  write_file(c("a1/in.txt"), "a1");
  write_file(c("a2"), "a2");
  write_file(c("target"), "t");
  ASSERT_EQ(::symlink(c("target").c_str(), c("link").c_str()), 0);
  write_file(c("busy/x/in"), "x");
  if (!lock("locked/y")) GTEST_SKIP() << "cannot set the immutable flag here";
  write_file(c("dup/keep"), "same");
  write_file(c("dup/copy1"), "same");
  write_file(c("dup/copy2"), "same");
  ASSERT_EQ(::link(c("dup/keep").c_str(), c("dup/hard").c_str()), 0);
  write_file(c("ds1/.DS_Store"), "d");
  write_file(c("ds2notrash/.DS_Store"), "d");
  write_file(c("simcache/c"), "s");
  write_file(c("t1"), "1");
  write_file(c("t2/in"), "2");
  write_file(c("f1"), "3");
  write_file(c("f2"), "4");
  write_file(c("f3"), "6");
  write_file(c("keep-notrash"), "k");
  const std::string traversal = c("../../.ssh");
  const std::string blocked_reason = quorsel::core::safety::gate_decision(traversal, "缓存").reason;
  ASSERT_FALSE(blocked_reason.empty());
  const std::string ds = "3 个 .DS_Store 文件";

  std::vector<DeleteItem> items{
      single(c("a1"), false, 10),
      single(c("a2"), true, 20),
      single(c("gone"), false, 30),
      single(c("link"), false, 40),
      single(traversal, false, 50),
      single(c("busy/x"), false, 60),
      DeleteItem{c("dup/keep"), "重复文件", {c("dup/hard"), c("dup/copy1"), c("dup/copy2")}, false, 100},
      DeleteItem{ds, "缓存", {c("ds1/.DS_Store"), c("ds2notrash/.DS_Store"), c("ds3/.DS_Store")}, true, 90},
      single(c("simcache"), false, 70, "模拟器缓存"),
      single(c("t1"), true, 1),
      single(c("t2"), true, 2),
      single(c("f1"), false, 3),
      single(c("f2"), false, 4),
      single(c("locked/y"), false, 5),
      single(c("f3"), false, 6),
      single(c("keep-notrash"), true, 7),
  };
  const auto msgs = run(items);

  auto deleting = [](const std::string& p) { return "Log | 🗑 正在删除: " + p; };
  auto ok = [](const std::string& p, const std::string& line, const std::string& cat = "缓存") {
    return "Item ok " + p + " [" + cat + "] | " + line;
  };
  auto no = [](const std::string& p, const std::string& line, const std::string& cat = "缓存") {
    return "Item no " + p + " [" + cat + "] | " + line;
  };
  // A mount inside is our own refusal (final); a locked file goes to the retry.
  const std::string busy = "✗ 未能删除 — 已拒绝：其中挂载了其他卷，未作任何改动";
  const std::string locked = "✗ 未能删除 — 权限不足";
  const std::string trash_failed = "无法移入废纸篓（Operation not permitted），已保留原文件：";
  const std::vector<std::vector<std::string>> want{
      {deleting(c("a1")), ok(c("a1"), "✓ 已删除 [缓存] " + c("a1"))},
      {deleting(c("a2")), ok(c("a2"), "✓ 已移至废纸篓 [缓存] " + c("a2"))},
      {deleting(c("gone")), "Skipped " + c("gone") + " [缓存] | ⏭️ 已跳过: " + c("gone") + " - 已清理"},
      {deleting(c("link")), no(c("link"), "⛔ 拒绝删除符号链接: " + c("link"))},
      {no(traversal, "⛔ 已拦截: " + traversal + " - " + blocked_reason)},
      {deleting(c("busy/x")), no(c("busy/x"), busy)},
      {no(c("dup/hard"), "⚠️ 未能删除：" + c("dup/hard") + " — 已拒绝：与保留的那一份是同一文件", "重复文件"),
       ok(c("dup/copy1"), "✓ 已删除 " + c("dup/copy1"), "重复文件"),
       ok(c("dup/copy2"), "✓ 已删除 " + c("dup/copy2"), "重复文件"),
       "Log | ⚠️ 已删除 [重复文件] " + c("dup/keep") + " (成功 2 / 失败 1)"},
      {ok(c("ds1/.DS_Store"), "✓ 已删除 " + c("ds1/.DS_Store")),
       no(c("ds2notrash/.DS_Store"), "⚠️ " + trash_failed + c("ds2notrash/.DS_Store")),
       "Skipped " + c("ds3/.DS_Store") + " [缓存] | ⏭️ 已跳过: " + c("ds3/.DS_Store") + " - 已清理",
       "Log | ⚠️ 已删除 [缓存] " + ds + " (成功 1 / 失败 1)"},
      {no(c("simcache"), "⏭️ 跳过 [" + c("simcache") + "] Xcode/Simulator 正在运行", "模拟器缓存")},
      {deleting(c("t1")), ok(c("t1"), "✓ 已移至废纸篓 [缓存] " + c("t1"))},
      {deleting(c("t2")), ok(c("t2"), "✓ 已移至废纸篓 [缓存] " + c("t2"))},
      {deleting(c("f1")), ok(c("f1"), "✓ 已删除 [缓存] " + c("f1"))},
      {deleting(c("f2")), ok(c("f2"), "✓ 已删除 [缓存] " + c("f2"))},
      {deleting(c("locked/y")), no(c("locked/y"), locked)},
      {deleting(c("f3")), ok(c("f3"), "✓ 已删除 [缓存] " + c("f3"))},
      {deleting(c("keep-notrash")), no(c("keep-notrash"), "✗ " + trash_failed + c("keep-notrash"))},
  };
  const auto got = shown(msgs);
  ASSERT_GE(got.size(), 3u);
  const std::vector<std::string> body(got.begin(), got.end() - 3);
  const auto split = per_item(body, want);
  size_t expected_count = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(split[k], want[k]) << "item " << k;
    expected_count += want[k].size();
  }
  EXPECT_EQ(body.size(), expected_count);
  // The end: the final manifest, then the administrator list (in the order
  // the two workers found its paths).
  EXPECT_EQ(got[got.size() - 3], "Recorded 4/10");
  EXPECT_EQ(got[got.size() - 2], "Log | 🔐 1 项需要管理员权限");
  const auto& admin = std::get<deletion::msg::NeedsAdmin>(msgs.back()).paths;
  EXPECT_EQ(admin, (std::vector<deletion::AdminPath>{{c("locked/y"), "缓存"}}));

  // What is left on disk.
  for (const char* gone : {"a1", "a2", "dup/copy1", "dup/copy2", "ds1/.DS_Store", "t1", "t2", "f1", "f2", "f3"})
    EXPECT_FALSE(entry_exists(c(gone))) << gone;
  for (const char* kept : {"target", "link", "busy/x", "locked/y/in", "dup/keep", "dup/hard", "ds2notrash/.DS_Store",
                           "simcache/c", "keep-notrash"})
    EXPECT_TRUE(entry_exists(c(kept))) << kept;

  // The pending manifest listed every item and member in list order; it is gone now.
  // A group's own text is no path: no Trash folder, no name.
  auto pend = [&](const std::string& p, uint64_t size, const std::string& cat, bool t) {
    const auto name = quorsel::core::base::path::file_name(p).value_or("");
    return Entry{p, size, cat, t, t && p.starts_with("/") ? name : std::string()};
  };
  const std::vector<Entry> want_pending{
      pend(c("a1"), 10, "缓存", false),          pend(c("a2"), 20, "缓存", true),
      pend(c("gone"), 30, "缓存", false),        pend(c("link"), 40, "缓存", false),
      pend(traversal, 50, "缓存", false),        pend(c("busy/x"), 60, "缓存", false),
      pend(c("dup/keep"), 100, "重复文件", false), pend(c("dup/hard"), 0, "重复文件", false),
      pend(c("dup/copy1"), 0, "重复文件", false), pend(c("dup/copy2"), 0, "重复文件", false),
      pend(ds, 90, "缓存", true),                pend(c("ds1/.DS_Store"), 0, "缓存", true),
      pend(c("ds2notrash/.DS_Store"), 0, "缓存", true), pend(c("ds3/.DS_Store"), 0, "缓存", true),
      pend(c("simcache"), 70, "模拟器缓存", false), pend(c("t1"), 1, "缓存", true),
      pend(c("t2"), 2, "缓存", true),            pend(c("f1"), 3, "缓存", false),
      pend(c("f2"), 4, "缓存", false),           pend(c("locked/y"), 5, "缓存", false),
      pend(c("f3"), 6, "缓存", false),           pend(c("keep-notrash"), 7, "缓存", true),
  };
  ASSERT_FALSE(g_pending_text.empty());
  EXPECT_EQ(entries_of(g_pending_text), want_pending);
  EXPECT_TRUE(manifests(".pending.json").empty());

  // The final manifest: what was removed, group members with their shares.
  const auto finals = manifests(".json");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(std::get<deletion::msg::Recorded>(msgs[msgs.size() - 3]).id + ".json", finals[0]);
  auto fin = [](const std::string& p, uint64_t size, const std::string& cat, bool t) {
    return Entry{p, size, cat, t, quorsel::core::base::path::file_name(p).value_or("")};
  };
  std::vector<Entry> want_final{
      fin(c("a1"), 10, "缓存", false),          fin(c("a2"), 20, "缓存", true),
      fin(c("dup/copy1"), 33, "重复文件", false), fin(c("dup/copy2"), 33, "重复文件", false),
      fin(c("ds1/.DS_Store"), 30, "缓存", true), fin(c("t1"), 1, "缓存", true),
      fin(c("t2"), 2, "缓存", true),            fin(c("f1"), 3, "缓存", false),
      fin(c("f2"), 4, "缓存", false),           fin(c("f3"), 6, "缓存", false),
  };
  auto got_final = entries_of(read_file(backup::backup_dir() + "/" + finals[0]));
  std::sort(got_final.begin(), got_final.end());
  std::sort(want_final.begin(), want_final.end());
  EXPECT_EQ(got_final, want_final);

  // The deletion log: one line per settled outcome; failed removals for good
  // (left to the retry) and skipped gone paths get none.
  std::vector<std::string> want_log{
      log_line(c("a1"), "缓存", true),
      log_line(c("a2"), "缓存", true),
      log_line(c("link"), "缓存", false, "拒绝删除符号链接:"),
      log_line(traversal, "缓存", false, blocked_reason),
      log_line(c("dup/keep"), "重复文件", false, "1 个成员删除失败（逐条原因见实时日志）"),
      // A group shown by a label: each member's outcome under its own path.
      log_line(c("ds1/.DS_Store"), "缓存", true),
      log_line(c("ds2notrash/.DS_Store"), "缓存", false, trash_failed),
      log_line(c("simcache"), "模拟器缓存", false, "跳过  Xcode/Simulator 正在运行"),
      log_line(c("t1"), "缓存", true),
      log_line(c("t2"), "缓存", true),
      log_line(c("f1"), "缓存", true),
      log_line(c("f2"), "缓存", true),
      log_line(c("f3"), "缓存", true),
      log_line(c("keep-notrash"), "缓存", false, trash_failed),
  };
  auto got_log = log_lines();
  std::sort(got_log.begin(), got_log.end());
  std::sort(want_log.begin(), want_log.end());
  EXPECT_EQ(got_log, want_log);
}

TEST_F(DeleteRun, TrashNameTakenAlreadyIsRecordedAsTheTrashMadeIt) {
  // An entry of the same name went to the Trash before, and the run moves two
  // more: the pending manifest predicts no name for them, and the final
  // manifest names the entries the Trash really holds.
  fp::set_hook(keep_pending);
  const std::string files = trash::home_trash_files_dir();
  ASSERT_EQ(files, home_ + "/.local/share/Trash/files");
  write_file(files + "/report.txt", "earlier");
  write_file(c("report.txt"), "single");
  write_file(c("sub/report.txt"), "member");
  write_file(c("fresh"), "fresh");
  const DeleteItem group{"1 个文件", "缓存", {c("sub/report.txt")}, true, 2};
  const auto msgs = run({single(c("report.txt"), true, 3), group, single(c("fresh"), true, 5)});
  ASSERT_NE(std::get_if<deletion::msg::Finished>(&msgs.back()), nullptr);

  const auto pending = entries_of(g_pending_text);
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(std::get<4>(pending[0]), "");  // taken
  EXPECT_EQ(std::get<4>(pending[2]), "");
  EXPECT_EQ(std::get<4>(pending[3]), "fresh");

  const auto finals = manifests(".json");
  ASSERT_EQ(finals.size(), 1u);
  std::map<std::string, std::string> trash_name;
  for (const auto& e : entries_of(read_file(backup::backup_dir() + "/" + finals[0]))) {
    trash_name[std::get<0>(e)] = std::get<4>(e);
  }
  ASSERT_EQ(trash_name.size(), 3u);
  EXPECT_EQ(trash_name[c("fresh")], "fresh");
  EXPECT_EQ(read_file(files + "/fresh"), "fresh");
  EXPECT_NE(trash_name[c("report.txt")], trash_name[c("sub/report.txt")]);
  EXPECT_EQ(read_file(files + "/" + trash_name[c("report.txt")]), "single");
  EXPECT_EQ(read_file(files + "/" + trash_name[c("sub/report.txt")]), "member");
  EXPECT_EQ(read_file(files + "/report.txt"), "earlier");
}

// A duplicate copy goes only while the copy kept is there, another file,
// holding the same bytes, both read again as the copy goes; otherwise both
// stay and the copy's line says why. Alike whether the run knows what a scan
// listed or not, for good and to the Trash.
TEST_F(DeleteRun, DuplicateCopiesGoOnlyWhileTheKeptCopyHoldsTheirBytes) {
  struct Case {
    const char* what;
    std::string kept;  // the kept copy's bytes; "-" none, "=" a second name of the copy
    std::string why;   // empty: the copy goes
  };
  const std::vector<Case> cases = {
      {"the same bytes", "same bytes", ""},
      {"the kept copy gone", "-", "已拒绝：保留的那一份已不存在，此副本不再是多余的"},
      {"other bytes of the same length", "samE bytes", "已拒绝：内容已与保留的那一份不同（扫描后其中之一有改动）"},
      {"a longer kept copy", "same bytes!", "已拒绝：内容已与保留的那一份不同（扫描后其中之一有改动）"},
      {"the kept copy is the copy under another name", "=", "已拒绝：与保留的那一份是同一文件"},
  };
  int n = 0;
  for (const bool trash : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (trash ? ", to the Trash" : ", for good"));
      const std::string dir = c("dup" + std::to_string(n++));
      const std::string keep = dir + "/keep", copy = dir + "/copy";
      write_file(copy, "same bytes");
      if (k.kept == "=") {
        ASSERT_EQ(::link(copy.c_str(), keep.c_str()), 0);
      } else if (k.kept != "-") {
        write_file(keep, k.kept);
      }
      const auto before = quorsel::test::tree_state(dir, true);
      const auto got = shown(run({DeleteItem{keep, "重复文件", {copy}, trash, 10}}));
      ASSERT_EQ(got.size(), k.why.empty() ? 4u : 3u) << ::testing::PrintToString(got);
      if (k.why.empty()) {
        EXPECT_EQ(got[0], "Item ok " + copy + " [重复文件] | ✓ 已删除 " + copy);
        EXPECT_FALSE(entry_exists(copy));
      } else {
        const std::string line = trash ? "⚠️ 未移入废纸篓：" + copy + " — " + k.why : "⚠️ 未能删除：" + copy + " — " + k.why;
        EXPECT_EQ(got[0], "Item no " + copy + " [重复文件] | " + line);
        EXPECT_EQ(got[1], "Log | ✗ 未删除 [重复文件] " + keep + " (成功 0 / 失败 1)");
        EXPECT_EQ(quorsel::test::tree_state(dir, true), before);
      }
    }
  }
}

// The entry that is at the path when a file item is to go, against what a
// scan listed there: it goes only while it is that file; rewritten in place,
// saved anew or grown, it stays untouched and its line
// says it changed since the scan. An entry swapped in after that check (as
// the removal begins) is refused by the removal itself, which expects the
// listed file. A duplicate copy listed with its kept copy goes alone only
// while the kept copy holds its bytes; listed without one, it stays.
TEST_F(DeleteRun, AListedFileGoesOnlyWhileItIsTheFileTheScanListed) {
  enum class Edit { None, Rewrite, SaveAnew, Grow, SwapAfterCheck };
  struct Case {
    const char* what;
    Edit edit;
    std::string category;
    std::string kept;  // the duplicate's kept copy as listed, with its bytes written; "" none
    std::string why;   // empty: it goes
  };
  const std::string changed = "已拒绝：已不是扫描时列出的那个文件（扫描后有改动，请重新扫描）";
  const std::vector<Case> cases = {
      {"unchanged", Edit::None, "视频", "", ""},
      {"rewritten in place", Edit::Rewrite, "视频", "", changed},
      {"saved anew", Edit::SaveAnew, "视频", "", changed},
      {"grown", Edit::Grow, "视频", "", changed},
      {"swapped after its check", Edit::SwapAfterCheck, "视频", "", "已拒绝：安全校验后条目已被替换"},
      {"a duplicate copy alone, its kept copy the same", Edit::None, "重复文件", "original", ""},
      {"a duplicate copy alone, its kept copy other", Edit::None, "重复文件", "0riginal",
       "已拒绝：内容已与保留的那一份不同（扫描后其中之一有改动）"},
      {"a duplicate copy alone, its kept copy not known", Edit::None, "重复文件", "", "已拒绝：不知道保留的是哪一份（请重新扫描重复文件）"},
  };
  int n = 0;
  for (const bool trash : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (trash ? ", to the Trash" : ", for good"));
      const std::string dir = c("listed" + std::to_string(n++));
      const std::string p = dir + "/film.mkv";
      write_file(p, "original");
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      quorsel::core::engine::listed::File listed = quorsel::core::engine::listed::of(st);
      if (!k.kept.empty()) {
        listed.kept = dir + "/kept.mkv";
        write_file(listed.kept, k.kept);
      }
      // Edits after the scan (a rewrite's time set well past the listed one:
      // a clock tick is coarser than a test).
      const timespec later[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
      switch (k.edit) {
        case Edit::None:
        case Edit::SwapAfterCheck: break;
        case Edit::Rewrite:
          write_file(p, "0riginal");
          ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, AT_SYMLINK_NOFOLLOW), 0);
          break;
        case Edit::SaveAnew:
          write_file(p + ".tmp", "original");
          ASSERT_EQ(::rename((p + ".tmp").c_str(), p.c_str()), 0);
          break;
        case Edit::Grow: write_file(p, "original, longer"); break;
      }
      if (k.edit == Edit::SwapAfterCheck) {
        g_swap = p;
        fp::set_hook(swap_after_check);
      }
      const auto before = quorsel::test::tree_state(dir, true);
      DeleteItem it = single(p, trash, 8, k.category);
      it.listed = listed;
      const auto got = shown(run({it}));
      fp::set_hook(nullptr);
      const auto item = std::find_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("Item "); });
      ASSERT_NE(item, got.end()) << ::testing::PrintToString(got);
      if (k.why.empty()) {
        EXPECT_TRUE(item->starts_with("Item ok " + p)) << *item;
        EXPECT_FALSE(entry_exists(p));
        continue;
      }
      const std::string line = trash ? "✗ 未移入废纸篓：" + p + " — " + k.why : "✗ 未能删除 — " + k.why;
      EXPECT_EQ(*item, "Item no " + p + " [" + k.category + "] | " + line);
      if (k.edit == Edit::SwapAfterCheck) {
        // What was swapped in stays as it was put there.
        EXPECT_EQ(read_file(p), "swapped in");
        EXPECT_NE(std::find(got.begin(), got.end(), "Finished"), got.end());
        continue;
      }
      EXPECT_EQ(quorsel::test::tree_state(dir, true), before);
    }
  }
}

// A group whose members are two names of one file and another file: its
// size is shared between the two files, and a file's share is recorded with
// the last of its names only when both went (removing one name frees
// nothing). A name that stays is named in its line.
TEST_F(DeleteRun, NamesOfOneFileShareTheGroupSizeAsOneFile) {
  struct Case {
    const char* what;
    bool lock_second;
    std::vector<uint64_t> sizes;  // of the entries of first, second, other (none for a name that stayed)
  };
  const std::vector<Case> cases = {
      {"every name goes", false, {0, 50, 50}},
      {"the second name stays", true, {0, 50}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string dir = c("names" + std::to_string(n++));
    const std::string first = dir + "/a.iso", second = dir + "/sub/a.iso", other = dir + "/b.iso";
    write_file(first, "one file");
    write_file(other, "another");
    std::filesystem::create_directories(dir + "/sub");
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
    if (k.lock_second) {
      if (!quorsel::test::set_immutable(dir + "/sub", true)) GTEST_SKIP() << "cannot set the immutable flag here";
      locked_.push_back(dir + "/sub");
    }
    const auto msgs = run({DeleteItem{"2 个文件", "缓存", {first, second, other}, false, 100}});
    const auto got = shown(msgs);
    if (k.lock_second) {
      const std::string start = "Item no " + second + " [缓存] | ⚠️ 未能删除：" + second + " — ";
      EXPECT_NE(std::find_if(got.begin(), got.end(), [&](const std::string& l) { return l.starts_with(start); }), got.end())
          << ::testing::PrintToString(got);
    }
    const auto recorded = std::find_if(msgs.begin(), msgs.end(), [](const DeleteMessage& m) {
      return std::holds_alternative<deletion::msg::Recorded>(m);
    });
    ASSERT_NE(recorded, msgs.end());
    const auto entries = entries_of(read_file(backup::backup_dir() + "/" + std::get<deletion::msg::Recorded>(*recorded).id + ".json"));
    std::vector<uint64_t> sizes;
    for (const std::string& p : {first, second, other}) {
      for (const auto& e : entries) {
        if (std::get<0>(e) == p) sizes.push_back(std::get<1>(e));
      }
    }
    EXPECT_EQ(sizes, k.sizes);
  }
}

// A folder above the entry that is a link (one swapped in after the verdict)
// is refused on the Trash route as it is for removal for good; the entry
// stays where it is.
TEST_F(DeleteRun, TrashRefusesAFolderAboveThatIsALink) {
  write_file(c("real/file"), "f");
  write_file(c("real/.DS_Store"), "d");
  ASSERT_EQ(::symlink(c("real").c_str(), c("linked").c_str()), 0);
  const std::string ds = "1 个 .DS_Store 文件";
  const std::string link_refused = "已拒绝：路径上的目录是符号链接";
  testing::internal::CaptureStderr();
  const auto got = shown(run({single(c("linked/file"), true, 1), DeleteItem{ds, "缓存", {c("linked/.DS_Store")}, true, 1}}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INFO] 阶段1删除完成, 失败 2 项\n"), std::string::npos) << err;
  const std::vector<std::string> want{
      "Log | 🗑 正在删除: " + c("linked/file"),
      "Item no " + c("linked/file") + " [缓存] | ✗ 未移入废纸篓：" + c("linked/file") + " — " + link_refused,
      "Item no " + c("linked/.DS_Store") + " [缓存] | ⚠️ 未移入废纸篓：" + c("linked/.DS_Store") + " — " + link_refused,
      "Log | ✗ 未删除 [缓存] " + ds + " (成功 0 / 失败 1)",
      "Finished",
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(entry_exists(c("real/file")));
  EXPECT_TRUE(entry_exists(c("real/.DS_Store")));
}

// Every entry below `dir` as "relative path, kind, length, content of
// files", sorted: a whole tree to compare before and after.
std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> out;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    std::string line = it->path().lexically_relative(dir).native() + " " + std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::regular) line += " " + read_file(it->path().native());
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// While a run handles 3,000 chosen files, another process keeps swapping
// their folder with a link to an outside folder holding files of the same
// names. On either route nothing from outside may move (the Trash route over
// several runs).
TEST_F(DeleteRun, FolderSwappedForALinkDuringTheRunNeverReachesOutside) {
  constexpr int kItems = 3000;
  const std::string files = trash::home_trash_files_dir();
  for (const bool to_trash : {true, false}) {
    for (int round = 0; round < (to_trash ? 3 : 1); ++round) {
      const std::string tag = std::to_string(to_trash) + "-" + std::to_string(round);
      const std::string chosen = c("race" + tag);
      const std::string swap = c("swap" + tag);
      const std::string outside = root_.sub("outside" + tag);
      DeleteItem group{"3000 个文件", "缓存", {}, to_trash, kItems};
      for (int k = 0; k < kItems; ++k) {
        write_file(chosen + "/f" + std::to_string(k), "chosen");
        write_file(outside + "/f" + std::to_string(k), "outside");
        group.members.push_back(chosen + "/f" + std::to_string(k));
      }
      ASSERT_EQ(::symlink(outside.c_str(), swap.c_str()), 0);
      const auto before = tree_of(outside);
      const pid_t swapper = ::fork();
      ASSERT_GE(swapper, 0);
      if (swapper == 0) {
        for (;;) ::renameat2(AT_FDCWD, chosen.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
      }
      const auto msgs = run({group});
      ::kill(swapper, SIGKILL);
      ::waitpid(swapper, nullptr, 0);
      struct stat st {};
      ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
      if (S_ISLNK(st.st_mode)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, chosen.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
      }
      EXPECT_EQ(tree_of(outside), before) << tag;
      size_t moved = 0;
      for (const auto& m : msgs) {
        if (const auto* item = std::get_if<deletion::msg::Item>(&m); item != nullptr && item->ok) ++moved;
      }
      EXPECT_EQ(names_in(chosen).size() + moved, static_cast<size_t>(kItems)) << tag;
      EXPECT_LT(moved, static_cast<size_t>(kItems)) << "the swaps never took effect: " << tag;
      if (to_trash) {
        for (const auto& name : names_in(files)) EXPECT_EQ(read_file(files + "/" + name), "chosen") << name;
        EXPECT_EQ(names_in(files).size(), moved) << tag;
      }
      std::filesystem::remove_all(files);
      std::filesystem::remove_all(home_ + "/.local/share/Trash/info");
    }
  }
}

// An entry on another file system inside the home goes to the Trash of that
// volume, and the final manifest names that Trash and the name it got there.
TEST_F(DeleteRun, EntryOnAnotherVolumeIsFoundThroughTheManifest) {
  const std::string vol = c("vol");
  ASSERT_EQ(std::filesystem::create_directories(vol), true);
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    if (!quorsel::test::tmpfs_mount(vol)) return quorsel::test::kChildUnavailable;
    quorsel::core::platform::set_mount_table("/proc/self/mounts");
    write_file(vol + "/f", "on the volume");
    const auto msgs = run({single(vol + "/f", true, 1)});
    const auto finals = manifests(".json");
    if (finals.size() != 1) return 1;
    const auto j = nlohmann::json::parse(read_file(backup::backup_dir() + "/" + finals[0]));
    const auto& e = j.at("entries").at(0);
    const std::string dir = e.at("trash_dir");
    if (dir != vol + "/.Trash-" + std::to_string(::getuid()) + "/files") return 2;
    if (read_file(dir + "/" + e.at("trash_name").get<std::string>()) != "on the volume") return 3;
    if (entry_exists(vol + "/f")) return 4;
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
}

// Once the record of the entry in it is written, the folder g_moving is
// moved away and a link to its new place put where it was.
std::string g_moving;
bool move_folder_away(std::string_view point) {
  if (point == "trash.recorded" && !g_moving.empty()) {
    ::rename(g_moving.c_str(), (g_moving + "-away").c_str());
    if (::symlink((g_moving + "-away").c_str(), g_moving.c_str()) != 0) ::perror("symlink");
    g_moving.clear();
  }
  return false;
}

// Every failed move to the Trash says why, in the run's language: the
// system's text for the system's causes (a read-only volume, no space left,
// a Trash of another owner), ours for our own checks and for having no home;
// never the advice of a system this is not. Nothing moves and no record is
// left behind.
TEST_F(DeleteRun, EachFailedTrashMoveSaysWhy) {
  const std::string uid = std::to_string(::getuid());
  for (const char* rel : {"ro", "full", "owned"}) std::filesystem::create_directories(c(rel));
  write_file(c("moving/f"), "m");
  write_file(c("notrash"), "n");
  write_file(c("nohome"), "h");
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    namespace t = quorsel::test;
    quorsel::core::platform::set_mount_table("/proc/self/mounts");
    if (!t::tmpfs_mount(c("ro")) || !t::tmpfs_mount(c("full")) || !t::tmpfs_mount(c("owned"))) {
      return t::kChildUnavailable;
    }
    write_file(c("ro/f"), "r");
    if (::mount(nullptr, c("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return t::kChildUnavailable;
    write_file(c("full/f"), "");
    std::filesystem::create_directories(c("full/.Trash-" + uid + "/files"));
    std::filesystem::create_directories(c("full/.Trash-" + uid + "/info"));
    {
      const quorsel::core::base::UniqueFd filler(::open(c("full/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      const std::string chunk(4096, 'x');
      while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
      }
    }
    write_file(c("owned/f"), "o");
    if (::mkdir(c("owned/.Trash-" + uid).c_str(), 0700) != 0 ||
        ::chown(c("owned/.Trash-" + uid).c_str(), t::kNobody, t::kNobody) != 0) {
      return t::kChildUnavailable;
    }
    g_moving = c("moving");
    fp::set_hook(move_folder_away);
    const auto got = shown(run({single(c("ro/f"), true, 1), single(c("full/f"), true, 1), single(c("owned/f"), true, 1),
                                single(c("moving/f"), true, 1), single(c("notrash"), true, 1),
                                single(c("nohome"), true, 1)},
                               true));
    fp::set_hook(nullptr);
    const auto failed = [](const std::string& p, const std::string& cause) {
      return "Item no " + p + " [缓存] | ✗ Could not move to Trash (" + cause + "), kept as-is: " + p;
    };
    const std::vector<std::string> want{
        failed(c("ro/f"), "Read-only file system"),
        failed(c("full/f"), "No space left on device"),
        failed(c("owned/f"), "Operation not permitted"),
        "Item no " + c("moving/f") + " [缓存] | ✗ Not moved to Trash: " + c("moving/f") +
            " — Refused: its folder was moved away from the chosen path",
        failed(c("notrash"), "Operation not permitted"),
        failed(c("nohome"), "no usable home folder for the Trash"),
    };
    std::vector<std::string> items;
    for (const auto& line : got) {
      if (line.starts_with("Item ")) items.push_back(line);
    }
    if (items != want) {
      for (const auto& line : got) std::fprintf(stderr, "got: %s\n", line.c_str());
      return 1;
    }
    const auto log = log_lines();
    if (std::find(log.begin(), log.end(),
                  log_line(c("full/f"), "缓存", false,
                           "Could not move to Trash (No space left on device), kept as-is:")) == log.end()) {
      return 2;
    }
    for (const char* rel : {"ro/f", "full/f", "owned/f", "moving-away/f", "notrash", "nohome"}) {
      if (!entry_exists(c(rel))) return 3;
    }
    if (!names_in(c("full/.Trash-" + uid + "/info")).empty() || !names_in(c("owned/.Trash-" + uid)).empty() ||
        !names_in(home_ + "/.local/share/Trash/info").empty()) {
      return 4;
    }
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting or changing owners is refused here";
  EXPECT_EQ(status, 0);
}

// A home whose path passes through a link (as where /home links to
// /var/home): both routes clean what was chosen, the Trash records the
// user's own spelling, and nothing else in the home changes.
TEST_F(DeleteRun, HomeBehindALinkIsCleanedOnBothRoutes) {
  const std::string real = root_.sub("var/home/u");
  std::filesystem::create_directories(real);
  ASSERT_EQ(::symlink(root_.sub("var/home").c_str(), root_.sub("linked").c_str()), 0);
  const std::string home = root_.sub("linked/u");
  quorsel::test::set_home(home);
  const auto at = [&](const std::string& rel) { return home + "/Library/Caches/" + rel; };
  for (const char* rel : {"gone-for-good/a", "to-trash/b", "group/m", "kept/k"}) write_file(at(rel), rel);
  ASSERT_EQ(::symlink("/etc", at("kept/outside-link").c_str()), 0);
  const auto msgs = run({single(at("gone-for-good"), false, 1), single(at("to-trash"), true, 1),
                         DeleteItem{"1 个文件", "缓存", {at("group/m")}, true, 1}});
  std::vector<std::string> got = shown(msgs);
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const DeleteMessage& m) {
                            const auto* item = std::get_if<deletion::msg::Item>(&m);
                            return item != nullptr && item->ok;
                          }),
            3)
      << ::testing::PrintToString(got);
  EXPECT_EQ(got.back(), "Finished");
  EXPECT_EQ(tree_of(real + "/Library/Caches"),
            (std::vector<std::string>{"group 2", "kept 2", "kept/k 1 kept/k", "kept/outside-link 3"}));
  const std::string info = read_file(home + "/.local/share/Trash/info/to-trash.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + at("to-trash") + "\n", 0), 0u) << info;
  EXPECT_EQ(read_file(real + "/.local/share/Trash/files/to-trash/b"), "to-trash/b");
  EXPECT_EQ(read_file(real + "/.local/share/Trash/files/m"), "group/m");
}

TEST_F(DeleteRun, EndingsOfARun) {
  write_file(c("busy/x/in"), "x");
  write_file(c("f"), "f");
  // Nothing to do: no manifest, Finished alone.
  EXPECT_EQ(shown(run({})), std::vector<std::string>{"Finished"});
  EXPECT_TRUE(names_in(backup::backup_dir()).empty());

  // Every path gone: no final manifest.
  EXPECT_EQ(shown(run({single(c("gone1"), false, 1), single(c("gone2"), true, 1)})),
            (std::vector<std::string>{"Log | 🗑 正在删除: " + c("gone1"),
                                      "Skipped " + c("gone1") + " [缓存] | ⏭️ 已跳过: " + c("gone1") + " - 已清理",
                                      "Log | 🗑 正在删除: " + c("gone2"),
                                      "Skipped " + c("gone2") + " [缓存] | ⏭️ 已跳过: " + c("gone2") + " - 已清理",
                                      "Finished"}));
  EXPECT_TRUE(manifests(".json").empty());

  // Failed Trash moves never reach the administrator list.
  write_file(c("notrash"), "n");
  const auto only_trash = shown(run({single(c("notrash"), true, 1)}));
  EXPECT_EQ(only_trash.back(), "Finished");

  // Cancelled before the start: nothing handled, nothing touched.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(shown(run({single(c("f"), false, 1)}, false, cancel)), std::vector<std::string>{"Cancelled"});
  EXPECT_TRUE(entry_exists(c("f")));

  // A refusal of our own checks is final: no administrator retry. A mount
  // inside is refused on the Trash route as on removal for good.
  const std::string mount_refused = "Refused: another volume is mounted inside, nothing was touched";
  const auto refused = shown(run({single(c("busy/x"), false, 1)}, true));
  EXPECT_EQ(refused.back(), "Finished");
  EXPECT_EQ(refused[1], "Item no " + c("busy/x") + " [缓存] | ✗ Not removed — " + mount_refused);
  const auto refused_trash = shown(run({single(c("busy/x"), true, 1)}, true));
  EXPECT_EQ(refused_trash.back(), "Finished");
  EXPECT_EQ(refused_trash[1],
            "Item no " + c("busy/x") + " [缓存] | ✗ Not moved to Trash: " + c("busy/x") + " — " + mount_refused);
  EXPECT_EQ(read_file(c("busy/x/in")), "x");
  EXPECT_TRUE(names_in(trash::home_trash_files_dir()).empty());

  // Two failed removals for good, in English: the administrator list wins.
  if (!lock("locked/x") || !lock("locked/y")) GTEST_SKIP() << "cannot set the immutable flag here";
  const auto admin = shown(run({single(c("locked/x"), false, 1), single(c("locked/y"), false, 1)}, true));
  const std::vector<std::string> want_tail{"Log | 🔐 2 items need administrator privileges",
                                           "NeedsAdmin " + c("locked/x") + " [缓存] " + c("locked/y") + " [缓存]"};
  ASSERT_GE(admin.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(admin.end() - 2, admin.end()), want_tail);
  EXPECT_EQ(admin[1], "Item no " + c("locked/x") + " [缓存] | ✗ Not removed — Permission denied");
}

// A file that another process removes after the run found it there, just
// before the staging rename, was not removed by this run: it is told as
// already gone (skipped), with no deletion-log line and no manifest entry,
// alone and as a group member.
TEST_F(DeleteRun, AFileTakenBeforeTheStagingRenameIsSkippedNotRemoved) {
  write_file(c("taken"), "t");
  write_file(c("mine"), "m");
  write_file(c("g/kept"), "k");
  write_file(c("g/member"), "x");
  g_taken = {c("taken"), c("g/member")};
  fp::set_hook(taken_before_the_rename);
  const auto got = shown(run({single(c("taken"), false, 10), single(c("mine"), false, 20),
                              DeleteItem{c("g/kept"), "缓存", {c("g/member")}, false, 30}}));
  fp::set_hook(nullptr);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "Skipped " + c("taken") + " [缓存] | ⏭️ 已跳过: " + c("taken") + " - 已清理"),
            got.end())
      << ::testing::PrintToString(got);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "Skipped " + c("g/member") + " [缓存] | ⏭️ 已跳过: " + c("g/member") + " - 已清理"),
            got.end())
      << ::testing::PrintToString(got);
  for (const auto& l : got) {
    EXPECT_FALSE(l.starts_with("Item ok " + c("taken") + " ")) << l;
    EXPECT_FALSE(l.starts_with("Item ok " + c("g/member") + " ")) << l;
  }
  EXPECT_NE(std::find(got.begin(), got.end(), "Item ok " + c("mine") + " [缓存] | ✓ 已删除 [缓存] " + c("mine")), got.end());
  const auto logged = log_lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), log_line(c("mine"), "缓存", true)), logged.end());
  for (const auto& l : logged) {
    EXPECT_EQ(l.find("path=" + c("taken")), std::string::npos) << l;
    EXPECT_EQ(l.find("path=" + c("g/member")), std::string::npos) << l;
  }
  const auto done = manifests(".json");
  ASSERT_EQ(done.size(), 1u);
  const auto entries = entries_of(read_file(backup::backup_dir() + "/" + done[0]));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<0>(entries[0]), c("mine"));
  EXPECT_TRUE(entry_exists(c("g/kept")));
  EXPECT_FALSE(entry_exists(c("mine")));
}

TEST_F(DeleteRun, CancelSeenBetweenItems) {
  // Cancelled after the second item was claimed: that item is still handled,
  // the third is never touched; the administrator list takes precedence.
  for (const bool with_failure : {false, true}) {
    SCOPED_TRACE(with_failure);
    g_items_reached = 0;
    g_cancel = std::make_shared<std::atomic<bool>>(false);
    fp::set_hook(cancel_at_second);
    const std::string first = with_failure ? c("locked/x") : c("a");
    if (with_failure) {
      if (!lock("locked/x")) GTEST_SKIP() << "cannot set the immutable flag here";
    } else {
      write_file(first + "/in", "1");
    }
    write_file(c("b"), "2");
    write_file(c("c"), "3");
    const auto got = shown(run({single(first, false, 1), single(c("b"), false, 1), single(c("c"), false, 1)}, false,
                               g_cancel));
    EXPECT_TRUE(entry_exists(c("c")));
    EXPECT_FALSE(entry_exists(c("b")));
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[3], "Item ok " + c("b") + " [缓存] | ✓ 已删除 [缓存] " + c("b"));
    if (with_failure) {
      EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.end()),
                (std::vector<std::string>{"Recorded 0/1", "Log | 🔐 1 项需要管理员权限",
                                          "NeedsAdmin " + c("locked/x") + " [缓存]"}));
    } else {
      EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.end()),
                (std::vector<std::string>{"Recorded 0/2", "Cancelled"}));
    }
  }
}

TEST_F(DeleteRun, SecondWorkerFromSixteenItems) {
  for (const size_t n : {15u, 16u}) {
    SCOPED_TRACE(n);
    g_worker_threads.clear();
    fp::set_hook(count_workers);
    std::vector<DeleteItem> items;
    for (size_t k = 0; k < n; ++k) items.push_back(single(c("gone" + std::to_string(k)), false, 1));
    EXPECT_EQ(shown(run(items)).back(), "Finished");
    EXPECT_EQ(g_worker_threads.size(), n >= deletion::kTwoWorkerItems ? 2u : 1u);
  }
}

TEST_F(DeleteRun, DroppedReceiverStillCompletesTheRun) {
  write_file(c("a"), "a");
  write_file(c("b/in"), "b");
  {
    std::optional<deletion::DeleteReceiver> slot;
    deletion::start_delete({single(c("a"), false, 1), single(c("b"), false, 2)}, false, slot, quorsel::core::apps::uninstall_app::hand_to_official_uninstaller,
                      std::make_shared<std::atomic<bool>>(false));
  }  // the receiver goes before the run ends
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((manifests(".json").empty() || !manifests(".pending.json").empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(entry_exists(c("a")));
  EXPECT_FALSE(entry_exists(c("b")));
  ASSERT_EQ(manifests(".json").size(), 1u);
  EXPECT_EQ(entries_of(read_file(backup::backup_dir() + "/" + manifests(".json")[0])).size(), 2u);
  EXPECT_TRUE(manifests(".pending.json").empty());
}

TEST_F(DeleteRun, InternalErrorClosesTheStreamAndKeepsThePendingManifest) {
  // A worker or the coordinator failing: the stream still closes (no end
  // message) and the pending manifest is left for the next recovery.
  for (const char* point : {"delete.item", "delete.coordinator"}) {
    SCOPED_TRACE(point);
    setenv("TEST_FAIL_AT", point, 1);
    fp::set_hook(fail_at);
    write_file(c("a"), "a");
    const auto got = run({single(c("a"), false, 1)});
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(entry_exists(c("a")));
    EXPECT_EQ(manifests(".pending.json").size(), 1u);
    for (const auto& n : manifests(".pending.json")) ::unlink((backup::backup_dir() + "/" + n).c_str());
  }
}

}  // namespace

namespace {

// Every FAKE_ variable unset, so each case starts with the fakes' defaults.
TEST_F(DeleteRun, SpecialRoutesByCategory) {
  clear_fake_env();
  write_file(root_.sub("mounts"), "/dev/disk1 / apfs rw 0 0\n/dev/disk1 /System/Volumes/Data apfs rw 0 0\n");
  deletion::special::set_mount_table(root_.sub("mounts"));
  const std::string sims = root_.sub("sim");
  quorsel::core::safety::provenance::register_root(sims);
  write_file(sims + "/vol-ok/x", "v");
  write_file(sims + "/vol-bad/x", "v");
  write_file(sims + "/vol-held/x", "v");
  const std::string list = R"({"OK-1": {"mountPath": ")" + sims + R"(/vol-ok", "deletable": true},
                               "BAD-1": {"mountPath": ")" + sims + R"(/vol-bad", "deletable": true}})";
  setenv("FAKE_XCRUN_LIST", list.c_str(), 1);
  setenv("FAKE_XCRUN_DELETE_FAIL", "BAD-1", 1);
  setenv("FAKE_XCRUN_DELETE_ERR", "simctl: busy", 1);
  setenv("FAKE_DOCKER_PRUNE_OUT", "Total reclaimed space: 1.5GB\n", 1);
  const std::string snapshot = "com.apple.TimeMachine.2025-01-01-000000.local | Macintosh HD";
  write_file(c("simcache/c"), "s");

  const auto got = run({
      single(snapshot, false, 0, "APFS快照"),
      single("docker:system-prune", false, 0, "Docker清理"),
      single(sims + "/vol-ok", false, 0, "模拟器镜像"),
      single(sims + "/vol-bad", false, 0, "模拟器Cryptex"),
      single(c("simcache"), false, 0, "模拟器缓存"),  // no simulator runs: the default route
      single("docker:system-prune", false, 0, "OrbStack清理"),  // a pseudo path of another category
  });
  ASSERT_EQ(got.size(), 10u) << ::testing::PrintToString(shown(got));
  auto item = [&](size_t k) { return std::get<deletion::msg::Item>(got[k]); };
  EXPECT_EQ(item(0).line, "✓ 已删除快照: " + snapshot);
  EXPECT_TRUE(item(0).ok);
  EXPECT_TRUE(item(1).ok);
  EXPECT_TRUE(item(1).line.starts_with("✓ ")) << item(1).line;
  EXPECT_TRUE(item(2).ok);
  EXPECT_TRUE(item(2).line.starts_with("✓ ")) << item(2).line;
  // A volume whose deletion fails goes to the retry with rights: an information line only.
  EXPECT_TRUE(std::get<deletion::msg::Log>(got[3]).line.starts_with("🔄 xcrun 删除失败，将尝试 sudo: ")) << show(got[3]);
  EXPECT_EQ(show(got[4]), "Log | 🗑 正在删除: " + c("simcache"));
  EXPECT_EQ(item(5).line, "✓ 已删除 [模拟器缓存] " + c("simcache"));
  EXPECT_FALSE(item(6).ok);
  EXPECT_TRUE(item(6).line.starts_with("⛔ 已拦截: docker:system-prune - ")) << item(6).line;
  EXPECT_EQ(show(got[7]), "Recorded 0/1");
  EXPECT_EQ(show(got[8]), "Log | 🔐 1 项需要管理员权限");
  EXPECT_EQ(show(got[9]), "NeedsAdmin " + sims + "/vol-bad [模拟器Cryptex]");

  // A running simulator: the volume is refused, with its reason, and not retried.
  setenv("FAKE_PGREP_RUNNING", "Simulator", 1);
  const auto refused = run({single(sims + "/vol-held", false, 0, "模拟器镜像")});
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(std::get<deletion::msg::Item>(refused[0]).line,
            "⛔ " + sims + "/vol-held — " + deletion::special::sim_refusal_message(deletion::special::SIM_GATE_RUNNING, false));
  EXPECT_EQ(show(refused[1]), "Finished");
}

// Only when the caller asks: an installed bundle goes to its own uninstaller,
// which may remove nothing, so the item is never reported removed.
TEST_F(DeleteRun, ApplicationBundleHandedToItsOwnUninstaller) {
  clear_fake_env();
  setenv("FAKE_LOG", root_.sub("calls.log").c_str(), 1);
  quorsel::core::base::process::set_tool("/bin/ps", std::string(QUORSEL_FAKES_BIN) + "/ps");
  auto bundle = [&](const std::string& dir, const std::string& name) {
    const std::string b = dir + "/" + name;
    write_file(b + "/Contents/Info.plist", "<plist/>");
    write_file(b + "/Contents/Resources/Uninstall Foo.app/Contents/Info.plist", "<plist/>");
    return b;
  };
  const std::string apps = home_ + "/Applications";
  const std::string foo = bundle(apps, "Foo.app");
  const std::string caps = bundle(apps, "Foo2.APP");
  const std::string outside = bundle(root_.sub("elsewhere"), "Foo.app");  // the gate refuses it
  const std::string uninstaller = foo + "/Contents/Resources/Uninstall Foo.app";
  // A downloaded bundle is not installed: never handed over, removed as any folder.
  const std::string downloaded = bundle(home_ + "/Library/Caches", "Tool.app");

  const auto got = shown(run({single(foo, false, 0, "应用"), single(caps, false, 0, "应用"),
                              single(outside, false, 0, "应用"), single(downloaded, false, 0, "应用")}));
  ASSERT_EQ(got.size(), 7u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "Item no " + foo + " [应用] | ↗ 已交由官方卸载器 [应用] " + foo);
  EXPECT_TRUE(entry_exists(foo));
  // Capitals in the extension: not handed over (here the gate then refuses it too).
  EXPECT_TRUE(got[1].starts_with("Item no " + caps + " [应用] | ⛔ 已拦截: " + caps)) << got[1];
  // Refused by the gate: never handed over, refused as usual.
  EXPECT_TRUE(got[2].starts_with("Item no " + outside + " [应用] | ⛔ 已拦截: " + outside)) << got[2];
  EXPECT_TRUE(entry_exists(outside));
  EXPECT_EQ(got[4], "Item ok " + downloaded + " [应用] | ✓ 已删除 [应用] " + downloaded);
  EXPECT_FALSE(entry_exists(downloaded));
  EXPECT_EQ(got[6], "Finished");
  std::vector<std::string> opened;
  for (const auto& l : split_lines(read_file(root_.sub("calls.log"))))
    if (l.starts_with("open")) opened.push_back(l);
  EXPECT_EQ(opened, std::vector<std::string>{"open\t-a\t" + uninstaller});
  const auto log = log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), log_line(foo, "应用", false, "已交由官方卸载器")), log.end());

  // The uninstaller cannot be started: the bundle goes the normal way.
  setenv("PATH", root_.sub("no-tools").c_str(), 1);
  const auto fallback = shown(run({single(foo, false, 0, "应用")}));
  ASSERT_EQ(fallback.size(), 4u);
  EXPECT_EQ(fallback[1], "Item ok " + foo + " [应用] | ✓ 已删除 [应用] " + foo);
  EXPECT_FALSE(entry_exists(foo));
}

}  // namespace
