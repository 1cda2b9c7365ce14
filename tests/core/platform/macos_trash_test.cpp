/*
 * Checks how move_to_trash gets an entry into the Trash and what it reports when it can't. A
 * silent move is tried first; if that is refused, a recycle is started whose answer arrives
 * through a callback, and the caller waits for it up to a limit. Some tests use the system backend
 * on temporary folders, others a scripted or counting backend, to see which steps were reached.
 * HOME, XDG_DATA_HOME and the current folder belong to the whole process, so each fixture sets the
 * home and data setting afresh before anything is moved.
 */
#include "core/platform/macos_trash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/platform.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace tr = quorsel::core::platform::macos_trash;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;
using namespace std::chrono_literals;

namespace {

bool exists_nofollow(const std::string& p) {
  // lstat looks at the link itself, so a dangling link counts as existing. Any lstat failure reads
  // as absent.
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
  // Must be set before a recycle can start: calling an empty std::function throws.
  std::function<void(tr::RecycleDone)> on_recycle;
  tr::TrashBackend backend() {
    // Both callbacks hold this, so the object has to outlive every backend made from it. An empty
    // optional means success and a number is the error code, so the 7 below is a refusal.
    return {[this](const std::string&, std::string&) -> std::optional<int64_t> {
              ++moves;
              return 7;
            },
            [this](const std::string&, tr::RecycleDone done) {
              ++recycles;
              on_recycle(std::move(done));
            }};
  }
};

// Runs move_to_trash on a thread other than the main one.
bool move_off_main_thread(const std::string& p, std::chrono::milliseconds wait, const tr::TrashBackend& b) {
  bool moved = true;
  // Joining before the return is what lets the lambda use the caller's arguments and the local
  // result by reference.
  std::thread([&] { moved = tr::move_to_trash(p, wait, b).moved; }).join();
  return moved;
}

TEST(Trash, SystemMoveOfFileAndOfSymbolicLinks) {
  TrashHome t;
  const std::string file = t.work.sub("report.txt");
  const std::string target = t.work.sub("kept.txt");
  write_file(file, "x");
  write_file(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), t.work.sub("live").c_str()), 0);
  // This target never exists, so code that followed the link would find nothing to move.
  ASSERT_EQ(symlink(t.work.sub("nowhere").c_str(), t.work.sub("dangling").c_str()), 0);

  EXPECT_EQ(tr::move_to_trash(file).name, "report.txt");
  EXPECT_FALSE(exists_nofollow(file));
  EXPECT_EQ(read_file(t.trashed("report.txt")), "x");
  EXPECT_NE(t.info("report.txt").find("Path=" + file), std::string::npos);

  // A link moves itself; what it points to stays (or stays absent).
  for (const char* name : {"live", "dangling"}) {
    EXPECT_TRUE(tr::move_to_trash(t.work.sub(name))) << name;
    EXPECT_FALSE(exists_nofollow(t.work.sub(name))) << name;
    // stat would follow the link; only lstat can show that the entry in the Trash is still a link
    // and not a copy of its target.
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
  const tr::Trashed link = tr::move_to_trash(t.work.sub("live"));
  const tr::Trashed second = tr::move_to_trash(file);
  EXPECT_TRUE(link.moved);
  EXPECT_EQ(link.name, "live.2");
  EXPECT_TRUE(exists_nofollow(t.trashed("live")));
  EXPECT_TRUE(exists_nofollow(t.trashed("live.2")));
  ASSERT_TRUE(second.moved);
  // For a regular file only a different name is required, not a particular one, so the content is
  // looked up under the name the move returned.
  EXPECT_NE(second.name, "report.txt");
  EXPECT_EQ(read_file(t.trashed(second.name)), "second");
  EXPECT_EQ(read_file(t.trashed("report.txt")), "x");
}

TEST(Trash, HomeTrashLocation) {
  TrashHome t;
  EXPECT_EQ(tr::home_trash_dir(), t.home.sub(".local/share/Trash"));
  EXPECT_EQ(tr::home_trash_files_dir(), t.home.sub(".local/share/Trash/files"));
  // An absolute XDG_DATA_HOME replaces <home>/.local/share, and Trash/files follows directly below
  // it.
  setenv("XDG_DATA_HOME", t.work.sub("data").c_str(), 1);
  EXPECT_EQ(tr::home_trash_files_dir(), t.work.sub("data/Trash/files"));
  // Where the location says, the move puts the entry.
  write_file(t.work.sub("f"), "f");
  EXPECT_EQ(tr::move_to_trash(t.work.sub("f")).name, "f");
  EXPECT_EQ(read_file(t.work.sub("data/Trash/files/f")), "f");
  // A relative setting is ignored, by the location and by the move alike.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  // From here "relative/data" would resolve inside the work folder, where the last check of this
  // test would find it.
  ASSERT_EQ(chdir(t.work.path().c_str()), 0);
  EXPECT_EQ(tr::home_trash_files_dir(), t.home.sub(".local/share/Trash/files"));
  write_file(t.work.sub("g"), "g");
  EXPECT_EQ(tr::move_to_trash(t.work.sub("g")).name, "g");
  EXPECT_EQ(read_file(t.trashed("g")), "g");
  EXPECT_FALSE(exists_nofollow(t.work.sub("relative")));
}

TEST(Trash, NameThatIsNotUtf8MovesThatEntryOnly) {
  TrashHome t;
  // "a\xFF" read as UTF-8 would become "a\uFFFD": that other file must stay.
  const std::string odd = t.work.sub("a\xFF");
  // EF BF BD is U+FFFD in UTF-8, the character a lossy conversion puts in place of the bad byte.
  const std::string lookalike = t.work.sub("a\xEF\xBF\xBD");
  write_file(odd, "odd");
  write_file(lookalike, "lookalike");
  EXPECT_TRUE(tr::move_to_trash(odd));
  EXPECT_FALSE(exists_nofollow(odd));
  EXPECT_EQ(read_file(lookalike), "lookalike");
  EXPECT_EQ(read_file(t.trashed("a\xFF")), "odd");
  // The info file holds the raw byte FF percent-encoded as %FF, while the name in the Trash keeps
  // the byte itself.
  EXPECT_NE(t.info("a\xFF").find("Path=" + t.work.path() + "/a%FF\n"), std::string::npos);
}

TEST(Trash, VanishedPathIsFalseWithoutLogOrBackend) {
  TrashHome t;
  ScriptedBackend s;
  s.on_recycle = [](tr::RecycleDone done) { done(std::nullopt); };
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tr::move_to_trash(t.work.sub("gone"), 1s, s.backend()));
  // The length 7 keeps the NUL inside the string. Cut at that NUL, as a C call would read it, the
  // path would be /tmp, a folder that does exist.
  EXPECT_FALSE(tr::move_to_trash(std::string("/tmp\0/x", 7), 1s, s.backend()));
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
  // Run off the main thread so that the second route is tried as well; on the main thread it is
  // refused before it starts. The two warnings below stand for the two routes.
  EXPECT_FALSE(move_off_main_thread(t.work.sub("doc"), 1s, tr::system_backend()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(t.work.sub("doc")), "doc");
  // Exactly one entry: doc is still there and no Trash folder was made beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.work.path()), {}), 1);
  EXPECT_NE(err.find("[WARN] [trash] NSFileManager 静默回收失败（错误码 "), std::string::npos) << err;
  EXPECT_NE(err.find("[WARN] [trash] 系统授权回收未完成（错误码 "), std::string::npos) << err;
}

TEST(Trash, MainThreadNeverStartsTheRecycle) {
  TrashHome t;
  write_file(t.work.sub("f"), "");
  ScriptedBackend s;
  s.on_recycle = [](tr::RecycleDone done) { done(std::nullopt); };
  // The test depends on this: on another thread the recycle would be started and would answer
  // success.
  ASSERT_TRUE(tr::is_main_thread());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tr::move_to_trash(t.work.sub("f"), 1s, s.backend()));
  // The whole output is compared, so the order of the two warnings counts too. The 7 is the code
  // from the scripted silent move.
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
    // The answering thread copies done and succeed, because this callback returns before the
    // answer is given.
    s.on_recycle = [&](tr::RecycleDone done) {
      threads.emplace_back([done, succeed] {
        std::this_thread::sleep_for(20ms);
        done(succeed ? std::nullopt : std::optional<int64_t>(-128));
        done(std::nullopt);  // a second answer changes nothing
      });
    };
    testing::internal::CaptureStderr();
    // Both rounds can use the same file: the scripted backend reports results but moves nothing.
    EXPECT_EQ(move_off_main_thread(t.work.sub("f"), 10s, s.backend()), succeed);
    const std::string err = testing::internal::GetCapturedStderr();
    // Both sides are bools: the warning with code -128 must appear when the recycle fails and be
    // absent when it succeeds.
    EXPECT_EQ(
        err.find("系统授权回收未完成（错误码 -128，多为用户取消/拒绝授权）: " + t.work.sub("f")) != std::string::npos,
        !succeed)
        << err;
    // Destroying a thread that is still joinable ends the program, so they are joined before
    // clear().
    for (auto& th : threads) th.join();
    threads.clear();
  }
}

TEST(Trash, LateAnswerAfterTheWaiterGaveUpIsLoggedOnly) {
  TrashHome t;
  write_file(t.work.sub("f"), "");
  tr::RecycleDone pending;
  ScriptedBackend s;
  // Keeps the callback without answering, so the wait can only end by its time limit.
  s.on_recycle = [&](tr::RecycleDone done) { pending = std::move(done); };
  testing::internal::CaptureStderr();
  EXPECT_FALSE(move_off_main_thread(t.work.sub("f"), 50ms, s.backend()));
  const std::string timed_out = testing::internal::GetCapturedStderr();
  // The limit is printed in whole seconds, so 50 ms shows as 0s.
  EXPECT_NE(timed_out.find("[WARN] [trash] 等待系统授权回收超时（0s），保留文件: " + t.work.sub("f")),
            std::string::npos)
      << timed_out;
  // The waiter's frame is gone; the answer still has somewhere to go.
  ASSERT_TRUE(pending);
  testing::internal::CaptureStderr();
  // The late answer is a success, so the log says the file was moved although the caller was
  // already told false. The path in that line has to outlive the waiting call.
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
    // Warnings from the child go to a file, which the parent reads back at the end.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 3;
    if (!quorsel::test::tmpfs_mount(mnt)) return quorsel::test::kChildUnavailable;
    // Written before the remount, since afterwards the volume takes no new file.
    write_file(mnt + "/f", "x");
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return quorsel::test::kChildUnavailable;
    }
    // Makes sure the volume really reads as read-only; without that the refusal below would prove
    // nothing. Each failed step has its own exit code, so the status names it.
    if (!quorsel::core::platform::path_on_readonly_volume(mnt + "/f")) return 4;
    int calls = 0;
    // Both callbacks would answer success, so reaching either one shows up in the count, which is
    // checked inside the child because its memory is not the parent's.
    const tr::TrashBackend counting{[&](const std::string&, std::string&) -> std::optional<int64_t> {
                                      ++calls;
                                      return std::nullopt;
                                    },
                                    [&](const std::string&, tr::RecycleDone done) {
                                      ++calls;
                                      done(std::nullopt);
                                    }};
    if (tr::move_to_trash(mnt + "/f", 1s, counting)) return 5;
    if (calls != 0) return 6;
    if (!exists_nofollow(mnt + "/f")) return 7;
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "no mount namespace available";
  EXPECT_EQ(status, 0);
  // Comparing the whole log also rules out the warnings of the two later routes.
  EXPECT_EQ(read_file(log), "[WARN] 目标位于只读卷，跳过废纸篓（不触发系统对话框）: " + mnt + "/f\n");
}

}  // namespace
