/*
 * Checks how a bundle identifier is mapped to a protection level and, for some, to a security
 * vendor name. One table drives both lookups, so a row fixes the two answers together; a second
 * test exercises the underlying prefix rule with its own small lists.
 */
#include "core/safety/app_protection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <tuple>

namespace ap = quorsel::core::safety::app_protection;

namespace {

TEST(AppProtection, LevelsAndVendors) {
  // In these rows a vendor name appears exactly where the level is 2; levels 0, 1 and 3 expect
  // nullopt. Near misses matter as much as hits: "com.cisco.webex" stays at 0 although
  // "com.cisco.anyconnect.gui" is 2.
  const std::tuple<std::string_view, ap::ProtectionLevel, std::optional<std::string_view>> cases[] = {
      {"com.apple.finder", 1, std::nullopt},
      {"COM.APPLE.FINDER", 1, std::nullopt},
      {"com.apple.finder.FinderSync", 1, std::nullopt},
      {"com.apple.findersync", 0, std::nullopt},  // no dot after the prefix
      {"com.apple.dt.Xcode", 0, std::nullopt},
      {"com.apple.dt", 0, std::nullopt},
      {"com.apple.iWork.Pages", 0, std::nullopt},
      {"com.apple.Safari.SafeBrowsing", 1, std::nullopt},
      {"com.apple.safari", 1, std::nullopt},
      {"com.cisco.anyconnect.gui", 2, "Cisco"},
      {"com.cisco.webex", 0, std::nullopt},
      {"com.jamfsoftware.selfservice", 2, "Jamf"},
      {"com.jamf", 2, "Jamf"},  // equal to a prefix without its dot
      {"com.paloaltonetworks.GlobalProtect", 2, "GlobalProtect"},
      {"com.sentinel-labs.agent", 2, "SentinelOne"},
      {"com.1password.1password", 3, std::nullopt},
      {"com.tencent.inputmethod.QQInput", 3, std::nullopt},
      {"com.freemacsoft.AppCleaner", 3, std::nullopt},
      {"com.tencent.inputmethod.wetype", 0, std::nullopt},
      {"org.keepassxc.keepassxc", 3, std::nullopt},
      {"com.example.app", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& [id, level, vendor] : cases) {
    EXPECT_EQ(ap::check_bundle_protection(id), level) << id;
    EXPECT_EQ(ap::get_security_vendor(id), vendor) << id;
  }
}

TEST(AppProtection, PrefixRule) {
  // Trailing dots on a prefix are ignored and case is folded, so "org.Example.." matches
  // "org.example" itself and anything that continues with a dot, but not "org.examples".
  const std::string_view prefixes[] = {"org.Example..", "net.other"};
  EXPECT_TRUE(ap::matches_any_prefix("org.example", prefixes));
  EXPECT_TRUE(ap::matches_any_prefix("ORG.EXAMPLE.tool", prefixes));
  EXPECT_FALSE(ap::matches_any_prefix("org.examples", prefixes));
  EXPECT_FALSE(ap::matches_any_prefix("org.exampl", prefixes));
  EXPECT_TRUE(ap::matches_any_prefix("net.other.x", prefixes));
  // An empty prefix list matches nothing.
  EXPECT_FALSE(ap::matches_any_prefix("net.other", {}));
  // Only ASCII letters fold: a dotted capital I is not an "i".
  const std::string_view icloud[] = {"com.apple.icloud"};
  // The literal is split because a hex escape takes as many hex digits as follow, so the "c" of
  // "cloud" would otherwise be read as part of \xB0.
  EXPECT_FALSE(
      ap::matches_any_prefix("com.apple.\xC4\xB0"
                             "cloud",
                             icloud));
}

}  // namespace
