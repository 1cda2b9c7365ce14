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

// The clean job over `paths`, each its own item, to the Trash when
// `to_trash`; the items are written to `file`.
quorsel::test::Output run_clean_job(const std::string& file, const std::vector<std::string>& paths, bool to_trash) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& p : paths) {
    items.push_back({{"path", p}, {"category", "缓存"}, {"size_bytes", 1}, {"recommend", "Safe"}, {"use_trash", to_trash}});
  }
  write_file(file, nlohmann::json{{"langEn", false}, {"items", items}}.dump());
  return run_cli({"invoke", "--until", "clean-finished", "--timeout-ms", "600000", "clean_execute", "@" + file});
}

// The tree below `dir` with inode numbers, leaving out the program's own data
// and what the Trash readers keep for themselves (gio's daemons make their
// folders in ~/.cache), both in the home `home`.
std::vector<std::string> fixture_state(const std::string& dir, const std::string& home) {
  auto tree = quorsel::test::tree_state(dir, true);
  const std::string own = std::filesystem::relative(home, dir).string();
  std::erase_if(tree, [&](const std::string& l) {
    const auto in = [&](const std::string& name) { return l.starts_with(own == "." ? name : own + "/" + name); };
    return in(".quorsel") || in(".cache");
  });
  return tree;
}

// What Trash readers see amiss below `under`: trash-list, and gio where it
// can list the Trash, must list exactly `listed` (sorted); empty when they
// do. `scratch` names files for their output.
std::string readers_disagree(const std::string& under, const std::vector<std::string>& listed, const std::string& scratch) {
  if (const auto readers = quorsel::test::trash_list_locations(under, scratch + "-trash-list"); readers && *readers != listed) {
    return "trash-list";
  }
  if (quorsel::test::gio_lists_trash() && quorsel::test::gio_list_locations(under, scratch + "-gio") != listed) return "gio";
  return {};
}

// The first of `originals` that trash-restore cannot bring back; empty when
// every one came back.
std::string not_restored(const std::vector<std::string>& originals) {
  for (const auto& p : originals) {
    if (!quorsel::test::trash_restore(p)) return p;
  }
  return {};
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

// A btrfs subvolume has a device number of its own below the mount that
// holds it. A file in one may go only to its mount's Trash, where Trash
// readers look (the home Trash, or the volume's at the top of its mount);
// the rename there crosses into another subvolume and is refused, so the file
// stays where it is, its line says why, and no Trash is made at the
// subvolume. So on both Trash routes, for a home on btrfs and for a btrfs
// volume mounted in it; the files beside the subvolumes are moved, listed
// and restored by trash-list and gio.
TEST(CliDelete, AFileInABtrfsSubvolumeStaysOutOfATrashNoReaderLists) {
  TempDir root;
  const std::string disk = root.sub("disk");
  std::filesystem::create_directories(disk);
  const std::string home = disk + "/home", caches = home + "/Library/Caches", vol = caches + "/vol";
  unsetenv("XDG_DATA_HOME");
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  const std::string uid = std::to_string(getuid());
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    // The home lies on one btrfs volume, and a second one is mounted in its caches.
    if (!quorsel::test::btrfs_image_mount(root.sub("home.img"), disk)) return quorsel::test::kChildUnavailable;
    std::filesystem::create_directories(vol);
    quorsel::test::set_home(home);
    if (!quorsel::test::btrfs_image_mount(root.sub("vol.img"), vol) ||
        !quorsel::test::btrfs_subvolume(caches + "/sub") || !quorsel::test::btrfs_subvolume(vol + "/sub")) {
      return quorsel::test::kChildUnavailable;
    }
    const auto fail = step_failed;
    // The first two of each go by delete --trash, the last two by the clean job.
    const std::vector<std::string> movable{caches + "/a.txt", vol + "/b.txt", caches + "/c.txt", vol + "/d.txt"};
    const std::vector<std::string> kept{caches + "/sub/x.txt", vol + "/sub/y.txt", caches + "/sub/z.txt", vol + "/sub/w.txt"};
    for (const auto& p : movable) write_file(p, p);
    for (const auto& p : kept) write_file(p, p);
    const auto before = fixture_state(disk, home);
    const auto moved = run_cli({"delete", "--trash", movable[0], movable[1], kept[0], kept[1]});
    const auto job = run_clean_job(root.sub("items.json"), {movable[2], movable[3], kept[2], kept[3]}, true);
    for (size_t i = 0; i < 4; ++i) {
      const std::string& said = i < 2 ? moved.out : job.err;
      const std::string told = "✓ 已移至废纸篓 [" + std::string(i < 2 ? "" : "缓存") + "] " + movable[i];
      if (entry_exists(movable[i]) || said.find(told) == std::string::npos) {
        return fail(1, movable[i] + ": " + said);
      }
      if (!entry_exists(kept[i]) ||
          said.find("无法移入废纸篓（Invalid cross-device link），已保留原文件：" + kept[i]) == std::string::npos) {
        return fail(2, kept[i] + ": " + said);
      }
    }
    for (const auto& sub : {caches + "/sub", vol + "/sub"}) {
      if (!quorsel::test::names_with_prefix(sub, ".Trash").empty()) return fail(3, "a Trash in " + sub);
    }
    const std::vector<std::string> listed{caches + "/a.txt", caches + "/c.txt", vol + "/b.txt", vol + "/d.txt"};
    if (const auto amiss = readers_disagree(caches, listed, root.sub("listed")); !amiss.empty()) return fail(4, amiss);
    // The volume's entries come back through gio where it can list them, the rest through trash-restore.
    std::vector<std::string> by_trash_cli = movable;
    if (quorsel::test::gio_lists_trash()) {
      for (const auto& p : {vol + "/b.txt", vol + "/d.txt"}) {
        if (!quorsel::test::gio_restore(p, root.sub("gio-restore"))) return fail(5, p + " (gio)");
        std::erase(by_trash_cli, p);
      }
    }
    if (!quorsel::test::installed("trash-restore")) return 0;
    if (const auto left = not_restored(by_trash_cli); !left.empty()) return fail(5, left);
    std::filesystem::remove_all(home + "/.local"), std::filesystem::remove_all(vol + "/.Trash-" + uid);
    return fixture_state(disk, home) == before ? 0 : fail(6, "tree after the restore");
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "no btrfs volume can be made and mounted here (mkfs.btrfs, loop devices)";
  EXPECT_EQ(status, 0);
}

// A trashed project (a folder in the home Trash's "files") bound inside a
// scan root, or made the upper layer of an overlay there, is still in the
// Trash: a file chosen through either is not moved to the Trash on either
// route (no Trash is made inside the trashed folder, whose restore would
// bring that Trash back), and its line says why. The project is then listed
// and restored whole.
TEST(CliDelete, NoTrashIsMadeInsideATrashedFolderReachedThroughAMount) {
  TempDir root;
  const std::string home = root.sub("home"), caches = home + "/Library/Caches";
  const std::string project = caches + "/project", bound = caches + "/bound", over = caches + "/over";
  unsetenv("XDG_DATA_HOME");
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  quorsel::test::set_home(home);
  for (const char* rel : {"/a.txt", "/b.txt", "/sub/c.txt", "/sub/d.txt"}) write_file(project + rel, rel);
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    const auto fail = step_failed;
    const auto before = fixture_state(home, home);
    const auto trashed = run_cli({"delete", "--trash", project});
    const std::string in_trash = home + "/.local/share/Trash/files/project";
    if (!entry_exists(in_trash + "/a.txt")) return fail(1, trashed.out + trashed.err);
    std::filesystem::create_directories(bound), std::filesystem::create_directories(over);
    std::filesystem::create_directories(root.sub("lower")), std::filesystem::create_directories(home + "/.overwork");
    if (!quorsel::test::bind_mount(in_trash, bound) ||
        !quorsel::test::overlay_mount(root.sub("lower"), in_trash + "/sub", home + "/.overwork", over)) {
      return quorsel::test::kChildUnavailable;
    }
    const auto inside = fixture_state(in_trash, home);
    const auto moved = run_cli({"delete", "--trash", bound + "/a.txt", over + "/c.txt"});
    const auto job = run_clean_job(root.sub("items.json"), {bound + "/b.txt", over + "/d.txt"}, true);
    for (const auto& [path, said] : {std::pair{bound + "/a.txt", moved.out}, {over + "/c.txt", moved.out},
                                     {bound + "/b.txt", job.err}, {over + "/d.txt", job.err}}) {
      if (said.find("无法移入废纸篓（Invalid cross-device link），已保留原文件：" + path) == std::string::npos) {
        return fail(2, path + ": " + said);
      }
    }
    if (fixture_state(in_trash, home) != inside) return fail(3, "the trashed folder changed");
    if (const auto amiss = readers_disagree(caches, {project}, root.sub("listed")); !amiss.empty()) return fail(4, amiss);
    ::umount2(bound.c_str(), MNT_DETACH), ::umount2(over.c_str(), MNT_DETACH);
    std::filesystem::remove(bound), std::filesystem::remove(over), std::filesystem::remove_all(home + "/.overwork");
    if (!quorsel::test::installed("trash-restore")) return 0;
    if (const auto left = not_restored({project}); !left.empty()) return fail(5, left);
    std::filesystem::remove_all(home + "/.local");
    return fixture_state(home, home) == before ? 0 : fail(6, "tree after the restore");
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
}

// An overlay mounted in the home's caches with the home's ".local" as its
// upper layer shows the home Trash under other names, on another device:
// the overlay, its "share", the Trash, its "info", "files" and "expunged"
// folders and a record are each refused through it on every route (delete
// for good and to the Trash, the clean job for good and to the Trash, and
// the verdict the page's preview offers), and nothing on disk changes. Both
// entries are then still listed and restored by Trash readers.
TEST(CliDelete, TheHomeTrashAsAnOverlaysUpperLayerIsRefusedOnEveryRoute) {
  TempDir root;
  const std::string home = root.sub("home"), caches = home + "/Library/Caches", over = caches + "/over";
  unsetenv("XDG_DATA_HOME");
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  quorsel::test::set_home(home);
  const std::vector<std::string> originals{caches + "/a/one", caches + "/b/two"};
  for (const auto& p : originals) write_file(p, p);
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    const auto fail = step_failed;
    const auto before_trash = fixture_state(home, home);
    std::vector<std::string> args{"delete", "--trash"};
    args.insert(args.end(), originals.begin(), originals.end());
    const auto moved = run_cli(args);
    const std::string home_trash = home + "/.local/share/Trash";
    if (!entry_exists(home_trash + "/files/one") || !entry_exists(home_trash + "/files/two")) {
      return fail(1, moved.out + moved.err);
    }
    std::filesystem::create_directory(home_trash + "/expunged");
    std::filesystem::create_directories(over), std::filesystem::create_directories(root.sub("lower"));
    std::filesystem::create_directories(home + "/.overwork");
    if (!quorsel::test::overlay_mount(root.sub("lower"), home + "/.local", home + "/.overwork", over)) {
      return quorsel::test::kChildUnavailable;
    }
    auto chosen = trash_choices(over + "/share/Trash", "one.trashinfo");
    for (const auto& p : {over, over + "/share"}) chosen.emplace_back(p, kHoldsTrash + p);
    const auto before = fixture_state(home, home);
    std::vector<std::string> paths;
    nlohmann::json preview = nlohmann::json::array();
    for (const auto& [path, reason] : chosen) {
      paths.push_back(path);
      preview.push_back({{"path", path}, {"category", "缓存"}, {"size_bytes", 1}, {"recommend", "Safe"}});
    }
    write_file(root.sub("preview.json"), nlohmann::json{{"items", preview}}.dump());
    const auto offered = run_cli({"invoke", "--timeout-ms", "600000", "clean_preview", "@" + root.sub("preview.json")});
    std::map<std::string, std::string> verdicts;
    for (const auto& item : nlohmann::json::parse(offered.out, nullptr, false)) {
      if (item.is_object() && !item.value("allowed", true)) verdicts[item.value("path", "")] = item.value("reason", "");
    }
    for (const auto& [path, reason] : chosen) {
      if (verdicts[path] != reason) return fail(2, path + " (preview): " + offered.out + offered.err);
    }
    for (const bool to_trash : {false, true}) {
      const std::string route = to_trash ? "to the Trash" : "for good";
      std::vector<std::string> del{"delete"};
      if (to_trash) del.push_back("--trash");
      del.insert(del.end(), paths.begin(), paths.end());
      const auto r = run_cli(del);
      const auto job = run_clean_job(root.sub("items.json"), paths, to_trash);
      for (const auto& [path, reason] : chosen) {
        if (r.out.find("⛔ 已拦截: " + path + " - " + reason) == std::string::npos) {
          return fail(3, path + " (delete " + route + "): " + r.out + r.err);
        }
        if (job.err.find(path + " - " + reason) == std::string::npos) return fail(4, path + " (clean job " + route + "): " + job.err);
      }
      if (r.out.find("✓") != std::string::npos || job.err.find("\"deleted\":0,") == std::string::npos) {
        return fail(5, route + ": " + r.out + job.err);
      }
      if (fixture_state(home, home) != before) return fail(6, "tree after the removals " + route);
    }
    if (const auto amiss = readers_disagree(caches, originals, root.sub("listed")); !amiss.empty()) return fail(7, amiss);
    ::umount2(over.c_str(), MNT_DETACH);
    std::filesystem::remove(over), std::filesystem::remove_all(home + "/.overwork");
    if (!quorsel::test::installed("trash-restore")) return 0;
    if (const auto left = not_restored(originals); !left.empty()) return fail(8, left);
    std::filesystem::remove_all(home + "/.local");
    return fixture_state(home, home) == before_trash ? 0 : fail(9, "tree after the restore");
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
