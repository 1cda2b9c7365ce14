#pragma once
// A fixture for the developer-cache sub-scans that look at system places and
// run tools: a home (HOME), a root prefix beside it, the fakes first on PATH
// and on the tool table (xcrun, du, pgrep), every fake call logged.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/temp_home.hpp"

namespace quorsel::test {

class DevCacheTools : public testing::Test {
 protected:
  DevCacheTools() {
    options_.home = home_.path();
    options_.root_prefix = home_.outside("root");
    std::filesystem::create_directories(options_.root_prefix);
    const std::string fakes = QUORSEL_FAKES_BIN;
    setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
    for (const char* tool : {"xcrun", "du", "pgrep"}) {
      core::base::process::set_tool(std::string("/usr/bin/") + tool, fakes + "/" + tool);
    }
    setenv("FAKE_LOG", log_path().c_str(), 1);
  }

  // Below the home, below the root prefix, beside both.
  std::string h(const std::string& rel) const { return home_.sub(rel); }
  std::string sys(const std::string& rel) const { return options_.root_prefix + "/" + rel; }
  std::string elsewhere(const std::string& rel) const { return home_.outside("elsewhere/" + rel); }

  void mkdirs(const std::string& p) const { std::filesystem::create_directories(p); }
  void link(const std::string& target, const std::string& at) const {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  // A file of `bytes` length without allocated blocks.
  void sparse(const std::string& p, off_t bytes) const {
    write_file(p, "");
    ASSERT_EQ(::truncate(p.c_str(), bytes), 0) << p;
  }

  // What removing the file frees: its allocated bytes.
  static uint64_t allocated(const std::string& p) { return allocated_bytes(p); }

  // Marks folders as network mounts.
  void remote(const std::vector<std::string>& folders) const {
    std::string table;
    for (const auto& f : folders) table += "server:/x " + f + " nfs4 rw 0 0\n";
    write_file(home_.outside("mounts"), table);
    core::engine::fs_guard::set_mount_source(home_.outside("mounts"));
  }

  std::string log_path() const { return home_.outside("tools.log"); }
  // The logged calls of `tool`, arguments separated by tabs.
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_path()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(tool + "\t") || line.starts_with(tool + " ")) out.push_back(line);
    }
    return out;
  }

  TempHome home_;
  core::scanners::dev_cache::DevCacheOptions options_;
};

}  // namespace quorsel::test
