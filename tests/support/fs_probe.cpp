#include "tests/support/fs_probe.hpp"

#include <dirent.h>

#include <algorithm>

#include "core/process.hpp"

namespace quorsel::test {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& n : names_in(dir)) {
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

void use_fake_removal_tools() {
  const std::string fakes = QUORSEL_FAKES_BIN;
  core::process::set_tool("/bin/rm", fakes + "/rm");
  core::process::set_tool("/bin/chmod", fakes + "/chmod");
  core::process::set_tool("/usr/bin/chflags", fakes + "/chflags");
}

}  // namespace quorsel::test
