// quorsel-cli delete and recover, over a fixture home (files only, so no
// removal tool runs; the fake date stamps the deletion log).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trash_readers.hpp"

using quorsel::test::entry_exists;
using quorsel::test::run_cli;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The gate's reasons for the Trash's own folders.
const std::string kTrashFolder = "废纸篓自身的目录（废纸篓及其 info、files、expunged），拒绝删除: ";
const std::string kTrashRecord = "废纸篓的删除记录（info 中的记录），拒绝删除: ";
const std::string kHoldsTrash = "目录内含废纸篓，拒绝删除: ";

// A Trash folder chosen, with each of its "info", "files" and "expunged"
// folders and its record `record`: each path with the reason it is refused.
std::vector<std::pair<std::string, std::string>> trash_choices(const std::string& trash, const std::string& record) {
  std::vector<std::pair<std::string, std::string>> out{{trash, kTrashFolder + trash}};
  for (const char* part : {"/info", "/files", "/expunged"}) out.emplace_back(trash + part, kTrashFolder + trash + part);
  out.emplace_back(trash + "/info/" + record, kTrashRecord + trash + "/info/" + record);
  return out;
}

// A step of a test run in a child that failed: said on standard error, its
// number the child's exit status.
int step_failed(int step, const std::string& why) {
  std::fprintf(stderr, "step %d: %s\n", step, why.c_str());
  return step;
}

// Inside in_mount_namespace: an ext4 volume at `at` where loop devices can
// be had (gio reads its Trash; it leaves out a tmpfs's), else a tmpfs; none
// when neither can be mounted, else whether it is ext4.
std::optional<bool> mount_volume(const std::string& image, const std::string& at) {
  if (quorsel::test::ext4_image_mount(image, at)) return true;
  if (quorsel::test::tmpfs_mount(at, "4m")) return false;
  return std::nullopt;
}

TEST(CliDelete, PrintsEachMessageAsAJsonLine) {
  TempDir root;
  const std::string c = root.sub("home/Library/Caches");
  write_file(c + "/a", "a");
  write_file(c + "/keep", "k");
  quorsel::test::set_home(root.sub("home"));
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);

  const auto r = run_cli({"delete", "--lang-en", c + "/a::缓存", c + "/gone", c + "/../x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto got = lines(r.out);
  ASSERT_EQ(got.size(), 7u) << r.out;
  const std::vector<std::string> want_head{
      R"({"kind":"log","line":"🗑 Deleting: )" + c + R"(/a"})",
      R"({"kind":"item","line":"✓ Deleted [缓存] )" + c + R"(/a","path":")" + c + R"(/a","category":"缓存","ok":true})",
      R"({"kind":"log","line":"🗑 Deleting: )" + c + R"(/gone"})",
      R"({"kind":"skipped","line":"⏭️ Skipped: )" + c + R"(/gone - already cleaned","path":")" + c +
          R"(/gone","category":""})",
      R"({"kind":"item","line":"⛔ Blocked: )" + c + R"x(/../x - 路径包含目录遍历 (..)","path":")x" + c +
          R"(/../x","category":"","ok":false})",
  };
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), want_head);
  const auto recorded = nlohmann::ordered_json::parse(got[5]);
  EXPECT_EQ(recorded["kind"], "recorded");
  EXPECT_EQ(recorded["restorable"], 0);
  EXPECT_EQ(recorded["total"], 1);
  EXPECT_EQ(got[6], R"({"kind":"finished"})");
  EXPECT_FALSE(entry_exists(c + "/a"));
  EXPECT_TRUE(entry_exists(c + "/keep"));

  const auto usage = run_cli({"delete", "--trash"});
  EXPECT_EQ(usage.exit_code, 2);
}

// Two processes clean the same eight files at the same time, round after
// round, for good and to the Trash. Each removal is told by the process
// that made it: per file one of them says it went and the other that it was
// already gone, so together they report eight, and the deletion log holds
// one OK line per file.
TEST(CliDelete, TwoProcessesOnTheSameFilesCountEachRemovalOnce) {
  TempDir root;
  const std::string home = root.sub("home");
  quorsel::test::set_home(home);
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  constexpr int kRounds = 12;
  constexpr int kFiles = 8;
  std::map<std::string, int> logged_ok;
  for (int round = 0; round < kRounds; ++round) {
    const bool trash = round % 3 == 2;
    SCOPED_TRACE("round " + std::to_string(round) + (trash ? ", to the Trash" : ", for good"));
    const std::string dir = home + "/Library/Caches/r" + std::to_string(round);
    std::vector<std::string> args{"delete"};
    if (trash) args.push_back("--trash");
    std::vector<std::string> paths;
    for (int k = 0; k < kFiles; ++k) {
      paths.push_back(dir + "/f" + std::to_string(k));
      write_file(paths.back(), std::string(4096, 'f'));
      args.push_back(paths.back() + "::缓存");
    }
    quorsel::test::Output a, b;
    std::thread first([&] { a = run_cli(args); });
    std::thread second([&] { b = run_cli(args); });
    first.join();
    second.join();
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    std::map<std::string, std::pair<int, int>> told;  // path -> (removed, already gone)
    for (const auto* out : {&a.out, &b.out}) {
      for (const auto& l : lines(*out)) {
        const auto j = nlohmann::json::parse(l);
        if (j["kind"] == "item") {
          EXPECT_TRUE(j["ok"].get<bool>()) << l;
          if (j["ok"].get<bool>()) ++told[j["path"]].first;
        } else if (j["kind"] == "skipped") {
          ++told[j["path"]].second;
        }
      }
    }
    for (const auto& p : paths) {
      EXPECT_FALSE(entry_exists(p)) << p;
      EXPECT_EQ(told[p], std::make_pair(1, 1)) << p << "\n" << a.out << b.out;
      logged_ok[p] = 0;
    }
  }
  for (const auto& l : lines(quorsel::test::read_file(home + "/.quorsel/delete.log"))) {
    const size_t at = l.find(" OK [缓存] path=");
    if (at != std::string::npos) ++logged_ok[l.substr(at + std::string(" OK [缓存] path=").size())];
  }
  EXPECT_EQ(logged_ok.size(), size_t{kRounds * kFiles});
  for (const auto& [p, n] : logged_ok) EXPECT_EQ(n, 1) << p;
}

// A volume mounted inside a scan root (here the home's caches) with two
// entries in its own Trash: its Trash folder, that folder's info, files and
// expunged folders, a record, and the volume's top that holds them are each
// chosen, for the Trash and for good, and each is refused with the rule's
// reason. Both entries are then still listed and restored by Trash readers.
TEST(CliDelete, TheTrashsOwnFoldersAreRefusedOnAVolumeInsideAScanRoot) {
  TempDir root;
  const std::string home = root.sub("home");
  const std::string vol = home + "/Library/Caches/vol";
  std::filesystem::create_directories(vol);
  quorsel::test::set_home(home);
  unsetenv("XDG_DATA_HOME");
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  const std::string trash = vol + "/.Trash-" + std::to_string(getuid());
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    const auto mounted = mount_volume(root.sub("vol.img"), vol);
    if (!mounted) return quorsel::test::kChildUnavailable;
    const bool ext4 = *mounted;
    const auto fail = step_failed;
    write_file(vol + "/a/one", "1");
    write_file(vol + "/b/two", "2");
    const auto before = quorsel::test::tree_state(vol);
    const auto moved = run_cli({"delete", "--trash", vol + "/a/one", vol + "/b/two"});
    if (moved.exit_code != 0 || entry_exists(vol + "/a/one") || !entry_exists(trash + "/files/two")) {
      return fail(1, moved.out + moved.err);
    }
    std::filesystem::create_directory(trash + "/expunged");
    auto chosen = trash_choices(trash, "one.trashinfo");
    chosen.emplace_back(vol, kHoldsTrash + vol);
    for (const auto& [path, reason] : chosen) {
      for (const bool to_trash : {true, false}) {
        const auto r = to_trash ? run_cli({"delete", "--trash", path}) : run_cli({"delete", path});
        if (r.out.find("⛔") == std::string::npos || r.out.find(reason) == std::string::npos ||
            r.out.find("✓") != std::string::npos) {
          return fail(2, path + (to_trash ? " (Trash): " : ": ") + r.out + r.err);
        }
      }
    }
    if (const auto listed = quorsel::test::trash_list_locations(vol, root.sub("listed"))) {
      if (*listed != std::vector<std::string>{vol + "/a/one", vol + "/b/two"}) return fail(3, "trash-list");
    }
    if (ext4 && quorsel::test::gio_lists_trash() &&
        quorsel::test::gio_list_locations(vol, root.sub("gio-listed")) != std::vector<std::string>{vol + "/a/one", vol + "/b/two"}) {
      return fail(4, "gio");
    }
    if (!quorsel::test::installed("trash-restore")) return 0;
    for (const char* rel : {"/a/one", "/b/two"}) {
      if (!quorsel::test::trash_restore(vol + rel)) return fail(5, rel);
    }
    std::filesystem::remove_all(trash);
    return quorsel::test::tree_state(vol) == before ? 0 : fail(6, "tree");
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
}

// The home Trash, the home's ".local" and a volume's ".Trash/<uid>", each
// bound at another path inside a scan root (the home's caches), are the
// same folders under other names: choosing them, their "info", "files" and
// "expunged" folders or a record through the bound paths is refused on every
// route (delete for good and to the Trash, the clean job for good and to the
// Trash), and nothing on disk changes. Every entry is then still listed and
// restored by Trash readers.
TEST(CliDelete, TheTrashReachedThroughABindMountIsRefusedOnEveryRoute) {
  TempDir root;
  const std::string home = root.sub("home");
  const std::string caches = home + "/Library/Caches";
  const std::string vol = caches + "/vol";
  std::filesystem::create_directories(vol);
  quorsel::test::set_home(home);
  unsetenv("XDG_DATA_HOME");
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  const std::string uid = std::to_string(getuid());
  const std::string app = caches + "/app";
  const std::string trash = app + "/bound-trash", local = app + "/bound-local", shared = app + "/bound-vol";
  const std::vector<std::string> originals{caches + "/a/one", caches + "/b/two", vol + "/c/three"};
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    if (!mount_volume(root.sub("vol.img"), vol)) return quorsel::test::kChildUnavailable;
    const auto fail = step_failed;
    // The volume keeps the shared layout: ".Trash" with the sticky bit.
    std::filesystem::create_directory(vol + "/.Trash");
    ::chmod((vol + "/.Trash").c_str(), 01777);
    for (const auto& p : originals) write_file(p, p);
    const auto before_trash = quorsel::test::tree_state(home);
    std::vector<std::string> args{"delete", "--trash"};
    args.insert(args.end(), originals.begin(), originals.end());
    const auto moved = run_cli(args);
    const std::string home_trash = home + "/.local/share/Trash", vol_trash = vol + "/.Trash/" + uid;
    if (moved.exit_code != 0 || !entry_exists(home_trash + "/files/two") || !entry_exists(vol_trash + "/files/three")) {
      return fail(1, moved.out + moved.err);
    }
    std::filesystem::create_directory(home_trash + "/expunged");
    std::filesystem::create_directory(vol_trash + "/expunged");
    for (const auto& [from, to] : {std::pair{home_trash, trash}, {home + "/.local", local}, {vol_trash, shared}}) {
      std::filesystem::create_directories(to);
      if (!quorsel::test::bind_mount(from, to)) return quorsel::test::kChildUnavailable;
    }
    auto chosen = trash_choices(trash, "one.trashinfo");
    for (auto& c : trash_choices(local + "/share/Trash", "two.trashinfo")) chosen.push_back(std::move(c));
    for (auto& c : trash_choices(shared, "three.trashinfo")) chosen.push_back(std::move(c));
    for (const auto& p : {app, local, local + "/share"}) chosen.emplace_back(p, kHoldsTrash + p);
    // Leaves out the program's own data and what the Trash readers keep for
    // themselves (gio's daemons make their folders in ~/.cache).
    const auto own_data = [](std::vector<std::string> tree) {
      std::erase_if(tree, [](const std::string& l) { return l.starts_with(".quorsel") || l.starts_with(".cache"); });
      return tree;
    };
    const auto before = own_data(quorsel::test::tree_state(home));
    nlohmann::json items = nlohmann::json::array();
    for (const bool to_trash : {false, true}) {
      const std::string route = to_trash ? "to the Trash" : "for good";
      std::vector<std::string> del{"delete"};
      if (to_trash) del.push_back("--trash");
      for (const auto& [path, reason] : chosen) {
        del.push_back(path);
        items.push_back({{"path", path}, {"category", "缓存"}, {"size_bytes", 1}, {"recommend", "Safe"}, {"use_trash", to_trash}});
      }
      const auto r = run_cli(del);
      for (const auto& [path, reason] : chosen) {
        if (r.out.find("⛔ 已拦截: " + path + " - " + reason) == std::string::npos) {
          return fail(2, path + " (delete " + route + "): " + r.out + r.err);
        }
      }
      if (r.out.find("✓") != std::string::npos) return fail(3, "delete " + route + ": " + r.out);
      if (own_data(quorsel::test::tree_state(home)) != before) return fail(4, "tree after delete " + route);
      const std::string file = root.sub(to_trash ? "items-trash.json" : "items.json");
      write_file(file, nlohmann::json{{"langEn", false}, {"items", items}}.dump());
      items = nlohmann::json::array();
      const auto job = run_cli({"invoke", "--until", "clean-finished", "--timeout-ms", "600000", "clean_execute", "@" + file});
      for (const auto& [path, reason] : chosen) {
        if (job.err.find(path + " - " + reason) == std::string::npos) {
          return fail(5, path + " (clean job " + route + "): " + job.err);
        }
      }
      if (job.exit_code != 0 || job.err.find("\"deleted\":0,") == std::string::npos || job.err.find("✓") != std::string::npos) {
        return fail(6, "clean job " + route + ": " + job.err);
      }
      if (own_data(quorsel::test::tree_state(home)) != before) return fail(7, "tree after the clean job " + route);
    }
    if (const auto listed = quorsel::test::trash_list_locations(caches, root.sub("listed"))) {
      if (*listed != originals) return fail(8, "trash-list");
    }
    if (quorsel::test::gio_lists_trash() && quorsel::test::gio_list_locations(caches, root.sub("gio-listed")) != originals) {
      return fail(8, "gio");
    }
    if (!quorsel::test::installed("trash-restore")) return 0;
    for (const auto& p : originals) {
      if (!quorsel::test::trash_restore(p)) return fail(9, p);
    }
    for (const auto& to : {trash, local, shared}) ::umount2(to.c_str(), MNT_DETACH);
    std::filesystem::remove_all(app);
    std::filesystem::remove_all(home + "/.local"), std::filesystem::remove_all(vol_trash);
    auto after = own_data(quorsel::test::tree_state(home));
    return after == own_data(before_trash) ? 0 : fail(10, "tree after the restore");
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
}

TEST(CliRecover, PrintsTheStatus) {
  TempDir root;
  quorsel::test::set_home(root.path());
  const auto r = run_cli({"recover"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "cleaned", "failed", "bytes", "took_ms"}));
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["cleaned"], 0);
  EXPECT_EQ(j["failed"], 0);

  // The page's command answers the status of this process: no pass ran yet.
  const auto page = run_cli({"invoke", "gc_status"});
  EXPECT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(page.out, "{\"running\":false,\"cleaned\":0,\"failed\":0,\"bytes\":0,\"took_ms\":0}\n");
}

}  // namespace
