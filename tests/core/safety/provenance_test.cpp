/*
 * Tests the registry of roots that decides whether a path is vetted. The first tests check the
 * text helpers: normalising a path, splitting it into components and comparing a path with a root.
 * The later ones register roots, read the stored list back and ask is_vetted about paths inside,
 * beside and above them. Where a test expects an exact or empty list, it needs a registry that no
 * other test has filled; the rest filter by their own temporary folder. The home is set before
 * roots are registered, because a root that covers it is refused.
 */
#include "core/safety/provenance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/safety/safety.hpp"
#include "tests/support/temp_dir.hpp"

namespace pv = quorsel::core::safety::provenance;
using quorsel::test::TempDir;
using Pieces = std::vector<std::string>;

namespace {

// The registered roots below `dir` (fixtures in /tmp also get a /private alias).
Pieces roots_under(const std::string& dir) {
  Pieces out;
  // Adding the slash leaves out `dir` itself and siblings that merely start with the same text.
  // Registration order is kept, and callers compare against it.
  for (const auto& root : pv::registered_roots()) {
    if (root.starts_with(dir + "/")) out.push_back(root);
  }
  return out;
}

TEST(Provenance, NormalizeAndComparisonTexts) {
  // The expected results follow from the text alone. In `/Users/a/./x/../y` the `.` goes and `..`
  // cancels `x`, giving `/Users/a/y`. A `..` with nothing before it to cancel stays, as in `/..`
  // and `../x`, while `a/..` cancels down to the empty string.
  const std::pair<const char*, const char*> normalized[] = {
      {"/Users/a/./x/../y", "/Users/a/y"},
      {"a/..", ""},
      {"/..", "/.."},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"../x", "../x"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& [in, want] : normalized) EXPECT_EQ(pv::normalize(in), want) << in;

  // Unlike normalize, this form keeps doubled and trailing slashes. It turns backslashes into
  // slashes, drops the `\\?\` prefix and replaces a byte that is not valid UTF-8 with U+FFFD (EF
  // BF BD).
  EXPECT_EQ(pv::path_key_string("C:\\Users\\a\\x.txt"), "C:/Users/a/x.txt");
  EXPECT_EQ(pv::path_key_string("\\\\?\\C:\\x"), "C:/x");
  EXPECT_EQ(pv::path_key_string("/A//b/"), "/A//b/");
  EXPECT_EQ(pv::path_key_string(std::string("/x\xFF")), "/x\xEF\xBF\xBD");
  // Splitting discards empty pieces but keeps `.`, `..` and case, so a caller that wants `..`
  // resolved has to normalise first.
  EXPECT_EQ(pv::path_component_key("//a///b/"), (Pieces{"a", "b"}));
  EXPECT_EQ(pv::path_component_key("/a/./../B"), (Pieces{"a", ".", "..", "B"}));
  // With the flag set, only ASCII letters are folded: `B` becomes `b`, but `Ä` stays as it is.
  EXPECT_EQ(pv::path_component_key_for("/Users/A", true), (Pieces{"users", "a"}));
  EXPECT_EQ(pv::path_component_key_for("/Ä/B", true), (Pieces{"Ä", "b"}));
}

TEST(Provenance, PathIsUnderKey) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  // Whole components are compared, so `DownloadsOld` is not under `Downloads` although the text
  // begins alike. A root without components, `/` or the empty string, covers nothing; otherwise it
  // would cover every path.
  const Case cases[] = {
      {"/Users/a/Downloads", "/Users/a/Downloads", true},
      {"/Users/a/Downloads/x/y.zip", "/Users/a/Downloads/", true},
      {"/Users/a/DownloadsOld/x", "/Users/a/Downloads", false},
      {"/Users/a/downloads/x", "/Users/a/Downloads", false},
      {"/Users/a", "/Users/a/Downloads", false},
      {"/anything", "/", false},
      {"/anything", "", false},
      {"Users/a/Downloads/x", "/Users/a/Downloads", false},  // one side relative
      {"/Users/a/Downloads/x", "Users/a/Downloads", false},
      {"Users/a/x", "Users/a", true},
      {"C:\\Users\\a\\x", "C:/Users/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pv::path_is_under_key(c.path, c.root), c.under) << c.path << " in " << c.root;
}

TEST(Provenance, NothingIsVettedBeforeAScan) {
  EXPECT_FALSE(pv::is_vetted("/Users/a/Downloads/x"));
  EXPECT_FALSE(pv::is_vetted("/"));
  EXPECT_TRUE(pv::registered_roots().empty());
}

TEST(Provenance, RegistrationStoresAliasesOnce) {
  TempDir home;
  quorsel::test::set_home(home.path());
  pv::register_root("/var/folders/ab");
  pv::register_root("/var/folders/ab/");
  pv::register_root("/Users/a/dev/");
  pv::register_root("/Users/a//dev/./");
  // Four calls leave three roots. The `/var` folder brings its `/private` alias, and the second
  // spelling of each folder normalises to one already stored.
  EXPECT_EQ(pv::registered_roots(), (Pieces{"/var/folders/ab", "/private/var/folders/ab", "/Users/a/dev"}));

  EXPECT_TRUE(pv::is_vetted("/private/var/folders/ab/x"));
  EXPECT_TRUE(pv::is_vetted("/Users/a/dev/p"));
  // `q/../p` is reduced to `p` before the comparison, so the detour does not hide that the path
  // lies in the root.
  EXPECT_TRUE(pv::is_vetted("/Users/a/dev/q/../p"));
  EXPECT_FALSE(pv::is_vetted("/Users/a/devil"));
  // The root itself counts as vetted, its parent does not.
  EXPECT_TRUE(pv::is_vetted("/Users/a/dev"));
  EXPECT_FALSE(pv::is_vetted("/Users/a"));
  EXPECT_FALSE(pv::is_vetted("Users/a/dev/p"));
}

// A root that would vouch for a system folder, a home or what holds a home is
// refused as a whole, with a WARN line naming it; nothing is stored.
TEST(Provenance, RegistrationRefusesRootsThatCoverWhatIsProtected) {
  TempDir dir;
  // The home sits one level down so that `users` can play the part of a folder that holds a home.
  const std::string home = dir.sub("users/me");
  std::filesystem::create_directories(home + "/Music");
  std::filesystem::create_directories(dir.sub("cache"));
  quorsel::test::write_file(home + "/Music/song.flac", "x");
  quorsel::test::set_home(home);
  // These three links have harmless names inside the temporary folder; only resolving them shows
  // that they lead to something protected.
  ASSERT_EQ(symlink(dir.sub("users").c_str(), dir.sub("to-users").c_str()), 0);
  ASSERT_EQ(symlink(home.c_str(), dir.sub("to-home").c_str()), 0);
  ASSERT_EQ(symlink("/usr", dir.sub("to-usr").c_str()), 0);

  const std::string refused[] = {
      "/", "/var", "/tmp", "/usr/local", "/Users", "/etc", dir.sub("users"), dir.sub("users/"), home,
      dir.sub("to-users"), dir.sub("to-home"), dir.sub("to-usr"), "relative/folder", "",
  };
  for (const auto& root : refused) {
    // Captured anew for each root, so a warning for one cannot satisfy the check for the next.
    testing::internal::CaptureStderr();
    pv::register_root(root);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARN] [provenance] "), std::string::npos) << root;
    // The line must end with the root exactly as passed in: `users/` keeps its slash, and the
    // empty root leaves just a colon, a space and the newline.
    EXPECT_TRUE(err.ends_with(": " + root + "\n")) << err;
  }
  EXPECT_TRUE(pv::registered_roots().empty());
  // Looks for partial registration: no spelling of a path below a refused root, direct or through
  // a link, may have become vetted.
  for (const auto& p : {home + "/Music/song.flac", dir.sub("users/me/Music/song.flac"),
                        dir.sub("to-users/me/Music/song.flac"), dir.sub("to-home/Music/x"),
                        std::string("/usr/local/share/x"), std::string("/var/tmp/x"), std::string("/tmp/x")}) {
    EXPECT_FALSE(pv::is_vetted(p)) << p;
  }

  // An ordinary cache folder still registers, through a link too.
  ASSERT_EQ(symlink(dir.sub("cache").c_str(), dir.sub("to-cache").c_str()), 0);
  pv::register_root(dir.sub("to-cache"));
  // Registering a link stores two roots, the link's own path first and then the folder it resolves
  // to. That is why the direct path `cache/x` is vetted below.
  EXPECT_EQ(roots_under(dir.path()), (Pieces{dir.sub("to-cache"), dir.sub("cache")}));
  EXPECT_TRUE(pv::is_vetted(dir.sub("cache/x")));
}

TEST(Provenance, LargeFileRootsAndCanonicalForms) {
  TempDir dir;
  const std::string home = dir.sub("home");
  std::filesystem::create_directories(home + "/Downloads");
  std::filesystem::create_directories(dir.sub("elsewhere"));
  quorsel::test::set_home(home);
  // The trailing slash must not leak into the stored roots, which are compared with `home +
  // "/Downloads"` below.
  pv::register_large_file_roots(home + "/");
  const auto roots = roots_under(dir.path());
  // Only `Downloads` exists on disk, yet seven roots are stored: a folder need not exist to be
  // registered.
  ASSERT_EQ(roots.size(), 7u);
  EXPECT_EQ(roots.front(), home + "/Downloads");
  EXPECT_EQ(roots.back(), home + "/Development");

  // A link elsewhere that resolves into a root is vetted through its canonical form.
  quorsel::test::write_file(home + "/Downloads/file.zip", "");
  ASSERT_EQ(symlink((home + "/Downloads").c_str(), dir.sub("elsewhere/link").c_str()), 0);
  EXPECT_TRUE(pv::is_vetted(dir.sub("elsewhere/link/file.zip")));
  // The link's parent folder is not vetted by having a vetted link inside it.
  EXPECT_FALSE(pv::is_vetted(dir.sub("elsewhere/file.zip")));
  // A path that no longer exists is judged by its normalised form.
  EXPECT_TRUE(pv::is_vetted(home + "/projects/gone/x"));
}

// Judging threads read the roots while a scanner thread adds them; run under
// ThreadSanitizer to check the locking.
TEST(Provenance, JudgingWhileRegisteringRoots) {
  TempDir dir;
  quorsel::test::set_home(dir.sub("home"));
  const std::vector<std::string> homes{dir.sub("home")};
  constexpr int kRoots = 200;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int k = 0; k < kRoots; ++k) pv::register_root(dir.sub("scan/" + std::to_string(k)));
    // Set only after the last registration, so judges keep reading for as long as roots are still
    // being added, up to their own bound.
    done = true;
  });
  std::vector<std::thread> judges;
  std::atomic<int> rounds{0};
  for (int t = 0; t < 8; ++t) {
    judges.emplace_back([&, t] {
      // Bounded, so readers that keep the lock busy cannot starve the writer for long.
      for (int k = 0; k < 2000 && !done; ++k) {
        const std::string p = dir.sub("scan/" + std::to_string(t) + "/item");
        (void)pv::is_vetted(p);
        (void)quorsel::core::safety::is_inside_git_project_cached(p, homes);
        (void)quorsel::core::safety::check_home_paths(p, p, homes);
        ++rounds;
      }
    });
  }
  writer.join();
  // The threads hold references to locals of this test, so all must be joined before it returns,
  // and before the final list is checked.
  for (auto& j : judges) j.join();
  EXPECT_GE(rounds.load(), 8);
  // The writer's 200 folder names are distinct, so a smaller count would mean a lost registration
  // and a larger one a duplicate.
  EXPECT_EQ(roots_under(dir.path()).size(), static_cast<size_t>(kRoots));
  for (int k = 0; k < kRoots; ++k) EXPECT_TRUE(pv::is_vetted(dir.sub("scan/" + std::to_string(k) + "/x")));
}

}  // namespace
