/*
 * Checks how project folders are searched for by name, which fixed project roots are offered, and
 * which directory entries match skip patterns. The search tests share one tree with nested
 * matches, managed folders, links and a file bearing the searched name, and vary name, depth and
 * mode over it. Others place the search in sandbox containers, on a root listed as remote, and
 * across real mounts made in a forked child. Results are mostly compared as sets of relative
 * paths, because the order within a folder belongs to the file system.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/engine/fs_guard.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/temp_home.hpp"

namespace dc = quorsel::core::scanners::dev_cache;
namespace guard = quorsel::core::engine::fs_guard;
using dc::SearchMode;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

using Set = std::set<std::string>;

void mkdirs(const std::string& p) { std::filesystem::create_directories(p); }

// The results below `root`, relative to it.
Set relative(const std::vector<std::string>& found, const std::string& root) {
  // Cuts the root and the slash after it, so each path must lie below the root; the root itself
  // would make substr throw. The set also hides order and repeated paths.
  Set out;
  for (const auto& p : found) out.insert(p.substr(root.size() + 1));
  return out;
}

// One project tree for the searches below.
class Search : public testing::Test {
 protected:
  void SetUp() override {
    // Matches sit at known depths: a/build at 2, b/c/build at 3, b/c/d/e/build at 5. Beside them
    // are matches inside managed or version-control folders, which the searches must not return.
    for (const char* rel : {"a/build/x/build", "b/c/d/e/build", "b/c/build", ".git/build", ".hg/y/build", ".svn",
                            "p/node_modules/build", "p/node_modules/x/node_modules", "p/node_modules/node_modules",
                            "q/site-packages/node_modules", "q/venv/build", "q/.venv3/build", "q/.venvx/build",
                            "X.app/Contents/build", "go/pkg/mod/build", "go/pkg/build", "n/deep/node_modules"}) {
      mkdirs(r(rel));
    }
    mkdirs(r("b/c/d/build"));
    write_file(r("f/build"), "a file named build");
    // A link to a folder inside the tree. It is not entered, so l/build is missing from the
    // expected sets.
    ASSERT_EQ(::symlink(r("a").c_str(), r("l").c_str()), 0);
    mkdirs(r("m"));
    ASSERT_EQ(::symlink(r("a/build").c_str(), r("m/build").c_str()), 0);
  }
  std::string r(const std::string& rel) const { return tmp_.sub("r/" + rel); }
  Set found(const std::string& name, unsigned depth, SearchMode mode) const {
    return relative(dc::search_dirs_with_mode(tmp_.sub("r"), name, depth, mode), tmp_.sub("r"));
  }
  TempDir tmp_;
};

TEST_F(Search, NameDepthAndModeGiveTheOutermostAdmittedFolders) {
  // The two modes differ when the searched name is itself a managed folder: AdmitName returns such
  // a folder, SkipManaged does not. Neither looks below it, so p/node_modules hides the
  // node_modules folders inside it.
  const auto skip = SearchMode::SkipManaged;
  const auto admit = SearchMode::AdmitName;
  // The depth counts levels below the root, the match included: a/build needs 2, and depth 0 finds
  // nothing. A match ends the search on its branch, so a/build/x is found when "x" is the name
  // searched for, but a/build/x/build is not found for "build". The folder .venvx is not taken for
  // a managed one, unlike .venv3.
  struct Case {
    const char* name;
    unsigned depth;
    SearchMode mode;
    Set want;
  };
  // Never found: anything below .git or .hg, below a managed folder
  // (node_modules, site-packages, venv, .venv3, X.app/Contents, go/pkg/mod),
  // the link m/build, the file f/build, or a/build/x/build inside a match.
  const std::vector<Case> cases{
      {"build", 0, skip, {}},
      {"build", 2, skip, {"a/build"}},
      {"build", 3, skip, {"a/build", "b/c/build", "go/pkg/build", "q/.venvx/build"}},
      {"build", 4, skip, {"a/build", "b/c/build", "b/c/d/build", "go/pkg/build", "q/.venvx/build"}},
      {"build", 5, skip, {"a/build", "b/c/build", "b/c/d/build", "b/c/d/e/build", "go/pkg/build", "q/.venvx/build"}},
      {"build", 4, admit, {"a/build", "b/c/build", "b/c/d/build", "go/pkg/build", "q/.venvx/build"}},
      {"node_modules", 5, skip, {}},
      {"node_modules", 5, admit, {"p/node_modules", "n/deep/node_modules"}},
      {"node_modules", 2, admit, {"p/node_modules"}},
      {"Contents", 3, skip, {}},
      {"Contents", 3, admit, {"X.app/Contents"}},
      {"mod", 3, skip, {}},
      {"mod", 3, admit, {"go/pkg/mod"}},
      {".git", 3, admit, {}},
      {"x", 5, skip, {"a/build/x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(c.name, c.depth, c.mode), c.want) << c.name << " " << c.depth << " " << static_cast<int>(c.mode);
  }
}

TEST_F(Search, OrderIsTheWalksAndRootsMustBeFolders) {
  // Listing order within a folder is the file system's; a folder comes
  // before what it holds and its subtree before its next sibling.
  const auto list = dc::search_dirs_with_mode(r("b"), "build", 5, SearchMode::SkipManaged);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(Set(list.begin(), list.end()), (Set{r("b/c/build"), r("b/c/d/build"), r("b/c/d/e/build")}));
  // b/c/build may come before or after the subtree of b/c/d, but not between its two matches.
  // Which of those two comes first is left open.
  const auto at_d = std::find(list.begin(), list.end(), r("b/c/d/build"));
  const auto at_e = std::find(list.begin(), list.end(), r("b/c/d/e/build"));
  EXPECT_EQ(std::abs(at_d - at_e), 1);  // nothing else of b/c/d's subtree lies between them

  EXPECT_TRUE(dc::search_dirs_with_mode(r("nowhere"), "build", 5, SearchMode::SkipManaged).empty());
  EXPECT_TRUE(dc::search_dirs_with_mode(r("f/build"), "build", 5, SearchMode::SkipManaged).empty());
  // A root that is a link is followed.
  EXPECT_EQ(relative(dc::search_dirs_with_mode(r("l"), "build", 1, SearchMode::SkipManaged), r("l")), Set{"build"});
  // A root inside a managed tree: nothing below it is admitted.
  EXPECT_TRUE(dc::search_dirs_with_mode(r("p/node_modules"), "build", 3, SearchMode::SkipManaged).empty());
}

TEST_F(Search, KeepsOutOfSandboxContainersAndRemoteRoots) {
  const quorsel::test::TempHome home;
  // The place decides, not the name: Containers and Group Containers are kept out under the home's
  // Library, while x/Containers is an ordinary folder and is searched.
  for (const char* rel : {"Library/Containers/app/build", "Library/Group Containers/g/build", "Library/Caches/build",
                          "x/Containers/build"}) {
    mkdirs(home.sub(rel));
  }
  EXPECT_EQ(relative(dc::search_dirs_with_mode(home.path(), "build", 4, SearchMode::SkipManaged), home.path()),
            (Set{"Library/Caches/build", "x/Containers/build"}));
  // Starting inside the containers does not get around the rule.
  EXPECT_TRUE(dc::search_dirs_with_mode(home.sub("Library/Containers"), "build", 4, SearchMode::SkipManaged).empty());

  // The folder is on the local disk, but this table line gives it as an nfs4 mount point, and that
  // alone keeps the search out.
  write_file(tmp_.sub("mounts"), "server:/export " + r("b") + " nfs4 rw 0 0\n");
  guard::set_mount_source(tmp_.sub("mounts"));
  EXPECT_TRUE(dc::search_dirs_with_mode(r("b"), "build", 5, SearchMode::SkipManaged).empty());
}

// In a child with a mount namespace of its own: two file systems mounted
// inside the tree, one of them listed as a network mount. Exit 0 when only
// the local one is searched, 77 when the namespace cannot be set up.
int mounted_child(const std::string& root, const std::string& mounts) {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  // Makes all mounts private before any is added. Otherwise the new ones could spread to the
  // parent's namespace if the mounts are shared.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  for (const char* sub : {"/net", "/local"}) {
    if (::mount("tmpfs", (root + sub).c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    // Made after the mount, because a mounted file system covers whatever the folder held before.
    mkdirs(root + sub + "/w/build");
  }
  // Both folders are really tmpfs; this table alone makes one of them remote, so a different
  // device is not by itself a reason to stay out.
  write_file(mounts, "server:/export " + root + "/net nfs4 rw 0 0\n");
  guard::set_mount_source(mounts);
  const auto list = dc::search_dirs_with_mode(root, "build", 3, SearchMode::SkipManaged);
  const bool ok = list == std::vector<std::string>{root + "/local/w/build"};
  ::umount2((root + "/net").c_str(), MNT_DETACH);
  ::umount2((root + "/local").c_str(), MNT_DETACH);
  return ok ? 0 : 1;
}

TEST(SearchMounts, AFolderOnAnotherDeviceIsLookedUpInTheMountTable) {
  TempDir tmp;
  // The mount points have to exist before the child mounts on them.
  mkdirs(tmp.sub("r/net"));
  mkdirs(tmp.sub("r/local"));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child without running destructors or exit handlers, so the temporary folder and
  // the test run stay with the parent.
  if (pid == 0) ::_exit(mounted_child(tmp.sub("r"), tmp.sub("mounts")));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Fails if a signal ended the child, since the exit status read below has no meaning then.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProjectSearchPaths, FixedRootsThatExist) {
  const quorsel::test::TempHome home;
  EXPECT_TRUE(dc::get_project_search_paths(home.path()).empty());
  mkdirs(home.sub("Downloads/myStudy/project"));
  ASSERT_EQ(::symlink(home.sub("gone").c_str(), home.sub("FrontProject").c_str()), 0);  // dangling counts
  // The parent folder alone is not a search root; it takes the workspace folder inside it, made
  // further down.
  mkdirs(home.sub("Downloads/myproject"));
  EXPECT_EQ(dc::get_project_search_paths(home.path()),
            (std::vector<std::string>{home.sub("Downloads/myStudy/project"), home.sub("FrontProject")}));
  mkdirs(home.sub("Downloads/myproject/workspace"));
  // Made last but listed first: the order is that of the fixed list, not of creation.
  EXPECT_EQ(dc::get_project_search_paths(home.path()).front(), home.sub("Downloads/myproject/workspace"));
  EXPECT_TRUE(dc::get_project_search_paths(std::nullopt).empty());
  EXPECT_TRUE(dc::get_project_search_paths(std::string()).empty());
}

TEST(ShouldSkipDirEntry, NamesAndPathSuffixes) {
  // A pattern with a slash is held against the end of the path, one without against the entry's
  // name alone.
  const std::vector<std::string_view> patterns{"Library/Caches", "target"};
  struct Case {
    const char* name;
    const char* path;
    bool want;
  };
  // A path pattern must be the very end of the path and follow a slash:
  // "/Users/u/MyLibrary/Caches" fails because "y" stands before "Library". In the last case the
  // name differs from "Caches", and its odd bytes must not make it match.
  const std::vector<Case> cases{
      {"Caches", "/Users/u/Library/Caches", true},
      {"Caches", "/data/x/Library/Caches", true},
      {"CachesOld", "/Users/u/Library/CachesOld", false},
      {"Caches", "/Users/u/MyLibrary/Caches", false},
      {"Caches", "Library/Caches", false},  // no "/" before the pattern
      {"Caches", "/Users/u/Library/Caches/", false},
      {"Library\\Caches", "/u/Library\\Caches", true},  // backslashes read as "/"
      {"Caches", "C:\\Users\\u\\Library\\Caches", true},
      {"target", "/anywhere/deep/target", true},
      {"target", "/not/matched/by/path", true},  // a name pattern looks at the name only
      {"Target", "/x/Target", false},
      {"Caches", "/x/\xFF/Library/Caches", true},  // bytes that are not UTF-8 elsewhere in the path
      {"Cach\xEF\xBF\xBD", "/x/Library/Cach\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dc::should_skip_dir_entry(c.name, c.path, patterns), c.want) << c.path;
  EXPECT_FALSE(dc::should_skip_dir_entry("target", "/x/target", {}));
}

}  // namespace
