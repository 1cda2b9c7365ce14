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
#include <span>
#include <vector>

#include "core/base/home.hpp"
#include "types/text.hpp"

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

// Whether a log line shows `cp` as its escape: it could end the line for
// some reader (C0 and C1 controls, DEL, U+2028, U+2029) or reorder what
// follows (the bidirectional marks, embeddings, overrides and isolates).
bool escaped_in_log(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

char32_t decode_utf8(std::string_view seq) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(seq[k])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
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

// Writes each message as an entry of its own, all of them with one write(2)
// to either output, so no other thread's line comes between them.
void log_entries(Level level, std::span<const std::string_view> messages) noexcept {
  try {
    std::vector<std::string> lines;
    lines.reserve(messages.size());
    for (const auto m : messages) lines.push_back(escape_line(m));
    std::string err;
    for (const auto& l : lines) err += fmt::format("[{}] {}\n", level_name(level), l);
    to_stderr(err);
    OpenLog* open = LOGGER.load(std::memory_order_acquire);
    if (open == nullptr) return;
    const std::string stamp = timestamp_now();
    std::string file;
    for (const auto& l : lines) file += fmt::format("[{}] [{}] {}\n", stamp, level_name(level), l);
    std::lock_guard lock(open->mu);
    write_all(open->fd, file);
  } catch (...) {
    // A log call never fails its caller.
  }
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
    // One entry for the heading and one for each frame.
    std::vector<std::string> lines{"Backtrace:"};
    for (int k = 0; k < n; ++k) lines.push_back(fmt::format("{:4}: {}", k, symbols[k]));
    std::free(symbols);  // NOLINT: allocated by backtrace_symbols
    const std::vector<std::string_view> entries(lines.begin(), lines.end());
    log_entries(Level::Panic, entries);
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

std::string escape_line(std::string_view message) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    const int n = text::utf8_sequence_at(message, i);
    if (n < 0) {
      for (size_t end = i + static_cast<size_t>(-n); i < end; ++i) {
        const auto b = static_cast<unsigned char>(message[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      continue;
    }
    const std::string_view seq = message.substr(i, static_cast<size_t>(n));
    i += seq.size();
    const char32_t cp = decode_utf8(seq);
    if (cp == '\\') {
      out.append("\\\\");
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (escaped_in_log(cp)) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
    } else {
      out.append(seq);
    }
  }
  return out;
}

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

void log(Level level, std::string_view message) noexcept { log_entries(level, {&message, 1}); }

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
