/*
 * Tests which files may be offered as duplicates and which lie inside a git work tree. The cache
 * rule uses the current home, read at each call or taken once through repeat_cache_homes, and then
 * looks at the extension. The git rule searches upwards and stops at the homes it is given. Its
 * cached form remembers answers between calls, so the order of the calls in the second test
 * matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/safety/safety.hpp"
#include "tests/support/temp_dir.hpp"

namespace sf = quorsel::core::safety;
using quorsel::test::TempDir;

namespace {

TEST(DuplicateRules, CacheFoldersAndProtectedExtensions) {
  TempDir dir;
  const std::string home = dir.sub("home");
  quorsel::test::set_home(home);
  struct Case {
    std::string path;
    bool repeat_cache;
    bool allowed;
  };
  // A file is allowed only in a cache folder and only with an unprotected extension. "data.JSON"
  // is refused, so case is ignored; "blob" and ".hidden" have no protected extension and pass.
  // "Library/CachesOld" merely begins like a cache folder.
  const Case cases[] = {
      {home + "/Library/Caches/com.example/img.png", true, true},
      {home + "/Library/Caches/com.example/data.JSON", true, false},
      {home + "/Library/Caches/com.example/blob", true, true},
      {home + "/Library/Caches/com.example/.hidden", true, true},
      {home + "/.cache/thumbnails/x.woff2", true, false},
      {home + "/.cache/thumbnails/x.jpg", true, true},
      {home + "/Downloads/img.png", false, false},
      {home + "/Library/CachesOld/img.png", false, false},
      {"/Library/Caches/com.example/x.dat", true, true},
      {home + "/Library/Containers/com.x/Data/Library/Caches/y.bin", true, true},
      {home + "/Library/Containers/com.x/Data/Library/Caches/notes.md", true, false},
      {home + "/Library/Containers/com.x/Data/Documents/y.bin", false, false},
      {"/Library/Containers/com.x/Data/Library/Caches/z.tgz", true, false},
  };
  // This must come after set_home, because it describes the home set at that moment.
  const sf::RepeatCacheHomes once = sf::repeat_cache_homes();  // what a scan takes for all its files
  for (const auto& c : cases) {
    EXPECT_EQ(sf::is_repeat_cache_dir(c.path), c.repeat_cache) << c.path;
    EXPECT_EQ(sf::duplicate_candidate_allowed(c.path), c.allowed) << c.path;
    EXPECT_EQ(sf::duplicate_candidate_allowed(c.path, once), c.allowed) << c.path;
  }
  // A change to the list of protected extensions has to be matched here.
  EXPECT_EQ(sf::protected_extensions().size(), 46u);

  // A home reached through a link admits its caches by either path.
  std::filesystem::create_directories(dir.sub("real"));
  std::filesystem::create_directory_symlink(dir.sub("real"), dir.sub("linked"));
  quorsel::test::set_home(dir.sub("linked"));
  // The homes are taken again because the earlier ones belong to the first home.
  const sf::RepeatCacheHomes linked = sf::repeat_cache_homes();
  for (const char* form : {"linked", "real"}) {
    const std::string p = dir.sub(form) + "/.cache/x.png";
    EXPECT_TRUE(sf::duplicate_candidate_allowed(p)) << p;
    EXPECT_TRUE(sf::duplicate_candidate_allowed(p, linked)) << p;
  }

  // A home of "/" never makes "/.cache" a cache folder.
  quorsel::test::set_home("/");
  EXPECT_FALSE(sf::is_repeat_cache_dir("/.cache/x.png"));
}

TEST(DuplicateRules, GitWorkTreesAndTheirCache) {
  TempDir dir;
  const std::string home = dir.sub("home");
  std::filesystem::create_directories(home + "/repo/.git");
  std::filesystem::create_directories(home + "/repo/src/deep");
  std::filesystem::create_directories(home + "/.git");  // a dotfiles repository in the home
  std::filesystem::create_directories(home + "/plain");
  std::filesystem::create_directories(home + "/sub/.git");
  const std::vector<std::string> homes{home + "/"};
  // The search begins at the parent: "repo" itself is not inside a project, but "sub/.git" is,
  // since "sub" holds it. "plain/c.txt" reaches the home and stops before the ".git" there counts.
  const std::pair<std::string, bool> cases[] = {
      {home + "/repo/a.txt", true},
      {home + "/repo/src/deep/b.txt", true},
      {home + "/plain/c.txt", false},
      {home + "/d.txt", false},
      {home + "/repo", false},
      {home + "/sub/.git", true},
      {"/", false},
      {"", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(sf::is_inside_git_project(p, homes), want) << p;
  // Without the home as a stop, the home's own ".git" would count.
  EXPECT_TRUE(sf::is_inside_git_project(home + "/plain/c.txt", {}));

  EXPECT_FALSE(sf::is_inside_git_project_cached(home + "/plain/c.txt", homes));
  // Making the repository after the first cached question sets the disk and the remembered answer
  // at odds.
  std::filesystem::create_directories(home + "/plain/.git");
  EXPECT_TRUE(sf::is_inside_git_project(home + "/plain/c.txt", homes));
  EXPECT_FALSE(sf::is_inside_git_project_cached(home + "/plain/c.txt", homes));  // remembered
  // With no homes a fresh search would find a repository, so this false can only be the remembered
  // answer, kept under the normalised path without regard to the homes.
  EXPECT_FALSE(sf::is_inside_git_project_cached(home + "//plain/./c.txt", {}));  // same path, other homes
  // Answers are kept for each file and not for its folder, so a neighbour not asked about before
  // sees the new ".git".
  EXPECT_TRUE(sf::is_inside_git_project_cached(home + "/plain/e.txt", homes));
}

}  // namespace
