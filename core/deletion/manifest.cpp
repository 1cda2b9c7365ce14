#include "core/deletion/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/atomic_write.hpp"
#include "core/base/fault_points.hpp"
#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/trash.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::manifest {
namespace {

constexpr std::string_view kPendingSuffix = ".pending.json";
constexpr std::string_view kFinalSuffix = ".json";
constexpr std::string_view kInterruptedSuffix = ".interrupted.json";
constexpr std::string_view kRecordsSuffix = ".trash-records";
constexpr unsigned kIdCandidates = 1000;
// An empty pending manifest this old was claimed by a run that never wrote it.
constexpr auto kEmptyPendingAge = std::chrono::minutes(1);

// Pending manifests of runs still in progress in this process (their paths),
// each with its file kept open under an exclusive flock, so that a recovery
// in another process sees the run as going on too. The mutex is held while a
// pending file is claimed and registered, and while one is examined for
// marking, so a recovery never takes a manifest being written.
struct InFlight {
  std::mutex mu;
  std::map<std::string, base::UniqueFd> paths;
};
InFlight& IN_FLIGHT() {
  static auto& f = *new InFlight;
  return f;
}

uint64_t now_secs() { return base::atomic_write::now_ns() / 1000000000u; }

// Unchanged for at least a minute (a time in the future is not).
bool stale(const struct stat& st, std::chrono::system_clock::time_point now) {
  const std::chrono::system_clock::time_point mtime{std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  return mtime <= now && now - mtime >= kEmptyPendingAge;
}

bool exists_nofollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

struct Texts {
  const char* folder;
  const char* id;
  const char* write;
};
constexpr Texts kPendingTexts{"备份清单目录创建失败，待删快照不记录", "待删快照 id 分配失败，不记录快照",
                              "待删快照写入失败"};
constexpr Texts kFinalTexts{"备份清单目录创建失败，本次删除不记录清单", "备份清单 id 分配失败，本次删除不记录清单",
                            "备份清单写入失败，本次删除不记录"};

std::optional<std::string> write_manifest(std::vector<BackupEntry> entries, bool pending) {
  if (entries.empty()) return std::nullopt;
  const Texts& texts = pending ? kPendingTexts : kFinalTexts;
  const std::string dir = backup_dir();
  if (dir.empty()) {
    base::logger::warn(texts.folder);
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    base::logger::warn(texts.folder);
    return std::nullopt;
  }
  const uint64_t secs = now_secs();
  std::optional<ClaimedManifest> claim;
  std::string file;
  {
    auto& flight = IN_FLIGHT();
    std::lock_guard guard(flight.mu);
    claim = claim_manifest_file(dir, secs, pending);
    if (claim) {
      file = base::path::join(dir, claim->id + std::string(pending ? kPendingSuffix : kFinalSuffix));
      if (pending) {
        // A recovery elsewhere may hold it for an instant (and leave it alone: it is empty).
        ::flock(claim->file.get(), LOCK_EX);
        flight.paths[base::path::normalize(file)] = base::UniqueFd(::fcntl(claim->file.get(), F_DUPFD_CLOEXEC, 0));
      }
    }
  }
  if (!claim) {
    base::logger::warn(texts.id);
    return std::nullopt;
  }
  BackupManifest m{claim->id, secs, "macos", std::move(entries)};
  const bool written = write_claimed_manifest(claim->file.get(), m);
  claim->file.reset();
  if (!written) {
    base::logger::warn(texts.write);
    ::unlink(file.c_str());
    if (pending) {
      std::lock_guard guard(IN_FLIGHT().mu);
      IN_FLIGHT().paths.erase(base::path::normalize(file));
    }
    return std::nullopt;
  }
  return claim->id;
}

}  // namespace

std::string manifest_text(const BackupManifest& m) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const BackupEntry& e : m.entries) {
    nlohmann::ordered_json j;
    j["path"] = e.path;
    j["size_bytes"] = e.size_bytes;
    j["category"] = e.category;
    j["restorable"] = e.restorable;
    j["trash_name"] = e.trash_name;
    j["trash_dir"] = e.trash_dir;
    entries.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["created_at"] = m.created_at;
  j["platform"] = m.platform;
  j["entries"] = std::move(entries);
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string backup_dir() {
  const std::string data = base::home::data_dir();
  return data.empty() ? std::string() : base::path::join(data, "backups");
}

std::string trash_dir() { return base::path::text(platform::trash::home_trash_files_dir()); }

std::string claim_trash_name(std::string_view trash, std::string_view p) {
  if (trash.empty()) return {};
  const auto name = base::path::file_name(p);
  if (!name) return {};
  const std::string text = base::path::text(*name);
  if (text.empty()) return {};
  struct stat st {};
  if (::stat(base::path::join(trash, text).c_str(), &st) == 0) return {};
  return text;
}

std::optional<ClaimedManifest> claim_manifest_file(std::string_view folder, uint64_t secs, bool pending) {
  const std::string_view own_suffix = pending ? kPendingSuffix : kFinalSuffix;
  for (unsigned k = 0; k < kIdCandidates; ++k) {
    const std::string id = k == 0 ? std::to_string(secs) : fmt::format("{}-{}", secs, k);
    // Any other file of the id holds it.
    const auto held = [&] {
      for (const std::string_view suffix : {kPendingSuffix, kFinalSuffix, kInterruptedSuffix, kRecordsSuffix}) {
        if (suffix != own_suffix && exists_nofollow(base::path::join(folder, id + std::string(suffix)))) return true;
      }
      return false;
    };
    if (held()) continue;
    const std::string own = base::path::join(folder, id + std::string(own_suffix));
    base::UniqueFd fd(::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno != EEXIST) return std::nullopt;
      continue;
    }
    // A recovery may have moved that id's pending manifest to its
    // interrupted name between the look and the creation.
    base::fault_points::reach("manifest.claimed");
    if (held()) {
      ::unlink(own.c_str());
      continue;
    }
    return ClaimedManifest{id, std::move(fd)};
  }
  return std::nullopt;
}

bool write_claimed_manifest(int fd, const BackupManifest& manifest) {
  try {
    return base::file_io::write_all(fd, manifest_text(manifest)).ok();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> record_pending(std::vector<BackupEntry> entries) {
  return write_manifest(std::move(entries), /*pending=*/true);
}

std::optional<std::string> record(std::vector<BackupEntry> entries) {
  return write_manifest(std::move(entries), /*pending=*/false);
}

void finalize_pending(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return;
  }
  // The log first: a pending manifest's records log is there as long as it is.
  ::unlink(records_log_path(backup_dir(), id).c_str());
  const std::string file = base::path::join(backup_dir(), std::string(id) + std::string(kPendingSuffix));
  if (::unlink(file.c_str()) != 0) base::logger::warnf("待删快照清除失败（可手动删除）: {}", text::lossy_utf8(id));
  std::lock_guard guard(IN_FLIGHT().mu);
  IN_FLIGHT().paths.erase(base::path::normalize(file));
}

std::string records_log_path(std::string_view folder, std::string_view id) {
  return base::path::join(folder, std::string(id) + std::string(kRecordsSuffix));
}

std::string pending_path(std::string_view folder, std::string_view id) {
  return base::path::join(folder, std::string(id) + std::string(kPendingSuffix));
}

std::string interrupted_path(std::string_view folder, std::string_view id) {
  return base::path::join(folder, std::string(id) + std::string(kInterruptedSuffix));
}

size_t mark_interrupted_pending_in(std::string_view folder,
                                   const std::function<void(const std::string& id)>& on_interrupted) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(std::string(folder).c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  } else {
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  size_t count = 0;
  for (const std::string& name : names) {
    if (name.size() <= kPendingSuffix.size() || !name.ends_with(kPendingSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kPendingSuffix.size());
    if (id.find('\\') != std::string::npos) continue;
    const std::string from = base::path::join(folder, name);
    auto& flight = IN_FLIGHT();
    std::lock_guard guard(flight.mu);
    if (flight.paths.count(base::path::normalize(from)) != 0) continue;  // its run is still going
    // A run of another process holds its manifest locked. An empty file is
    // one being created, unless it has stayed empty for a minute: then the
    // run that claimed it ended before writing it.
    const base::UniqueFd held(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (held) {
      struct stat st {};
      if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(held.get(), &st) != 0) continue;
      if (st.st_size == 0 && !stale(st, now)) continue;
      if (on_interrupted) on_interrupted(id);
    }
    // The id's own interrupted name, else the first free numbered one.
    for (unsigned n = 1; n < kIdCandidates; ++n) {
      const std::string marked = n == 1 ? id : fmt::format("{}.{}", id, n);
      const std::string to = base::path::join(folder, marked + std::string(kInterruptedSuffix));
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        base::logger::warnf("[gc] 上次清理未完成，待删快照留证为 {}.interrupted.json", text::lossy_utf8(marked));
        ++count;
        break;
      }
      if (errno != EEXIST) break;
    }
  }
  return count;
}

}  // namespace quorsel::core::deletion::manifest
