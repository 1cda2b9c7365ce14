#include "core/platform/trash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <sstream>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace tr = quorsel::core::platform::trash;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;
using namespace std::chrono_literals;

namespace {

bool exists_nofollow(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// A fixture home with an empty XDG data setting, so the Trash is
// <home>/.local/share/Trash.
struct TrashHome {
  TempDir home;
  TempDir work;
  TrashHome() {
    quorsel::test::set_home(home.path());
    unsetenv("XDG_DATA_HOME");
  }
  std::string trashed(const std::string& name) const { return home.sub(".local/share/Trash/files/" + name); }
  std::string info(const std::string& name) const {
    return read_file(home.sub(".local/share/Trash/info/" + name + ".trashinfo"));
  }
};

// A backend whose silent move is refused and whose recycle is scripted.
struct ScriptedBackend {
  std::atomic<int> moves{0};
  std::atomic<int> recycles{0};
  std::function<void(tr::RecycleDone)> on_recycle;
  tr::TrashBackend backend() {
    return {[this](const tr::TrashTarget&, tr::Trashed&) -> std::optional<int64_t> {
              ++moves;
              return 7;
            },
            [this](const std::string&, tr::RecycleDone done) {
              ++recycles;
              on_recycle(std::move(done));
            }};
  }
};

// Moves `p` as the deletion worker does: the entry's name inside its folder,
// opened here.
tr::Trashed trash_path(const std::string& p, std::chrono::milliseconds wait = tr::kRecycleWait,
                 const tr::TrashBackend& b = tr::system_backend()) {
  const size_t slash = p.rfind('/');
  const quorsel::core::base::UniqueFd dir(
      open(slash == 0 ? "/" : p.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return tr::move_to_trash({dir.get(), p.substr(slash + 1), p, std::nullopt}, wait, b);
}

// Runs the move on a thread other than the main one.
bool move_off_main_thread(const std::string& p, std::chrono::milliseconds wait, const tr::TrashBackend& b) {
  bool moved = true;
  std::thread([&] { moved = trash_path(p, wait, b).moved; }).join();
  return moved;
}

TEST(Trash, SystemMoveOfFileAndOfSymbolicLinks) {
  TrashHome t;
  const std::string file = t.work.sub("report.txt");
  const std::string target = t.work.sub("kept.txt");
  write_file(file, "x");
  write_file(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), t.work.sub("live").c_str()), 0);
  ASSERT_EQ(symlink(t.work.sub("nowhere").c_str(), t.work.sub("dangling").c_str()), 0);

  EXPECT_EQ(trash_path(file).name, "report.txt");
  EXPECT_FALSE(exists_nofollow(file));
  EXPECT_EQ(read_file(t.trashed("report.txt")), "x");
  EXPECT_NE(t.info("report.txt").find("Path=" + file), std::string::npos);

  // A link moves itself; what it points to stays (or stays absent).
  for (const char* name : {"live", "dangling"}) {
    EXPECT_TRUE(trash_path(t.work.sub(name))) << name;
    EXPECT_FALSE(exists_nofollow(t.work.sub(name))) << name;
    struct stat st {};
    ASSERT_EQ(lstat(t.trashed(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    EXPECT_EQ(t.info(name).rfind("[Trash Info]\nPath=" + t.work.sub(name) + "\nDeletionDate=", 0), 0u) << name;
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(exists_nofollow(t.work.sub("nowhere")));

  // A second entry of the same name gets a name of its own in the Trash,
  // and the move says which, by either route.
  ASSERT_EQ(symlink("x", t.work.sub("live").c_str()), 0);
  write_file(file, "second");
  const tr::Trashed link = trash_path(t.work.sub("live"));
  const tr::Trashed second = trash_path(file);
  EXPECT_TRUE(link.moved);
  EXPECT_EQ(link.name, "live.2");
  EXPECT_TRUE(exists_nofollow(t.trashed("live")));
  EXPECT_TRUE(exists_nofollow(t.trashed("live.2")));
  ASSERT_TRUE(second.moved);
  EXPECT_NE(second.name, "report.txt");
  EXPECT_EQ(read_file(t.trashed(second.name)), "second");
  EXPECT_EQ(read_file(t.trashed("report.txt")), "x");
}

TEST(Trash, HomeTrashLocation) {
  TrashHome t;
  EXPECT_EQ(tr::home_trash_dir(), t.home.sub(".local/share/Trash"));
  EXPECT_EQ(tr::home_trash_files_dir(), t.home.sub(".local/share/Trash/files"));
  setenv("XDG_DATA_HOME", t.work.sub("data").c_str(), 1);
  EXPECT_EQ(tr::home_trash_files_dir(), t.work.sub("data/Trash/files"));
  // Where the location says, the move puts the entry.
  write_file(t.work.sub("f"), "f");
  EXPECT_EQ(trash_path(t.work.sub("f")).name, "f");
  EXPECT_EQ(read_file(t.work.sub("data/Trash/files/f")), "f");
  // A relative setting is ignored, by the location and by the move alike.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  ASSERT_EQ(chdir(t.work.path().c_str()), 0);
  EXPECT_EQ(tr::home_trash_files_dir(), t.home.sub(".local/share/Trash/files"));
  write_file(t.work.sub("g"), "g");
  EXPECT_EQ(trash_path(t.work.sub("g")).name, "g");
  EXPECT_EQ(read_file(t.trashed("g")), "g");
  EXPECT_FALSE(exists_nofollow(t.work.sub("relative")));
}

TEST(Trash, NameThatIsNotUtf8MovesThatEntryOnly) {
  TrashHome t;
  // "a\xFF" read as UTF-8 would become "a\uFFFD": that other file must stay.
  const std::string odd = t.work.sub("a\xFF");
  const std::string lookalike = t.work.sub("a\xEF\xBF\xBD");
  write_file(odd, "odd");
  write_file(lookalike, "lookalike");
  EXPECT_TRUE(trash_path(odd));
  EXPECT_FALSE(exists_nofollow(odd));
  EXPECT_EQ(read_file(lookalike), "lookalike");
  EXPECT_EQ(read_file(t.trashed("a\xFF")), "odd");
  EXPECT_NE(t.info("a\xFF").find("Path=" + t.work.path() + "/a%FF\n"), std::string::npos);
}

// The .trashinfo record read the way any Trash reader does: "[Trash Info]"
// first, then Path= with %XX decoded, then DeletionDate=.
struct TrashInfo {
  std::string path;
  std::string date;
};
std::optional<TrashInfo> parse_trash_info(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "[Trash Info]") return std::nullopt;
  TrashInfo info;
  while (std::getline(in, line)) {
    if (line.rfind("Path=", 0) == 0) {
      const std::string raw = line.substr(5);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          info.path.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          info.path.push_back(raw[i]);
        }
      }
    } else if (line.rfind("DeletionDate=", 0) == 0) {
      info.date = line.substr(13);
    } else if (!line.empty()) {
      return std::nullopt;  // a reader would stop at a line it cannot take
    }
  }
  return info;
}

TEST(Trash, RecordReadsBackAsTheOriginalPathInLocalTime) {
  TrashHome t;
  // A zone far from UTC, so a date written in UTC would show.
  setenv("TZ", "XST-09:30", 1);
  tzset();
  for (const std::string name : {"percent%41", "with space", "日本語 ñ", "new\nline", "a\xFF", "#?&+=;[]"}) {
    const std::string p = t.work.sub(name);
    write_file(p, name);
    const std::time_t before = std::time(nullptr);
    const tr::Trashed moved = trash_path(p);
    ASSERT_TRUE(moved) << name;
    EXPECT_EQ(read_file(t.trashed(moved.name)), name);
    EXPECT_EQ(moved.files_dir, t.home.sub(".local/share/Trash/files"));
    const std::string text = t.info(moved.name);
    EXPECT_EQ(text.find('\n'), std::string("[Trash Info]").size()) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "one line per key: " << text;
    const auto info = parse_trash_info(text);
    ASSERT_TRUE(info) << text;
    EXPECT_EQ(info->path, p);
    std::tm tm{};
    const char* end = strptime(info->date.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    ASSERT_TRUE(end != nullptr && *end == '\0') << info->date;
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);  // read back as local time
    EXPECT_GE(when, before - 1) << info->date;
    EXPECT_LE(when, std::time(nullptr) + 1) << info->date;
  }
  unsetenv("TZ");
  tzset();
  // An outside reader, where one is installed, lists every entry under its
  // original path.
  if (system("command -v trash-list >/dev/null 2>&1") == 0) {
    const std::string out = t.work.sub("listed");
    ASSERT_EQ(system(("trash-list > '" + out + "' 2>/dev/null").c_str()), 0);
    EXPECT_NE(read_file(out).find(" " + t.work.sub("percent%41") + "\n"), std::string::npos) << read_file(out);
  }
}

TEST(Trash, FolderIsCountedInDirectorySizesWhenTheTrashKeepsThem) {
  TrashHome t;
  write_file(t.work.sub("dir/a"), "abc");
  write_file(t.work.sub("dir/sub/b"), "defg");
  ASSERT_EQ(symlink("/etc/passwd", t.work.sub("dir/sub/link").c_str()), 0);
  write_file(t.work.sub("plain"), "p");
  // Without the cache nothing makes one.
  ASSERT_TRUE(trash_path(t.work.sub("plain")));
  EXPECT_FALSE(exists_nofollow(t.home.sub(".local/share/Trash/directorysizes")));

  // With it, the folder's line is added (a stale line of the same name
  // replaced) and the others stay.
  write_file(t.home.sub(".local/share/Trash/directorysizes"), "99 1 stale\n5 1 dir\n");
  const tr::Trashed moved = trash_path(t.work.sub("dir"));
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved.name, "dir");
  struct stat info {};
  ASSERT_EQ(stat(t.home.sub(".local/share/Trash/info/dir.trashinfo").c_str(), &info), 0);
  const std::string link_size = std::to_string(std::string("/etc/passwd").size());
  EXPECT_EQ(read_file(t.home.sub(".local/share/Trash/directorysizes")),
            "99 1 stale\n" + std::to_string(3 + 4 + std::stoi(link_size) + 0) + " " + std::to_string(info.st_mtim.tv_sec) +
                " dir\n")
      << "folders count as their entries' lengths";
  // A file does not go into the cache.
  write_file(t.work.sub("file with space"), "x");
  ASSERT_TRUE(trash_path(t.work.sub("file with space")));
  EXPECT_EQ(read_file(t.home.sub(".local/share/Trash/directorysizes")).find("file"), std::string::npos);
}

TEST(Trash, EntryThatIsNoLongerTheJudgedOneStaysWithNoRecordLeft) {
  TrashHome t;
  write_file(t.work.sub("f"), "f");
  struct stat st {};
  ASSERT_EQ(lstat(t.work.sub("f").c_str(), &st), 0);
  const quorsel::core::base::UniqueFd dir(open(t.work.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  testing::internal::CaptureStderr();
  const tr::Trashed moved = tr::move_to_trash(
      {dir.get(), "f", t.work.sub("f"), std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino + 1)}, 1s);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(moved);
  EXPECT_EQ(read_file(t.work.sub("f")), "f");
  EXPECT_TRUE(quorsel::test::names_in(t.home.sub(".local/share/Trash/files")).empty());
  EXPECT_TRUE(quorsel::test::names_in(t.home.sub(".local/share/Trash/info")).empty());
  // With the right identity it goes.
  EXPECT_TRUE(tr::move_to_trash({dir.get(), "f", t.work.sub("f"), std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino)}));
}

// Runs `body` in a mount namespace of its own with a tmpfs at `at`; skips
// the test where mounting is refused.
#define IN_VOLUME(at, body)                                                                    \
  do {                                                                                         \
    const int status_ = quorsel::test::in_mount_namespace([&]() -> int {                      \
      if (!quorsel::test::tmpfs_mount(at)) return quorsel::test::kChildUnavailable;            \
      body                                                                                     \
    });                                                                                        \
    if (status_ == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here"; \
    EXPECT_EQ(status_, 0);                                                                     \
  } while (0)

TEST(Trash, EntryOnAnotherVolumeGoesToThatVolumesTrash) {
  TrashHome t;
  const std::string vol = t.home.sub("vol");
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  const std::string uid = std::to_string(getuid());
  IN_VOLUME(vol, {
    write_file(vol + "/sub/f", "f");
    const tr::Trashed moved = trash_path(vol + "/sub/f");
    if (!moved || moved.files_dir != vol + "/.Trash-" + uid + "/files") return 1;
    if (read_file(vol + "/.Trash-" + uid + "/files/f") != "f") return 2;
    const auto info = parse_trash_info(read_file(vol + "/.Trash-" + uid + "/info/f.trashinfo"));
    if (!info || info->path != "sub/f") return 3;  // relative to the volume's top
    if (exists_nofollow(t.home.sub(".local/share/Trash/files/f"))) return 4;

    // A shared .Trash with the sticky bit takes the user's own folder in it.
    if (mkdir((vol + "/.Trash").c_str(), 0777) != 0 || chmod((vol + "/.Trash").c_str(), 01777) != 0) return 5;
    write_file(vol + "/g", "g");
    const tr::Trashed shared = trash_path(vol + "/g");
    if (!shared || shared.files_dir != vol + "/.Trash/" + uid + "/files") return 6;
    if (read_file(vol + "/.Trash/" + uid + "/files/g") != "g") return 7;

    // Without the sticky bit it is not used.
    if (chmod((vol + "/.Trash").c_str(), 0777) != 0) return 8;
    write_file(vol + "/h", "h");
    if (trash_path(vol + "/h").files_dir != vol + "/.Trash-" + uid + "/files") return 9;
    return 0;
  });
}

TEST(Trash, FailedMoveOnAnotherVolumeLeavesNoTrashFolderBehind) {
  TrashHome t;
  const std::string vol = t.home.sub("vol");
  const std::string outside = t.work.sub("outside");
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  IN_VOLUME(vol, {
    write_file(vol + "/f", "f");
    struct stat st {};
    if (lstat((vol + "/f").c_str(), &st) != 0) return 1;
    const quorsel::core::base::UniqueFd dir(open(vol.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const tr::Trashed moved = tr::move_to_trash(
        {dir.get(), "f", vol + "/f", std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino + 1)}, 1s);
    if (moved || read_file(vol + "/f") != "f") return 2;
    if (quorsel::test::names_in(vol) != std::vector<std::string>{"f"}) return 3;
    // A .Trash that is a link is never followed.
    if (symlink(outside.c_str(), (vol + "/.Trash").c_str()) != 0) return 4;
    if (!trash_path(vol + "/f")) return 5;
    if (!quorsel::test::names_in(outside).empty()) return 6;
    return 0;
  });
}

TEST(Trash, VanishedPathIsFalseWithoutLogOrBackend) {
  TrashHome t;
  ScriptedBackend s;
  s.on_recycle = [](tr::RecycleDone done) { done(std::nullopt); };
  testing::internal::CaptureStderr();
  EXPECT_FALSE(trash_path(t.work.sub("gone"), 1s, s.backend()));
  EXPECT_FALSE(trash_path(t.work.path() + std::string("/a\0b", 4), 1s, s.backend()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.moves + s.recycles, 0);
}

TEST(Trash, TrashThatCannotBeSetUpKeepsTheFileWhereItIs) {
  TrashHome t;
  // HOME is a regular file, so no Trash folder can exist below it. The file
  // must stay put: nothing may land below the current folder either.
  write_file(t.home.sub("file-home"), "");
  quorsel::test::set_home(t.home.sub("file-home"));
  ASSERT_EQ(chdir(t.work.path().c_str()), 0);
  write_file(t.work.sub("doc"), "doc");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(move_off_main_thread(t.work.sub("doc"), 1s, tr::system_backend()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(t.work.sub("doc")), "doc");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.work.path()), {}), 1);
  EXPECT_NE(err.find("[WARN] [trash] NSFileManager 静默回收失败（错误码 "), std::string::npos) << err;
  EXPECT_NE(err.find("[WARN] [trash] 系统授权回收未完成（错误码 "), std::string::npos) << err;
}

TEST(Trash, MainThreadNeverStartsTheRecycle) {
  TrashHome t;
  write_file(t.work.sub("f"), "");
  ScriptedBackend s;
  s.on_recycle = [](tr::RecycleDone done) { done(std::nullopt); };
  ASSERT_TRUE(tr::is_main_thread());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(trash_path(t.work.sub("f"), 1s, s.backend()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[WARN] [trash] NSFileManager 静默回收失败（错误码 7），改走系统授权回收: " + t.work.sub("f") +
                "\n[WARN] [trash] 系统授权回收不能在主线程发起/等待，已保留文件\n");
  EXPECT_EQ(s.moves, 1);
  EXPECT_EQ(s.recycles, 0);
}

TEST(Trash, RecycleAnswersFromAnotherThread) {
  TrashHome t;
  write_file(t.work.sub("f"), "");
  std::vector<std::thread> threads;
  for (const bool succeed : {true, false}) {
    ScriptedBackend s;
    s.on_recycle = [&](tr::RecycleDone done) {
      threads.emplace_back([done, succeed] {
        std::this_thread::sleep_for(20ms);
        done(succeed ? std::nullopt : std::optional<int64_t>(-128));
        done(std::nullopt);  // a second answer changes nothing
      });
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(move_off_main_thread(t.work.sub("f"), 10s, s.backend()), succeed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err.find("系统授权回收未完成（错误码 -128，多为用户取消/拒绝授权）: " + t.work.sub("f")) != std::string::npos,
        !succeed)
        << err;
    for (auto& th : threads) th.join();
    threads.clear();
  }
}

TEST(Trash, LateAnswerAfterTheWaiterGaveUpIsLoggedOnly) {
  TrashHome t;
  write_file(t.work.sub("f"), "");
  tr::RecycleDone pending;
  ScriptedBackend s;
  s.on_recycle = [&](tr::RecycleDone done) { pending = std::move(done); };
  testing::internal::CaptureStderr();
  EXPECT_FALSE(move_off_main_thread(t.work.sub("f"), 50ms, s.backend()));
  const std::string timed_out = testing::internal::GetCapturedStderr();
  EXPECT_NE(timed_out.find("[WARN] [trash] 等待系统授权回收超时（0s），保留文件: " + t.work.sub("f")),
            std::string::npos)
      << timed_out;
  // The waiter's frame is gone; the answer still has somewhere to go.
  ASSERT_TRUE(pending);
  testing::internal::CaptureStderr();
  std::thread([p = std::move(pending)] { p(std::nullopt); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[WARN] [trash] 等待超时后才收到系统授权回收结果（已移入废纸篓）: " + t.work.sub("f") + "\n");
}

TEST(Trash, ReadOnlyVolumeNeverReachesTheBackend) {
  TempDir dir;
  const std::string mnt = dir.sub("ro");
  const std::string log = dir.sub("log");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // A read-only tmpfs holding a file: exit 0 when the file was refused
  // without calling the backend.
  const int status = quorsel::test::in_mount_namespace([&] {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 3;
    if (!quorsel::test::tmpfs_mount(mnt)) return quorsel::test::kChildUnavailable;
    write_file(mnt + "/f", "x");
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return quorsel::test::kChildUnavailable;
    }
    if (!quorsel::core::platform::path_on_readonly_volume(mnt + "/f")) return 4;
    int calls = 0;
    const tr::TrashBackend counting{[&](const tr::TrashTarget&, tr::Trashed&) -> std::optional<int64_t> {
                                      ++calls;
                                      return std::nullopt;
                                    },
                                    [&](const std::string&, tr::RecycleDone done) {
                                      ++calls;
                                      done(std::nullopt);
                                    }};
    if (trash_path(mnt + "/f", 1s, counting)) return 5;
    if (calls != 0) return 6;
    if (!exists_nofollow(mnt + "/f")) return 7;
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "no mount namespace available";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(log), "[WARN] 目标位于只读卷，跳过废纸篓（不触发系统对话框）: " + mnt + "/f\n");
}

}  // namespace
