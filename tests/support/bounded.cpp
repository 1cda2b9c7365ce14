/*
 * Runs a function in a forked child and brings its text back through a pipe, so a hang or runaway
 * allocation ends the child and not the test process. The parent reads until the pipe closes, then
 * waits for the child, and one deadline covers both stages.
 */
#include "tests/support/bounded.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace quorsel::test {
namespace {

// The process's data size (VmData) in bytes, or 0 when unknown.
size_t data_bytes() {
  // The value follows the 7 characters of "VmData:" and is in kB; stoull skips the blanks before
  // it and stops at the unit.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmData:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A pipe may take less than was offered, so the rest is written in further rounds.
void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::string> run_bounded(const std::function<std::string()>& fn, std::chrono::seconds limit,
                                       size_t extra_bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Measured in the child after the fork, so the limit sits on top of what was inherited. When
    // the size is unknown, no limit is set.
    const size_t base = data_bytes();
    if (base > 0) {
      const rlimit lim{base + extra_bytes, base + extra_bytes};
      ::setrlimit(RLIMIT_DATA, &lim);
    }
    // An exception, such as bad_alloc at the memory limit, becomes exit code 2. _exit leaves out
    // the exit handlers and buffered output copied from the parent.
    try {
      write_all(fds[1], fn());
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll that ran out returns 0; the next round then finds no time left.
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // The pipe can close before the child has ended, so waiting polls every 10 ms and keeps to the
  // deadline.
  while (!timed_out) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace quorsel::test
