#include "core/platform/macos_trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QStandardPaths>
#include <QString>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/platform.hpp"

namespace quorsel::core::platform::macos_trash {
namespace {

std::string from_qstring(const QString& s) {
  const QByteArray bytes = QFile::encodeName(s);
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString to_qstring(const std::string& s) {
  return QFile::decodeName(QByteArray(s.data(), static_cast<qsizetype>(s.size())));
}

// The folder the home Trash lies in: $XDG_DATA_HOME when it is absolute
// (a relative one is ignored), else .local/share in HOME, or in the
// account's home when HOME is unset or not absolute. Empty when no absolute
// folder results.
std::string data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && path::is_absolute(xdg)) return path::normalize(xdg);
  const char* home = std::getenv("HOME");
  const std::string base = home != nullptr && path::is_absolute(home) ? std::string(home) : real_home_dir();
  return path::is_absolute(base) ? path::join(path::normalize(base), ".local/share") : std::string();
}

// True when the file manager would use the same home Trash (it takes a
// relative $XDG_DATA_HOME as it is, and "/" for a missing HOME).
bool file_manager_agrees(const std::string& data) {
  return path::same(from_qstring(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)), data);
}

// The account's home Trash, its "files" and "info" folders made when missing.
// Made beforehand so that a Trash that cannot be set up is a refusal: left to
// itself, the file manager then moves the path below the current folder.
// Answers 0 or the errno.
int ensure_home_trash(std::string& trash) {
  const std::string data = data_home();
  if (data.empty()) return ENOENT;
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) return ec.value();
  trash = path::join(data, "Trash");
  for (const std::string& dir : {trash, trash + "/files", trash + "/info"}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

// The Path= value of a .trashinfo file: bytes outside the unreserved set and
// "/" written as %XX.
std::string percent_encoded(std::string_view p) {
  std::string out;
  for (const unsigned char c : p) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  char buf[32] = "";
  if (::localtime_r(&now, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Moves the directory entry at `p` itself (a symbolic link is not followed)
// into the home Trash `trash`: claims a free name by creating its .trashinfo
// exclusively, then renames without replacing anything. Answers 0 or the
// errno; `trashed` receives the entry's new path.
int move_entry_to_trash(const std::string& p, const std::string& trash, std::string& trashed) {
  const auto name = path::file_name(p);
  if (!name) return EINVAL;
  std::string absolute = p;
  if (!path::is_absolute(p)) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return ec.value();
    absolute = path::join(cwd.native(), p);
  }
  const std::string info = path::normalize(absolute);
  const std::string contents =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", percent_encoded(info), local_time_now());
  const std::string files_dir = trash + "/files/";
  const std::string info_dir = trash + "/info/";
  for (unsigned n = 1; n <= 1000; ++n) {
    const std::string candidate = n == 1 ? *name : fmt::format("{}.{}", *name, n);
    const std::string info_file = info_dir + candidate + ".trashinfo";
    const int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    const int write_err = errno;
    ::close(fd);
    if (!written) {
      ::unlink(info_file.c_str());
      return write_err != 0 ? write_err : EIO;
    }
    const std::string target = files_dir + candidate;
    if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      trashed = target;
      return 0;
    }
    const int err = errno;
    ::unlink(info_file.c_str());
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

std::optional<int64_t> system_move(const std::string& p, std::string& trashed) {
  std::string trash;
  if (const int err = ensure_home_trash(trash); err != 0) return err;
  // The file manager checks that the path exists by following symbolic links
  // (so it refuses a dangling one) and takes file names as UTF-8 (so a name
  // that is not would come back as other bytes): such entries are moved here,
  // and so is everything when it would pick another home Trash.
  struct stat st {};
  const bool is_link = ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  const QString name = to_qstring(p);
  if (is_link || from_qstring(name) != p || !file_manager_agrees(data_home())) {
    const int err = move_entry_to_trash(p, trash, trashed);
    return err == 0 ? std::nullopt : std::optional<int64_t>(err);
  }
  QFile file(name);
  if (!file.moveToTrash()) return static_cast<int64_t>(file.error());
  // The file manager names the entry after its new place in the Trash (the
  // home Trash, or the Trash at the top of the path's own volume).
  trashed = from_qstring(file.fileName());
  return std::nullopt;
}

// No second route exists here: the request fails as soon as it is made.
void system_recycle(const std::string&, const RecycleDone& done) { done(static_cast<int64_t>(ENOSYS)); }

// What the waiter and the recycle request share; it lives as long as the
// last of them, so a late answer never writes into freed memory.
struct RecycleState {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<bool> moved;
  bool abandoned = false;  // the waiter gave up
};

}  // namespace

const TrashBackend& system_backend() {
  static const TrashBackend& SYSTEM = *new TrashBackend{system_move, system_recycle};
  return SYSTEM;
}

std::string home_trash_dir() {
  const std::string data = data_home();
  return data.empty() ? std::string() : path::join(data, "Trash");
}

std::string home_trash_files_dir() {
  const std::string trash = home_trash_dir();
  return trash.empty() ? std::string() : path::join(trash, "files");
}

bool is_main_thread() { return ::gettid() == ::getpid(); }

Trashed move_to_trash(std::string_view path_view, std::chrono::milliseconds wait, const TrashBackend& backend) {
  if (path_view.find('\0') != std::string_view::npos) return {};  // no such path can exist
  const std::string p(path_view);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 && ::lstat(p.c_str(), &st) != 0) return {};
  const std::string shown = path::text(p);

  if (path_on_readonly_volume(p)) {
    logger::warnf("目标位于只读卷，跳过废纸篓（不触发系统对话框）: {}", shown);
    return {};
  }

  std::string trashed;
  const std::optional<int64_t> refused = backend.move(p, trashed);
  if (!refused) return {true, path::file_name(trashed).value_or("")};
  logger::warnf("[trash] NSFileManager 静默回收失败（错误码 {}），改走系统授权回收: {}", *refused, shown);

  if (is_main_thread()) {
    logger::warn("[trash] 系统授权回收不能在主线程发起/等待，已保留文件");
    return {};
  }

  auto state = std::make_shared<RecycleState>();
  backend.recycle(p, [state, shown](std::optional<int64_t> error) {
    {
      std::lock_guard lock(state->mutex);
      if (state->moved) return;
      if (error) logger::warnf("[trash] 系统授权回收未完成（错误码 {}，多为用户取消/拒绝授权）: {}", *error, shown);
      if (state->abandoned) {
        logger::warnf("[trash] 等待超时后才收到系统授权回收结果（{}）: {}", error ? "未完成" : "已移入废纸篓", shown);
      }
      state->moved = !error;
    }
    state->answered.notify_all();
  });

  std::unique_lock lock(state->mutex);
  if (!state->answered.wait_for(lock, wait, [&] { return state->moved.has_value(); })) {
    state->abandoned = true;
    lock.unlock();
    logger::warnf("[trash] 等待系统授权回收超时（{}s），保留文件: {}",
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(), shown);
    return {};
  }
  return {*state->moved, {}};  // the recycle does not say where the entry went
}

}  // namespace quorsel::core::platform::macos_trash
