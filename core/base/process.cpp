/*
 * Starts programs with `posix_spawn` and collects how they end. `prepare` is the common first
 * step: it finds the program through `resolve`, which tries a table of replacements for names with
 * a slash and PATH for the others, and lays out the argument and environment vectors. `run` then
 * feeds input and gathers output until both output pipes close, and waits for the child.
 * `launch_detached` hands the waiting to a background task, while `spawn_attached` returns the pid
 * and leaves it to the caller. The replacement table is shared between threads under its mutex.
 */
#include "core/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/base/logger.hpp"
#include "core/base/unique_fd.hpp"

extern char** environ;

namespace quorsel::core::base::process {
namespace {

struct ToolTable {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> entries;
};
ToolTable& tools() {
  // Allocated and not freed, so the table can still be used while other static objects are
  // destroyed at exit.
  static auto& t = *new ToolTable;
  return t;
}

bool is_executable_file(const std::string& p) {
  struct stat st {};
  // A folder can pass the X_OK test too, so the file type is checked as well. `stat` follows
  // links, so a link to a program counts.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

using Fd = UniqueFd;

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Sets close-on-exec in the same call that makes the pipe, so a child started by another thread
  // at that moment does not inherit the ends and hold them open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// The child's environment: ours, with LC_ALL=C when asked and the extra pairs.
std::vector<std::string> child_env(const Options& o) {
  std::vector<std::pair<std::string, std::string>> changes = o.env;
  if (o.c_locale) changes.emplace_back("LC_ALL", "C");
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv = *e;
    const std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    // An inherited variable that is to change is left out, not followed by a second entry of the
    // same name: LC_ALL=de_DE is skipped here and LC_ALL=C added at the end.
    for (const auto& [k, v] : changes) replaced = replaced || key == k;
    if (!replaced) out.emplace_back(kv);
  }
  for (const auto& [k, v] : changes) out.push_back(k + "=" + v);
  return out;
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  // The child starts with no blocked signals and default dispositions for the
  // signals a parent commonly ignores, in a process group of its own (so a
  // time-out can end it together with the children it started).
  void reset_signals(bool new_group, bool new_session) {
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (new_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // 0 makes the child's own pid its group number, which the `kill(-pid)` in `run` relies on.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
  }
};

// `argv` points into the caller's strings and `envp` into `env_storage`, so both must stay
// unchanged until the spawn call returns.
struct Prepared {
  std::string program;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
};

// Resolves the program and builds the C vectors; on failure fills `out`.
bool prepare(const std::vector<std::string>& argv, const Options& o, Prepared& p, Output& out) {
  if (argv.empty() || argv[0].empty()) {
    out.status = Status::NotFound;
    out.error = "empty command";
    return false;
  }
  auto program = resolve(argv[0]);
  if (!program) {
    out.status = Status::NotFound;
    out.error = "program not found: " + argv[0];
    return false;
  }
  p.program = *program;
  for (const auto& a : argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  p.env_storage = child_env(o);
  for (auto& e : p.env_storage) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return true;
}

void set_status_from_wait(int wstatus, Output& out) {
  if (WIFEXITED(wstatus)) {
    out.status = Status::Exited;
    out.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    out.status = Status::Signaled;
    out.signal = WTERMSIG(wstatus);
  }
}

int wait_child(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return wstatus;
}

void append_capped(std::string& dst, const char* data, size_t n, size_t cap) {
  // Bytes past the cap are dropped: with a cap of 10 and 8 held, 2 of 5 new ones are kept.
  if (dst.size() < cap) dst.append(data, std::min(n, cap - dst.size()));
}

// Writes to a pipe whose reader may be gone without taking SIGPIPE.
ssize_t write_no_sigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE from a write goes to the writing thread, so blocking it in this thread is enough and
  // the process-wide disposition stays as it is.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = ::write(fd, data, n);
  const int saved = errno;
  if (w < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    // Takes the pending SIGPIPE away before the mask is restored; otherwise it would be delivered
    // at that moment. The zero time-out means no waiting when none is pending.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

}  // namespace

std::optional<std::string> resolve(std::string_view tool) {
  if (tool.empty()) return std::nullopt;
  if (tool.find('/') != std::string_view::npos) {
    {
      std::lock_guard lock(tools().mu);
      auto it = tools().entries.find(tool);
      if (it != tools().entries.end()) return it->second;
    }
    return std::string(tool);
  }
  const char* path_env = std::getenv("PATH");
  const std::string_view path = path_env != nullptr ? path_env : "/usr/bin:/bin";
  size_t i = 0;
  // In "/a:/b" the pieces start at 0 and 3; after the last one `i` becomes 6, past the size of 5,
  // and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view dir = path.substr(i, j - i);
    // Empty and relative entries would make the current folder part of the search.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(tool);
      if (is_executable_file(candidate)) return candidate;
    }
    i = j + 1;
  }
  return std::nullopt;
}

void set_tool(std::string full_path, std::string replacement) {
  std::lock_guard lock(tools().mu);
  if (replacement.empty()) {
    tools().entries.erase(full_path);
  } else {
    tools().entries[std::move(full_path)] = std::move(replacement);
  }
}

void clear_tools() {
  std::lock_guard lock(tools().mu);
  tools().entries.clear();
}

Output run(const std::vector<std::string>& argv, const Options& o) {
  Output out;
  Prepared p;
  if (!prepare(argv, o, p, out)) return out;

  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || (o.input && !make_pipe(in_r, in_w))) {
    out.status = Status::SpawnFailed;
    out.error = std::strerror(errno);
    return out;
  }
  SpawnAttrs sa;
  sa.reset_signals(/*new_group=*/true, /*new_session=*/false);
  if (o.input) {
    posix_spawn_file_actions_adddup2(&sa.actions, in_r.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&sa.actions, err_w.get(), STDERR_FILENO);
  // `cwd_fd` wins when both are set. The folder changes before the exec, so a relative program
  // path is looked up from the new folder.
  if (o.cwd_fd >= 0) {
    posix_spawn_file_actions_addfchdir_np(&sa.actions, o.cwd_fd);
  } else if (o.cwd) {
    posix_spawn_file_actions_addchdir_np(&sa.actions, o.cwd->c_str());
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, p.program.c_str(), &sa.actions, &sa.attr, p.argv.data(), p.envp.data());
  // Our copies of the child's ends must go: while `out_w` or `err_w` is open here, the reads below
  // see no end of file, and with `in_r` open a write to a child that has ended would not fail.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  // `posix_spawn` returns the error number itself, so `rc` is used and not errno.
  if (rc != 0) {
    out.status = (rc == ENOENT || rc == ENOTDIR) ? Status::NotFound : Status::SpawnFailed;
    out.error = std::strerror(rc);
    return out;
  }

  std::string_view pending_input = o.input ? std::string_view(*o.input) : std::string_view();
  // Non-blocking, so that a large input cannot leave us stuck in a write while the child is stuck
  // writing output that nobody reads. Empty input closes the pipe at once, which the child sees as
  // end of file.
  if (o.input) {
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    if (pending_input.empty()) in_w.reset();
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = o.timeout ? Clock::now() + *o.timeout : Clock::time_point::max();
  bool timed_out = false;
  char buf[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.get() >= 0) { idx_out = static_cast<int>(n); fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.get() >= 0) { idx_err = static_cast<int>(n); fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (in_w.get() >= 0) { idx_in = static_cast<int>(n); fds[n++] = {in_w.get(), POLLOUT, 0}; }
    int wait_ms = -1;
    if (o.timeout && !timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Kept between 0 and 2^30 ms so that it fits an int and does not become negative, which
      // `poll` would take as no limit.
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
    }
    const int pr = ::poll(fds, n, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0 && o.timeout && !timed_out && Clock::now() >= deadline) {
      // Out of time: end the child's whole process group, then collect what is left.
      timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      in_w.reset();
      continue;
    }
    // Takes at most one buffer per round. A hang-up is read too, since data may still be in the
    // pipe; a read of 0 or a real error closes it, and closed descriptors are what end the loop.
    // Reading goes on past the cap so that the child does not block on a full pipe.
    auto drain = [&](int idx, Fd& fd, std::string& dst) {
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      const ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        append_capped(dst, buf, static_cast<size_t>(r), o.max_output);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out_r, out.out);
    drain(idx_err, err_r, out.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t w = write_no_sigpipe(in_w.get(), pending_input.data(), pending_input.size());
      if (w > 0) pending_input.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) in_w.reset();
    }
  }
  // A child may close its outputs while it still reads its input; closing our end lets it see end
  // of file before we wait for it.
  in_w.reset();
  set_status_from_wait(wait_child(pid), out);
  // Set after the wait status is stored, which would otherwise overwrite it.
  if (timed_out) out.status = Status::TimedOut;
  return out;
}

std::optional<std::string> launch_detached(const std::vector<std::string>& argv) {
  Output out;
  Prepared p;
  if (!prepare(argv, Options{}, p, out)) return out.error;
  SpawnAttrs sa;
  // A session of its own cuts the child off from our terminal, so closing the terminal does not
  // hang it up.
  sa.reset_signals(/*new_group=*/false, /*new_session=*/true);
  posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&sa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&sa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, p.program.c_str(), &sa.actions, &sa.attr, p.argv.data(), p.envp.data());
  if (rc != 0) return std::string(std::strerror(rc));
  // Reap it whenever it ends, so it never lingers as a zombie.
  logger::spawn_detached("quorsel-reaper", [pid] { wait_child(pid); });
  return std::nullopt;
}

// The caller keeps the descriptors it passes: the child gets duplicates and nothing is closed
// here. It must also collect the returned pid with `wait_for` or `try_wait`, or the ended child
// stays a zombie.
std::optional<int> spawn_attached(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                                  std::string& error) {
  Output out;
  Prepared p;
  if (!prepare(argv, Options{}, p, out)) {
    error = out.error;
    return std::nullopt;
  }
  SpawnAttrs sa;
  sa.reset_signals(/*new_group=*/false, /*new_session=*/false);
  posix_spawn_file_actions_adddup2(&sa.actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&sa.actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&sa.actions, err_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, p.program.c_str(), &sa.actions, &sa.attr, p.argv.data(), p.envp.data());
  if (rc != 0) {
    error = std::strerror(rc);
    return std::nullopt;
  }
  return static_cast<int>(pid);
}

// Blocks until the child ends and reaps it, after which the pid may be reused and must not be
// waited for again.
Output wait_for(int pid) {
  Output out;
  set_status_from_wait(wait_child(static_cast<pid_t>(pid)), out);
  return out;
}

// None means either still running or failed. Only a failure writes `error`, and nothing clears it,
// so the caller passes an empty string to tell the two apart.
std::optional<Output> try_wait(int pid, std::string& error) {
  int wstatus = 0;
  for (;;) {
    const pid_t r = ::waitpid(static_cast<pid_t>(pid), &wstatus, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    Output out;
    set_status_from_wait(wstatus, out);
    return out;
  }
}

}  // namespace quorsel::core::base::process
