/*
 * Lists, reads and reveals the files of the log folder. A name from the page must first pass the
 * name test, then the joined path must lead to a regular file, before `read_tail` opens it. The
 * type is tested once more on the open descriptor, the end of the file is read and cut to whole
 * lines, and the text leaves as valid UTF-8.
 */
#include "shell/commands/logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/opener.hpp"
#include "shell/commands/system.hpp"
#include "types/text.hpp"

namespace quorsel::shell::commands {

namespace {

constexpr std::string_view kNoLog = "没有可查看的日志文件";

bool regular_following(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_failed(int err) { return fmt::format("读取日志失败: {}", std::strerror(err)); }

// The last min(size, kLogReadLimit) bytes of the file at `file` and its size,
// read through a non-blocking descriptor that must be a regular file.
Result<std::string> read_tail(const std::string& file) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be tested.
  // Testing the descriptor rather than the path describes the very file that is read, even if the
  // path is replaced meanwhile.
  const core::base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Err{read_failed(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{read_failed(errno)};
  if (S_ISDIR(st.st_mode)) return Err{read_failed(EISDIR)};
  if (!S_ISREG(st.st_mode)) return Err{read_failed(EINVAL)};
  const uint64_t size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  // A file of 600000 bytes is read from offset 75712, which leaves exactly 524288 bytes.
  const uint64_t from = size > kLogReadLimit ? size - kLogReadLimit : 0;
  std::string window(size - from, '\0');
  size_t got = 0;
  // `pread` may deliver less than asked, so the loop goes on until the window is full; an
  // interrupted call is repeated.
  while (got < window.size()) {
    const ssize_t n = ::pread(fd.get(), window.data() + got, window.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{read_failed(errno)};
    if (n == 0) break;  // shortened meanwhile
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero filling that remains when the file became shorter.
  window.resize(got);
  // `log_tail` returns a view into `window`, which ends with this function, so the text is copied.
  return std::string(log_tail(window, size));
}

}  // namespace

bool readable_log_name(std::string_view name) {
  if (!core::base::logger::is_log_name(name)) return false;
  // The name is joined to the log folder, and a separator or ".." could lead out of it.
  if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
  // A NUL would cut the name the system opens; no control byte belongs in one.
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where `char` is signed, UTF-8 bytes such as 0xE4 are negative and would pass for control
    // bytes without the cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// A window cut from a longer file usually starts inside a line, so "rt\nnext\n" is answered as
// "next\n". A line that happens to start exactly at the window is dropped too.
std::string_view log_tail(std::string_view window, uint64_t size) {
  if (size <= kLogReadLimit) return window;
  const size_t nl = window.find('\n');
  return nl == std::string_view::npos ? std::string_view() : window.substr(nl + 1);
}

std::vector<LogFileDto> logs_list() {
  std::vector<LogFileDto> out;
  const std::string dir = core::base::logger::log_dir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  // This descriptor belongs to `d` and is closed by `closedir`.
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    std::string name = text::lossy_utf8(e->d_name);
    if (!core::base::logger::is_log_name(name)) continue;
    struct stat st {};
    // The lookup uses the raw name, as the converted one may match no entry. A failed lookup lists
    // the file with size 0.
    const uint64_t size = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > 0
                              ? static_cast<uint64_t>(st.st_size)
                              : 0;
    out.push_back({std::move(name), size});
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(), [](const LogFileDto& a, const LogFileDto& b) { return a.name > b.name; });
  return out;
}

Result<std::string> logs_read(const std::optional<std::string>& name) {
  std::optional<std::string> file;
  if (!name) {
    file = core::base::logger::latest_log_file();
  } else if (readable_log_name(*name)) {
    const std::string candidate = core::base::path::join(core::base::logger::log_dir(), *name);
    if (regular_following(candidate)) file = candidate;
  }
  // A refused name, a missing file and an empty log folder all get the same answer.
  if (!file) return Err{std::string(kNoLog)};
  auto tail = read_tail(*file);
  if (!tail) return tail;
  return text::lossy_utf8(*tail);
}

Result<void> logs_reveal() {
  namespace op = core::platform::opener;
  const std::string dir = core::base::logger::log_dir();
  const auto latest = core::base::logger::latest_log_file();
  const auto opened = latest && regular_following(*latest) ? op::reveal(*latest) : op::open(dir);
  return opener_answer(opened, "无法打开访达: {}", "打开访达失败");
}

}  // namespace quorsel::shell::commands
