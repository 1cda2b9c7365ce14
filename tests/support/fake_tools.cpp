/*
 * Points PATH and FAKE_LOG at the fakes and filters the log by tool. Old FAKE_* variables are
 * cleared first, as clearing later would drop FAKE_LOG too.
 */
#include "tests/support/fake_tools.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/support/fs_probe.hpp"

namespace quorsel::test {

FakeTools::FakeTools() {
  clear_fake_env();
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  setenv("FAKE_LOG", dir_.sub("tools.log").c_str(), 1);
  std::filesystem::create_directories(empty_path());
}

std::vector<std::string> FakeTools::calls(std::string_view tool) const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_.sub("tools.log")));
  for (std::string line; std::getline(in, line);) {
    // A call without arguments has no tab; find then gives npos and the whole line is compared.
    if (tool.empty() || line.substr(0, line.find('\t')) == tool) out.push_back(line);
  }
  return out;
}

}  // namespace quorsel::test
