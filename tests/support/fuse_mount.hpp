#pragma once
// A small FUSE file system of the test's own, served over the raw /dev/fuse
// protocol from a thread of the process that mounts it, that can stop
// answering as a network or FUSE server that hangs does: a stopped server
// reads nothing, so whatever touches the mount meanwhile waits (and can
// still be killed, as its request never left the kernel). Resumed, it first
// takes and answers what waited and notes it, so a test can tell what
// touched the mount while it was stopped.
//
// Its tree is fixed and read-only (a change is refused with EROFS and
// counted). The kernel is told to cache no name and no attribute, so every
// lookup, stat and listing reaches the server.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorsel::test {

class FuseMount {
 public:
  // One entry of the tree, by its path below the mount's top ("a", "a/b").
  struct Entry {
    std::string path;
    bool folder = false;
    uint64_t size = 0;  // of a file
  };

  // Inside in_mount_namespace: the tree mounted at the folder `at`, open to
  // every user (allow_other); none when FUSE cannot be had here (no
  // /dev/fuse, the mount refused), the reason then written to `why_file`
  // for the test's skip message (see fuse_unavailable).
  static std::unique_ptr<FuseMount> mount(const std::string& at, std::vector<Entry> tree, const std::string& why_file);

  // Stops serving: the connection is ended (anything still waiting on the
  // mount gets an error, whichever process holds the device) and the mount
  // is detached.
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // From now on no request is read.
  void stop();
  // Takes and answers what waited, then serves again.
  void resume();
  // The operations that reached the server while it was stopped, by name
  // ("LOOKUP", "GETATTR", "OPENDIR", ...), in order of arrival.
  std::vector<std::string> reached_while_stopped() const;
  // The requests to change the tree it ever refused.
  size_t changes_refused() const;

 private:
  struct State;
  explicit FuseMount(std::unique_ptr<State> state);
  static std::unique_ptr<FuseMount> mount_tree(const std::string& at, std::vector<Entry> tree, std::string& why);
  std::unique_ptr<State> state_;
};

// Why a child found no FUSE mount to be had: what FuseMount::mount wrote to
// `why_file`, or that the mount namespace itself was refused.
std::string fuse_unavailable(const std::string& why_file);

}  // namespace quorsel::test
