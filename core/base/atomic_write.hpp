#pragma once
// Replaces a file whole: the bytes go to a uniquely named temporary file beside
// it (created exclusively, written, flushed to disk), which is then renamed
// over the target, after which the folder is flushed too. A reader sees the
// old file or the new one, never a half-written one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace quorsel::core::base::atomic_write {

// Nanoseconds since the Unix epoch (0 before it); part of the temporary name.
uint64_t now_ns();

// The temporary name for `file_name`: ".{file}.tmp.{pid}.{nanos}.{attempt}".
std::string temp_name(std::string_view file_name, long pid, uint64_t nanos, unsigned attempt);

// True when `name` is a temporary name of `file_name` as temp_name makes them.
bool is_temp_name(std::string_view name, std::string_view file_name);

// Removes the temporary files that writers of `target` left beside it (a
// writer killed between creating its temporary file and the rename): regular
// files of this user, named as temp_name makes them for the target's name,
// last modified more than `max_age` ago. Anything else is left alone;
// failures are ignored. Returns how many were removed.
size_t remove_stale_temps(std::string_view target, std::chrono::seconds max_age);

// Writes `bytes` to `path` as described above, creating the folder and its
// missing ancestors first. Up to 64 temporary names are tried; on any failure
// the temporary file is removed and the old file is left as it was. The error
// text names the path and the system's reason. `clock` is a test seam.
Result<void> atomic_write(std::string_view path, std::string_view bytes, uint64_t (*clock)() = now_ns);

}  // namespace quorsel::core::base::atomic_write
