/*
 * Reads the size and available space of the root volume from the output of df, and tells whether a
 * path lies on a read-only mount. disk_info runs the command and hands its text to
 * disk_info_from_df, which holds all the parsing and touches no disk. Both give {0, 0} when no
 * figures can be had, so a total of zero means unknown.
 */
#include <sys/statvfs.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/platform/platform.hpp"
#include "types/text.hpp"

namespace quorsel::core::platform {
namespace {

// `field` as a count of 1024-byte blocks, in bytes; none when it is not a
// plain unsigned decimal number or the product does not fit.
std::optional<uint64_t> kib_to_bytes(std::string_view field) {
  if (field.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(value, 1024u, &bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::pair<uint64_t, uint64_t> disk_info_from_df(std::string_view output) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = quorsel::text::split_ascii_space(line);
    if (fields.size() < 4) continue;
    // The header row drops out here, because its second and fourth words are not plain numbers;
    // the first row with two valid counts wins. "/dev/disk1 100 40 60" gives {102400, 61440}.
    const auto total = kib_to_bytes(fields[1]);
    const auto available = kib_to_bytes(fields[3]);
    if (total && available) return {*total, *available};
  }
  return {0, 0};
}

std::pair<uint64_t, uint64_t> disk_info() {
  base::process::Options options;
  options.c_locale = true;
  const auto result = base::process::run({"df", "-k", "/"}, options);
  if (!result.started()) return {0, 0};
  return disk_info_from_df(text::lossy_utf8(result.out));
}

bool path_on_readonly_volume(std::string_view path) {
  // c_str() ends at the first NUL, so without this test statvfs would be asked about a shorter
  // path than the one given.
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string p(path);
  struct statvfs info {};
  if (::statvfs(p.c_str(), &info) != 0) return false;
  return (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace quorsel::core::platform
