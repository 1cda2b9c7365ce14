/*
 * Tests the rules that refuse system folders, the home and the protected places inside it, and
 * folders too broad to serve as roots. The home rules compare a path with a list of homes, which
 * protected_homes builds from HOME in normalised and in resolved form. The root rules take either
 * an explicit policy or the defaults. One test changes HOME and the working folder for the whole
 * process, so tests that run after it must not rely on either.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/safety/safety.hpp"
#include "tests/support/temp_dir.hpp"

namespace sf = quorsel::core::safety;
using quorsel::test::TempDir;

namespace {

TEST(CriticalPaths, MacAndWindowsForms) {
  struct Case {
    std::string path;
    bool critical;
  };
  // A folder and its contents can be judged differently. "/Applications" is critical but
  // "/Applications/Foo.app" is not; "/Library/Application Support" is not critical but "x" inside
  // it is; for "/usr" both are. Windows forms work with either slash and also cover a bare drive
  // and network shares, but "1:" is no drive letter.
  const Case cases[] = {
      {"/", true},
      {"/tmp", false},
      {"/private/tmp", true},
      {"/private/tmp/x", false},
      {"/usr/local/share/x", true},
      {"/usr", true},
      {"/opt/homebrew/var/x", false},
      {"/opt/homebrew/bin/brew", true},
      {"/Library/Developer/CoreSimulator/Caches", true},
      {"/Library/Developer/Xcode/DerivedData", false},
      {"/Library/Application Support", false},
      {"/Library/Application Support/x", true},
      {"/Library/Caches", false},
      {"/private/var/folders/ab", false},
      {"/Applications/Foo.app", false},
      {"/Applications", true},
      {"/system", false},  // macOS form is case-sensitive
      {"/System/Library", true},
      {"/Users/Shared", true},
      {"/Users/Shared/x", false},
      {"c:/Windows/System32", true},
      {"C:\\Windows\\System32", true},
      {"c:\\", true},
      {"D:", true},
      {"C:\\Users", true},
      {"C:\\Users\\", true},
      {"C:\\Users\\bob", false},
      {"C:\\Users\\Public\\x", true},
      {"C:\\Program Files (x86)\\App", true},
      {"C:\\Games\\x", false},
      {"\\\\?\\C:\\Windows", true},
      {"//server/share", true},
      {"\\\\server\\share", true},
      {"1:\\Windows", false},
      {"C:\\WİNDOWS", false},  // full lower-casing gives "i̇", not "i"
      {"", false},
      {"x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sf::is_critical_system_path(c.path), c.critical) << c.path;
}

TEST(CriticalPaths, HomeRules) {
  const std::string home = "/Users/Zoë";           // "ë" composed
  const std::string spelled = "/Users/Zoe\u0308";  // the same name decomposed
  // The first home matches nothing, so the search has to go on to the second, whose trailing "/"
  // must not matter.
  const std::vector<std::string> homes{"/nowhere", home + "/"};
  const std::string key = "拒绝删除用户关键目录: ";
  struct Case {
    std::string path;
    std::optional<std::string> reason;
  };
  // Some rules protect a folder but not its contents, others the reverse: "Library/Caches" is
  // refused while "com.example" in it passes, and ".kube/cache" passes while "discovery" in it is
  // refused. Letter case is ignored in the comparison, but the reason repeats the path as it was
  // given. "/Users/Zoëy" only begins with the home's text and so lies outside it.
  const Case cases[] = {
      {home, "拒绝删除用户主目录"},
      {spelled + "/", "拒绝删除用户主目录"},
      {home + "/Library/Caches", key + home + "/Library/Caches"},
      {home + "/Library/Caches/com.example", std::nullopt},
      {home + "/.kube/cache", std::nullopt},
      {home + "/.kube/cache/discovery", key + home + "/.kube/cache/discovery"},
      {home + "/.kube/config", key + home + "/.kube/config"},
      {home + "/library/keychains", key + home + "/library/keychains"},
      {home + "/LIBRARY/Keychains/login.keychain-db", key + home + "/LIBRARY/Keychains/login.keychain-db"},
      {home + "/.ssh/id_rsa", key + home + "/.ssh/id_rsa"},
      {home + "/OneDrive - ", key + home + "/OneDrive - "},
      {home + "/OneDrive - Acme", std::nullopt},
      {home + "/Library/Caches/Homebrew/Caskroom/x", key + home + "/Library/Caches/Homebrew/Caskroom/x"},
      {home + "/Projects", std::nullopt},
      {"/Users/Zoëy/.ssh", std::nullopt},
      {"C:\\Users\\Zoë\\.ssh", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto verdict = sf::check_home_paths(c.path, c.path, homes);
    if (!c.reason) {
      EXPECT_EQ(verdict, std::nullopt) << c.path;
    } else {
      EXPECT_EQ(verdict, sf::SafetyVerdict::blocked(*c.reason)) << c.path;
    }
  }
  // Without homes there is nothing to compare with, so even ".ssh" gets no verdict from this
  // check.
  EXPECT_EQ(sf::check_home_paths(home + "/.ssh", home, {}), std::nullopt);
}

TEST(CriticalPaths, ProtectedHomesInNormalisedAndCanonicalForms) {
  TempDir dir;
  std::filesystem::create_directories(dir.sub("real"));
  ASSERT_EQ(symlink(dir.sub("real").c_str(), dir.sub("link").c_str()), 0);
  quorsel::test::set_home(dir.sub("link/"));
  const auto homes = sf::protected_homes();
  // The two entries read next must exist. The home as spelled comes first, without its trailing
  // "/", and the folder the link leads to comes second.
  ASSERT_GE(homes.size(), 2u);
  EXPECT_EQ(homes[0], dir.sub("link"));
  EXPECT_EQ(homes[1], dir.sub("real"));
  // The resolved form of a path in the home is protected like the home's own.
  const std::string resolved = dir.sub("real/.ssh/config");
  EXPECT_TRUE(sf::check_home_paths(resolved, resolved, homes).has_value());
  EXPECT_TRUE(sf::is_protected_root(dir.sub("real/")));

  // An unset or empty HOME falls back to the password database; entries appear once.
  setenv("HOME", "", 1);
  const auto fallback = sf::protected_homes();
  ASSERT_FALSE(fallback.empty());
  for (size_t i = 0; i < fallback.size(); ++i) {
    for (size_t j = i + 1; j < fallback.size(); ++j) EXPECT_NE(fallback[i], fallback[j]);
  }

  // A relative home is kept as text and never resolved against the working folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  setenv("HOME", "real", 1);
  const auto relative = sf::protected_homes();
  EXPECT_EQ(relative.front(), "real");
  // The folder "real" does exist in the working folder, so a resolved entry would show up here.
  EXPECT_EQ(std::count(relative.begin(), relative.end(), dir.sub("real")), 0);

  // Only an absolute home with at least one name below "/" admits paths. With "/" as the home,
  // every absolute path would lie inside it.
  EXPECT_FALSE(sf::home_admits("/"));
  EXPECT_FALSE(sf::home_admits("//"));
  EXPECT_FALSE(sf::home_admits("relative/home"));
  EXPECT_FALSE(sf::home_admits(""));
  EXPECT_TRUE(sf::home_admits("/Users/a/"));
}

TEST(CriticalPaths, ProtectedRoots) {
  // The policy is spelled out so that the results do not depend on the account or the machine.
  const sf::RootPolicy policy{{"/", "/Users", "/Applications", "/usr"}, {"/Users/a"}};
  struct Case {
    std::string path;
    std::optional<std::string> canonical;
    bool protected_root;
  };
  // A root is protected only as a whole, so "/Users/a/Documents" passes. An empty path counts as
  // protected. "/tmp/link" is caught by its canonical form "/usr" alone, and "/users" passes
  // because case matters here.
  const Case cases[] = {
      {"", std::nullopt, true},
      {"/", std::nullopt, true},
      {"/Users/", std::nullopt, true},
      {"//Users", std::nullopt, true},
      {"/Users/a/", std::nullopt, true},
      {"/Users/a/Documents", std::nullopt, false},
      {"/Applications/Foo.app", std::nullopt, false},
      {"/tmp/link", "/usr", true},
      {"/users", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sf::is_protected_root_checked(c.path, c.canonical, policy), c.protected_root) << c.path;
  }
  // Empty parts are dropped, so "/Users/" gives one name and "/" gives none.
  EXPECT_EQ(sf::root_components("/Users/"), (std::vector<std::string>{"Users"}));
  EXPECT_TRUE(sf::root_components("/").empty());

  const auto defaults = sf::root_policy();
  EXPECT_EQ(defaults.roots.size(), 16u);
  EXPECT_TRUE(sf::is_protected_root(""));
  EXPECT_TRUE(sf::is_protected_root("/Users/"));
  EXPECT_FALSE(sf::is_protected_root("/Applications/Foo.app"));
}

}  // namespace
