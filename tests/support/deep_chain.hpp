#pragma once
// A chain of nested folders deeper than any path the system accepts in one
// piece, made and removed through descriptors.

#include <functional>
#include <string>

namespace quorsel::test {

// Makes `root` (when missing) and `levels` nested folders named "d" below it,
// with a file "f" holding `content` at the bottom; removes them again on
// destruction (ordinary removal fails on paths longer than PATH_MAX).
class DeepChain {
 public:
  DeepChain(std::string root, unsigned levels, const std::string& content);
  ~DeepChain();
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

 private:
  std::string root_;
  unsigned levels_;
};

// Runs `fn` on a thread whose stack is only 1 MiB, far too small for a walk
// that recurses once per level of a deep chain, and waits for it.
void on_small_stack(const std::function<void()>& fn);

}  // namespace quorsel::test
