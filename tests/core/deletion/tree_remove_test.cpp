// The removal walk among mounts whose servers stopped answering.

#include "core/deletion/tree_remove.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "tests/support/bounded.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/fuse_mount.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace deletion = quorsel::core::deletion;
using quorsel::test::FuseMount;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

int step_failed(int step, const std::string& why) {
  std::fprintf(stderr, "step %d: %s\n", step, why.c_str());
  return step;
}

// The error kinds of a walk, as text.
std::string kinds(const deletion::RemoveErrors& e) {
  std::string out;
  if (e.not_permitted) out += "not-permitted ";
  if (e.denied) out += "denied ";
  if (e.busy) out += "busy ";
  if (e.read_only) out += "read-only ";
  if (e.other) out += "other ";
  return out;
}

// The walk on entry `name` of `folder`, in a child (as nobody when asked)
// that may take a generous while: its error kinds, or none when it hung.
std::optional<std::string> walk(const std::string& folder, const std::string& name, bool repair, bool as_nobody) {
  return quorsel::test::run_bounded(
      [&] {
        const auto run = [&] {
          const quorsel::core::base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          return kinds(repair ? deletion::repair_owner_access_at(dir.get(), name)
                              : deletion::remove_tree_at(dir.get(), name, /*fix_access=*/true));
        };
        if (!as_nobody) return run();
        // The kinds come back as the child's exit status, one bit each.
        const int status = quorsel::test::as_nobody([&] {
          const std::string got = run();
          int bits = 0;
          for (const char* kind : {"not-permitted ", "denied ", "busy ", "read-only ", "other "}) {
            bits = bits * 2 + (got.find(kind) != std::string::npos ? 1 : 0);
          }
          return bits;
        });
        if (status < 0 || status == quorsel::test::kChildUnavailable) return std::string("not run as nobody");
        deletion::RemoveErrors e;
        e.not_permitted = (status & 16) != 0;
        e.denied = (status & 8) != 0;
        e.busy = (status & 4) != 0;
        e.read_only = (status & 2) != 0;
        e.other = (status & 1) != 0;
        return kinds(e);
      },
      std::chrono::seconds(120), size_t{64} << 20);
}

// The lines of `tree` whose path is one of `kept` or lies below one of
// `kept_whole`.
std::vector<std::string> only(const std::vector<std::string>& tree, const std::vector<std::string>& kept,
                              const std::vector<std::string>& kept_whole) {
  std::vector<std::string> out;
  for (const auto& line : tree) {
    const std::string path = line.substr(0, line.find(' '));
    const bool keep = std::find(kept.begin(), kept.end(), path) != kept.end() ||
                      std::any_of(kept_whole.begin(), kept_whole.end(),
                                  [&](const std::string& w) { return path == w || path.starts_with(w + "/"); });
    if (keep) out.push_back(line);
  }
  return out;
}

// A tree holding two mounts whose servers stopped, one of them deep, and a
// mount chosen itself: the walk, as root and as a plain user, repairs and
// removes everything else as before and answers busy, the mounts left alone
// with what they hold and what lies under them; nothing reaches the servers.
TEST(TreeRemove, MountsWhoseServersStoppedAreLeftAloneUntouched) {
  for (const bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "as nobody" : "as the caller");
    if (as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to walk as nobody";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string why = dir.sub("why");
    const std::string top = dir.sub("top");
    write_file(top + "/victim/a.txt", "a");
    write_file(top + "/victim/sub/b.txt", "b");
    write_file(top + "/victim/sub/deeper/c.txt", "c");
    write_file(top + "/victim/sub/mnt/under.txt", "under the mount");
    write_file(top + "/victim/x/y/z/mnt/under.txt", "under the mount");
    write_file(top + "/victim/x/y/z/d.txt", "d");
    write_file(top + "/lone/under.txt", "under the mount");
    ::chmod((top + "/victim/a.txt").c_str(), 0400);  // the repair gives the owner write permission
    if (as_nobody) {
      ASSERT_EQ(quorsel::test::run_program({"/bin/chown", "-R", "65534:65534", top}).exit_code, 0);
    }
    const int status = quorsel::test::in_mount_namespace([&]() -> int {
      std::vector<std::unique_ptr<FuseMount>> mounts;
      for (const auto& at : {top + "/victim/sub/mnt", top + "/victim/x/y/z/mnt", top + "/lone"}) {
        mounts.push_back(FuseMount::mount(at, {{"inner/data.bin", false, 4096}, {"node_modules", true}}, why));
        if (!mounts.back()) return quorsel::test::kChildUnavailable;
      }
      const auto before = quorsel::test::tree_state(top, true);
      for (auto& m : mounts) m->stop();
      const auto repaired = walk(top, "victim", true, as_nobody);
      if (repaired != "busy ") return step_failed(1, "repair: " + repaired.value_or("hung"));
      struct stat st {};
      if (::lstat((top + "/victim/a.txt").c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
        return step_failed(1, "the repair left the rest as it was");
      }
      const auto removed = walk(top, "victim", false, as_nobody);
      if (removed != "busy other ") return step_failed(2, "removal: " + removed.value_or("hung"));
      const auto chosen = walk(top, "lone", false, as_nobody);
      if (chosen != "busy ") return step_failed(3, "a mount chosen: " + chosen.value_or("hung"));
      for (auto& m : mounts) {
        m->resume();
        for (const auto& op : m->reached_while_stopped()) std::fprintf(stderr, "reached a stopped server: %s\n", op.c_str());
        if (!m->reached_while_stopped().empty()) return step_failed(4, "a stopped server was reached");
        if (m->changes_refused() != 0) return step_failed(5, "a change was asked of a mount");
      }
      // What is left: the mounts with what they hold, and the folders that hold them.
      const auto after = quorsel::test::tree_state(top, true);
      const std::vector<std::string> holders{"", "victim", "victim/sub", "victim/x", "victim/x/y", "victim/x/y/z"};
      const auto want = only(before, holders, {"victim/sub/mnt", "victim/x/y/z/mnt", "lone"});
      if (after != want) {
        for (const auto& l : after) std::fprintf(stderr, "after: %s\n", l.c_str());
        return step_failed(6, "the tree after the walks");
      }
      mounts.clear();
      for (const auto& p : {top + "/victim/sub/mnt/under.txt", top + "/victim/x/y/z/mnt/under.txt", top + "/lone/under.txt"}) {
        if (quorsel::test::read_file(p) != "under the mount") return step_failed(7, p);
      }
      return 0;
    });
    if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << quorsel::test::fuse_unavailable(why);
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
