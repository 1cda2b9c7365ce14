#pragma once
// Small file-system probes for tests of the deletion engine.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorsel::test {

// True when `path` itself exists (a link counts, whatever it points to).
inline bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in folder `dir`, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string& dir);

// Names in `dir` that start with `prefix`.
std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix);

// Sets or clears the immutable flag of the file or folder `path`; false
// where the file system refuses (the test then skips).
bool set_immutable(const std::string& path, bool on);

// The id of a process that has ended (a child that exited and was reaped).
uint32_t ended_pid();

// Appends a staged line to the staging journal as process `pid` would have
// written it for `path` with identity (dev, ino).
void journal_staged(const std::string& path, uint32_t pid, uint64_t dev, uint64_t ino);

// Runs the process runner's tool table through the fakes for rm, chmod and chflags.
void use_fake_removal_tools();

// Runs the gate's process probes (ps, ls, pgrep) through the fakes, also
// where they are found on PATH.
void use_fake_gate_probes();

// Every entry below `dir` (its own too), one sorted line each, as find
// -printf gives them: relative path, type, mode, owner, and for anything but
// a folder its size, modification time and link target. Folders' times are
// left out, since adding and removing entries changes them. With `inodes`,
// each line ends with the entry's inode number too.
std::vector<std::string> tree_state(const std::string& dir, bool inodes = false);

// Unsets every FAKE_* variable, so the fake tools answer their defaults.
void clear_fake_env();

}  // namespace quorsel::test
