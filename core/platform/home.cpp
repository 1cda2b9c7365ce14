/*
 * Works out the home and data folder paths as text, without checking that they exist.
 */
#include <cstdlib>

#include "core/platform.hpp"
#include "types/text.hpp"

namespace quorsel::core::platform {

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !quorsel::text::is_valid_utf8(home)) return "/tmp";
  return home;
}

std::string data_dir() {
  std::string home = home_dir();
  // "/home/u/" gives "/home/u/.quorsel", with no double slash.
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/.quorsel";
}

}  // namespace quorsel::core::platform
