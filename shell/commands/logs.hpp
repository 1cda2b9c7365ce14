#pragma once
// The logs window: the daily log files of the log folder, the newest part of
// one of them, and the log folder shown in the file browser. Only reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.hpp"

namespace quorsel::shell::commands {

// The most "logs_read" answers of one file.
inline constexpr uint64_t kLogReadLimit = 524288;

struct LogFileDto {
  std::string name;
  uint64_t size_bytes = 0;

  bool operator==(const LogFileDto&) const = default;
};

template <class Json>
void to_json(Json& j, const LogFileDto& f) {
  j = Json::object();
  j["name"] = f.name;
  j["size_bytes"] = f.size_bytes;
}

// True for a name "logs_read" may open: a log name ("quorsel_…​.log", at least
// 12 bytes) with no "/", "\", ".." or control byte in it.
bool readable_log_name(std::string_view name);

// The tail "logs_read" answers of a file of `size` bytes whose last
// min(size, kLogReadLimit) bytes are `window`: all of a file within the limit,
// else what follows the first line feed of the window (nothing without one).
std::string_view log_tail(std::string_view window, uint64_t size);

// "logs_list": the log names of the log folder with their own lengths (a
// link not followed), newest name first; empty when the folder cannot be
// listed.
std::vector<LogFileDto> logs_list();

// "logs_read": the tail of the named log file, or of the newest one. Reads
// only the last kLogReadLimit bytes.
Result<std::string> logs_read(const std::optional<std::string>& name);

// "logs_reveal": the newest log file shown in its folder, else the log folder.
Result<void> logs_reveal();

}  // namespace quorsel::shell::commands
