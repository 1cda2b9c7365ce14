#pragma once
// The one way Quorsel starts a child process: posix_spawn with an argument
// vector (never a shell string), close-on-exec pipes, standard output and
// error drained together, an optional time limit that kills the child.
//
// A tool named bare ("df") is found through PATH (empty and relative entries
// skipped). A tool named by full path ("/bin/ps") keeps that path, unless the
// tool table maps it elsewhere: tests point full paths at fakes this way.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorsel::core::base::process {

enum class Status {
  Exited,       // the child ran and exited; see exit_code
  Signaled,     // the child was ended by a signal; see signal
  TimedOut,     // the time limit ran out and the child was killed
  NotFound,     // the program does not exist (or is not executable)
  SpawnFailed,  // the program could not be started for another reason
};

struct Options {
  std::optional<std::chrono::milliseconds> timeout;  // none: wait for the child
  bool c_locale = false;                              // set LC_ALL=C for parsed output
  std::vector<std::pair<std::string, std::string>> env;  // extra or replaced variables
  std::optional<std::string> cwd;                      // working folder of the child
  // The working folder as an open directory (O_PATH will do); wins over cwd. It
  // pins the folder itself, so a path swapped meanwhile cannot redirect the child.
  int cwd_fd = -1;
  std::optional<std::string> input;                    // written to standard input, then closed
  size_t max_output = 64 * 1024 * 1024;                // bytes kept per stream; the rest is drained
};

struct Output {
  Status status = Status::SpawnFailed;
  int exit_code = -1;  // valid when status == Exited
  int signal = 0;      // valid when status == Signaled
  std::string out;
  std::string err;
  std::string error;  // why the start failed (NotFound, SpawnFailed)

  bool started() const { return status == Status::Exited || status == Status::Signaled || status == Status::TimedOut; }
  bool success() const { return status == Status::Exited && exit_code == 0; }
};

// Runs argv[0] with argv and waits for it (or for the time limit).
Output run(const std::vector<std::string>& argv, const Options& options = {});

// Starts argv[0] with standard streams on /dev/null and does not wait; the
// child is reaped in the background. Returns the start error text, if any.
std::optional<std::string> launch_detached(const std::vector<std::string>& argv);

// Starts argv[0] with standard input on `in_fd`, standard output on `out_fd`
// and standard error on `err_fd` (/dev/null when -1), for a conversation
// with the child; the caller must reap it with `wait_for` or `try_wait`.
// Returns the pid, or none with `error`.
std::optional<int> spawn_attached(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                                  std::string& error);

// Waits for a child started by spawn_attached; its status as in Output.
Output wait_for(int pid);

// The child's status when it has ended, without waiting; none while it runs
// (or when it cannot be asked: then `error` is set).
std::optional<Output> try_wait(int pid, std::string& error);

// The path `tool` is run from: the tool table's entry, the full path itself,
// or the first executable match on PATH; none when nothing matches.
std::optional<std::string> resolve(std::string_view tool);

// The tool table: runs of `full_path` go to `replacement` instead. Meant for
// tests; an empty replacement removes the entry.
void set_tool(std::string full_path, std::string replacement);
void clear_tools();

}  // namespace quorsel::core::base::process
