// The start-up recovery: what it does with each kind of open journal record,
// its status and one-pass lock, the marking of interrupted runs, and a
// deletion run killed part-way that the next start finishes.

#include "core/deletion/recovery.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/fault_points.hpp"
#include "core/base/unique_fd.hpp"
#include "core/deletion/manifest.hpp"
#include "core/deletion/staged_remove.hpp"
#include "core/deletion/staging_journal.hpp"
#include "core/deletion/trash_records.hpp"
#include "core/platform/mounts.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trash_readers.hpp"

namespace gc = quorsel::core::deletion::gc;
namespace deletion = quorsel::core::deletion;
namespace sj = quorsel::core::deletion::staging_journal;
namespace backup = quorsel::core::deletion::manifest;
using quorsel::test::ended_pid;
using quorsel::test::entry_exists;
using quorsel::test::names_in;
using quorsel::test::names_with_prefix;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

deletion::Identity id_of(const std::string& p) {
  int err = 0;
  return deletion::identity_of(p, err).value_or(deletion::Identity{});
}

void stage_line(const std::string& p, uint32_t pid, deletion::Identity id) {
  quorsel::test::journal_staged(p, pid, id.dev, id.ino);
}

// The journal's bytes as the pass's compaction found them.
std::string g_journal_before_compaction;
bool keep_journal(std::string_view point) {
  if (point == "journal.compact.copied") g_journal_before_compaction = read_file(sj::journal_path());
  return false;
}

// Why each record was closed ("" for removed), by path.
std::map<std::string, std::string> closed_records(const std::string& journal) {
  std::map<std::string, std::string> out;
  std::istringstream in(journal);
  for (std::string line; std::getline(in, line);) {
    const auto l = sj::parse_line(line);
    if (l && l->done) out[*l->done] = l->why.value_or("");
  }
  return out;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.sub("home");
    work_ = root_.sub("work");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
    quorsel::test::set_home(home_);
    quorsel::test::use_fake_removal_tools();
    const std::string fakes = QUORSEL_FAKES_BIN;
    setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
    for (const char* v : {"CRASH_AT", "TEST_MOUNT_TABLE"}) unsetenv(v);
  }
  void TearDown() override {
    quorsel::core::base::fault_points::set_hook(nullptr);
    quorsel::core::platform::set_mount_table("/proc/self/mounts");
  }

  std::string stage(uint32_t pid, int k) const { return work_ + "/" + deletion::staging_name(pid, 0xabc, k); }
  // A mount-table file naming `mounts`, in the format of /proc/self/mounts.
  std::string mount_table_with(const std::vector<std::string>& mounts) const {
    std::string text = "/dev/root / ext4 rw 0 0\n";
    for (const auto& m : mounts) text += "none " + m + " tmpfs rw 0 0\n";
    write_file(root_.sub("mounts"), text);
    return root_.sub("mounts");
  }

  TempDir root_;
  std::string home_, work_;
};

TEST_F(Recovery, BeforeTheFirstPassAndWithNothingToDo) {
  EXPECT_EQ(gc::status_json(gc::status()), R"({"running":false,"cleaned":0,"failed":0,"bytes":0,"took_ms":0})");
  const gc::GcStatus s = gc::run_startup_cleanup();
  EXPECT_EQ(s.cleaned + s.failed + s.bytes, 0u);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(gc::status(), s);
}

TEST_F(Recovery, SettlesEachKindOfOpenRecord) {
  const uint32_t dead = ended_pid();
  const uint32_t self = static_cast<uint32_t>(::getpid());

  const std::string removable = stage(dead, 1);  // a staged folder of an ended run
  write_file(removable + "/a", std::string(1 << 20, 'a'));
  write_file(removable + "/sub/b", "b");
  stage_line(removable, dead, id_of(removable));

  const std::string swapped = stage(dead, 2);  // another file now has the stage name
  write_file(swapped, "new");
  stage_line(swapped, dead, deletion::Identity{id_of(swapped).dev, id_of(swapped).ino + 1});

  const std::string bad_name = work_ + "/not-a-stage-name";
  write_file(bad_name, "x");
  stage_line(bad_name, dead, id_of(bad_name));

  const std::string gone = stage(dead, 3);
  stage_line(gone, dead, deletion::Identity{1, 2});

  const std::string alive = stage(1, 4);  // pid 1 always runs
  write_file(alive, "x");
  stage_line(alive, 1, id_of(alive));

  const std::string own = stage(self, 5);  // a removal of this very process
  write_file(own, "x");
  stage_line(own, self, id_of(own));

  const std::string stuck = stage(dead, 6);  // a mount lies inside it
  write_file(stuck + "/in/x", "x");
  stage_line(stuck, dead, id_of(stuck));
  quorsel::core::platform::set_mount_table(mount_table_with({stuck + "/in"}));

  quorsel::core::base::fault_points::set_hook(keep_journal);
  const gc::GcStatus s = gc::run_startup_cleanup();
  EXPECT_EQ(s.cleaned, 1u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_FALSE(s.running);
  EXPECT_LE(s.bytes, uint64_t{64} << 20);  // a difference of free space, never wrapped

  EXPECT_FALSE(entry_exists(removable));
  for (const auto& p : {swapped, bad_name, alive, own, stuck}) EXPECT_TRUE(entry_exists(p)) << p;
  EXPECT_EQ(read_file(swapped), "new");
  EXPECT_EQ(read_file(stuck + "/in/x"), "x");

  const std::map<std::string, std::string> want_closed{
      {removable, ""}, {swapped, "identity_mismatch"}, {bad_name, "bad_name"}, {gone, "gone"}};
  EXPECT_EQ(closed_records(g_journal_before_compaction), want_closed);
  // Compacted: only the records left open remain.
  EXPECT_TRUE(closed_records(read_file(sj::journal_path())).empty());
  std::set<std::string> open;
  for (const auto& l : sj::unfinished()) open.insert(*l.path);
  EXPECT_EQ(open, (std::set<std::string>{alive, own, stuck}));
}

TEST_F(Recovery, LeftoverWithAMountInsideIsKept) {
  // A real bind mount of a folder elsewhere inside a staged leftover, in a
  // mount namespace of its own: the pass leaves the leftover and its record,
  // and the mount's source keeps every file.
  const uint32_t dead = ended_pid();
  const std::string leftover = stage(dead, 1);
  const std::string source = root_.sub("source");
  write_file(source + "/kept", "kept");
  write_file(leftover + "/mnt/under", "under");
  write_file(leftover + "/file", "f");
  stage_line(leftover, dead, id_of(leftover));
  const int failed = quorsel::test::in_mount_namespace([&] {
    if (!quorsel::test::bind_mount(source, leftover + "/mnt")) return quorsel::test::kChildUnavailable;
    return static_cast<int>(gc::run_startup_cleanup().failed);
  });
  if (failed == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(read_file(source + "/kept"), "kept");
  EXPECT_EQ(read_file(leftover + "/mnt/under"), "under");
  EXPECT_EQ(read_file(leftover + "/file"), "f");
  ASSERT_EQ(sj::unfinished().size(), 1u);
  EXPECT_EQ(sj::unfinished()[0].path, leftover);
}

TEST_F(Recovery, MarksInterruptedRunsButNotOneInProgress) {
  const std::string dir = backup::backup_dir();
  write_file(dir + "/100.pending.json", "{}");  // left by a run that ended without finishing
  const auto in_progress = backup::record_pending({backup::BackupEntry{work_ + "/x", 1, "缓存", false, ""}});
  ASSERT_TRUE(in_progress.has_value());
  gc::run_startup_cleanup();
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"100.interrupted.json", *in_progress + ".pending.json"}));
  backup::finalize_pending(*in_progress);
}

// A run still going in another process: its pending manifest is left alone
// by a recovery; once that process is gone, the next recovery marks it.
TEST_F(Recovery, LeavesThePendingManifestOfARunGoingOnElsewhere) {
  const std::string caches = home_ + "/Library/Caches";
  write_file(caches + "/a", "a");
  const std::string marker = root_.sub("paused");
  setenv("PAUSE_AT", "delete.item", 1);
  setenv("PAUSE_FILE", marker.c_str(), 1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(QUORSEL_CRASH_HARNESS, QUORSEL_CRASH_HARNESS, "delete", (caches + "/a").c_str(), nullptr);
    ::_exit(127);
  }
  unsetenv("PAUSE_AT");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!entry_exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(entry_exists(marker));
  const std::string backups = backup::backup_dir();
  const auto before = names_in(backups);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0].ends_with(".pending.json")) << before[0];

  gc::run_startup_cleanup();
  EXPECT_EQ(names_in(backups), before);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  gc::run_startup_cleanup();
  const auto after = names_in(backups);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].ends_with(".interrupted.json")) << after[0];
}

gc::GcStatus g_during;
bool g_asked = false;

bool ask_during_pass(std::string_view point) {
  if (point == "journal.compact.copied" && !g_asked) {
    g_asked = true;
    std::thread([] { g_during = gc::run_startup_cleanup(); }).join();
  }
  return false;
}

TEST_F(Recovery, OnePassAtATime) {
  const uint32_t dead = ended_pid();
  const std::string p = stage(dead, 1);
  write_file(p, "x");
  stage_line(p, dead, id_of(p));
  quorsel::core::base::fault_points::set_hook(ask_during_pass);
  const gc::GcStatus s = gc::run_startup_cleanup();
  ASSERT_TRUE(g_asked);
  // The second caller got the status of the pass under way, at once.
  EXPECT_TRUE(g_during.running);
  EXPECT_EQ(g_during.cleaned, 0u);
  EXPECT_EQ(s.cleaned, 1u);
  EXPECT_FALSE(gc::status().running);
}

TEST_F(Recovery, SpawnCallsBackOnceWithTheStatus) {
  std::atomic<int> calls{0};
  std::atomic<bool> running{true};
  gc::spawn_startup_cleanup([&](const gc::GcStatus& s) {
    running = s.running;
    ++calls;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(running.load());
}

TEST_F(Recovery, VolumeAvailable) {
  const auto v = gc::volume_available(work_ + "/missing-but-parent-exists");
  ASSERT_TRUE(v.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(work_.c_str(), &st), 0);
  EXPECT_EQ(v->first, static_cast<uint64_t>(st.st_dev));
  EXPECT_GT(v->second, 0u);
  EXPECT_FALSE(gc::volume_available(root_.sub("no/such/folder")).has_value());
  EXPECT_FALSE(gc::volume_available(std::string("a\0b", 3)).has_value());
}

// A deletion run killed part-way leaves its pending manifest and, once the
// entry was staged, an open journal record; the next start finishes it (or
// keeps the record when the deletion fails again) and marks the run
// interrupted. The neighbour of the victim is never touched.
TEST_F(Recovery, RunKilledMidwayIsFinishedAtTheNextStart) {
  const struct {
    const char* crash_at;
    bool recovery_fails;
    uint64_t cleaned, failed;
  } cases[] = {
      {"stage.journaled", false, 0, 0},  // killed before the move: the victim keeps its name
      {"stage.checked", false, 1, 0},
      {"remove.files", false, 1, 0},  // killed part-way through the deletion
      {"stage.checked", true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.crash_at) + (c.recovery_fails ? " failing" : ""));
    TempDir root;
    const std::string home = root.sub("home");
    const std::string caches = home + "/Library/Caches";
    quorsel::test::set_home(home);
    const std::string victim = caches + "/victim";
    write_file(victim + "/small", "s");  // gone before the kill part-way
    write_file(victim + "/sub/big", std::string(8 << 20, 'v'));
    write_file(caches + "/neighbour", "n");
    setenv("CRASH_AT", c.crash_at, 1);
    const auto killed = quorsel::test::run_program({QUORSEL_CRASH_HARNESS, "delete", victim});
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
    unsetenv("CRASH_AT");
    const std::string backups = home + "/.quorsel/backups";
    ASSERT_EQ(names_with_prefix(backups, "").size(), 1u);

    if (c.recovery_fails) {  // by now a mount lies inside the leftover
      const auto left = names_with_prefix(caches, std::string(sj::kStagePrefix));
      ASSERT_EQ(left.size(), 1u);
      write_file(root.sub("mounts"), "none " + caches + "/" + left[0] + " tmpfs rw 0 0\n");
      setenv("TEST_MOUNT_TABLE", root.sub("mounts").c_str(), 1);
    }
    const auto out = quorsel::test::run_program({QUORSEL_CRASH_HARNESS, "recover"});
    unsetenv("TEST_MOUNT_TABLE");
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const auto j = nlohmann::ordered_json::parse(out.out);
    EXPECT_EQ(j["cleaned"], c.cleaned);
    EXPECT_EQ(j["failed"], c.failed);
    EXPECT_EQ(j["running"], false);
    if (c.cleaned == 1) {
      EXPECT_GT(j["bytes"].get<uint64_t>(), 0u);  // 8 MiB came free
    } else {
      EXPECT_EQ(j["bytes"], 0u);
    }

    EXPECT_EQ(read_file(caches + "/neighbour"), "n");
    const auto staged = names_with_prefix(caches, std::string(sj::kStagePrefix));
    if (std::string(c.crash_at) == "stage.journaled") {
      EXPECT_TRUE(entry_exists(victim));  // never staged: stays under its own name
    } else {
      EXPECT_FALSE(entry_exists(victim));
      EXPECT_EQ(staged.size(), c.recovery_fails ? 1u : 0u);
    }
    const auto manifests = names_in(backups);
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_TRUE(manifests[0].ends_with(".interrupted.json")) << manifests[0];
  }
}

// The records and entries of the Trash below `home`.
struct HomeTrash {
  std::string info, files;
  explicit HomeTrash(const std::string& home)
      : info(home + "/.local/share/Trash/info"), files(home + "/.local/share/Trash/files") {}
  void record(const std::string& name, const std::string& text) const {
    write_file(info + "/" + name + ".trashinfo", text);
  }
  // The names the records are for, sorted.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& name : names_in(info)) {
      if (name.ends_with(".trashinfo")) out.push_back(name.substr(0, name.size() - 10));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Each entry's original path, by the entry's name, as its record says;
  // fails the test for an entry without a readable record or a record
  // without its entry.
  std::map<std::string, std::string> originals() const {
    std::map<std::string, std::string> out;
    for (const auto& name : names_in(files)) {
      const std::string text = read_file(info + "/" + name + ".trashinfo");
      const size_t from = text.find("\nPath=");
      EXPECT_TRUE(text.starts_with("[Trash Info]\n") && from != std::string::npos)
          << "entry without a record: " << name;
      if (from == std::string::npos) continue;
      const std::string encoded = text.substr(from + 6, text.find('\n', from + 1) - from - 6);
      std::string path;
      for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
          path.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          path.push_back(encoded[i]);
        }
      }
      out[name] = path;
    }
    std::vector<std::string> orphans;
    const auto entries = names_in(files);
    for (const auto& name : records()) {
      if (!std::binary_search(entries.begin(), entries.end(), name)) orphans.push_back(name);
    }
    EXPECT_EQ(orphans, std::vector<std::string>{}) << "records without their entry";
    return out;
  }
  // Puts every entry back where its record says, as any Trash reader would.
  void restore_all() const {
    for (const auto& [name, original] : originals()) {
      EXPECT_EQ(::rename((files + "/" + name).c_str(), original.c_str()), 0) << original;
      ::unlink((info + "/" + name + ".trashinfo").c_str());
    }
  }
};

std::string record_text(const std::string& path) {
  return "[Trash Info]\nPath=" + path + "\nDeletionDate=2024-01-01T00:00:00\n";
}

// Runs the crash harness with `args`, killed at `crash_at` when given.
quorsel::test::Output harness(const std::vector<std::string>& args, const char* crash_at = nullptr) {
  if (crash_at != nullptr) setenv("CRASH_AT", crash_at, 1);
  std::vector<std::string> argv{QUORSEL_CRASH_HARNESS};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = quorsel::test::run_program(argv);
  unsetenv("CRASH_AT");
  return out;
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Starts `argv` in the background, with the environment as it is and its
// output dropped.
pid_t start(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(quiet, 0);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True once `path` exists; false when the process `pid`, which is to make
// it, ended first (it is left to be reaped). However long that takes on a
// busy machine.
bool appears(const std::string& path, pid_t pid) {
  while (!entry_exists(path)) {
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) {
      return entry_exists(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Lets a process held on the FIFO `fifo` go on, and every later wait on it
// pass at once while the answer is kept open.
quorsel::core::base::UniqueFd let_go(const std::string& fifo) {
  quorsel::core::base::UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  return fd;
}

// A move to the Trash killed once its record was claimed (not yet named,
// or, by name, still empty) or written, before the entry moved: the entry
// stays where it was, and the next start removes that record, and only it.
// Others stay, however much they look like it: another program's name, a
// record of another path, one of the same path and text as ours, one whose
// entry is in the Trash, an empty one, and one that a manifest left by an
// earlier version, which wrote no records log, seems to name.
TEST_F(Recovery, TrashRecordOfAKilledMoveIsRemovedAtTheNextStart) {
  for (const bool named : {false, true}) {
    for (const char* point : {"trash.claimed", "trash.recorded"}) {
      SCOPED_TRACE(std::string(point) + (named ? " by name" : " unnamed"));
      TempDir root;
      const std::string home = root.sub("home");
      const std::string victim = home + "/Library/Caches/Cache";
      quorsel::test::set_home(home);
      unsetenv("XDG_DATA_HOME");
      write_file(victim + "/f", "v");
      const HomeTrash trash(home);
      trash.record("Cache_1", record_text(victim));            // another program's way of naming
      trash.record("Cache", record_text("/elsewhere/Cache"));  // another path, and no entry
      trash.record("Cache.3", record_text(victim));            // the same path and text as ours
      trash.record("Cache.4", record_text(victim));            // its entry is there
      write_file(trash.files + "/Cache.4", "earlier");
      trash.record("Cache.5", "");  // empty
      const std::string backups = home + "/.quorsel/backups";
      const uint64_t then = static_cast<uint64_t>(::time(nullptr)) - 60;
      write_file(backups + "/1.pending.json",
                 backup::manifest_text({"1",
                                        then,
                                        "macos",
                                        {{victim, 1, "缓存", true, "Cache", trash.files},
                                         {victim, 1, "缓存", true, "Cache.5", trash.files}}}));
      const auto others = trash.records();

      if (named) setenv("NAMED_RECORDS", "1", 1);
      const auto killed = harness({"trash", victim}, point);
      unsetenv("NAMED_RECORDS");
      EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
      // The run's own record, Cache.2, has its name unless it was killed
      // before the link.
      EXPECT_EQ(entry_exists(trash.info + "/Cache.2.trashinfo"), named || std::string(point) == "trash.recorded");

      const auto out = quorsel::test::run_cli({"recover"});
      ASSERT_EQ(out.exit_code, 0) << out.err;
      EXPECT_EQ(trash.records(), others);
      EXPECT_EQ(names_in(trash.files), std::vector<std::string>{"Cache.4"});
      EXPECT_EQ(read_file(victim + "/f"), "v");
      for (const auto& name : names_in(backups)) {
        EXPECT_TRUE(name.ends_with(".interrupted.json") || name.ends_with(".trash-records")) << name;
      }
      EXPECT_EQ(names_with_prefix(backups, "1.").size(), 1u);
    }
  }
}

// Another program's record, written while it is between its record and its
// move (trash-put, held just before its rename), survives a recovery run in
// that moment: only the killed run's own record goes. Once let go, the entry
// is listed by every reader and restored to where it was.
TEST_F(Recovery, AnotherWritersRecordBeforeItsMoveSurvives) {
  if (::access("/usr/bin/trash-put", X_OK) != 0) GTEST_SKIP() << "trash-put is not installed";
  unsetenv("XDG_DATA_HOME");
  const std::string caches = home_ + "/Library/Caches";
  const std::string foo = caches + "/a/foo", bar = caches + "/b/bar";
  write_file(foo, "foo");
  write_file(bar, "bar");
  const auto before = quorsel::test::tree_state(caches);
  const HomeTrash trash(home_);
  const auto killed = harness({"trash", foo, bar}, "trash.recorded");
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  ASSERT_EQ(trash.records(), std::vector<std::string>{"foo"});

  const std::string fifo = root_.sub("hold"), mark = root_.sub("held");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  setenv("LD_PRELOAD", QUORSEL_HOLD_RENAME, 1);
  setenv("HOLD_FIFO", fifo.c_str(), 1);
  setenv("HOLD_MARK", mark.c_str(), 1);
  const pid_t put = start({"/usr/bin/trash-put", bar});
  for (const char* v : {"LD_PRELOAD", "HOLD_FIFO", "HOLD_MARK"}) unsetenv(v);
  ASSERT_TRUE(appears(mark, put));
  ASSERT_EQ(trash.records(), (std::vector<std::string>{"bar", "foo"}));

  const auto out = quorsel::test::run_cli({"recover"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(trash.records(), std::vector<std::string>{"bar"});
  const auto going = let_go(fifo);
  ASSERT_EQ(exit_status(put), 0);

  EXPECT_EQ(trash.originals(), (std::map<std::string, std::string>{{"bar", bar}}));
  if (const auto listed = quorsel::test::trash_list_locations(caches, root_.sub("listed"))) {
    EXPECT_EQ(*listed, std::vector<std::string>{bar});
  }
  if (quorsel::test::gio_lists_trash()) {
    EXPECT_EQ(::system((quorsel::test::gio() + " trash --list 2>/dev/null | grep -qF '" + bar + "'").c_str()), 0);
  }
  if (quorsel::test::installed("trash-restore")) {
    EXPECT_TRUE(quorsel::test::trash_restore(bar));
  } else {
    trash.restore_all();
  }
  EXPECT_TRUE(trash.records().empty());
  EXPECT_EQ(quorsel::test::tree_state(caches), before);
}

// A run killed part-way left its pending manifest; a second, live run
// trashes the same chosen items and is held with its records written and
// its entries not yet moved, while a recovery runs. The recovery removes the
// killed run's record and none of the live run's, so once the live run is
// let go every entry has its record, and restoring them all gives back the
// tree as it was.
TEST_F(Recovery, LiveRunsRecordsSurviveARecoveryBesideIt) {
  unsetenv("XDG_DATA_HOME");
  const std::string caches = home_ + "/Library/Caches";
  std::vector<std::string> chosen;
  for (int k = 0; k < 20; ++k) {  // enough for two workers
    chosen.push_back(caches + "/d" + std::to_string(k) + "/Cache");
    write_file(chosen.back(), chosen.back());
  }
  const auto before = quorsel::test::tree_state(caches);
  const HomeTrash trash(home_);
  const auto killed = harness(with({"trash"}, chosen), "trash.recorded");
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  const auto dead = trash.records();
  ASSERT_FALSE(dead.empty());

  const std::string fifo = root_.sub("hold"), mark = root_.sub("held");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  setenv("PAUSE_AT", "trash.recorded", 1);
  setenv("PAUSE_FILE", mark.c_str(), 1);
  setenv("PAUSE_FIFO", fifo.c_str(), 1);
  std::vector<std::string> left;
  for (const auto& p : chosen) {
    if (entry_exists(p)) left.push_back(p);
  }
  const pid_t live = start(with({QUORSEL_CRASH_HARNESS, "trash"}, left));
  for (const char* v : {"PAUSE_AT", "PAUSE_FILE", "PAUSE_FIFO"}) unsetenv(v);
  ASSERT_TRUE(appears(mark, live));
  std::vector<std::string> in_flight;
  for (const auto& name : trash.records()) {
    if (std::find(dead.begin(), dead.end(), name) == dead.end()) in_flight.push_back(name);
  }
  ASSERT_FALSE(in_flight.empty());

  const auto out = quorsel::test::run_cli({"recover"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const auto after = trash.records();
  for (const auto& name : dead) EXPECT_EQ(std::count(after.begin(), after.end(), name), 0) << name;
  for (const auto& name : in_flight) EXPECT_EQ(std::count(after.begin(), after.end(), name), 1) << name;
  const auto going = let_go(fifo);
  ASSERT_EQ(exit_status(live), 0);

  std::set<std::string> trashed;
  for (const auto& [name, original] : trash.originals()) trashed.insert(original);
  EXPECT_EQ(trashed, std::set<std::string>(chosen.begin(), chosen.end()));
  if (const auto listed = quorsel::test::trash_list_locations(caches, root_.sub("listed"))) {
    EXPECT_EQ(*listed, std::vector<std::string>(trashed.begin(), trashed.end()));
  }
  trash.restore_all();
  EXPECT_EQ(quorsel::test::tree_state(caches), before);
}

// Rotated logs: the run chose a/app.log, b/app.log and a/app.log.2 and was
// killed while moving b/app.log in as app.log.2. That record goes at the
// next start, though a/app.log.2 has its name; the run done again leaves
// three entries, each restored to where it was.
TEST_F(Recovery, OrphanNamedLikeAnotherChosenFileIsRemoved) {
  unsetenv("XDG_DATA_HOME");
  const std::string caches = home_ + "/Library/Caches";
  const std::vector<std::string> chosen{caches + "/a/app.log", caches + "/b/app.log", caches + "/a/app.log.2"};
  for (const auto& p : chosen) write_file(p, p);
  const auto before = quorsel::test::tree_state(caches);
  const HomeTrash trash(home_);
  const auto killed = harness(with({"trash"}, chosen), "trash.recorded#2");
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  ASSERT_EQ(trash.records(), (std::vector<std::string>{"app.log", "app.log.2"}));
  ASSERT_EQ(read_file(trash.info + "/app.log.2.trashinfo").find("Path=" + chosen[1] + "\n"), 13u);

  ASSERT_EQ(harness({"recover"}).exit_code, 0);
  EXPECT_EQ(trash.records(), std::vector<std::string>{"app.log"});
  EXPECT_EQ(trash.originals(), (std::map<std::string, std::string>{{"app.log", chosen[0]}}));

  ASSERT_EQ(harness({"trash", chosen[1], chosen[2]}).exit_code, 0);
  std::set<std::string> trashed;
  for (const auto& [name, original] : trash.originals()) trashed.insert(original);
  EXPECT_EQ(trashed, std::set<std::string>(chosen.begin(), chosen.end()));
  if (const auto listed = quorsel::test::trash_list_locations(caches, root_.sub("listed"))) {
    EXPECT_EQ(*listed, std::vector<std::string>(trashed.begin(), trashed.end()));
  }
  if (quorsel::test::installed("trash-restore")) {
    EXPECT_TRUE(quorsel::test::trash_restore(chosen[1]));
    EXPECT_EQ(read_file(chosen[1]), chosen[1]);
  }
  trash.restore_all();
  EXPECT_EQ(quorsel::test::tree_state(caches), before);
}

// The recovery itself killed while it settles the records of two killed
// runs, or while it compacts the journal: the next recovery finishes the
// work, and in the end exactly the runs' own records are gone.
TEST_F(Recovery, RecoveryKilledAnywhereIsFinishedByTheNext) {
  unsetenv("XDG_DATA_HOME");
  for (const char* point : {"gc.record", "gc.record.removed", "gc.record#2", "gc.record.removed#2", "trash.record.aside",
                            "trash.record.aside#2", "journal.compact.copied"}) {
    SCOPED_TRACE(point);
    TempDir root;
    const std::string home = root.sub("home");
    quorsel::test::set_home(home);
    const std::string caches = home + "/Library/Caches";
    const std::string one = caches + "/one/Cache", two = caches + "/two/Cache";
    write_file(one, "1");
    write_file(two, "2");
    const HomeTrash trash(home);
    trash.record("Cache.3", record_text(one));  // another program's, between record and move
    // A staged entry gone meanwhile, so the pass has a journal to compact.
    stage_line(caches + "/" + deletion::staging_name(ended_pid(), 0xabc, 1), ended_pid(), deletion::Identity{1, 2});
    ASSERT_EQ(harness({"trash", one}, "trash.recorded").exit_code, 128 + SIGKILL);
    ASSERT_EQ(harness({"trash", two}, "trash.recorded").exit_code, 128 + SIGKILL);
    ASSERT_EQ(trash.records(), (std::vector<std::string>{"Cache", "Cache.2", "Cache.3"}));

    EXPECT_EQ(harness({"recover"}, point).exit_code, 128 + SIGKILL);
    const auto out = harness({"recover"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(trash.records(), std::vector<std::string>{"Cache.3"});
    EXPECT_EQ(names_in(trash.info), std::vector<std::string>{"Cache.3.trashinfo"});  // nothing left set aside
    EXPECT_EQ(read_file(one), "1");
    EXPECT_EQ(read_file(two), "2");
    std::vector<std::string> manifests;
    for (const auto& name : names_in(home + "/.quorsel/backups")) {
      if (name.ends_with(".json")) manifests.push_back(name);
    }
    ASSERT_EQ(manifests.size(), 2u);
    for (const auto& name : manifests) EXPECT_TRUE(name.ends_with(".interrupted.json")) << name;
  }
}

// The records log of the run whose pending manifest in `backups` is marked
// interrupted (the only one there).
std::string interrupted_log(const std::string& backups) {
  for (const auto& name : names_in(backups)) {
    if (name.ends_with(".interrupted.json")) {
      return backups + "/" + name.substr(0, name.size() - std::string_view(".interrupted.json").size()) +
             ".trash-records";
    }
  }
  return {};
}

// The Trash record `record` (info/NAME.trashinfo of a volume's Trash, or of
// the home Trash) as another writer gets it: `trash-put` held between its
// record and its move. On a file system without birth times the killed
// run's record is cleared as Trash tools do, and trash-put's record of
// another file of the same name gets that very inode number again; the
// recovery run in that instant leaves it, so once let go the entry is
// listed and restored.
TEST_F(Recovery, RecordOnAReusedInodeWithoutBirthTimesSurvives) {
  if (::access("/usr/bin/trash-put", X_OK) != 0) GTEST_SKIP() << "trash-put is not installed";
  unsetenv("XDG_DATA_HOME");
  const std::string vol = home_ + "/Library/Caches/vol";
  ASSERT_EQ(::mkdir((home_ + "/Library").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_ + "/Library/Caches").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
  const std::string info = vol + "/.Trash-" + std::to_string(::getuid()) + "/info/foo.trashinfo";
  const std::string fifo = root_.sub("hold"), mark = root_.sub("held");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string why = root_.sub("why");
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    if (!quorsel::test::ext4_image_mount(root_.sub("ext4.img"), vol)) return quorsel::test::kChildUnavailable;
    const auto fail = [&](int code, const std::string& text) {
      write_file(why, text);
      return code;
    };
    struct statx stx {};
    if (::statx(AT_FDCWD, vol.c_str(), 0, STATX_BTIME, &stx) != 0 || (stx.stx_mask & STATX_BTIME) != 0) {
      return fail(1, "the image keeps birth times");
    }
    write_file(vol + "/a/foo", "first");
    write_file(vol + "/b/foo", "second");
    const auto before = quorsel::test::tree_state(vol);
    if (harness({"trash", vol + "/a/foo"}, "trash.recorded").exit_code != 128 + SIGKILL) return fail(2, "not killed");
    struct stat killed {};
    if (::lstat(info.c_str(), &killed) != 0 || ::unlink(info.c_str()) != 0) return fail(3, "no record to clear");

    setenv("LD_PRELOAD", QUORSEL_HOLD_RENAME, 1);
    setenv("HOLD_FIFO", fifo.c_str(), 1);
    setenv("HOLD_MARK", mark.c_str(), 1);
    const pid_t put = start({"/usr/bin/trash-put", vol + "/b/foo"});
    for (const char* v : {"LD_PRELOAD", "HOLD_FIFO", "HOLD_MARK"}) unsetenv(v);
    if (!appears(mark, put)) return fail(4, "trash-put never held");
    struct stat theirs {};
    if (::lstat(info.c_str(), &theirs) != 0 || theirs.st_ino != killed.st_ino) {
      return fail(5, "the inode number was not given out again");
    }
    const std::string record = read_file(info);
    const auto out = harness({"recover"});
    const bool kept = entry_exists(info) && read_file(info) == record;
    const auto going = let_go(fifo);
    if (exit_status(put) != 0) return fail(6, "trash-put failed");
    if (out.exit_code != 0 || !kept) return fail(7, "the other writer's record was removed: " + out.err);
    if (read_file(interrupted_log(home_ + "/.quorsel/backups")).find("\"step\":\"not_ours\"") == std::string::npos) {
      return fail(8, "the killed run's record was not settled as another's");
    }
    if (const auto listed = quorsel::test::trash_list_locations(vol, root_.sub("listed"))) {
      if (*listed != std::vector<std::string>{vol + "/b/foo"}) return fail(9, "trash-list");
    }
    if (quorsel::test::installed("trash-restore") && !quorsel::test::trash_restore(vol + "/b/foo")) {
      return fail(10, "trash-restore");
    }
    if (!quorsel::test::installed("trash-restore")) ::rename((vol + "/.Trash-" + std::to_string(::getuid()) + "/files/foo").c_str(), (vol + "/b/foo").c_str());
    std::filesystem::remove_all(vol + "/.Trash-" + std::to_string(::getuid()));
    return quorsel::test::tree_state(vol) == before ? 0 : fail(11, "tree");
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "cannot make or loop-mount an ext4 image here";
  EXPECT_EQ(status, 0) << (entry_exists(why) ? read_file(why) : "");
}

// A run killed with its record on a volume that is unmounted before the
// recovery: the record stays open and untouched; once the volume is back,
// as the same mount or under another device number (a removable volume
// plugged in again), the next recovery removes it, and the chosen file
// never moved.
TEST_F(Recovery, RecordOnAnAbsentVolumeIsSettledWhenItIsBack) {
  unsetenv("XDG_DATA_HOME");
  const std::string vol = home_ + "/Library/Caches/vol";
  const std::string source = root_.sub("volume"), image = root_.sub("ext4.img");
  ASSERT_EQ(::mkdir((home_ + "/Library").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_ + "/Library/Caches").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  const std::string backups = home_ + "/.quorsel/backups";
  const std::string record = "/.Trash-" + std::to_string(::getuid()) + "/info/foo.trashinfo";
  const struct {
    std::string name;
    std::function<bool()> mount;
    std::function<bool(dev_t)> mount_again;
    std::string unmounted;  // where the record can be read while the volume is away
  } cases[] = {
      {"the same mount", [&] { return quorsel::test::bind_mount(source, vol); },
       [&](dev_t) { return quorsel::test::bind_mount(source, vol); }, source + record},
      {"another device", [&] { return quorsel::test::ext4_image_mount(image, vol); },
       [&](dev_t was) { return quorsel::test::ext4_image_mount_elsewhere(image, vol, was); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = root_.sub("why");
    std::filesystem::remove_all(backups);
    const int status = quorsel::test::in_mount_namespace([&]() -> int {
      if (!c.mount()) return quorsel::test::kChildUnavailable;
      const auto fail = [&](int code, const std::string& text) {
        write_file(why, text);
        return code;
      };
      struct stat first {};
      if (::stat(vol.c_str(), &first) != 0) return fail(1, "no volume");
      write_file(vol + "/a/foo", "foo");
      if (harness({"trash", vol + "/a/foo"}, "trash.recorded").exit_code != 128 + SIGKILL) return fail(1, "not killed");
      const std::string text = read_file(vol + record);
      if (::umount2(vol.c_str(), 0) != 0) return fail(2, "cannot unmount");

      if (harness({"recover"}).exit_code != 0) return fail(3, "recovery failed");
      const std::string log = interrupted_log(backups);
      const std::string kept = read_file(log);
      if (deletion::trash_records::open_records(log).size() != 1) return fail(4, "settled while absent: " + kept);
      if (!c.unmounted.empty() && read_file(c.unmounted) != text) return fail(5, "the record changed while absent");
      if (harness({"recover"}).exit_code != 0 || read_file(log) != kept) return fail(6, "changed by a second recovery");

      if (!c.mount_again(first.st_dev)) return fail(7, "cannot mount again");
      struct stat again {};
      if (::stat(vol.c_str(), &again) != 0 || (c.unmounted.empty() && again.st_dev == first.st_dev)) {
        return fail(7, "not mounted under another device number");
      }
      if (read_file(vol + record) != text) return fail(7, "the record is not as it was");
      if (harness({"recover"}).exit_code != 0) return fail(8, "recovery failed");
      if (entry_exists(vol + record)) return fail(9, "the orphan record stayed: " + read_file(log));
      if (!deletion::trash_records::open_records(log).empty()) return fail(10, "still open");
      if (read_file(vol + "/a/foo") != "foo") return fail(11, "the chosen file moved");
      if (const auto listed = quorsel::test::trash_list_locations(vol, root_.sub("listed")); listed && !listed->empty()) {
        return fail(12, "trash-list lists an entry");
      }
      ::umount2(vol.c_str(), 0);
      return 0;
    });
    if (status == quorsel::test::kChildUnavailable) {
      if (c.unmounted.empty()) continue;  // no loop devices here: the first case still holds
      GTEST_SKIP() << "mounting is refused here";
    }
    EXPECT_EQ(status, 0) << (entry_exists(why) ? read_file(why) : "");
  }
}

// A run killed and recovered leaves its interrupted manifest and records
// log; two more runs, killed in the very second of that id, take other ids:
// the first run's files stay as they were, every pending manifest is marked
// interrupted, and each killed run's own record is removed.
TEST_F(Recovery, RunsInTheSecondOfAnInterruptedOneTakeOtherIds) {
  unsetenv("XDG_DATA_HOME");
  const std::string caches = home_ + "/Library/Caches";
  const std::string a = caches + "/a/Cache", b = caches + "/b/Cache", c = caches + "/c/Cache";
  for (const auto& p : {a, b, c}) write_file(p, p);
  const auto before = quorsel::test::tree_state(caches);
  const HomeTrash trash(home_);
  const std::string backups = home_ + "/.quorsel/backups";
  ASSERT_EQ(harness({"trash", a}, "trash.recorded").exit_code, 128 + SIGKILL);
  ASSERT_EQ(harness({"recover"}).exit_code, 0);
  const auto first = names_in(backups);
  ASSERT_EQ(first.size(), 2u);  // <id>.interrupted.json and <id>.trash-records
  const std::string id = first[0].substr(0, first[0].find('.'));
  // Whatever second the next runs start in is that run's id.
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  std::map<std::string, std::string> held;
  for (const auto& name : first) held[name] = read_file(backups + "/" + name);
  for (uint64_t t = now; t < now + 120; ++t) {
    for (const char* suffix : {".interrupted.json", ".trash-records"}) {
      const std::string name = std::to_string(t) + suffix;
      if (std::to_string(t) != id) write_file(backups + "/" + name, read_file(backups + "/" + id + suffix));
      held[name] = read_file(backups + "/" + name);
    }
  }
  ASSERT_EQ(harness({"trash", b}, "trash.recorded").exit_code, 128 + SIGKILL);
  ASSERT_EQ(harness({"trash", c}, "trash.recorded").exit_code, 128 + SIGKILL);
  ASSERT_EQ(trash.records(), (std::vector<std::string>{"Cache", "Cache.2"}));
  ASSERT_EQ(harness({"recover"}).exit_code, 0);

  EXPECT_TRUE(trash.records().empty());
  for (const auto& [name, text] : held) EXPECT_EQ(read_file(backups + "/" + name), text) << name;
  size_t marked = 0;
  for (const auto& name : names_in(backups)) {
    EXPECT_FALSE(name.ends_with(".pending.json")) << name;
    if (name.ends_with(".interrupted.json") && held.count(name) == 0) ++marked;
  }
  EXPECT_EQ(marked, 2u);
  EXPECT_EQ(quorsel::test::tree_state(caches), before);
}

// A run moving 2,000 entries to the Trash is killed again and again at
// whatever it is doing; after each kill a recovery is killed too, at one of
// its steps, and then the next one runs to its end. Then every record has
// its entry, and every entry is either where it was or in the Trash with a
// record naming where it was. (The narrow window between a record and its
// move is hit on purpose by the tests above.)
TEST_F(Recovery, TrashRunKilledAnywhereLeavesNoRecordWithoutItsEntry) {
  constexpr int kEntries = 2000;
  const std::string caches = home_ + "/Library/Caches";
  unsetenv("XDG_DATA_HOME");
  std::vector<std::string> chosen;
  for (int k = 0; k < kEntries; ++k) {
    chosen.push_back(caches + "/d" + std::to_string(k % 40) + "/Cache" + std::to_string(k / 40));
    write_file(chosen.back(), chosen.back());
  }
  const HomeTrash trash(home_);
  const char* recovery_kills[] = {"gc.record", "gc.record.removed", "journal.compact.copied"};
  size_t round = 0;
  for (const size_t kill_at : {size_t{1}, size_t{300}, size_t{700}, size_t{1100}, size_t{1500}, size_t{1900}}) {
    std::vector<std::string> args{QUORSEL_CRASH_HARNESS, "trash"};
    for (const auto& p : chosen) {
      if (entry_exists(p)) args.push_back(p);
    }
    const pid_t child = start(args);
    ASSERT_GE(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (names_in(trash.files).size() < kill_at && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    exit_status(child);
    harness({"recover"}, recovery_kills[round++ % std::size(recovery_kills)]);
    const auto out = harness({"recover"});
    ASSERT_EQ(out.exit_code, 0) << out.err;

    std::set<std::string> in_trash;
    for (const auto& [name, original] : trash.originals()) {
      EXPECT_EQ(read_file(trash.files + "/" + name), original) << name;
      in_trash.insert(original);
    }
    for (const auto& p : chosen) EXPECT_NE(entry_exists(p), in_trash.count(p) == 1) << p;
  }
}

}  // namespace
