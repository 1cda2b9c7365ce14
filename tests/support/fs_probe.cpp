/*
 * Helpers that set up and inspect what deletion tests need: sorted listings and whole-tree
 * snapshots to compare before and after, a dead process id, journal lines, the immutable flag, and
 * fake programs in place of system ones. Tool replacements and environment changes apply to the
 * whole process and are not undone here.
 */
#include "tests/support/fs_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "core/base/process.hpp"
#include "core/base/unique_fd.hpp"
#include "core/deletion/staging_journal.hpp"
#include "tests/support/run.hpp"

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
    // rfind with position 0 can match only at the start, so this is a prefix test; an empty prefix
    // matches every name.
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

std::vector<std::string> tree_state(const std::string& dir, bool inodes) {
  std::vector<std::string> out;
  const std::string inode = inodes ? " %i" : "";
  // Two runs are needed because folders get a shorter format than other entries. %P is empty for
  // `dir` itself, so its line starts with a space.
  const std::vector<std::vector<std::string>> finds = {
      {"/usr/bin/find", dir, "-type", "d", "-printf", "%P %y %m %U" + inode + "\\n"},
      {"/usr/bin/find", dir, "!", "-type", "d", "-printf", "%P %y %m %U %s %T@ %l" + inode + "\\n"}};
  for (const auto& argv : finds) {
    const auto r = run_program(argv);
    if (r.exit_code != 0) throw std::runtime_error("find failed in " + dir + ": " + r.err);
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(r.out.substr(at, nl - at));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t ended_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<uint32_t>(child);
}

void journal_staged(const std::string& path, uint32_t pid, uint64_t dev, uint64_t ino) {
  core::deletion::staging_journal::JournalLine l;
  l.v = 1;
  l.ts = 1;
  l.pid = pid;
  l.path = path;
  l.dev = dev;
  l.ino = ino;
  if (!core::deletion::staging_journal::append_line(l).ok()) throw std::runtime_error("cannot write the journal");
}

void use_fake_removal_tools() {
  const std::string fakes = QUORSEL_FAKES_BIN;
  core::base::process::set_tool("/bin/rm", fakes + "/rm");
  core::base::process::set_tool("/bin/chmod", fakes + "/chmod");
  core::base::process::set_tool("/usr/bin/chflags", fakes + "/chflags");
}

void use_fake_gate_probes() {
  const std::string fakes = QUORSEL_FAKES_BIN;
  core::base::process::set_tool("/bin/ps", fakes + "/ps");
  core::base::process::set_tool("/bin/ls", fakes + "/ls");
  core::base::process::set_tool("/usr/bin/pgrep", fakes + "/pgrep");
  ::setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
}

void clear_fake_env() {
  // unsetenv rearranges `environ`, so the names are collected first and removed after the walk.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // "FAKE_LOG=/tmp/x" is cut at the first '=' and gives "FAKE_LOG".
    if (kv.rfind("FAKE_", 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) unsetenv(n.c_str());
}

bool set_immutable(const std::string& p, bool on) {
  quorsel::core::base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // The flags read above are changed in one bit and written back whole, so the file's other flags
  // survive.
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace quorsel::test
