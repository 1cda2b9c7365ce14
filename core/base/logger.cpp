#include "core/base/logger.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/base/home.hpp"

namespace quorsel::core::base::logger {
namespace {

struct OpenLog {
  std::mutex mu;
  int fd = -1;
};

// LOGGER: set at most once; never destroyed, so late threads can still log at exit.
std::atomic<OpenLog*> LOGGER{nullptr};
std::mutex& init_mutex() {
  static auto& m = *new std::mutex;
  return m;
}
std::terminate_handler PREVIOUS_TERMINATE = nullptr;

#if defined(__linux__)
constexpr const char* kOsName = "linux";
#elif defined(__APPLE__)
constexpr const char* kOsName = "macos";
#else
constexpr const char* kOsName = "unknown";
#endif
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// Writes all of `data` with as few write(2) calls as the kernel allows (one for
// any line of ordinary length, so concurrent lines never interleave).
void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void to_stderr(std::string_view text) noexcept { write_all(STDERR_FILENO, text); }

// A path in double quotes with quotes, backslashes and control characters escaped.
std::string quote_path(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Removes this user's regular log files last modified before `cutoff`.
void prune(const std::string& dir, time_t cutoff) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!is_log_name(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (st.st_mtime < cutoff) ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

std::string local_date_today() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string timestamp_now() {
  time_t now = ::time(nullptr);
  if (now < 0) now = 0;
  struct tm tm {};
  ::localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

bool backtrace_wanted() {
  const char* v = std::getenv("QUORSEL_BACKTRACE");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

void log_backtrace() noexcept {
  if (!backtrace_wanted()) return;
  try {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    if (n <= 0) return;
    char** symbols = ::backtrace_symbols(frames, n);
    if (symbols == nullptr) return;
    std::string text;
    for (int k = 0; k < n; ++k) text += fmt::format("{:4}: {}\n", k, symbols[k]);
    std::free(symbols);  // NOLINT: allocated by backtrace_symbols
    if (!text.empty()) text.pop_back();
    log(Level::Panic, "Backtrace:\n" + text);
  } catch (...) {
  }
}

void on_terminate() noexcept {
  std::string what = "terminate called without an active exception";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  panic("std::terminate", what);
  if (PREVIOUS_TERMINATE != nullptr) PREVIOUS_TERMINATE();
  std::abort();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Panic: return "PANIC";
  }
  return "INFO";
}

bool is_log_name(std::string_view name) {
  return name.size() > 7 && name.starts_with("quorsel_") && name.ends_with(".log");
}

std::string log_dir() {
  const char* env = std::getenv("QUORSEL_LOG_DIR");
  if (env != nullptr && env[0] == '/') return env;
  if (env != nullptr && *env != '\0') {
    // A relative folder would move with the working folder.
    warnf("QUORSEL_LOG_DIR 不是绝对路径，已忽略，改用默认日志目录: {}", env);
  }
  // LOG_DIR: computed once.
  static const auto& LOG_DIR = *new std::string([] {
    const std::string data = home::data_dir();
    return data.empty() ? std::string() : data + "/logs";  // no home: no log files
  }());
  return LOG_DIR;
}

void log(Level level, std::string_view message) noexcept {
  try {
    to_stderr(fmt::format("[{}] {}\n", level_name(level), message));
    OpenLog* open = LOGGER.load(std::memory_order_acquire);
    if (open == nullptr) return;
    const std::string line = fmt::format("[{}] [{}] {}\n", timestamp_now(), level_name(level), message);
    std::lock_guard lock(open->mu);
    write_all(open->fd, line);
  } catch (...) {
    // A log call never fails its caller.
  }
}

void init() { init_with_version(kVersion); }

void init_with_version(std::string_view version) {
  std::lock_guard init_lock(init_mutex());
  if (LOGGER.load(std::memory_order_acquire) != nullptr) return;
  const std::string dir = log_dir();
  if (dir.empty()) return;  // no home: messages go to standard error only
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    to_stderr(fmt::format("警告: 无法创建日志目录 {}\n", quote_path(dir)));
    return;
  }
  const time_t now = ::time(nullptr);
  prune(dir, now > 604800 ? now - 604800 : 0);

  const std::string file = dir + "/quorsel_" + local_date_today() + ".log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    to_stderr(fmt::format("警告: 无法打开日志文件 {}: {}\n", quote_path(file), os_error_text(err)));
    return;
  }
  auto* open = new OpenLog;
  open->fd = fd;
  LOGGER.store(open, std::memory_order_release);
  infof("========== quorsel v{} 启动 | {} {} | 日志 {} ==========", version, kOsName, kArch, file);
  PREVIOUS_TERMINATE = std::set_terminate(on_terminate);
}

std::optional<std::string> latest_log_file() {
  const std::string dir = log_dir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::string best;
  // By name alone: a folder named like the newest log is the newest entry,
  // and reading it fails where it is read.
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (is_log_name(name) && name > best) best = name;
  }
  ::closedir(d);
  if (best.empty()) return std::nullopt;
  return dir + "/" + best;
}

void flush() noexcept {
  OpenLog* open = LOGGER.load(std::memory_order_acquire);
  if (open == nullptr) return;
  std::lock_guard lock(open->mu);
  ::fsync(open->fd);
}

void panic(std::string_view place, std::string_view what) noexcept {
  try {
    log(Level::Panic, fmt::format("PANIC: {} at {}", what, place));
  } catch (...) {
  }
  log_backtrace();
}

void set_thread_name(std::string_view name) noexcept {
  char buf[16];
  const size_t n = std::min(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace quorsel::core::base::logger
