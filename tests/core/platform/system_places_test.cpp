/*
 * Pins the paths a SystemPlaces value yields, with and without a root prefix, through its fields,
 * derived paths and under(), then checks the value shared by the whole process.
 */
#include "core/platform/system_places.hpp"

#include <gtest/gtest.h>

namespace platform = quorsel::core::platform;

namespace {

TEST(SystemPlaces, DefaultsAreTheRealFoldersAndAPrefixMovesEveryOne) {
  const platform::SystemPlaces real;
  EXPECT_EQ(real.applications, "/Applications");
  EXPECT_EQ(real.volumes, "/Volumes");
  EXPECT_EQ(real.launch_daemons(), "/Library/LaunchDaemons");
  EXPECT_EQ(real.brew_programs()[1], "/usr/local/bin/brew");
  EXPECT_EQ(real.under("/nix/store"), "/nix/store");

  // Slashes ending the prefix must not pile up in the joined path: "/fx//" gives
  // "/fx/Applications", not "/fx///Applications".
  for (const char* prefix : {"/fx", "/fx/", "/fx//"}) {
    const auto p = platform::SystemPlaces::with_root_prefix(prefix);
    EXPECT_EQ(p.applications, "/fx/Applications") << prefix;
    EXPECT_EQ(p.volumes, "/fx/Volumes") << prefix;
    EXPECT_EQ(p.launch_agents(), "/fx/Library/LaunchAgents") << prefix;
    EXPECT_EQ(p.brew_programs()[0], "/fx/opt/homebrew/bin/brew") << prefix;
    EXPECT_EQ(p.under("/usr/local/Caskroom"), "/fx/usr/local/Caskroom") << prefix;
  }
  // Both leave the real paths as they are; "/" must not turn into "//Applications".
  for (const char* prefix : {"", "/"}) {
    EXPECT_EQ(platform::SystemPlaces::with_root_prefix(prefix).applications, "/Applications") << prefix;
  }
}

TEST(SystemPlaces, TheProcessWideValueIsReplacedWhole) {
  // Holds only while nothing earlier in this process has set places under another root.
  EXPECT_EQ(platform::system_places().library, "/Library");
  platform::set_system_places(platform::SystemPlaces::with_root_prefix("/r"));
  EXPECT_EQ(platform::system_places().library, "/r/Library");
  EXPECT_EQ(platform::system_places().bin_dirs[0], "/r/opt/homebrew/bin");
}

}  // namespace
