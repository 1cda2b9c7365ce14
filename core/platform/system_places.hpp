#pragma once
// The fixed system folders the scanners and operations look in: the
// applications folder, the system Library (launch agents and daemons), the
// folder of mounted volumes and the package manager's folders. The defaults are the real folders; quorsel-cli's
// `--root-prefix DIR` moves every one of them below DIR so that tests and
// benchmarks run against a fixture root. Nothing else changes them.

#include <array>
#include <string>
#include <string_view>

namespace quorsel::core::platform {

struct SystemPlaces {
  std::string applications = "/Applications";
  std::array<std::string, 2> bin_dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  std::string library = "/Library";
  // The folder other volumes are mounted in, one folder each.
  std::string volumes = "/Volumes";
  // Prefix of every other fixed absolute place (empty: the real root).
  std::string root_prefix;

  // The places below `prefix` ("" gives the defaults). A trailing "/" of the
  // prefix is dropped.
  static SystemPlaces with_root_prefix(std::string_view prefix);

  // `absolute` (a fixed place such as "/opt/homebrew/Caskroom") below the
  // root prefix.
  std::string under(std::string_view absolute) const;

  std::string launch_agents() const { return library + "/LaunchAgents"; }
  std::string launch_daemons() const { return library + "/LaunchDaemons"; }
  // "/opt/homebrew/bin/brew" and "/usr/local/bin/brew", in that order.
  std::array<std::string, 2> brew_programs() const { return {bin_dirs[0] + "/brew", bin_dirs[1] + "/brew"}; }
};

// The process-wide places: the defaults unless set_system_places ran.
const SystemPlaces& system_places();

// Replaces the process-wide places. Only quorsel-cli calls it, once, before
// any other thread starts.
void set_system_places(SystemPlaces places);

}  // namespace quorsel::core::platform
