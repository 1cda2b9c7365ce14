/*
 * Holds one process-wide set of system folders, read by reference and replaceable as a whole.
 */
#include "core/platform/system_places.hpp"

#include <utility>

namespace quorsel::core::platform {

namespace {
SystemPlaces& places_slot() {
  // Never destroyed, so static destructors can still read it.
  static auto& places = *new SystemPlaces;
  return places;
}
}  // namespace

SystemPlaces SystemPlaces::with_root_prefix(std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix == "/") prefix = {};
  SystemPlaces p;
  // Must precede the under() calls, which read it: "/fix/" turns "/Library" into "/fix/Library".
  p.root_prefix = std::string(prefix);
  p.applications = p.under(p.applications);
  for (auto& dir : p.bin_dirs) dir = p.under(dir);
  p.library = p.under(p.library);
  p.volumes = p.under(p.volumes);
  return p;
}

std::string SystemPlaces::under(std::string_view absolute) const {
  std::string out = root_prefix;
  out += absolute;
  return out;
}

const SystemPlaces& system_places() { return places_slot(); }

// Assigns in place, so references from system_places() see the new values.
void set_system_places(SystemPlaces places) { places_slot() = std::move(places); }

}  // namespace quorsel::core::platform
