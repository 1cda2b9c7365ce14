#pragma once
// Whole-buffer reads and writes on file descriptors, retried on EINTR and
// short transfers. Errors are the system's error text.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "types/result.hpp"

namespace quorsel::core::base::file_io {

// Writes all of `data` at the current offset (or the end, with O_APPEND).
// One write(2) call unless the kernel takes less.
Result<void> write_all(int fd, std::string_view data);

// Appends `line` and a line feed to the file `fd`, open with O_APPEND and
// read access, in one write. When the file's last byte is not a line feed (a
// writer died mid-line), one goes first, so a torn line never swallows this
// one.
Result<void> append_line(int fd, std::string_view line);

// Writes all of `data` at `offset`.
Result<void> pwrite_all(int fd, std::string_view data, off_t offset);

// Everything from offset 0 to the end.
Result<std::string> read_fd(int fd);

// The whole file at `path` (symbolic links followed).
Result<std::string> read_file(const std::string& path);

// The whole of a regular file of at most `max_bytes`, for files that anyone
// may have replaced: opened with O_NONBLOCK (a FIFO never holds the caller),
// checked on the open descriptor to be a regular file, and read no further
// than one byte past the cap (a link to /dev/zero ends at once). With
// `follow_links` false a final symbolic link is refused. The error texts:
// the system's for an open or read failure, "not a regular file",
// "file too large".
Result<std::string> read_regular_file(const std::string& path, size_t max_bytes, bool follow_links = true);

}  // namespace quorsel::core::base::file_io
