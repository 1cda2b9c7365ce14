#pragma once
// A home folder inside a temporary folder, set as HOME for the rest of the
// test process.

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace quorsel::test {

class TempHome {
 public:
  TempHome() : home_(dir_.sub("home")) {
    std::filesystem::create_directories(home_);
    set_home(home_);
  }

  const std::string& path() const { return home_; }
  // path() + "/" + rel
  std::string sub(const std::string& rel) const { return home_ + "/" + rel; }
  // A folder beside the home, outside it.
  std::string outside(const std::string& rel) const { return dir_.sub(rel); }

 private:
  TempDir dir_;
  std::string home_;
};

}  // namespace quorsel::test
