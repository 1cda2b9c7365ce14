#pragma once
// The process-wide application log and the guard every thread body and pool
// task runs under.
//
// Each line goes to standard error as "[LEVEL] message" and, once `init` has
// opened the day's file, to that file with a local time stamp in front. Each
// line is written with one write(2), so lines from many threads never tear.
//
// A line of the log is always one entry: messages carry names, paths and
// arguments from outside, so whatever in them could end a line or reorder
// one for some reader of the log is written as an escape. A backslash
// becomes "\\"; line feed, carriage return and tab "\n", "\r", "\t"; the
// other C0 controls, DEL, the C1 controls (U+0085 among them), the line and
// paragraph separators U+2028 and U+2029 and the bidirectional marks,
// embeddings, overrides and isolates "\uXXXX" (four upper-case hex digits);
// each byte of malformed UTF-8 "\xXX". So the file is valid UTF-8, and no
// text can pass for an escape or for a line of its own.

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace quorsel::core::base::logger {

enum class Level { Info, Warn, Error, Panic };

std::string_view level_name(Level level);  // "INFO", "WARN", "ERROR", "PANIC"

inline constexpr std::string_view kVersion = "0.4.5";

// Opens the logger with the program's version (see init_with_version).
void init();

// Opens the day's log file in the log folder, removing log files older than
// seven days first, writes the header line and chains a std::terminate
// handler that logs at PANIC. Opening happens at most once per process; after
// a failed attempt a later call tries again.
void init_with_version(std::string_view version);

// `text` escaped as above: one line, valid UTF-8, with no line break.
std::string escape_line(std::string_view text);

// Writes one line, the message escaped as above. Never throws.
void log(Level level, std::string_view message) noexcept;

inline void info(std::string_view m) noexcept { log(Level::Info, m); }
inline void warn(std::string_view m) noexcept { log(Level::Warn, m); }
inline void error(std::string_view m) noexcept { log(Level::Error, m); }

// The log folder: QUORSEL_LOG_DIR when set to an absolute path (read at
// every call; a relative one is refused with a WARN line), else
// <home>/.quorsel/logs. Not created here.
std::string log_dir();

// True for the name of a daily log file: "quorsel_", anything, ".log".
bool is_log_name(std::string_view name);

// The entry of the log folder with the greatest log name ("quorsel_*.log",
// by bytes), whatever its kind; none when there is none.
std::optional<std::string> latest_log_file();

template <class... A>
void infof(fmt::format_string<A...> f, A&&... a) noexcept {
  try { log(Level::Info, fmt::format(f, std::forward<A>(a)...)); } catch (...) {}
}
template <class... A>
void warnf(fmt::format_string<A...> f, A&&... a) noexcept {
  try { log(Level::Warn, fmt::format(f, std::forward<A>(a)...)); } catch (...) {}
}
template <class... A>
void errorf(fmt::format_string<A...> f, A&&... a) noexcept {
  try { log(Level::Error, fmt::format(f, std::forward<A>(a)...)); } catch (...) {}
}

// Flushes the day's file to disk.
void flush() noexcept;

// Logs an escaping exception at PANIC: its message and `place`, then a
// backtrace when the environment asks for one (QUORSEL_BACKTRACE=1).
void panic(std::string_view place, std::string_view what) noexcept;

// Runs `fn()`; an exception escaping it is logged as a panic at `place` and
// swallowed. Returns true when `fn` returned normally.
template <class F>
bool run_guarded(std::string_view place, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (const std::exception& e) {
    panic(place, e.what());
  } catch (...) {
    panic(place, "unknown exception");
  }
  return false;
}

// Sets the calling thread's name (at most 15 bytes are kept by the kernel).
void set_thread_name(std::string_view name) noexcept;

// Starts a named thread whose body runs guarded. The callable is moved into
// the thread, so it must own what it uses.
template <class F>
std::thread spawn(std::string name, F fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    set_thread_name(name);
    run_guarded(name, fn);
  });
}

// As `spawn`, detached.
template <class F>
void spawn_detached(std::string name, F fn) {
  spawn(std::move(name), std::move(fn)).detach();
}

// Runs `fn` guarded on a detached thread of its own, for work whose caller
// relies on it running (a stream someone reads until it closes): when no
// thread can be created, logs at PANIC and stops the process. What `fn`
// holds is released when the thread ends.
template <class F>
void start_detached_or_stop(std::string place, F fn) {
  try {
    std::thread([place, fn = std::move(fn)]() mutable { run_guarded(place, fn); }).detach();
  } catch (const std::system_error& e) {
    panic(place, std::string("no thread could be started: ") + e.what());
    std::abort();
  }
}

}  // namespace quorsel::core::base::logger
