#include "core/platform/trash.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/fault_points.hpp"
#include "core/base/home.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trash_readers.hpp"

namespace tr = quorsel::core::platform::trash;
using quorsel::test::gio_lists_trash;
using quorsel::test::installed;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::trash_list_locations;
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

// What `du -B1 -s` says of `p`.
uint64_t du_bytes(const std::string& p) {
  const auto out = quorsel::test::run_program({"/usr/bin/du", "-B1", "-s", p});
  return out.exit_code == 0 ? std::stoull(out.out) : 0;
}

// The lines of a "directorysizes" file, by name: (size, mtime).
std::map<std::string, std::pair<uint64_t, int64_t>> directory_sizes(const std::string& file) {
  std::map<std::string, std::pair<uint64_t, int64_t>> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string name;
    fields >> size >> mtime >> name;
    out[name] = {size, mtime};
  }
  return out;
}

// A folder of files of several sizes, a sparse one, two names of one file,
// a link and a subfolder, whose disk use differs from the files' lengths.
void make_sized_folder(const std::string& dir) {
  write_file(dir + "/a", "abc");
  write_file(dir + "/sub/b", std::string(5000, 'b'));
  write_file(dir + "/sub/deeper/c", std::string(70000, 'c'));
  ASSERT_EQ(link((dir + "/sub/b").c_str(), (dir + "/b-again").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (dir + "/sub/link").c_str()), 0);
  const quorsel::core::base::UniqueFd sparse(open((dir + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(ftruncate(sparse.get(), 1 << 20), 0);
}

TEST(Trash, FolderIsCountedInDirectorySizesAsItsDiskUse) {
  TrashHome t;
  make_sized_folder(t.work.sub("dir"));
  write_file(t.work.sub("plain"), "p");
  // Without the cache nothing makes one.
  ASSERT_TRUE(trash_path(t.work.sub("plain")));
  EXPECT_FALSE(exists_nofollow(t.home.sub(".local/share/Trash/directorysizes")));

  // With it, the folder's line is added (a stale line of the same name
  // replaced) and the others stay.
  const std::string sizes = t.home.sub(".local/share/Trash/directorysizes");
  write_file(sizes, "99 1 stale\n5 1 dir\n");
  const tr::Trashed moved = trash_path(t.work.sub("dir"));
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved.name, "dir");
  struct stat info {};
  ASSERT_EQ(stat(t.home.sub(".local/share/Trash/info/dir.trashinfo").c_str(), &info), 0);
  const uint64_t du = du_bytes(t.trashed("dir"));
  ASSERT_GT(du, 0u);
  EXPECT_EQ(read_file(sizes), "99 1 stale\n" + std::to_string(du) + " " + std::to_string(info.st_mtim.tv_sec) + " dir\n");
  // A file does not go into the cache.
  write_file(t.work.sub("file with space"), "x");
  ASSERT_TRUE(trash_path(t.work.sub("file with space")));
  EXPECT_EQ(read_file(sizes).find("file"), std::string::npos);
}

// Two processes with two threads each move folders into one Trash at once:
// every folder gets its line, with its disk use.
TEST(Trash, WritersOfDirectorySizesNeverLoseALine) {
  TrashHome t;
  constexpr int kWriters = 4, kEach = 10;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kEach; ++k) make_sized_folder(t.work.sub(std::to_string(w) + "/d" + std::to_string(k)));
  }
  const std::string sizes = t.home.sub(".local/share/Trash/directorysizes");
  write_file(sizes, "7 1 older\n");
  const auto move_all = [&](int w) {
    bool all = true;
    for (int k = 0; k < kEach; ++k) all = trash_path(t.work.sub(std::to_string(w) + "/d" + std::to_string(k))) && all;
    return all;
  };
  const auto two_threads = [&](int first) {
    bool a = false, b = false;
    std::thread x([&] { a = move_all(first); });
    std::thread y([&] { b = move_all(first + 1); });
    x.join();
    y.join();
    return a && b;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(two_threads(2) ? 0 : 1);
  EXPECT_TRUE(two_threads(0));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto lines = directory_sizes(sizes);
  const auto names = quorsel::test::names_in(t.home.sub(".local/share/Trash/files"));
  ASSERT_EQ(names.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(lines.size(), names.size() + 1);
  EXPECT_EQ(lines.at("older"), (std::pair<uint64_t, int64_t>{7, 1}));
  for (const auto& name : names) {
    ASSERT_EQ(lines.count(name), 1u) << name;
    EXPECT_EQ(lines.at(name).first, du_bytes(t.trashed(name))) << name;
  }
  EXPECT_EQ(quorsel::test::names_with_prefix(t.home.sub(".local/share/Trash"), "directorysizes."),
            std::vector<std::string>{});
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

// The identity of the file at `p` as the move tells a record's.
tr::RecordId identity_of(const std::string& p) {
  struct statx stx {};
  EXPECT_EQ(statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx), 0) << p;
  tr::RecordId id{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, std::nullopt, std::nullopt};
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    id.birth_ns = static_cast<int64_t>(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec;
  }
  const quorsel::core::base::UniqueFd fd(open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  long gen = 0;
  if (fd && ioctl(fd.get(), FS_IOC_GETVERSION, &gen) == 0) id.gen = static_cast<uint64_t>(static_cast<unsigned long>(gen));
  return id;
}

bool g_refuse_after_record = false;
bool refuse_after_record(std::string_view point) { return g_refuse_after_record && point == "trash.recorded"; }

// Every record a move makes is told before the entry moves, with its path
// in "info" and the identity it has there, and settled after: moved, or
// dropped when the move is refused once the record was made. Made unnamed,
// it is told before it has its name (where the file system keeps birth
// times) and is whole when it gets it; made by name, it is told as soon as
// it has the name. A name another program's record holds is never taken.
TEST(Trash, EveryRecordIsToldBeforeTheMoveAndSettledAfter) {
  struct Seen {
    tr::RecordNote note;
    bool named;        // the record had its name when told
    std::string text;  // what it held then
  };
  for (const bool unnamed : {true, false}) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "by name") + (refused ? ", refused" : ""));
      TrashHome t;
      tr::set_unnamed_records(unnamed);
      const std::string p = t.work.sub("app.log");
      write_file(p, "log");
      const std::string info = t.home.sub(".local/share/Trash/info/");
      write_file(info + "app.log.trashinfo", "another program's");
      std::vector<Seen> seen;
      const auto notes = [&](const tr::RecordNote& n) {
        seen.push_back({n, exists_nofollow(n.record), exists_nofollow(n.record) ? read_file(n.record) : ""});
      };
      const quorsel::core::base::UniqueFd dir(open(t.work.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      g_refuse_after_record = refused;
      quorsel::core::base::fault_points::set_hook(refuse_after_record);
      testing::internal::CaptureStderr();
      const tr::Trashed moved = tr::move_to_trash({dir.get(), "app.log", p, std::nullopt, notes}, 1s);
      testing::internal::GetCapturedStderr();
      quorsel::core::base::fault_points::set_hook(nullptr);
      tr::set_unnamed_records(true);

      EXPECT_EQ(moved.moved, !refused);
      EXPECT_EQ(read_file(info + "app.log.trashinfo"), "another program's");
      // The taken name: told as made only when told before the link, and
      // then at once dropped.
      using Step = tr::RecordNote::Step;
      std::vector<Step> taken;
      std::vector<Seen> ours;
      for (const Seen& s : seen) {
        if (s.note.record == info + "app.log.trashinfo") {
          taken.push_back(s.note.step);
        } else {
          ours.push_back(s);
        }
      }
      const std::string record = info + "app.log.2.trashinfo";
      ASSERT_EQ(ours.size(), 2u);
      EXPECT_EQ(ours[0].note.record, record);
      EXPECT_EQ(ours[0].note.step, Step::Made);
      EXPECT_EQ(ours[1].note.record, record);
      EXPECT_EQ(ours[1].note.step, refused ? Step::Dropped : Step::Moved);
      EXPECT_EQ(ours[1].note.id, ours[0].note.id);
      const bool told_unnamed = unnamed && ours[0].note.id.distinct();
      EXPECT_EQ(ours[0].named, !told_unnamed);
      EXPECT_EQ(taken, (told_unnamed ? std::vector<Step>{Step::Made, Step::Dropped} : std::vector<Step>{}));
      // Unnamed, it is whole once named; by name, it is told before it is written.
      if (ours[0].named) {
        EXPECT_EQ(ours[0].text.starts_with("[Trash Info]\nPath=" + p + "\n"), unnamed) << ours[0].text;
      }
      if (refused) {
        EXPECT_FALSE(exists_nofollow(record));
        EXPECT_EQ(read_file(p), "log");
      } else {
        EXPECT_EQ(identity_of(record), ours[0].note.id);
        EXPECT_EQ(ours[0].note.content, read_file(record));  // the bytes told are those written
        EXPECT_EQ(t.info("app.log.2").rfind("[Trash Info]\nPath=" + p + "\nDeletionDate=", 0), 0u);
        EXPECT_EQ(read_file(t.trashed("app.log.2")), "log");
      }
    }
  }
}

// Another writer at work on a record's name while it is being tidied, at
// the point named.
std::string g_meanwhile_point;
std::function<void()> g_meanwhile;
bool meanwhile_at(std::string_view point) {
  if (point == g_meanwhile_point && g_meanwhile) std::exchange(g_meanwhile, nullptr)();
  return false;
}

// A record is removed only while it is that very file (device, inode, and
// birth time and generation where kept) holding the bytes told, and its
// entry is not in the Trash's "files"; a file that takes its name while it
// is being removed is left under that name.
TEST(Trash, RecordIsRemovedOnlyWhileItIsThatFileWithItsBytes) {
  TrashHome t;
  const std::string info = t.home.sub(".local/share/Trash/info/");
  const std::string files = t.home.sub(".local/share/Trash/files/");
  const auto text = [](const std::string& name) {
    return "[Trash Info]\nPath=/w/" + name + "\nDeletionDate=2024-01-01T00:00:00\n";
  };
  const auto record = [&](const std::string& name, const std::string& bytes) {
    write_file(info + name + ".trashinfo", bytes);
    return identity_of(info + name + ".trashinfo");
  };
  const auto weak = [](tr::RecordId id) {  // as a file system without birth times or generations tells it
    id.birth_ns.reset();
    id.gen.reset();
    return id;
  };
  const tr::RecordId orphan = record("orphan", text("orphan"));
  ASSERT_TRUE(orphan.distinct()) << "this file system keeps neither birth times nor generations";
  const tr::RecordId same_bytes = weak(record("same_bytes", text("same_bytes")));
  const tr::RecordId old_style = record("old_style", text("old_style"));
  const tr::RecordId old_weak = weak(record("old_weak", text("old_weak")));
  const tr::RecordId moved = record("moved", text("moved"));
  write_file(files + "moved", "entry");
  // The name now holds another file; the first one still exists elsewhere,
  // so its inode is not given out again.
  const tr::RecordId replaced = record("replaced", text("replaced"));
  ASSERT_EQ(rename((info + "replaced.trashinfo").c_str(), t.work.sub("kept-aside").c_str()), 0);
  record("replaced", text("replaced"));
  tr::RecordId reborn = record("reborn", text("reborn"));  // the same inode, born at another time
  *reborn.birth_ns += 1;
  const tr::RecordId rewritten = record("rewritten", text("rewritten") + "X-Other=1\n");
  const tr::RecordId half = record("half", text("half").substr(0, 20));
  const tr::RecordId half_weak = weak(record("half_weak", text("half_weak").substr(0, 20)));
  const tr::RecordId taken = record("taken", text("taken"));
  const tr::RecordId swapped = record("swapped", text("swapped"));
  const tr::RecordId gone = record("gone", text("gone"));
  ASSERT_EQ(unlink((info + "gone.trashinfo").c_str()), 0);
  // Told on a mount of the volume under another device number.
  const auto remounted = [](tr::RecordId id) {
    id.dev ^= 1;
    return id;
  };
  const tr::RecordId back = remounted(weak(record("back", text("back"))));
  const tr::RecordId back_other = remounted(record("back_other", text("back_other") + "X-Other=1\n"));
  const tr::RecordId back_half = remounted(record("back_half", text("back_half").substr(0, 20)));
  const tr::RecordId back_old = remounted(record("back_old", text("back_old")));
  tr::RecordId back_elsewhere = remounted(weak(record("back_elsewhere", text("back_elsewhere"))));
  back_elsewhere.ino += 1;

  // "taken": another writer takes the name just after it was set aside;
  // "swapped": the record is cleared and another writer's takes its name
  // just before.
  const auto other = [&](const std::string& name) {
    return [&, name] {
      if (name == "swapped") unlink((info + name + ".trashinfo").c_str());
      write_file(info + name + ".trashinfo", "another writer's");
    };
  };
  const struct {
    std::string name;
    tr::RecordId id;
    std::optional<std::string> content;
    tr::RecordTidy want;
    bool stays;
  } cases[] = {
      {"orphan", orphan, text("orphan"), tr::RecordTidy::Removed, false},
      {"same_bytes", same_bytes, text("same_bytes"), tr::RecordTidy::Removed, false},
      {"old_style", old_style, std::nullopt, tr::RecordTidy::Removed, false},  // told by an earlier version
      {"old_weak", old_weak, std::nullopt, tr::RecordTidy::Unproven, true},
      {"moved", moved, text("moved"), tr::RecordTidy::EntryThere, true},
      {"replaced", replaced, text("replaced"), tr::RecordTidy::NotOurs, true},
      {"reborn", reborn, text("reborn"), tr::RecordTidy::NotOurs, true},
      {"rewritten", rewritten, text("rewritten"), tr::RecordTidy::NotOurs, true},
      {"half", half, text("half"), tr::RecordTidy::Removed, false},  // killed while writing it by name
      {"half_weak", half_weak, text("half_weak"), tr::RecordTidy::NotOurs, true},
      {"taken", taken, text("taken"), tr::RecordTidy::Removed, true},
      {"swapped", swapped, text("swapped"), tr::RecordTidy::NotOurs, true},
      {"gone", gone, text("gone"), tr::RecordTidy::Gone, false},
      {"back", back, text("back"), tr::RecordTidy::Removed, false},
      {"back_other", back_other, text("back_other"), tr::RecordTidy::NotOurs, true},
      {"back_half", back_half, text("back_half"), tr::RecordTidy::NotOurs, true},
      {"back_old", back_old, std::nullopt, tr::RecordTidy::Unproven, true},
      {"back_elsewhere", back_elsewhere, text("back_elsewhere"), tr::RecordTidy::NotOurs, true},
  };
  quorsel::core::base::fault_points::set_hook(meanwhile_at);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = info + c.name + ".trashinfo";
    const std::string before = exists_nofollow(path) ? read_file(path) : "";
    if (c.name == "taken" || c.name == "swapped") {
      g_meanwhile = other(c.name);
      g_meanwhile_point = c.name == "taken" ? "trash.record.aside" : "trash.record.judged";
    }
    EXPECT_EQ(tr::remove_record_if(path, c.id, c.content), c.want);
    g_meanwhile = nullptr;
    EXPECT_EQ(exists_nofollow(path), c.stays);
    if (c.name == "taken" || c.name == "swapped") {
      EXPECT_EQ(read_file(path), "another writer's");
    } else if (c.stays) {
      EXPECT_EQ(read_file(path), before);
    }
  }
  quorsel::core::base::fault_points::set_hook(nullptr);
  EXPECT_EQ(tr::remove_record_if(t.work.sub("kept-aside"), replaced, text("replaced")), tr::RecordTidy::NotOurs);
  EXPECT_EQ(tr::remove_record_if(t.work.sub("no/such/info/x.trashinfo"), orphan, text("x")), tr::RecordTidy::Absent);
  EXPECT_EQ(read_file(files + "moved"), "entry");
  // Nothing is left set aside.
  for (const auto& name : quorsel::test::names_in(info)) EXPECT_TRUE(name.ends_with(".trashinfo")) << name;
}

// Runs `body` in a mount namespace of its own with a tmpfs at `at`; skips
// the test where mounting is refused.
#define IN_VOLUME(at, ...)                                                                     \
  do {                                                                                         \
    const int status_ = quorsel::test::in_mount_namespace([&]() -> int {                      \
      if (!quorsel::test::tmpfs_mount(at)) return quorsel::test::kChildUnavailable;            \
      __VA_ARGS__                                                                              \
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

TEST(Trash, TrashThatCannotBeSetUpKeepsTheFileAndSaysWhy) {
  TrashHome t;
  // The home Trash is a regular file, so no Trash folder can be made there.
  // The file must stay put, nothing may land below the current folder, and
  // the one WARN line names the cause, not a dialog this system never shows.
  write_file(t.home.sub(".local/share/Trash"), "");
  ASSERT_EQ(chdir(t.work.path().c_str()), 0);
  write_file(t.work.sub("doc"), "doc");
  for (const bool main_thread : {true, false}) {
    testing::internal::CaptureStderr();
    tr::Trashed moved;
    if (main_thread) {
      moved = trash_path(t.work.sub("doc"), 1s);
    } else {
      std::thread([&] { moved = trash_path(t.work.sub("doc"), 1s); }).join();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(moved);
    EXPECT_EQ(moved.error, ENOTDIR);
    EXPECT_EQ(err, "[WARN] [trash] 移入废纸篓失败（Not a directory）: " + t.work.sub("doc") + "\n");
  }
  EXPECT_EQ(tr::error_text(ENOTDIR), "Not a directory");
  EXPECT_EQ(tr::error_text(tr::kFolderMoved), "");
  EXPECT_EQ(read_file(t.work.sub("doc")), "doc");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.work.path()), {}), 1);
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

// While a folder on a second volume is swapped again and again with a link
// to a folder elsewhere holding files of the same names, its files are moved
// to that volume's Trash one by one. Every record names the chosen path
// relative to the volume's top, so restoring any entry, by an independent
// reader, trash-restore or gio, puts it back into the chosen folder, and
// nothing reaches the other folder.
TEST(Trash, VolumeTrashRecordsTheChosenPathWhileItsFolderIsSwapped) {
  TrashHome t;
  constexpr int kFiles = 300;
  const std::string vol = t.home.sub("vol");
  const std::string outside = t.work.sub("outside");
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  for (int k = 0; k < kFiles; ++k) write_file(outside + "/f" + std::to_string(k), "outside");
  const auto outside_before = quorsel::test::tree_state(outside);
  const std::string uid = std::to_string(getuid());
  const std::string report = t.work.sub("report");
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    // An ext4 volume where loop devices can be had (gio reads its Trash;
    // it leaves out a tmpfs's), else a tmpfs.
    const bool ext4 = quorsel::test::ext4_image_mount(t.work.sub("vol.img"), vol);
    if (!ext4 && !quorsel::test::tmpfs_mount(vol, "16m")) return quorsel::test::kChildUnavailable;
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || dup2(quiet, 2) < 0) return 90;
    const std::string chosen = vol + "/pp";
    const std::string swap = vol + "/pp_link";
    const std::string files = vol + "/.Trash-" + uid + "/files";
    const std::string info = vol + "/.Trash-" + uid + "/info";
    for (int k = 0; k < kFiles; ++k) write_file(chosen + "/f" + std::to_string(k), "chosen");
    if (symlink(outside.c_str(), swap.c_str()) != 0) return 1;
    const pid_t swapper = fork();
    if (swapper == 0) {
      for (;;) renameat2(AT_FDCWD, chosen.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
    struct StopSwapper {
      explicit StopSwapper(pid_t p) : pid(p) {}
      StopSwapper(const StopSwapper&) = delete;
      ~StopSwapper() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid_t pid;
    };
    std::optional<StopSwapper> stop_swapper(std::in_place, swapper);
    int moved = 0, refused = 0, failed_opens = 0;
    for (int k = 0; k < kFiles; ++k) {
      const std::string name = "f" + std::to_string(k);
      for (int attempt = 0; attempt < 100000; ++attempt) {
        // The folder as the deletion worker pins it: never through a link.
        const quorsel::core::base::UniqueFd dir(open(chosen.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!dir) ++failed_opens;
        if (!dir || fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const tr::Trashed r =
            tr::move_to_trash({dir.get(), name, chosen + "/" + name, std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino)});
        if (r) {
          ++moved;
          break;
        }
        if (r.error != tr::kFolderMoved) {
          write_file(report, "unexpected error " + std::to_string(r.error));
          return 2;
        }
        ++refused;
      }
    }
    stop_swapper.reset();
    struct stat st {};
    if (lstat(chosen.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        renameat2(AT_FDCWD, chosen.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) {
      return 3;
    }
    write_file(report, "moves refused while the folder was away: " + std::to_string(refused) +
                           ", folder found swapped for the link: " + std::to_string(failed_opens));
    if (failed_opens == 0) return 12;  // the swaps never took effect
    if (moved != kFiles || quorsel::test::names_in(files).size() != static_cast<size_t>(kFiles)) return 4;

    // Every record, read by a parser of our own, names the chosen path.
    std::vector<std::string> want;
    for (const auto& name : quorsel::test::names_in(files)) {
      const auto rec = parse_trash_info(read_file(info + "/" + name + ".trashinfo"));
      if (!rec || rec->path != "pp/" + name || read_file(files + "/" + name) != "chosen") return 5;
      want.push_back(chosen + "/" + name);
    }
    std::sort(want.begin(), want.end());
    if (const auto listed = trash_list_locations(vol, vol + "/listed"); listed && *listed != want) return 6;
    std::set<std::string> restored_by_tools;
    if (installed("trash-restore")) {
      // f30 ... f99 are no other name's prefix.
      for (const char* name : {"f30", "f64", "f99"}) {
        if (!quorsel::test::trash_restore(chosen + "/" + name) || read_file(chosen + "/" + name) != "chosen") return 7;
        restored_by_tools.insert(name);
      }
    }
    if (ext4 && gio_lists_trash()) {
      if (quorsel::test::gio_list_locations(vol, t.work.sub("gio-listed")).size() != want.size() - restored_by_tools.size()) {
        return 8;
      }
      if (!quorsel::test::gio_restore(chosen + "/f31", t.work.sub("gio-listed")) || read_file(chosen + "/f31") != "chosen") {
        return 8;
      }
      restored_by_tools.insert("f31");
    }
    // The rest restored as any reader would: files/NAME to the volume's top
    // joined with Path=, through whatever the path is by then.
    for (const auto& name : quorsel::test::names_in(files)) {
      const auto rec = parse_trash_info(read_file(info + "/" + name + ".trashinfo"));
      if (!rec || rename((files + "/" + name).c_str(), (vol + "/" + rec->path).c_str()) != 0) return 9;
      unlink((info + "/" + name + ".trashinfo").c_str());
    }
    if (quorsel::test::names_in(chosen).size() != static_cast<size_t>(kFiles)) return 10;
    for (const auto& name : quorsel::test::names_in(chosen)) {
      if (read_file(chosen + "/" + name) != "chosen") return 11;
    }
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0) << read_file(report);
  EXPECT_EQ(quorsel::test::tree_state(outside), outside_before);
}

// A Trash that already holds many entries of one name takes any number
// more, each under a name of its own within NAME_MAX with ".trashinfo",
// also when the name fills NAME_MAX alone.
TEST(Trash, AnyNumberOfEntriesOfOneName) {
  TrashHome t;
  const std::string long_name = std::string(NAME_MAX - 6, 'x') + "日本";  // 255 bytes, cut between characters
  ASSERT_EQ(long_name.size(), static_cast<size_t>(NAME_MAX));
  std::vector<std::string> chosen;
  for (int k = 0; k < 1005; ++k) chosen.push_back(t.work.sub(std::to_string(k) + "/Cache"));
  for (int k = 0; k < 105; ++k) chosen.push_back(t.work.sub("long" + std::to_string(k) + "/" + long_name));
  for (const auto& p : chosen) write_file(p, p);
  std::map<std::string, std::string> by_name;
  for (const auto& p : chosen) {
    const tr::Trashed r = trash_path(p);
    ASSERT_TRUE(r) << p;
    EXPECT_LE(r.name.size() + std::string(".trashinfo").size(), static_cast<size_t>(NAME_MAX)) << r.name;
    EXPECT_TRUE(by_name.emplace(r.name, p).second) << "name given twice: " << r.name;
  }
  ASSERT_EQ(by_name.size(), chosen.size());
  std::vector<std::string> want;
  for (const auto& [name, p] : by_name) {
    const auto rec = parse_trash_info(t.info(name));
    ASSERT_TRUE(rec) << name;
    EXPECT_EQ(rec->path, p);
    EXPECT_EQ(read_file(t.trashed(name)), p);
    EXPECT_TRUE(name.starts_with(p.ends_with("Cache") ? "Cache" : std::string(200, 'x'))) << name;
    want.push_back(p);
  }
  std::sort(want.begin(), want.end());
  if (const auto listed = trash_list_locations(t.work.path(), t.home.sub("listed"))) {
    EXPECT_EQ(*listed, want);
  }
}

// Runs `body` in a child with a mount namespace of its own and a small tmpfs
// over the account's home, so whatever a fallback to that home writes
// vanishes with the child. The child's exit status; kChildUnavailable where
// that cannot be set up.
int in_account_home(const std::function<int(const std::string& account)>& body) {
  const auto& account = quorsel::core::base::home::account_home();
  if (!account) return quorsel::test::kChildUnavailable;
  return quorsel::test::in_mount_namespace([&]() -> int {
    struct stat st {};
    if (stat(account->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !quorsel::test::tmpfs_mount(*account)) {
      return quorsel::test::kChildUnavailable;
    }
    return body(*account);
  });
}

// Root with HOME still naming another user's home, a regular file, a FIFO
// or "/": none of these is the account's home. The Trash and the data folder
// are the account's own, and nothing is written where HOME points.
TEST(Trash, HomeThatIsNotTheAccountsOwnIsNeverWrittenInto) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir t;
  const std::string other = t.sub("other");
  write_file(other + "/keep", "k");
  ASSERT_EQ(chown(other.c_str(), quorsel::test::kNobody, quorsel::test::kNobody), 0);
  ASSERT_EQ(chown((other + "/keep").c_str(), quorsel::test::kNobody, quorsel::test::kNobody), 0);
  write_file(t.sub("file"), "");
  ASSERT_EQ(mkfifo(t.sub("fifo").c_str(), 0600), 0);
  const auto before = quorsel::test::tree_state(t.path());
  const bool root_data = exists_nofollow("/.quorsel"), root_local = exists_nofollow("/.local");
  const int status = in_account_home([&](const std::string& account) -> int {
    unsetenv("XDG_DATA_HOME");
    int k = 0;
    for (const std::string& home : {other, t.sub("file"), t.sub("fifo"), std::string("/")}) {
      ++k;
      setenv("HOME", home.c_str(), 1);
      if (quorsel::core::base::home::env_home() || quorsel::core::base::home::home_dir() != account) return 10 + k;
      const std::string f = account + "/work/f" + std::to_string(k);
      write_file(f, "x");
      const tr::Trashed r = trash_path(f);
      if (!r || r.files_dir != account + "/.local/share/Trash/files") return 20 + k;
      quorsel::core::base::config::save_config(quorsel::core::base::config::load_config());
      if (!exists_nofollow(account + "/.quorsel/config/config.json")) return 30 + k;
    }
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(quorsel::test::tree_state(t.path()), before);
  EXPECT_EQ(exists_nofollow("/.quorsel"), root_data);
  EXPECT_EQ(exists_nofollow("/.local"), root_local);
}

// A home Trash that cannot be used (here a regular file) fails only the
// entries on the home's volume; an entry on another volume still goes to
// that volume's Trash.
TEST(Trash, BrokenHomeTrashNeverStopsAMoveIntoAVolumesTrash) {
  TrashHome t;
  write_file(t.home.sub(".local/share/Trash"), "");
  const std::string vol = t.home.sub("vol");
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  const std::string uid = std::to_string(getuid());
  IN_VOLUME(vol, {
    write_file(vol + "/f", "f");
    const tr::Trashed r = trash_path(vol + "/f");
    if (!r || r.files_dir != vol + "/.Trash-" + uid + "/files") return 1;
    write_file(t.work.sub("g"), "g");
    const tr::Trashed home = trash_path(t.work.sub("g"), 1s);
    if (home || home.error != ENOTDIR || read_file(t.work.sub("g")) != "g") return 2;
    return 0;
  });
}

// As a user with no home at all (HOME another user's folder, the account's
// home missing): an entry on a volume of the user's own still goes to that
// volume's Trash; nothing is written where HOME points.
TEST(Trash, WithoutAnyHomeAVolumesOwnTrashStillTakesTheEntry) {
  TempDir work;
  ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
  const std::string vol = work.sub("vol");
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  const auto before = quorsel::test::tree_state(work.path());
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    if (!quorsel::test::tmpfs_mount(vol) || chown(vol.c_str(), quorsel::test::kNobody, quorsel::test::kNobody) != 0 ||
        setgroups(0, nullptr) != 0 || setresgid(quorsel::test::kNobody, quorsel::test::kNobody, quorsel::test::kNobody) != 0 ||
        setresuid(quorsel::test::kNobody, quorsel::test::kNobody, quorsel::test::kNobody) != 0) {
      return quorsel::test::kChildUnavailable;
    }
    setenv("HOME", work.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    if (!quorsel::core::base::home::home_dir().empty()) return 1;
    write_file(vol + "/f", "f");
    const tr::Trashed r = trash_path(vol + "/f");
    if (!r || r.files_dir != vol + "/.Trash-" + std::to_string(quorsel::test::kNobody) + "/files") return 2;
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "cannot mount or become nobody here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(quorsel::test::tree_state(work.path()), before);
}

}  // namespace
