#pragma once
// The headless half of the application updater: reading the release
// description and comparing versions. The desktop shell fetches, verifies
// and installs.

#include <string>
#include <string_view>

#include "types/result.hpp"

namespace quorsel::shell::commands::updates {

// One release as the update endpoint describes it.
struct Release {
  std::string version;
  std::string notes;      // may be empty
  std::string pub_date;   // may be empty
  std::string url;        // HTTPS address of the package
  std::string signature;  // minisign signature of the package
};

// The platform key of this build in a description's "platforms" object.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// Reads a release description: {"version", "notes"?, "pub_date"?, "url",
// "signature"}, or with the last two per platform under
// "platforms": {PLATFORM: {"url", "signature"}}. The package address must
// be HTTPS.
Result<Release> parse_release(std::string_view json, std::string_view platform = kPlatform);

// Whether `candidate` is a newer version than `current`: "x.y.z" with an
// optional leading "v" and an optional pre-release after "-" (which sorts
// before the release itself).
Result<bool> is_newer(std::string_view candidate, std::string_view current);

}  // namespace quorsel::shell::commands::updates
