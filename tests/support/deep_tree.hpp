#pragma once
// Folder chains deeper than a path can name, and small thread stacks, for
// tests of walks over deep trees.

#include <cstddef>
#include <functional>
#include <string>

namespace quorsel::test {

// `levels` nested folders named "d" below the existing folder `top`, each
// made relative to its parent's descriptor, so the chain may be longer than
// PATH_MAX. `at_level(fd, level)` runs in every new level (1 for the first)
// with that level's descriptor. The chain and the files in it are removed
// when the object goes (bottom up through descriptors: a walk by path over
// such a chain takes time that grows with the square of its depth).
class DeepChain {
 public:
  DeepChain(std::string top, unsigned levels, const std::function<void(int dir_fd, unsigned level)>& at_level = {});
  ~DeepChain();
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

  // `top` followed by "/d" for each of the first `level` levels.
  std::string path_at(unsigned level) const;

 private:
  std::string top_;
};

// Points TMPDIR at /dev/shm when that is a folder on a memory file system
// that we may write, for the temporary folders made from now on: removing a
// deep chain folder by folder can take minutes on a disk mounted with online
// discard.
void prefer_memory_tmpdir();

// Writes `content` to the file `name` in the folder open as `dir_fd`.
void write_at(int dir_fd, const std::string& name, const std::string& content);

// Makes `stack_bytes` the stack size of every thread created from now on in
// this process (the default of secondary threads on some systems is 512 KiB).
void set_default_thread_stack(size_t stack_bytes);

}  // namespace quorsel::test
