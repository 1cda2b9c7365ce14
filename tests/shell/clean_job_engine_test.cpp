// The clean job with the real deletion engine and administrator route, on a
// fixture home (HOME set before any thread starts), through the command
// table; removal and privilege tools are the fakes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/config.hpp"
#include "core/base/fault_points.hpp"
#include "core/deletion/manifest.hpp"
#include "core/engine/dir_size.hpp"
#include "core/platform/mounts.hpp"
#include "core/safety/provenance.hpp"
#include "shell/commands/clean_job.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/outbox.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/privileged.hpp"
#include "tests/support/temp_dir.hpp"

namespace cmd = quorsel::shell::commands;
namespace fp = quorsel::core::base::fault_points;
using cmd::Json;
using quorsel::test::entry_exists;
using quorsel::test::names_in;
using quorsel::test::write_file;
using EventJson = nlohmann::json;

namespace {

// The first deletion item waits here until the test lets it go.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_reached = false;
bool g_released = false;

bool hold_first_item(std::string_view point) {
  if (point != "delete.item") return false;
  std::unique_lock lock(g_mu);
  if (!g_reached) {
    g_reached = true;
    g_cv.notify_all();
    g_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_released; });
  }
  return false;
}

// The worker fails inside on its second item.
int g_items = 0;
bool fail_second_item(std::string_view point) { return point == "delete.item" && ++g_items == 2; }

// The file g_rewrite names is rewritten in place (other bytes, a later time)
// when the worker reaches its second item.
std::string g_rewrite;
bool rewrite_at_second_item(std::string_view point) {
  if (point != "delete.item" || ++g_items != 2) return false;
  write_file(g_rewrite, std::string(256 * 1024, 'Z'));
  const timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
  ::utimensat(AT_FDCWD, g_rewrite.c_str(), later, 0);
  return false;
}

struct Event {
  std::string name;
  EventJson payload;
};

class CleanJobEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    quorsel::test::use_fake_removal_tools();
    unsetenv("XDG_DATA_HOME");
    write_file(fx.home() + "/.quorsel/cache/dir_sizes.json", "{}");
  }
  void TearDown() override {
    fp::set_hook(nullptr);
    if (!locked_.empty()) quorsel::test::set_immutable(locked_, false);
  }

  std::string c(const std::string& rel) const { return fx.home() + "/Library/Caches/" + rel; }

  // What the user owns: the program's own folder, the Trash and the fake
  // tools' call log are not theirs.
  std::vector<std::string> user_tree(bool with_inodes = false) const {
    std::vector<std::string> out;
    for (auto& l : quorsel::test::tree_state(fx.home(), with_inodes)) {
      if (!l.starts_with(".quorsel") && !l.starts_with(".local") && !l.starts_with("tools.log ")) out.push_back(std::move(l));
    }
    return out;
  }

  std::string locked_;
  std::string trashed(const std::string& name) const { return fx.home() + "/.local/share/Trash/files/" + name; }

  cmd::Reply call(const std::string& name, const std::string& args) {
    auto answer = std::make_shared<std::promise<cmd::Reply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher.dispatch(name, args, [answer](const cmd::Reply& r) { answer->set_value(r); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  // Every event up to and including "clean-finished"; then waits for the
  // flag to go down.
  std::vector<Event> follow() {
    std::vector<Event> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      for (const auto& m : outbox->wait_take(std::chrono::milliseconds(200))) {
        if (m.kind != cmd::OutMessage::Kind::Event) continue;
        out.push_back(Event{m.name, EventJson::parse(m.json)});
        done = done || m.name == "clean-finished";
      }
    }
    EXPECT_TRUE(done) << "no clean-finished";
    while (cmd::CLEAN_IN_FLIGHT.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(cmd::CLEAN_IN_FLIGHT.load());
    return out;
  }

  static std::vector<std::string> lines(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.name == "clean-log") out.push_back(e.payload["line"]);
    }
    return out;
  }

  static Json item(const std::string& p, const std::string& category, std::vector<std::string> members,
                   uint64_t size, bool trash) {
    return Json::object({{"path", p},
                         {"category", category},
                         {"batch_paths", members},
                         {"size_bytes", size},
                         {"recommend", "Safe"},
                         {"use_trash", trash}});
  }
  static std::string execute_args(const Json& items) {
    return cmd::dump_json(Json::object({{"items", items}, {"langEn", false}}));
  }

  // The items a scan of `scope` answers, through the command table.
  Json scan(const std::string& scope) {
    const auto r = call("scan", cmd::dump_json(Json::object({{"scope", scope}})));
    EXPECT_TRUE(r.ok) << r.json;
    return r.ok ? Json::parse(r.json) : Json::array();
  }
  // The first item of `found` that `pick` accepts; null when none.
  template <class Pick>
  static Json listed_item(const Json& found, Pick pick) {
    for (const auto& it : found) {
      if (pick(it)) return it;
    }
    return Json();
  }
  // The request the page makes of a listed item.
  static Json request_of(const Json& it, bool trash) {
    return item(it["path"], it["category"], it["batch_paths"].get<std::vector<std::string>>(), it["size_bytes"], trash);
  }
  // The "clean-log" line about `path`; null when none.
  static Json line_of(const std::vector<Event>& events, const std::string& path) {
    Json out;
    for (const auto& e : events) {
      if (e.name == "clean-log" && e.payload["path"] == path) out = e.payload;
    }
    return out;
  }

  quorsel::test::PrivilegedFixture fx;
  std::shared_ptr<cmd::Outbox> outbox = std::make_shared<cmd::Outbox>();
  cmd::Dispatcher dispatcher{cmd::AppHandle(outbox)};
};

TEST_F(CleanJobEngine, RemovesKeepsCountsAndReports) {
  write_file(c("dup/keep"), "same");
  write_file(c("dup/copy"), "same");
  write_file(c("folder/a/b"), "xx");
  write_file(c("folder/c"), "y");
  write_file(c("proj/.git/HEAD"), "ref");
  const Json items = Json::array({item(c("dup/keep"), "重复文件", {c("dup/copy")}, 4, true),
                                  item(c("folder"), "缓存", {}, 100, false),
                                  item(c("proj/.git"), "缓存", {}, 7, false),
                                  item(c("gone"), "缓存", {}, 9, false)});
  fp::set_hook(hold_first_item);
  const auto ack = call("clean_execute", execute_args(items));
  ASSERT_TRUE(ack.ok) << ack.json;
  const auto ack_json = Json::parse(ack.json);
  EXPECT_EQ(ack_json["total_paths"], 5u);
  const std::string job_id = ack_json["job_id"];
  {
    std::unique_lock lock(g_mu);
    ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_reached; }));
  }
  // While the job runs: a second request is refused, the status shows it.
  const auto second = call("clean_execute", execute_args(Json::array({item(c("folder"), "缓存", {}, 1, false)})));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(Json::parse(second.json), "已有清理任务正在后台执行，请等本次完成后再试");
  const auto during = Json::parse(call("clean_status", "{}").json);
  EXPECT_EQ(during["running"], true);
  EXPECT_EQ(during["job_id"], job_id);
  EXPECT_EQ(during["total"], 5u);
  {
    std::lock_guard lock(g_mu);
    g_released = true;
  }
  g_cv.notify_all();

  const auto events = follow();
  // On disk: the copy went to the Trash, the folder for good; the protected
  // folder and the kept copy stay.
  EXPECT_FALSE(entry_exists(c("dup/copy")));
  EXPECT_TRUE(entry_exists(trashed("copy")));
  EXPECT_TRUE(entry_exists(c("dup/keep")));
  EXPECT_FALSE(entry_exists(c("folder")));
  EXPECT_TRUE(entry_exists(c("proj/.git/HEAD")));
  EXPECT_EQ(quorsel::test::names_with_prefix(c(""), ".quorsel_stage_"), std::vector<std::string>{});

  const auto log = lines(events);
  auto has = [&](const std::string& start) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_TRUE(has("✓ 已删除 " + c("dup/copy"))) << ::testing::PrintToString(log);
  EXPECT_TRUE(has("✓ 已删除 [缓存] " + c("folder")));
  EXPECT_TRUE(has("⛔ 已拦截: " + c("proj/.git")));

  const auto& end = events.back();
  ASSERT_EQ(end.name, "clean-finished");
  EXPECT_EQ(end.payload["job_id"], job_id);
  const auto report = end.payload["report"];
  EXPECT_EQ(report["deleted"], 2u);
  EXPECT_EQ(report["deleted_bytes"], 104u);
  EXPECT_EQ(report["trashed_bytes"], 4u);
  EXPECT_EQ(report["intercepted"], 1u);
  EXPECT_EQ(report["failed"], 0u);
  EXPECT_EQ(report["skipped"], 1u);
  EXPECT_EQ(report["need_password"], 0u);
  EXPECT_EQ(report["restorable"], 1u);
  EXPECT_EQ(report["total"], 2u);
  ASSERT_TRUE(report["backup_id"].is_string());
  EXPECT_TRUE(entry_exists(quorsel::core::deletion::manifest::backup_dir() + "/" + report["backup_id"].get<std::string>() + ".json"));

  const auto progress = std::count_if(events.begin(), events.end(), [](const Event& e) { return e.name == "clean-progress"; });
  EXPECT_EQ(progress, 4);
  const auto status = Json::parse(call("clean_status", "{}").json);
  EXPECT_EQ(status, Json::parse(cmd::dump_json(Json(cmd::CleanJobStatus{false, job_id, 5, 5,
                                                                         status["started_ms"].get<uint64_t>(), ""}))));
  EXPECT_FALSE(entry_exists(fx.home() + "/.quorsel/cache/dir_sizes.json"));
}

// An item inside another, both chosen. The gate refuses the outer one (a
// standard folder of the home is never removed whole): the inner one is then
// judged and removed on its own, and the preview said as much. The gate
// admits the outer one: the inner one goes with it, once. Nothing else on
// disk changes either way.
TEST_F(CleanJobEngine, AnItemInsideAnotherGoesWithItOrOnItsOwn) {
  quorsel::core::safety::provenance::register_large_file_roots(fx.home());
  const std::string downloads = fx.home() + "/Downloads";
  write_file(downloads + "/big.iso", std::string(64 * 1024, 'i'));
  write_file(downloads + "/keep.txt", "keep");
  write_file(c("app/inner.bin"), "inner");
  write_file(c("app/other/x"), "x");
  write_file(c("stays/y"), "y");
  struct Case {
    const char* what;
    Json items;
    std::vector<bool> previewed;  // allowed, per item
    std::string gone;             // the one entry the job removes (relative to the home)
    std::string line;             // a line the log must hold
    uint64_t deleted, intercepted, deleted_bytes;
  };
  const std::vector<Case> cases = {
      {"the outer one refused",
       Json::array({item(downloads + "/big.iso", "磁盘镜像", {}, 65536, false), item(downloads, "目录", {}, 900000, false)}),
       {true, false},
       "Downloads/big.iso",
       "✓ 已删除 [磁盘镜像] " + downloads + "/big.iso",
       1, 1, 65536},
      {"the outer one removed",
       Json::array({item(c("app/inner.bin"), "缓存", {}, 5, false), item(c("app"), "缓存", {}, 100, false)}),
       {true, true},
       "Library/Caches/app",
       "✓ 已随所在的 " + c("app") + " 一并处理：" + c("app/inner.bin"),
       1, 0, 100},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto preview = Json::parse(call("clean_preview", cmd::dump_json(Json::object({{"items", k.items}}))).json);
    ASSERT_EQ(preview.size(), k.previewed.size()) << preview.dump();
    for (size_t i = 0; i < k.previewed.size(); ++i) EXPECT_EQ(preview[i]["allowed"], k.previewed[i]) << preview.dump();

    const auto before = user_tree();
    const auto ack = call("clean_execute", execute_args(k.items));
    ASSERT_TRUE(ack.ok) << ack.json;
    EXPECT_EQ(Json::parse(ack.json)["total_paths"], 1u);
    const auto events = follow();
    std::vector<std::string> expected;
    for (const auto& l : before) {
      if (!l.starts_with(k.gone + " ") && !l.starts_with(k.gone + "/")) expected.push_back(l);
    }
    ASSERT_LT(expected.size(), before.size());
    EXPECT_EQ(user_tree(), expected);

    const auto log = lines(events);
    EXPECT_NE(std::find(log.begin(), log.end(), k.line), log.end()) << ::testing::PrintToString(log);
    const auto report = events.back().payload["report"];
    EXPECT_EQ(report["deleted"], k.deleted);
    EXPECT_EQ(report["intercepted"], k.intercepted);
    EXPECT_EQ(report["failed"], 0u);
    EXPECT_EQ(report["skipped"], 0u);
    EXPECT_EQ(report["deleted_bytes"], k.deleted_bytes);
    EXPECT_FALSE(events.back().payload.contains("error")) << events.back().payload.dump();
  }
}

// Chosen items inside a chosen folder whose removal for good fails part-way
// (an immutable file stays in it), administrator rights switched off. What
// went with the folder is told and counted once, as removed, with its own
// bytes (deleted, not trashed: it went for good with the folder), and the
// folder is told as failed, with what is left of it: the report, the log
// lines, the deletion log and the tree agree. Two and three levels, the
// inner items for good or to the Trash. A folder sent to the Trash goes
// whole, and what it holds with it.
TEST_F(CleanJobEngine, ItemsThatWentWithAFolderThatFailedPartWayAreCountedOnce) {
  if (std::system("command -v chattr >/dev/null 2>&1") != 0) GTEST_SKIP() << "chattr is not installed";
  quorsel::core::base::config::AppConfig config;
  config.settings_keep_sudo = false;
  write_file(quorsel::core::base::config::config_path(), quorsel::core::base::config::render_config(config));
  struct Case {
    const char* what;
    bool outer_trash, inner_trash, three;
  };
  const std::vector<Case> cases = {
      {"two levels, both for good", false, false, false},
      {"two levels, the inner one to the Trash", false, true, false},
      {"three levels, all for good", false, false, true},
      {"three levels, the inner ones to the Trash", false, true, true},
      {"two levels, the folder to the Trash", true, false, false},
      {"three levels, all to the Trash", true, true, true},
  };
  const std::string delete_log = fx.home() + "/.quorsel/delete.log";
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string rel = "Library/Caches/k" + std::to_string(n++) + "/dist";
    const std::string dist = fx.home() + "/" + rel;
    const std::string release = dist + "/release";
    const std::string big = release + "/big.bin";
    write_file(big, std::string(110 * 1024, 'b'));
    write_file(release + "/notes.txt", "notes");
    write_file(dist + "/other/x", "x");
    const std::string locked = dist + "/aaa/locked.o";
    write_file(locked, "locked");
    if (!quorsel::test::set_immutable(locked, true)) GTEST_SKIP() << "cannot set the immutable flag here";
    locked_ = locked;
    Json items = Json::array({item(dist, "缓存", {}, 300000, k.outer_trash), item(big, "缓存", {}, 112640, k.inner_trash)});
    if (k.three) items.push_back(item(release, "缓存", {}, 120000, k.inner_trash));
    const auto before = user_tree();
    const size_t log_before = quorsel::test::read_file(delete_log).size();

    const auto ack = call("clean_execute", execute_args(items));
    ASSERT_TRUE(ack.ok) << ack.json;
    const auto events = follow();
    const auto& end = events.back().payload;
    ASSERT_TRUE(end.contains("report")) << end.dump();
    const auto report = end["report"];
    const auto log = lines(events);
    const std::string logged = quorsel::test::read_file(delete_log).substr(log_before);

    if (k.outer_trash) {
      // The folder went whole to the Trash; what it held went with it.
      const std::string in_trash = trashed("dist");
      quorsel::test::set_immutable(in_trash + "/aaa/locked.o", false);
      locked_.clear();
      std::vector<std::string> expected;
      for (const auto& l : before) {
        if (!l.starts_with(rel + " ") && !l.starts_with(rel + "/")) expected.push_back(l);
      }
      EXPECT_EQ(user_tree(), expected);
      EXPECT_TRUE(entry_exists(in_trash + "/release/big.bin"));
      EXPECT_EQ(report["deleted"], 1u);
      EXPECT_EQ(report["failed"], 0u);
      EXPECT_EQ(report["skipped"], 0u);
      EXPECT_EQ(report["deleted_bytes"], 300000u);
      EXPECT_EQ(report["trashed_bytes"], 300000u);
      EXPECT_NE(std::find(log.begin(), log.end(), "✓ 已随所在的 " + dist + " 一并处理：" + big), log.end())
          << ::testing::PrintToString(log);
      EXPECT_FALSE(end.contains("error")) << end.dump();
      // Emptied, so the next case's folder takes the same name there.
      std::filesystem::remove_all(in_trash);
      std::filesystem::remove(fx.home() + "/.local/share/Trash/info/dist.trashinfo");
      continue;
    }
    quorsel::test::set_immutable(locked, false);
    locked_.clear();
    // On disk: all of the folder went but the locked file and the folders
    // that hold it.
    std::vector<std::string> expected;
    for (const auto& l : before) {
      const bool inside = l.starts_with(rel + "/");
      const bool stays = l.starts_with(rel + "/aaa ") || l.starts_with(rel + "/aaa/locked.o ");
      if (!inside || stays) expected.push_back(l);
    }
    EXPECT_EQ(user_tree(), expected);

    // The outermost chosen item that went is counted, with its own bytes;
    // one inside it went with it.
    const std::string counted = k.three ? release : big;
    const uint64_t bytes = k.three ? 120000u : 112640u;
    EXPECT_EQ(report["deleted"], 1u) << report.dump();
    EXPECT_EQ(report["failed"], 1u);
    EXPECT_EQ(report["skipped"], 0u);
    EXPECT_EQ(report["intercepted"], 0u);
    EXPECT_EQ(report["deleted_bytes"], bytes);
    EXPECT_EQ(report["trashed_bytes"], 0u);
    size_t removed_lines = 0;
    for (const auto& e : events) {
      if (e.name != "clean-log" || !e.payload["ok"].get<bool>()) continue;
      ++removed_lines;
      EXPECT_EQ(e.payload["path"], counted);
      EXPECT_EQ(e.payload["line"], "✓ 已随所在的 " + dist + " 中删除的部分一并删除：" + counted);
    }
    EXPECT_EQ(removed_lines, 1u) << ::testing::PrintToString(log);
    if (k.three) {
      EXPECT_NE(std::find(log.begin(), log.end(), "✓ 已随所在的 " + release + " 一并处理：" + big), log.end())
          << ::testing::PrintToString(log);
    }
    // The progress total grew by the path counted.
    const auto last_progress = std::find_if(events.rbegin(), events.rend(), [](const Event& e) { return e.name == "clean-progress"; });
    ASSERT_NE(last_progress, events.rend());
    EXPECT_EQ(last_progress->payload["total"], 2u);
    EXPECT_EQ(last_progress->payload["deleted"], 1u);
    // The folder: failed, what is left of it measured; the job ends for want
    // of administrator rights, its counts with it.
    EXPECT_EQ(end["error"], "有项目需要管理员权限，但设置中已关闭提权授权，这些项目未删除");
    ASSERT_TRUE(end.contains("remaining")) << end.dump();
    ASSERT_EQ(end["remaining"].size(), 1u) << end.dump();
    EXPECT_EQ(end["remaining"][0]["path"], dist);
    EXPECT_EQ(end["remaining"][0]["exists"], true);
    EXPECT_GT(end["remaining"][0]["size_bytes"].get<uint64_t>(), 0u);
    EXPECT_LT(end["remaining"][0]["size_bytes"].get<uint64_t>(), 110u * 1024u);
    // The deletion log: one OK line for what was counted, a FAIL line for
    // the folder, nothing for what went with the counted one.
    EXPECT_NE(logged.find(" OK [缓存] path=" + counted + "\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find(" FAIL [缓存] path=" + dist + " error=需要管理员权限，已在设置中关闭提权授权\n"), std::string::npos)
        << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
  }
}

// A group shown by a label, not a path: the names of one file (hard links)
// or distinct folders. Every member goes, nothing beside them; the deletion
// log holds one OK line per member under the member's own path; a file is
// one deleted item however many names it had, distinct members count each.
TEST_F(CleanJobEngine, AGroupShownByALabelLogsEachMemberAndCountsAFileOnce) {
  struct Case {
    const char* what;
    bool one_file;  // the members are names of one file; else distinct folders
    bool trash;
    uint64_t deleted;
  };
  const std::vector<Case> cases = {
      {"names of one file, for good", true, false, 1},
      {"names of one file, to the Trash", true, true, 1},
      {"distinct folders, for good", false, false, 3},
  };
  const std::string delete_log = fx.home() + "/.quorsel/delete.log";
  quorsel::core::safety::provenance::register_large_file_roots(fx.home());
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string dir = "k" + std::to_string(n++);
    std::vector<std::string> rels;
    std::string category;
    std::string label;
    if (k.one_file) {
      rels = {"Downloads/" + dir + "/base.iso", "Downloads/" + dir + "/old/base.iso", "Documents/" + dir + "/copy.iso"};
      write_file(fx.home() + "/" + rels[0], std::string(3000, 'i'));
      for (size_t i = 1; i < rels.size(); ++i) {
        write_file(fx.home() + "/" + rels[i], "");
        ASSERT_EQ(::unlink((fx.home() + "/" + rels[i]).c_str()), 0);
        ASSERT_EQ(::link((fx.home() + "/" + rels[0]).c_str(), (fx.home() + "/" + rels[i]).c_str()), 0);
      }
      category = "磁盘镜像";
      label = "~/" + rels[0] + " 等 3 个名称";
    } else {
      rels = {"Library/Caches/" + dir + "/v1", "Library/Caches/" + dir + "/v2", "Library/Caches/" + dir + "/v3"};
      for (const auto& r : rels) write_file(fx.home() + "/" + r + "/data", "data");
      category = "缓存";
      label = "3 个旧版本";
    }
    write_file(fx.home() + "/Downloads/" + dir + "/keep.txt", "keep");
    std::vector<std::string> members;
    for (const auto& r : rels) members.push_back(fx.home() + "/" + r);
    const auto before = user_tree();
    const size_t log_before = quorsel::test::read_file(delete_log).size();

    const auto ack = call("clean_execute", execute_args(Json::array({item(label, category, members, 3000, k.trash)})));
    ASSERT_TRUE(ack.ok) << ack.json;
    const auto events = follow();
    const auto& end = events.back().payload;
    ASSERT_TRUE(end.contains("report")) << end.dump();
    EXPECT_FALSE(end.contains("error")) << end.dump();

    // On disk: every member gone with what it held, nothing else changed.
    std::vector<std::string> expected;
    for (const auto& l : before) {
      const bool removed = std::any_of(rels.begin(), rels.end(),
                                       [&](const std::string& r) { return l.starts_with(r + " ") || l.starts_with(r + "/"); });
      if (!removed) expected.push_back(l);
    }
    EXPECT_EQ(user_tree(), expected);
    for (const auto& m : members) EXPECT_FALSE(entry_exists(m)) << m;

    const auto report = end["report"];
    EXPECT_EQ(report["deleted"], k.deleted) << report.dump();
    EXPECT_EQ(report["failed"], 0u);
    EXPECT_EQ(report["skipped"], 0u);
    EXPECT_EQ(report["intercepted"], 0u);
    EXPECT_EQ(report["deleted_bytes"], 3000u);
    EXPECT_EQ(report["trashed_bytes"], k.trash ? 3000u : 0u);
    const auto last_progress = std::find_if(events.rbegin(), events.rend(), [](const Event& e) { return e.name == "clean-progress"; });
    ASSERT_NE(last_progress, events.rend());
    EXPECT_EQ(last_progress->payload["deleted"], k.deleted);

    // The deletion log: one OK line per member, nothing for the label.
    const std::string logged = quorsel::test::read_file(delete_log).substr(log_before);
    for (const auto& m : members) {
      EXPECT_NE(logged.find(" OK [" + category + "] path=" + m + "\n"), std::string::npos) << logged;
    }
    EXPECT_EQ(logged.find(label), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), static_cast<long>(members.size())) << logged;
  }
}

// Two names of one file chosen as one item, the folder of one of them
// locked (nothing can be taken out of it), for good (administrator rights
// switched off) and to the Trash: the file stayed, so nothing was removed
// and nothing freed or moved; the name that stayed is named in its line and
// in the line that tells the file was not removed in full.
TEST_F(CleanJobEngine, AFileOneOfWhoseNamesStaysIsNotCountedRemoved) {
  if (std::system("command -v chattr >/dev/null 2>&1") != 0) GTEST_SKIP() << "chattr is not installed";
  quorsel::core::base::config::AppConfig config;
  config.settings_keep_sudo = false;
  write_file(quorsel::core::base::config::config_path(), quorsel::core::base::config::render_config(config));
  quorsel::core::safety::provenance::register_large_file_roots(fx.home());
  int n = 0;
  for (const bool trash : {true, false}) {
    SCOPED_TRACE(trash ? "to the Trash" : "for good");
    const std::string dir = fx.home() + "/Downloads/k" + std::to_string(n++);
    const std::string first = dir + "/film.iso";
    const std::string kept = dir + "/locked/film.iso";
    write_file(first, std::string(64 * 1024, 'f'));
    std::filesystem::create_directories(dir + "/locked");
    ASSERT_EQ(::link(first.c_str(), kept.c_str()), 0);
    if (!quorsel::test::set_immutable(dir + "/locked", true)) GTEST_SKIP() << "cannot set the immutable flag here";
    locked_ = dir + "/locked";
    const std::string label = "~/Downloads/film.iso 等 2 个名称";

    const auto ack = call("clean_execute", execute_args(Json::array({item(label, "磁盘镜像", {first, kept}, 65536, trash)})));
    ASSERT_TRUE(ack.ok) << ack.json;
    const auto events = follow();
    quorsel::test::set_immutable(locked_, false);
    locked_.clear();
    EXPECT_FALSE(entry_exists(first));
    EXPECT_TRUE(entry_exists(kept));

    const auto& end = events.back().payload;
    ASSERT_TRUE(end.contains("report")) << end.dump();
    const auto report = end["report"];
    EXPECT_EQ(report["deleted"], 0u) << report.dump();
    EXPECT_EQ(report["failed"], 1u);
    EXPECT_EQ(report["skipped"], 0u);
    EXPECT_EQ(report["deleted_bytes"], 0u);
    EXPECT_EQ(report["trashed_bytes"], 0u);
    // The name that stayed: its own line names it.
    const auto line = std::find_if(events.begin(), events.end(), [&](const Event& e) {
      return e.name == "clean-log" && e.payload["path"] == kept;
    });
    ASSERT_NE(line, events.end());
    const std::string text = line->payload["line"];
    EXPECT_NE(text.find(kept), std::string::npos) << text;
    const auto log = lines(events);
    EXPECT_NE(std::find(log.begin(), log.end(), "✗ 未完整删除：此文件的以下名称仍在，其空间未释放：" + kept), log.end())
        << ::testing::PrintToString(log);
    EXPECT_EQ(end.contains("error"), !trash) << end.dump();
  }
}

// A folder and the label item of a file with one name inside it and one
// outside, in one job, for good: the report's figure is what left the
// disk, the folder's tree measured as the page measures it, the file once.
// When the name outside stays (its folder locked, administrator rights
// switched off) the file's blocks stayed: the figure leaves them out.
TEST_F(CleanJobEngine, AFolderAndAFileInsideItCountWhatLeftTheDisk) {
  if (std::system("command -v chattr >/dev/null 2>&1") != 0) GTEST_SKIP() << "chattr is not installed";
  quorsel::core::base::config::AppConfig config;
  config.settings_keep_sudo = false;
  write_file(quorsel::core::base::config::config_path(), quorsel::core::base::config::render_config(config));
  int n = 0;
  for (const bool outside_locked : {false, true}) {
    SCOPED_TRACE(outside_locked ? "the name outside stays" : "both names go");
    const std::string k = c("f" + std::to_string(n++));
    const std::string dist = k + "/dist";
    const std::string inside = dist + "/release/film.iso";
    const std::string outside = k + "/o/film.iso";
    write_file(inside, std::string(200 * 1024, 'f'));
    write_file(dist + "/notes.txt", std::string(9000, 'n'));
    std::filesystem::create_directories(k + "/o");
    ASSERT_EQ(::link(inside.c_str(), outside.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(inside.c_str(), &st), 0);
    const uint64_t file_bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    // What the folder occupies, and what a scan offers it at (the file has
    // a name outside it).
    const uint64_t dist_bytes = quorsel::core::engine::dir_size(dist);
    ASSERT_GT(dist_bytes, file_bytes);
    ASSERT_EQ(quorsel::core::engine::dir_freed(dist), dist_bytes - file_bytes);
    if (outside_locked) {
      if (!quorsel::test::set_immutable(k + "/o", true)) GTEST_SKIP() << "cannot set the immutable flag here";
      locked_ = k + "/o";
    }
    const Json items = Json::array({item(dist, "缓存", {}, dist_bytes - file_bytes, false),
                                    item("~/film.iso 等 2 个名称", "缓存", {inside, outside}, file_bytes, false)});
    const auto ack = call("clean_execute", execute_args(items));
    ASSERT_TRUE(ack.ok) << ack.json;
    const auto events = follow();
    if (outside_locked) {
      quorsel::test::set_immutable(locked_, false);
      locked_.clear();
    }
    EXPECT_FALSE(entry_exists(dist));
    EXPECT_EQ(entry_exists(outside), outside_locked);
    const auto report = events.back().payload["report"];
    EXPECT_EQ(report["deleted_bytes"], outside_locked ? dist_bytes - file_bytes : dist_bytes) << report.dump();
    EXPECT_EQ(report["deleted"], outside_locked ? 1u : 2u);
    EXPECT_EQ(report["failed"], outside_locked ? 1u : 0u);
  }
}

// Sets of duplicate copies, scanned through the command table, then edited,
// then cleaned as the page asks (the set, or one copy alone): a copy goes
// only while it is the file the scan listed and holds the bytes of the copy
// kept, both read again as it goes; otherwise it stays, nothing on disk
// changes, its line says why, and the report, the progress and what is
// measured after the job agree with the tree.
TEST_F(CleanJobEngine, DuplicateCopiesGoOnlyWhileTheyHoldTheKeptCopysBytes) {
  enum class Edit { None, RewriteCopy, ReplaceCopy, RewriteKept, ReplaceKept, RemoveKept };
  struct Case {
    const char* what;
    Edit edit;
    bool alone;       // the copy chosen on its own, as a single item
    bool trash;
    std::string why;  // the refusal its line gives; empty: it goes
  };
  const std::string changed = "已拒绝：已不是扫描时列出的那个文件（扫描后有改动，请重新扫描）";
  const std::string differs = "已拒绝：内容已与保留的那一份不同（扫描后其中之一有改动）";
  const std::string kept_gone = "已拒绝：保留的那一份已不存在，此副本不再是多余的";
  const std::vector<Case> cases = {
      {"unchanged, the set, for good", Edit::None, false, false, ""},
      {"unchanged, one copy alone, to the Trash", Edit::None, true, true, ""},
      {"the copy rewritten in place with other bytes", Edit::RewriteCopy, false, false, changed},
      {"the copy saved anew with other bytes, to the Trash", Edit::ReplaceCopy, false, true, changed},
      {"the copy alone, rewritten", Edit::RewriteCopy, true, false, changed},
      {"the kept copy rewritten with other bytes", Edit::RewriteKept, false, false, differs},
      {"the kept copy saved anew, the copy alone", Edit::ReplaceKept, true, false, differs},
      {"the kept copy saved anew, to the Trash", Edit::ReplaceKept, false, true, differs},
      {"the kept copy removed", Edit::RemoveKept, false, false, kept_gone},
  };
  constexpr size_t kSize = 256 * 1024;
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string rel = "Library/Caches/d" + std::to_string(n);
    const std::string kept = fx.home() + "/" + rel + "/keep/blob.bin";
    const std::string copy = fx.home() + "/" + rel + "/copy/blob.bin";
    const std::string bytes(kSize, static_cast<char>('a' + n++));
    write_file(copy, bytes);
    write_file(kept, bytes);
    // The copy kept is the one modified last.
    const timespec older[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), older, 0), 0);
    const Json set = listed_item(scan("dup"), [&](const Json& it) { return it["path"] == kept; });
    ASSERT_FALSE(set.is_null()) << "the scan did not list the set";
    ASSERT_EQ(set["batch_paths"], Json::array({copy})) << set.dump();

    const std::string other(kSize, 'Z');
    auto rewrite = [&](const std::string& p) {
      const int fd = ::open(p.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
      ::close(fd);
    };
    auto save_anew = [&](const std::string& p) {
      write_file(p + ".new", other);
      ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
    };
    switch (k.edit) {
      case Edit::None: break;
      case Edit::RewriteCopy: rewrite(copy); break;
      case Edit::ReplaceCopy: save_anew(copy); break;
      case Edit::RewriteKept: rewrite(kept); break;
      case Edit::ReplaceKept: save_anew(kept); break;
      case Edit::RemoveKept: ASSERT_EQ(::unlink(kept.c_str()), 0); break;
    }
    const uint64_t size = set["size_bytes"];
    const Json request = k.alone ? item(copy, "重复文件", {}, size, k.trash) : request_of(set, k.trash);
    const auto before = user_tree(true);
    const auto ack = call("clean_execute", execute_args(Json::array({request})));
    ASSERT_TRUE(ack.ok) << ack.json;
    const auto events = follow();
    const bool goes = k.why.empty();

    // On disk: the copy went, or nothing changed at all.
    std::vector<std::string> expected;
    for (const auto& l : before) {
      if (!goes || !l.starts_with(rel + "/copy/blob.bin ")) expected.push_back(l);
    }
    EXPECT_EQ(user_tree(true), expected);
    EXPECT_EQ(entry_exists(copy), !goes);

    const Json line = line_of(events, copy);
    ASSERT_FALSE(line.is_null()) << ::testing::PrintToString(lines(events));
    EXPECT_EQ(line["ok"], goes) << line.dump();
    if (!goes) {
      EXPECT_NE(line["line"].get<std::string>().find(k.why), std::string::npos) << line.dump();
    }

    const auto& end = events.back().payload;
    ASSERT_TRUE(end.contains("report")) << end.dump();
    EXPECT_FALSE(end.contains("error")) << end.dump();
    const auto report = end["report"];
    EXPECT_EQ(report["deleted"], goes ? 1u : 0u) << report.dump();
    EXPECT_EQ(report["deleted_bytes"], goes ? size : 0u);
    EXPECT_EQ(report["trashed_bytes"], goes && k.trash ? size : 0u);
    EXPECT_EQ(report["intercepted"], 0u);
    // Not removed: a copy of a set is told as left ("⚠"), one alone as failed.
    EXPECT_EQ(report["failed"], !goes && k.alone ? 1u : 0u);
    EXPECT_EQ(report["skipped"], !goes && !k.alone ? 1u : 0u);
    const auto last = std::find_if(events.rbegin(), events.rend(), [](const Event& e) { return e.name == "clean-progress"; });
    ASSERT_NE(last, events.rend());
    for (const char* count : {"deleted", "failed", "skipped", "intercepted"}) EXPECT_EQ(last->payload[count], report[count]) << count;
    // What stayed is measured again as it stands.
    if (goes) {
      EXPECT_FALSE(end.contains("remaining")) << end.dump();
    } else {
      ASSERT_TRUE(end.contains("remaining")) << end.dump();
      ASSERT_EQ(end["remaining"].size(), 1u) << end.dump();
      EXPECT_EQ(end["remaining"][0]["path"], copy);
      EXPECT_EQ(end["remaining"][0]["exists"], true);
    }
  }
}

// Two cache folders sharing one file, each offered at what removing it alone
// frees, chosen together for good and to the Trash: the report's figure is
// what left the disk (the shared file once), and what went to the Trash is
// what emptying the Trash frees. Nothing else on disk changes.
TEST_F(CleanJobEngine, TwoFoldersSharingAFileCountItOnceForGoodAndToTheTrash) {
  int n = 0;
  for (const bool trash : {false, true}) {
    SCOPED_TRACE(trash ? "to the Trash" : "for good");
    const std::string k = "s" + std::to_string(n++);
    const std::string one = c(k + "-one"), two = c(k + "-two");
    write_file(one + "/shared.bin", std::string(300 * 1024, 's'));
    write_file(one + "/own", std::string(20 * 1024, '1'));
    write_file(two + "/sub/own", std::string(30 * 1024, '2'));
    ASSERT_EQ(::link((one + "/shared.bin").c_str(), (two + "/sub/shared.bin").c_str()), 0);
    uint64_t left = 0;  // what leaves the disk with both: every file once
    for (const std::string& f : {one + "/shared.bin", one + "/own", two + "/sub/own"}) left += quorsel::test::allocated_bytes(f);
    const uint64_t alone_one = quorsel::core::engine::dir_freed(one);
    const uint64_t alone_two = quorsel::core::engine::dir_freed(two);
    ASSERT_EQ(alone_one + alone_two + quorsel::test::allocated_bytes(one + "/shared.bin"), left);
    const auto before = user_tree();

    const auto ack = call("clean_execute", execute_args(Json::array({item(one, "缓存", {}, alone_one, trash),
                                                                     item(two, "缓存", {}, alone_two, trash)})));
    ASSERT_TRUE(ack.ok) << ack.json;
    const auto events = follow();
    std::vector<std::string> expected;
    for (const auto& l : before) {
      if (!l.starts_with("Library/Caches/" + k + "-")) expected.push_back(l);
    }
    EXPECT_EQ(user_tree(), expected);
    const auto report = events.back().payload["report"];
    EXPECT_EQ(report["deleted"], 2u) << report.dump();
    EXPECT_EQ(report["deleted_bytes"], left);
    EXPECT_EQ(report["trashed_bytes"], trash ? left : 0u);
    if (trash) {
      // Emptying the Trash removes both entries: that frees the figure.
      const auto emptied =
          quorsel::core::engine::entries_size({trashed(k + "-one"), trashed(k + "-two")}).together.freed;
      EXPECT_EQ(emptied, left);
    }
  }
}

// Large files and a file with two names, scanned through the command table,
// then edited, then cleaned: a file goes only while it is the file the scan
// listed (device, inode, length, time), and each name of a file with several
// only while it is still a name of that file. A name saved anew (written and
// renamed over) is another file: it stays, while the listed file, left with
// its other name, goes; the report counts that file once, removed with its
// bytes, and the new file as left. Files are allocated, not written.
TEST_F(CleanJobEngine, LargeFilesGoOnlyWhileTheyAreTheFilesTheScanListed) {
  enum class Edit { None, ReplaceLarger, Grow, SaveSecondAnew };
  struct Case {
    const char* what;
    bool two_names;
    Edit edit;
    bool trash;
  };
  const std::vector<Case> cases = {
      {"one name, unchanged", false, Edit::None, false},
      {"one name, replaced by a larger file", false, Edit::ReplaceLarger, false},
      {"one name, grown in place, to the Trash", false, Edit::Grow, true},
      {"two names, unchanged", true, Edit::None, false},
      {"two names, the second saved anew", true, Edit::SaveSecondAnew, false},
      {"two names, the second saved anew, to the Trash", true, Edit::SaveSecondAnew, true},
  };
  constexpr off_t kMiB = 1024 * 1024;
  auto allocate = [](const std::string& p, off_t bytes) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    const int rc = ::posix_fallocate(fd, 0, bytes);
    ::close(fd);
    return rc == 0;
  };
  const std::string changed = "已拒绝：已不是扫描时列出的那个文件（扫描后有改动，请重新扫描）";
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string rel = "k" + std::to_string(n++);
    const std::string first = fx.home() + "/Downloads/" + rel + "/cut.mkv";
    const std::string second = fx.home() + "/Documents/" + rel + "/cut.mkv";
    if (!allocate(first, 101 * kMiB)) GTEST_SKIP() << "cannot allocate a large file here";
    if (k.two_names) {
      std::filesystem::create_directories(fx.home() + "/Documents/" + rel);
      ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
    }
    const Json found = listed_item(scan("large"), [&](const Json& it) {
      if (!k.two_names) return it["path"] == first;
      const auto names = it["batch_paths"].get<std::vector<std::string>>();
      return names.size() == 2 && std::find(names.begin(), names.end(), first) != names.end() &&
             std::find(names.begin(), names.end(), second) != names.end();
    });
    ASSERT_FALSE(found.is_null()) << "the scan did not list the file";
    ASSERT_TRUE(found["deletable"].get<bool>()) << found.dump();
    const uint64_t size = found["size_bytes"];

    std::string stays;  // the path that must stay
    switch (k.edit) {
      case Edit::None: break;
      case Edit::ReplaceLarger:
        ASSERT_TRUE(allocate(first + ".part", 150 * kMiB));
        ASSERT_EQ(::rename((first + ".part").c_str(), first.c_str()), 0);
        stays = first;
        break;
      case Edit::Grow: {
        const int fd = ::open(first.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "more", 4), 4);
        ::close(fd);
        stays = first;
        break;
      }
      case Edit::SaveSecondAnew:
        write_file(second + ".tmp", "the edited film");
        ASSERT_EQ(::rename((second + ".tmp").c_str(), second.c_str()), 0);
        stays = second;
        break;
    }
    const auto before = user_tree(true);
    const auto ack = call("clean_execute", execute_args(Json::array({request_of(found, k.trash)})));
    ASSERT_TRUE(ack.ok) << ack.json;
    const auto events = follow();

    // On disk: what stays is untouched, every other name of the listed file went.
    std::vector<std::string> expected;
    for (const auto& l : before) {
      const bool name_of_it = l.starts_with("Downloads/" + rel + "/cut.mkv ") || l.starts_with("Documents/" + rel + "/cut.mkv ");
      if (!name_of_it || (!stays.empty() && l.starts_with(stays.substr(fx.home().size() + 1) + " "))) expected.push_back(l);
    }
    EXPECT_EQ(user_tree(true), expected);

    const auto& end = events.back().payload;
    ASSERT_TRUE(end.contains("report")) << end.dump();
    EXPECT_FALSE(end.contains("error")) << end.dump();
    const auto report = end["report"];
    // The listed file went unless its only name stays.
    const bool file_went = stays != first;
    EXPECT_EQ(report["deleted"], file_went ? 1u : 0u) << report.dump();
    EXPECT_EQ(report["deleted_bytes"], file_went ? size : 0u);
    EXPECT_EQ(report["trashed_bytes"], file_went && k.trash ? size : 0u);
    EXPECT_EQ(report["intercepted"], 0u);
    // What stayed: a single item as failed, a name of a set as left.
    EXPECT_EQ(report["failed"], stays == first ? 1u : 0u);
    EXPECT_EQ(report["skipped"], stays == second ? 1u : 0u);
    const auto last = std::find_if(events.rbegin(), events.rend(), [](const Event& e) { return e.name == "clean-progress"; });
    ASSERT_NE(last, events.rend());
    for (const char* count : {"deleted", "failed", "skipped", "intercepted"}) EXPECT_EQ(last->payload[count], report[count]) << count;
    if (!stays.empty()) {
      const Json line = line_of(events, stays);
      ASSERT_FALSE(line.is_null()) << ::testing::PrintToString(lines(events));
      EXPECT_EQ(line["ok"], false);
      EXPECT_NE(line["line"].get<std::string>().find(changed), std::string::npos) << line.dump();
      ASSERT_TRUE(end.contains("remaining")) << end.dump();
      ASSERT_EQ(end["remaining"].size(), 1u) << end.dump();
      EXPECT_EQ(end["remaining"][0]["path"], stays);
      struct stat st {};
      ASSERT_EQ(::lstat(stays.c_str(), &st), 0);
      EXPECT_EQ(end["remaining"][0]["size_bytes"], static_cast<uint64_t>(st.st_blocks) * 512);
    } else {
      EXPECT_FALSE(end.contains("remaining")) << end.dump();
    }
    // No line tells the file as removed only in part.
    const auto log = lines(events);
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.find("未完整删除") != std::string::npos; }))
        << ::testing::PrintToString(log);
    std::filesystem::remove_all(fx.home() + "/Downloads/" + rel);
    std::filesystem::remove_all(fx.home() + "/Documents/" + rel);
    std::filesystem::remove_all(fx.home() + "/.local/share/Trash");
  }
}

TEST_F(CleanJobEngine, FailedRemovalsAreRetriedWithTheAdministratorDialog) {
  struct Case {
    const char* pkexec;
    bool removed;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"grant", true, std::nullopt},
      {"cancel", false, "已取消管理员授权，需要权限的项目未删除"},
  };
  // A file with the immutable flag makes the first, unprivileged pass fail
  // for want of permission; the administrator's run, after the flag is
  // cleared, removes it.
  if (std::system("command -v chattr >/dev/null 2>&1") != 0) GTEST_SKIP() << "chattr is not installed";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pkexec);
    setenv("FAKE_PKEXEC", k.pkexec, 1);
    locked_ = c("busy/x/in");
    write_file(locked_, "x");
    if (!quorsel::test::set_immutable(locked_, true)) GTEST_SKIP() << "cannot set the immutable flag here";
    setenv("FAKE_PKEXEC_BEFORE", ("chattr -i '" + locked_ + "'").c_str(), 1);
    const auto ack = call("clean_execute", execute_args(Json::array({item(c("busy/x"), "缓存", {}, 50, false)})));
    ASSERT_TRUE(ack.ok) << ack.json;
    const auto events = follow();
    quorsel::test::set_immutable(locked_, false);
    EXPECT_EQ(entry_exists(c("busy/x")), !k.removed);
    EXPECT_EQ(fx.calls("pkexec").size(), k.pkexec == std::string("grant") ? 1u : 2u);
    const auto& end = events.back().payload;
    if (k.error) {
      // The job ran to its end: its counts come with the error, and what it
      // could not remove is measured again as it stands.
      EXPECT_EQ(end["error"], *k.error);
      ASSERT_TRUE(end.contains("report")) << end.dump();
      EXPECT_EQ(end["report"]["deleted"], 0u);
      ASSERT_TRUE(end.contains("remaining")) << end.dump();
      ASSERT_EQ(end["remaining"].size(), 1u) << end.dump();
      EXPECT_EQ(end["remaining"][0]["path"], c("busy/x"));
      EXPECT_EQ(end["remaining"][0]["exists"], true);
      EXPECT_GT(end["remaining"][0]["size_bytes"].get<uint64_t>(), 0u);
    } else {
      // The first pass failed it and handed it on; the retry removed it:
      // counted once, as removed, without bytes.
      ASSERT_TRUE(end.contains("report")) << end.dump();
      EXPECT_EQ(end["report"]["failed"], 0u);
      EXPECT_EQ(end["report"]["need_password"], 1u);
      EXPECT_EQ(end["report"]["deleted"], 1u);
      EXPECT_EQ(end["report"]["deleted_bytes"], 0u);
      EXPECT_EQ(lines(events).back(), "✓ " + c("busy/x"));
    }
  }
}

// A duplicate copy the scan listed, whose removal failed for want of rights
// (its folder locked), rewritten before the administrator route starts: it
// is not handed to the administrator, and its line says it changed.
TEST_F(CleanJobEngine, AListedFileThatChangedIsNotHandedToTheAdministrator) {
  if (std::system("command -v chattr >/dev/null 2>&1") != 0) GTEST_SKIP() << "chattr is not installed";
  setenv("FAKE_PKEXEC", "grant", 1);
  const std::string kept = c("locked/keep/blob.bin");
  const std::string copy = c("locked/copy/blob.bin");
  write_file(copy, std::string(256 * 1024, 'b'));
  write_file(kept, std::string(256 * 1024, 'b'));
  const timespec older[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), older, 0), 0);
  write_file(c("other"), "1");
  const Json set = listed_item(scan("dup"), [&](const Json& it) { return it["path"] == kept; });
  ASSERT_FALSE(set.is_null()) << "the scan did not list the set";
  locked_ = c("locked/copy");
  if (!quorsel::test::set_immutable(locked_, true)) GTEST_SKIP() << "cannot set the immutable flag here";
  setenv("FAKE_PKEXEC_BEFORE", ("chattr -i '" + locked_ + "'").c_str(), 1);
  g_rewrite = copy;
  fp::set_hook(rewrite_at_second_item);

  const auto ack = call("clean_execute", execute_args(Json::array({request_of(set, false), item(c("other"), "缓存", {}, 1, false)})));
  ASSERT_TRUE(ack.ok) << ack.json;
  const auto events = follow();
  quorsel::test::set_immutable(locked_, false);
  EXPECT_TRUE(fx.calls("pkexec").empty()) << ::testing::PrintToString(fx.calls("pkexec"));
  EXPECT_EQ(quorsel::test::read_file(copy), std::string(256 * 1024, 'Z'));
  EXPECT_FALSE(entry_exists(c("other")));
  const Json line = line_of(events, copy);
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["line"], "✗ 未能删除 — 已拒绝：已不是扫描时列出的那个文件（扫描后有改动，请重新扫描）");
  const auto& end = events.back().payload;
  EXPECT_FALSE(end.contains("error")) << end.dump();
  ASSERT_TRUE(end.contains("report")) << end.dump();
  EXPECT_EQ(end["report"]["deleted"], 1u);
  EXPECT_EQ(end["report"]["need_password"], 1u);
}

TEST_F(CleanJobEngine, AnEngineFailureEndsTheJobWithAnError) {
  write_file(c("a"), "1");
  write_file(c("b"), "2");
  fp::set_hook(fail_second_item);
  const auto ack = call("clean_execute",
                        execute_args(Json::array({item(c("a"), "缓存", {}, 1, false), item(c("b"), "缓存", {}, 1, false)})));
  ASSERT_TRUE(ack.ok);
  const auto events = follow();
  EXPECT_EQ(events.back().payload["error"], "删除任务意外中断，部分项目可能未处理");
  EXPECT_FALSE(entry_exists(c("a")));
  EXPECT_TRUE(entry_exists(c("b")));
  // The run's pending manifest is left for the start-up recovery; the size
  // cache went with the removal.
  EXPECT_EQ(quorsel::test::names_with_prefix(quorsel::core::deletion::manifest::backup_dir(), "").size(), 1u);
  EXPECT_FALSE(entry_exists(fx.home() + "/.quorsel/cache/dir_sizes.json"));
}

}  // namespace
