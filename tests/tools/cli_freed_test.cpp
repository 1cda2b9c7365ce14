// What the scans offer against what a volume of its own gets back (statvfs,
// as df reads it) when the offered paths go: folders of a home whose stores
// and caches share files by hard links, on ext4; cloned large files and
// duplicate copies, on btrfs; and a clean job of two folders sharing a file,
// for good and to the Trash. Each runs quorsel-cli in a child with a mount
// namespace of its own, and skips where loop devices (or mkfs.btrfs) are
// not to be had.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/linked_home.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

using Json = nlohmann::json;
using quorsel::test::run_cli;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

constexpr uint64_t kMiB = 1'048'576;

int step_failed(int step, const std::string& why) {
  std::fprintf(stderr, "step %d: %s\n", step, why.c_str());
  return step;
}

// The volume's available bytes once everything removed so far is on disk.
uint64_t available(const std::string& volume) {
  const int fd = ::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  struct statvfs st {};
  if (::statvfs(volume.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The blocks of the folders in the trees at `paths` and of the files named
// `extra`: what a volume gets back beside the files' own blocks, which no
// figure of the program counts.
uint64_t folder_blocks(const std::vector<std::string>& paths, const std::vector<std::string>& extra = {}) {
  uint64_t sum = 0;
  const auto add = [&](const std::string& p, bool folders_only) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && (!folders_only || S_ISDIR(st.st_mode))) {
      sum += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  };
  for (const auto& p : paths) {
    add(p, true);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(p, ec); !ec && it != decltype(it)(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) add(it->path().string(), true);
    }
  }
  for (const auto& p : extra) add(p, false);
  return sum;
}

// What `volume` gets back when `paths` go, beside their folders' own blocks.
int64_t freed_by_removing(const std::string& volume, const std::vector<std::string>& paths) {
  const uint64_t folders = folder_blocks(paths);
  const uint64_t before = available(volume);
  for (const auto& p : paths) std::filesystem::remove_all(p);
  return static_cast<int64_t>(available(volume)) - static_cast<int64_t>(before) - static_cast<int64_t>(folders);
}

// The answer of `invoke NAME ARGS` (standard output), or none.
std::optional<Json> invoke(const std::string& name, const std::string& args) {
  const auto r = run_cli({"invoke", name, args});
  if (r.exit_code != 0) {
    std::fprintf(stderr, "invoke %s: %s\n", name.c_str(), r.err.c_str());
    return std::nullopt;
  }
  return Json::parse(r.out, nullptr, false);
}

const Json* item_at(const Json& items, const std::string& path) {
  for (const auto& it : items) {
    if (it["path"] == path) return &it;
  }
  return nullptr;
}

const Json* group_of(const Json& items, const std::string& member) {
  for (const auto& it : items) {
    for (const auto& m : it["batch_paths"]) {
      if (m == member) return &it;
    }
  }
  return nullptr;
}

// The report of a clean job of `items` run by `invoke`, or none.
std::optional<Json> clean(const std::string& scratch, const Json& items) {
  write_file(scratch, Json{{"langEn", false}, {"items", items}}.dump());
  const auto r = run_cli({"invoke", "--until", "clean-finished", "--timeout-ms", "120000", "clean_execute", "@" + scratch});
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("{")) continue;
    const Json line = Json::parse(l, nullptr, false);
    if (line.is_object() && line.value("event", "") == "clean-finished") return line["payload"]["report"];
  }
  std::fprintf(stderr, "no clean-finished: %s\n", r.err.c_str());
  return std::nullopt;
}

// A home whose stores and caches share files by hard links, on an ext4
// volume of its own: every folder item the scans offer (pnpm's store linked
// into a project, ~/.npm, an application's cache and its Application
// Support folder with names in Documents, a monorepo's node_modules that
// share files) frees, when removed, exactly what it was offered at.
TEST(CliFreed, ScannedFolderItemsFreeWhatTheyAreOfferedAt) {
  TempDir root;
  const std::string home = root.sub("home");
  std::filesystem::create_directories(home);
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    if (!quorsel::test::loop_volume_mount(root.sub("home.img"), home, "ext4", 640 * kMiB)) {
      return quorsel::test::kChildUnavailable;
    }
    const auto fail = step_failed;
    quorsel::test::set_home(home);
    setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
    const auto fx = quorsel::test::make_linked_home(home);
    const auto dev = invoke("scan", R"({"scope":"dev_cache"})");
    const auto caches = invoke("scan", R"({"scope":"app_cache"})");
    const auto data = invoke("scan", R"({"scope":"app_data"})");
    if (!dev || !caches || !data) return fail(1, "a scan failed");
    struct Row {
      const char* what;
      const Json& items;
      const quorsel::test::Offer& offer;
    };
    int step = 10;
    for (const Row& r : {Row{"pnpm store", *dev, fx.pnpm_store}, Row{"~/.npm", *dev, fx.npm},
                         Row{"app cache", *caches, fx.app_cache}, Row{"Application Support", *data, fx.app_support}}) {
      const Json* item = item_at(r.items, r.offer.path);
      if (item == nullptr) return fail(step, std::string(r.what) + " not offered");
      const uint64_t offered = (*item)["size_bytes"];
      if (offered != r.offer.freed) return fail(step + 1, std::string(r.what) + ": offered " + std::to_string(offered));
      const int64_t freed = freed_by_removing(home, {r.offer.path});
      if (freed != static_cast<int64_t>(offered)) {
        return fail(step + 2, std::string(r.what) + ": offered " + std::to_string(offered) + ", freed " +
                                  std::to_string(freed));
      }
      step += 10;
    }
    const Json* mono = group_of(*dev, fx.monorepo.members[0]);
    if (mono == nullptr) return fail(step, "monorepo not offered");
    const uint64_t offered = (*mono)["size_bytes"];
    const int64_t freed = freed_by_removing(home, fx.monorepo.members);
    if (offered != fx.monorepo.freed || freed != static_cast<int64_t>(offered)) {
      return fail(step + 1, "monorepo: offered " + std::to_string(offered) + ", freed " + std::to_string(freed));
    }
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "no loop device or mount here";
  EXPECT_EQ(status, 0);
}

// Two cache folders sharing a file, each offered at what removing it alone
// frees, cleaned in one job for good and in one to the Trash, on an ext4
// volume of their own: what the job counts as processed is what left the
// volume, and what it counts as moved to the Trash is what emptying the
// Trash gives back.
TEST(CliFreed, AJobCountsAFileItsFoldersShareOnce) {
  TempDir root;
  const std::string home = root.sub("home");
  const std::string caches = home + "/Library/Caches";
  std::filesystem::create_directories(caches);
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    if (!quorsel::test::loop_volume_mount(root.sub("caches.img"), caches, "ext4", 96 * kMiB)) {
      return quorsel::test::kChildUnavailable;
    }
    const auto fail = step_failed;
    quorsel::test::set_home(home);
    unsetenv("XDG_DATA_HOME");
    setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
    // The volume's Trash is there before the job, as is the home's.
    const std::string trash = caches + "/.Trash-" + std::to_string(::getuid());
    for (const char* part : {"/files", "/info"}) std::filesystem::create_directories(trash + part);
    ::chmod(trash.c_str(), 0700);
    int step = 1;
    for (const bool to_trash : {false, true}) {
      const std::string one = caches + (to_trash ? "/t-one" : "/g-one");
      const std::string two = caches + (to_trash ? "/t-two" : "/g-two");
      write_file(one + "/shared.bin", std::string(20 * kMiB, 's'));
      write_file(one + "/own", std::string(2 * kMiB, '1'));
      write_file(two + "/sub/own", std::string(3 * kMiB, '2'));
      std::filesystem::create_directories(two + "/sub");
      if (::link((one + "/shared.bin").c_str(), (two + "/sub/shared.bin").c_str()) != 0) return fail(step, "link");
      Json items = Json::array();
      for (const std::string& p : {one, two}) {
        const auto measured = run_cli({"dir-size", p});
        const Json sizes = Json::parse(measured.out, nullptr, false);
        if (!sizes.is_object()) return fail(step + 1, measured.err);
        items.push_back(Json{{"path", p}, {"category", "缓存"}, {"batch_paths", Json::array()},
                             {"size_bytes", sizes["freed"]}, {"recommend", "Safe"}, {"use_trash", to_trash}});
      }
      const uint64_t folders = folder_blocks({one, two});
      const uint64_t before = available(caches);
      const auto report = clean(root.sub("items.json"), items);
      if (!report) return fail(step + 2, "no report");
      const int64_t left = static_cast<int64_t>(available(caches)) - static_cast<int64_t>(before);
      const uint64_t processed = (*report)["deleted_bytes"];
      const uint64_t trashed = (*report)["trashed_bytes"];
      if ((*report)["deleted"] != 2) return fail(step + 3, report->dump());
      if (!to_trash) {
        if (trashed != 0 || left != static_cast<int64_t>(processed + folders)) {
          return fail(step + 4, report->dump() + " left the volume " + std::to_string(left));
        }
      } else {
        // Emptying the Trash: its entries and their records go.
        std::vector<std::string> entries, records;
        for (const auto& e : std::filesystem::directory_iterator(trash + "/files")) entries.push_back(e.path().string());
        for (const auto& e : std::filesystem::directory_iterator(trash + "/info")) records.push_back(e.path().string());
        // Moved, nothing left the volume but for the records written.
        if (entries.size() != 2 || trashed != processed || left != -static_cast<int64_t>(folder_blocks({}, records))) {
          return fail(step + 5, report->dump() + " " + std::to_string(left));
        }
        const uint64_t beside = folder_blocks(entries, records);
        const uint64_t full = available(caches);
        for (const auto& p : entries) std::filesystem::remove_all(p);
        for (const auto& p : records) std::filesystem::remove(p);
        const int64_t emptied = static_cast<int64_t>(available(caches)) - static_cast<int64_t>(full);
        if (emptied != static_cast<int64_t>(trashed + beside)) {
          return fail(step + 6, report->dump() + " emptying freed " + std::to_string(emptied));
        }
      }
      step += 10;
    }
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "no loop device or mount here";
  EXPECT_EQ(status, 0);
}

// On btrfs, a copy that shares its blocks with another file (cp --reflink)
// frees only what it does not share: a large file cloned whole is listed
// but not offered, one cloned and then partly rewritten is offered at the
// rewritten part; of duplicate copies, the clone of the kept copy is not
// offered and a plain copy is; a folder holding a clone weighs what it holds
// besides. Each offer frees, removed, what it is offered at; the whole clone
// frees nothing.
TEST(CliFreed, ClonesOnBtrfsAreOfferedAtWhatTheyFree) {
  TempDir root;
  const std::string home = root.sub("home");
  std::filesystem::create_directories(home);
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    if (!quorsel::test::loop_volume_mount(root.sub("btrfs.img"), home, "btrfs", 320 * kMiB)) {
      return quorsel::test::kChildUnavailable;
    }
    const auto fail = step_failed;
    quorsel::test::set_home(home);
    const auto reflink = [&](const std::string& from, const std::string& to) {
      std::filesystem::create_directories(std::filesystem::path(to).parent_path());
      return quorsel::test::run_program({"/bin/cp", "--reflink=always", from, to}).exit_code == 0;
    };
    std::string noise;
    for (size_t k = 0; k < 12 * kMiB; ++k) noise += static_cast<char>((k * 2654435761u) >> 13);
    write_file(home + "/Downloads/film.mkv", noise);
    if (!reflink(home + "/Downloads/film.mkv", home + "/Downloads/clone.mkv") ||
        !reflink(home + "/Downloads/film.mkv", home + "/Downloads/edit.mkv")) {
      return fail(1, "reflink");
    }
    {
      const int fd = ::open((home + "/Downloads/edit.mkv").c_str(), O_WRONLY | O_CLOEXEC);
      const std::string fresh(3 * kMiB, 'e');
      if (fd < 0 || ::pwrite(fd, fresh.data(), fresh.size(), 4 * kMiB) != static_cast<ssize_t>(fresh.size())) {
        return fail(2, "rewrite");
      }
      ::close(fd);
    }
    write_file(home + "/.cache/a/pack.bin", noise.substr(0, 2 * kMiB));
    if (!reflink(home + "/.cache/a/pack.bin", home + "/.cache/b/pack.bin")) return fail(3, "reflink copy");
    write_file(home + "/.cache/c/pack.bin", noise.substr(0, 2 * kMiB));
    // The kept copy is the newest; the plain one the oldest.
    for (const auto& [rel, when] : {std::pair{"a", 3000}, std::pair{"b", 2000}, std::pair{"c", 1000}}) {
      const timespec times[2] = {{when, 0}, {when, 0}};
      ::utimensat(AT_FDCWD, (home + "/.cache/" + rel + "/pack.bin").c_str(), times, 0);
    }
    ::sync();

    const auto large = run_cli({"scanner", "large", "--min", std::to_string(kMiB)});
    const Json files = Json::parse(large.out, nullptr, false);
    const Json* film = item_at(files, home + "/Downloads/film.mkv");
    const Json* clone = item_at(files, home + "/Downloads/clone.mkv");
    const Json* edit = item_at(files, home + "/Downloads/edit.mkv");
    if (film == nullptr || clone == nullptr || edit == nullptr) return fail(4, large.out + large.err);
    for (const Json* whole : {film, clone}) {
      if ((*whole)["deletable"] != false || (*whole)["size_bytes"] != 12 * kMiB) return fail(5, whole->dump());
    }
    if ((*edit)["deletable"] != true || (*edit)["size_bytes"] != 3 * kMiB) return fail(6, edit->dump());
    if (freed_by_removing(home, {home + "/Downloads/clone.mkv"}) != 0) return fail(7, "a whole clone freed space");
    if (freed_by_removing(home, {home + "/Downloads/edit.mkv"}) != static_cast<int64_t>(3 * kMiB)) {
      return fail(8, "the rewritten part");
    }

    const auto dup = run_cli({"scanner", "dup"});
    const Json sets = Json::parse(dup.out, nullptr, false);
    const Json* set = item_at(sets, home + "/.cache/a/pack.bin");
    if (set == nullptr) return fail(9, dup.out + dup.err);
    if ((*set)["batch_paths"] != Json::array({home + "/.cache/c/pack.bin"}) || (*set)["size_bytes"] != 2 * kMiB) {
      return fail(10, set->dump());
    }
    if (freed_by_removing(home, {home + "/.cache/c/pack.bin"}) != static_cast<int64_t>(2 * kMiB)) {
      return fail(11, "the plain copy");
    }

    // A folder holding a clone of the film and a file of its own.
    if (!reflink(home + "/Downloads/film.mkv", home + "/cache/app/film.mkv")) return fail(12, "reflink");
    write_file(home + "/cache/app/own.bin", noise.substr(0, kMiB));
    ::sync();
    const Json sizes = Json::parse(run_cli({"dir-size", home + "/cache/app"}).out, nullptr, false);
    if (!sizes.is_object() || sizes["bytes"] != 13 * kMiB || sizes["freed"] != kMiB) return fail(13, sizes.dump());
    if (freed_by_removing(home, {home + "/cache/app"}) != static_cast<int64_t>(kMiB)) return fail(14, "the folder");
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "no loop device, btrfs or mount here";
  EXPECT_EQ(status, 0);
}

}  // namespace
