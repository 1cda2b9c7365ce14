#pragma once
// Opening something in the desktop's own programs: a folder in the file
// browser, an address in the browser. The one way commands and the status
// item hand a target to the system.
//
// Here the desktop's opener is `xdg-open`, found on PATH through the process
// runner, with standard input, output and error on /dev/null. `xdg-open` may
// wait for the program it started, so its exit status is awaited for at most
// a while: still running then counts as opened, and the child is reaped in
// the background whenever it ends, never killed.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::platform::opener {

inline constexpr std::chrono::milliseconds kExitWait = std::chrono::seconds(5);

struct Opened {
  enum class Status {
    Opened,      // the opener exited with status 0, or was still running after the wait
    Failed,      // it exited with another status or was ended by a signal
    NotStarted,  // it could not be started; `error` says why
  };
  Status status = Status::NotStarted;
  std::string error;  // why it failed or did not start

  bool ok() const { return status == Status::Opened; }
};

// Runs a launcher (`argv`, the program found as the process runner finds
// it) the same way: its exit status, awaited for at most `wait`.
Opened launch(const std::vector<std::string>& argv, std::chrono::milliseconds wait = kExitWait);

// Opens `target` (an absolute path or an address) with the program the
// desktop associates with it.
Opened open(std::string_view target, std::chrono::milliseconds wait = kExitWait);

// Shows `target` in the file browser: opens the folder that holds it (this
// desktop has no way to select the entry itself). The root opens itself.
Opened reveal(std::string_view target, std::chrono::milliseconds wait = kExitWait);

}  // namespace quorsel::core::platform::opener
