/*
 * Spawns a program with its output sent to unlinked temporary files, waits for it to end and only
 * then reads them back. A program that cannot be started leaves exit_code at -1 with a note in
 * err, so callers get an Output in that case too.
 */
#include "tests/support/run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace quorsel::test {
namespace {
std::string slurp(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return s;
}
}  // namespace

Output run_program(const std::vector<std::string>& argv) {
  // Output goes to temporary files, so large output never blocks the child.
  char out_name[] = "/tmp/quorsel-test-out-XXXXXX";
  char err_name[] = "/tmp/quorsel-test-err-XXXXXX";
  const int out_fd = mkostemp(out_name, O_CLOEXEC);
  const int err_fd = mkostemp(err_name, O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkostemp failed");
  // Unlinked while open, the files last until their descriptors close and leave nothing behind.
  unlink(out_name);
  unlink(err_name);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Output o;
  if (rc != 0) {
    close(out_fd);
    close(err_fd);
    o.err = "spawn failed";
    return o;
  }
  int status = 0;
  // Waits again when a signal interrupts the call.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A death by signal is told as shells do: SIGKILL (9) gives 137.
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child wrote through the same open files, so their offsets stand where its output ended.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  o.out = slurp(out_fd);
  o.err = slurp(err_fd);
  return o;
}

Output run_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORSEL_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

}  // namespace quorsel::test
