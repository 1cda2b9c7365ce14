/*
 * Starts a program and turns the way it ends into an Opened result. reveal picks the parent folder
 * and calls open, open puts xdg-open in front of the target and calls launch, and launch polls the
 * child until it ends or the deadline passes.
 */
#include "core/platform/opener.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "core/base/unique_fd.hpp"

namespace quorsel::core::platform::opener {

namespace {

constexpr const char* kOpener = "xdg-open";

}  // namespace

Opened launch(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  Opened result;
  const base::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) {
    // This return and the one after a failed spawn leave `status` at its default, NotStarted.
    result.error = std::strerror(errno);
    return result;
  }
  std::string error;
  const auto pid = base::process::spawn_attached(argv, null_fd.get(), null_fd.get(), -1, error);
  if (!pid) {
    result.error = std::move(error);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    std::string wait_error;
    const auto ended = base::process::try_wait(*pid, wait_error);
    // No result and an empty `wait_error` together mean that the child is still running. The check
    // comes before the deadline test, so even a wait of 0 polls once.
    if (ended) {
      result.status = ended->success() ? Opened::Status::Opened : Opened::Status::Failed;
      if (!ended->success()) {
        result.error = ended->status == base::process::Status::Exited ? fmt::format("exit status {}", ended->exit_code)
                                                                      : fmt::format("signal {}", ended->signal);
      }
      return result;
    }
    if (!wait_error.empty()) {
      base::logger::warnf("[opener] {} 状态未知: {}", argv.front(), wait_error);
      result.status = Opened::Status::Failed;
      return result;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Pauses grow 2, 4, 8, 16, 32, then 50 ms, and are cut to the time left so that the sleep is
    // not set past the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // Still running: it has started what it opens and waits for it. It is
  // reaped whenever it ends.
  const int child = *pid;
  base::logger::spawn_detached("quorsel-reaper", [child] { base::process::wait_for(child); });
  result.status = Opened::Status::Opened;
  return result;
}

Opened open(std::string_view target, std::chrono::milliseconds wait) {
  return launch({kOpener, std::string(target)}, wait);
}

Opened reveal(std::string_view target, std::chrono::milliseconds wait) {
  const auto folder = base::path::parent(target);
  return open(folder && !folder->empty() ? *folder : std::string(target), wait);
}

}  // namespace quorsel::core::platform::opener
