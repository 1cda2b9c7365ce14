#include "core/deletion/delete_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/platform.hpp"

namespace quorsel::core::deletion {

std::string deletion_log_time(std::time_t t) {
  // tzset() first: like a `date` started now, follow TZ as it stands (glibc's
  // localtime_r alone keeps the zone it read the first time).
  ::tzset();
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return "unknown";
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  if (n == 0) return "unknown";
  return std::string(buf, n);
}

std::string deletion_log_line(std::string_view time, std::string_view p, std::string_view category, bool success,
                              std::optional<std::string_view> error) {
  // Every field is escaped as the application log escapes its messages, so
  // one call always writes one line, whatever a name holds.
  std::string line = "[";
  line.append(base::logger::escape_line(time)).append("] ").append(success ? "OK" : "FAIL").append(" [");
  line.append(base::logger::escape_line(category)).append("] path=").append(base::logger::escape_line(p));
  if (error) line.append(" error=").append(base::logger::escape_line(*error));
  line.push_back('\n');
  return line;
}

DeletionLogPlace deletion_log_place() {
  if (const auto home = base::home::env_home()) return {base::path::join(*home, ".quorsel"), false};
  // No usable HOME: the account's own home; with none, no deletion log, never
  // one in a shared folder or another account's home.
  const std::string data = base::home::data_dir();
  return {data, false};
}

bool append_deletion_line(const std::string& file, std::string_view line, bool owned_only) {
  // O_NONBLOCK: a FIFO planted under the name must not hold the caller.
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (owned_only && st.st_uid != ::geteuid()) return false;
  if (line.ends_with('\n')) line.remove_suffix(1);
  return base::file_io::append_line(fd.get(), line).ok();
}

void log_deletion(std::string_view p, std::string_view category, bool success, std::optional<std::string_view> error) {
  try {
    const DeletionLogPlace place = deletion_log_place();
    if (place.dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(place.dir, ec);
    const std::string line = deletion_log_line(deletion_log_time(std::time(nullptr)), p, category, success, error);
    append_deletion_line(base::path::join(place.dir, "delete.log"), line, place.shared);
  } catch (...) {
  }
}

}  // namespace quorsel::core::deletion
