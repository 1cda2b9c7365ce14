/*
 * Decides whether a chat application's data must stay protected, and measures what fills its
 * documents folder. Protection compares a table row's identifier with those read from the
 * installed bundles, and doubt counts as installed. The measurement runs from analyze, which
 * resolves the folder, through walk_classify, which runs the walk on the background pool, to
 * list_one, which reads one folder, tallies its files and feeds its subfolders back as new work.
 * Each thread adds to its own tally, merged once the walk has ended; the record of files with
 * several names is shared under a mutex.
 */
#include "core/scanners/im_data.hpp"

#include <fmt/format.h>

#include "core/apps/uninstall.hpp"

namespace quorsel::core::scanners::im_data {

const std::array<ImApp, 4> IM_APPS = {{
    {"com.tencent.xinWeChat", "微信", "微信「设置 → 通用 → 存储空间」"},
    {"com.tencent.qq", "QQ", "QQ「设置 → 通用 → 存储空间」"},
    {"com.tencent.WeWorkMac", "企业微信", "企业微信「设置 → 通用 → 存储空间」"},
    {"com.tencent.workbuddy.mac", "企业微信", "企业微信「设置 → 通用 → 存储空间」"},
}};

std::optional<ImApp> im_app(std::string_view bundle_id) {
  for (const auto& row : IM_APPS) {
    if (row.bundle_id == bundle_id) return row;
  }
  return std::nullopt;
}

InstalledBundleIds installed_bundle_ids(const std::vector<std::string>& bundles) {
  InstalledBundleIds out;
  for (const auto& bundle : bundles) {
    if (auto id = apps::uninstall::get_bundle_id(bundle)) {
      // Two copies of one application give the same identifier, which the set keeps once.
      out.ids.insert(std::move(*id));
    } else {
      out.complete = false;
    }
  }
  return out;
}

InstalledBundleIds installed_bundle_ids() { return installed_bundle_ids(apps::uninstall::collect_app_paths()); }

std::string im_protection_reason(const ImApp& app) {
  return fmt::format("{}仍在使用：聊天记录与收发文件受保护，建议在{}内清理或在访达中自行处理", app.name, app.storage_hint);
}

std::optional<std::string> im_data_protection(const ImApp& app, const InstalledBundleIds& installed) {
  // With one unreadable bundle among fifty, complete is false and the reason is returned even for
  // an identifier that is not in the set.
  if (installed.complete && !installed.ids.contains(app.bundle_id)) return std::nullopt;
  return im_protection_reason(app);
}

}  // namespace quorsel::core::scanners::im_data

// ---- the breakdown of a messaging application's documents folder ----

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for_each.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/bulkdir.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/same_file.hpp"
#include "core/platform/mounts.hpp"
#include "core/safety/fold.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanners::im_data {

// Indexed by the numeric value of PartKind, so rows and enum must keep the same order; moving one
// alone would put bytes under the wrong label.
const std::array<PartInfo, kPartKinds> PART_INFO = {{
    {"db", "消息数据库（聊天记录索引）"},
    {"video", "视频"},
    {"image", "图片与表情"},
    {"file", "收到的文件"},
    {"backup", "聊天备份"},
    {"cache", "缓存与日志"},
    {"other", "其它数据（设置、登录态等）"},
}};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The room left is found by subtraction, so the test itself cannot wrap. With a = 2^64 - 3 the
  // room is 2: b = 2 still adds normally, b = 3 is capped.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

void PartTally::add(PartKind kind, uint64_t bytes) {
  // The total is kept beside the parts, not derived from them, so once it saturates the parts may
  // add up to more.
  total = saturating_add(total, bytes);
  auto& part = parts[static_cast<size_t>(kind)];
  part = saturating_add(part, bytes);
}

void PartTally::add(const PartTally& other) {
  total = saturating_add(total, other.total);
  for (size_t k = 0; k < kPartKinds; ++k) parts[k] = saturating_add(parts[k], other.parts[k]);
}

std::optional<ImApp> im_app_for_docs_path(const std::string& path) {
  const auto resolved = base::path::canonical(path);
  // A path that cannot be resolved is compared as passed in. The home has no such fallback:
  // without a resolved home no row is found.
  const std::string& p = resolved ? *resolved : path;
  const auto home = engine::fs_guard::scanner_home();
  if (!home || home->empty()) return std::nullopt;
  const auto real_home = base::path::canonical(*home);
  if (!real_home) return std::nullopt;
  const std::string containers = base::path::join(*real_home, "Library/Containers");
  if (!base::path::strictly_under(p, containers)) return std::nullopt;
  const auto all = base::path::components(p);
  const size_t base = base::path::components(containers).size();
  // Exactly three components must follow the containers folder. For
  // <containers>/com.tencent.qq/Data/Documents they are the identifier, Data and Documents; a
  // folder inside Documents gives base + 4 and is refused. This check also keeps the indexing
  // below in range.
  if (all.size() != base + 3) return std::nullopt;
  const std::string_view id = all[base];
  if (!text::is_valid_utf8(id) || all[base + 1] != "Data" || all[base + 2] != "Documents") return std::nullopt;
  return im_app(id);
}

std::optional<PartKind> classify_dir(std::string_view name, bool in_msg) {
  // A name that is not valid UTF-8 becomes an empty string, which equals none of the rule names
  // and so stays unclassified.
  const std::string lower = text::is_valid_utf8(name) ? safety::fold::full_lower(name) : std::string();
  if (lower == "db_storage") return PartKind::Db;
  // These names are too common to mean anything elsewhere: "Video" directly inside msg gives
  // Video, while the same name in another folder matches no rule.
  if (in_msg) {
    if (lower == "file") return PartKind::File;
    if (lower == "video") return PartKind::Video;
    if (lower == "attach") return PartKind::Image;
  }
  if (lower == "backup" || lower == "backups") return PartKind::Backup;
  static constexpr std::array<std::string_view, 14> kCache = {
      "cache", "caches", "httpcache", "cachedir", "gpucache", "imagecache", "videocache",
      "webkit", "thumbnails", "tmp",  "temp",   "log",      "logs",       "tpreportplugincache"};
  for (std::string_view c : kCache) {
    if (lower == c) return PartKind::Cache;
  }
  return std::nullopt;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folders above a pending one, checked where the walk enters another mount.
struct Ancestor {
  // Device and inode are compared together, since an inode number can repeat on another device.
  uint64_t dev;
  uint64_t ino;
  std::shared_ptr<Ancestor> up;

  Ancestor(uint64_t d, uint64_t i, std::shared_ptr<Ancestor> u) : dev(d), ino(i), up(std::move(u)) {}
  Ancestor(const Ancestor&) = delete;
  Ancestor& operator=(const Ancestor&) = delete;
  // A long chain is let go link by link, not by one destructor calling the next.
  ~Ancestor() {
    // Emptying a link's up before the link dies leaves its destructor nothing to follow. The loop
    // stops at a link that is still held elsewhere; whoever drops it last releases the rest.
    auto next = std::move(up);
    while (next && next.use_count() == 1) next = std::move(next->up);
  }
};

// One folder still to list. Its parent's descriptor stays open until every
// child has opened its own; the root is opened by path.
struct Work {
  std::shared_ptr<const base::UniqueFd> parent;
  std::string path;
  // Once set, the kind holds for the whole subtree; it is empty while no folder on the way down
  // has matched a rule.
  std::optional<PartKind> inherited;
  std::shared_ptr<Ancestor> above;
  uint64_t parent_mount = 0;
};

uint64_t file_bytes(const struct stat& st) {
  // st_blocks counts units of 512 bytes: a 100-byte file occupying 8 blocks counts as 4096. A
  // negative length counts as 0.
  if (st.st_blocks > 0) {
    const auto blocks = static_cast<uint64_t>(st.st_blocks);
    return blocks > std::numeric_limits<uint64_t>::max() / 512 ? std::numeric_limits<uint64_t>::max() : blocks * 512;
  }
  return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The files with several names the walk has counted: each counts once,
// however many of its names lie below the folder.
struct CountedOnce {
  std::mutex mu;
  std::unordered_set<std::pair<dev_t, ino_t>, engine::same_file::IdHash> files;

  // True the first time a file is met.
  bool first(const struct stat& st) {
    // Only regular files with at least two links take the lock; everything else counts at once.
    if (st.st_nlink < 2 || !S_ISREG(st.st_mode)) return true;
    std::lock_guard lock(mu);
    // Lookup and insertion are one step under the lock, so two threads meeting the same file
    // cannot both get true.
    return files.insert({st.st_dev, st.st_ino}).second;
  }
};

// A folder that cannot be opened or placed on a mount returns early and adds nothing, while the
// rest of the walk goes on.
void list_one(const Work& work, tbb::feeder<Work>& feeder, PartTally& tally, CountedOnce& counted) {
  // A subfolder's path is its parent's joined with its name.
  const std::string name =
      work.parent ? work.path.substr(work.path.rfind('/') + 1) : base::path::file_name(work.path).value_or("");
  // Opening by name from the parent's descriptor keeps the walk in the tree it listed even if a
  // folder above is renamed, and the name passed stays short at any depth. O_NOFOLLOW refuses a
  // subfolder that has since been replaced by a link.
  const int raw = work.parent ? ::openat(work.parent->get(), name.c_str(), kDirFlags) : ::open(work.path.c_str(), kDirFlags);
  if (raw < 0) return;
  auto fd = std::make_shared<const base::UniqueFd>(raw);
  uint64_t ino = 0;
  const auto place = platform::mount_place(fd->get(), &ino);
  if (!place) return;
  // Only a mount can make a folder reappear below itself, so the costly checks run just where the
  // mount changes. If /a is bind-mounted at /a/b, then /a/b has another mount id but the device
  // and inode of /a, and the walk stops there.
  if (work.parent && place->mount_id != work.parent_mount) {
    if (engine::fs_guard::is_remote_path(work.path)) return;
    for (const Ancestor* a = work.above.get(); a != nullptr; a = a->up.get()) {
      if (a->dev == place->dev && a->ino == ino) return;
    }
  }
  auto self = std::make_shared<Ancestor>(place->dev, ino, work.above);
  const bool in_msg = name == "msg";
  const PartKind current = work.inherited.value_or(PartKind::Other);

  // One buffer per thread is enough: feeder.add queues a subfolder instead of listing it here, so
  // nothing overwrites the records while they are read.
  thread_local std::vector<char> buf(1 << 16);
  namespace ib = engine::bulkdir::imp_bulk;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd->get(), buf.data(), buf.size());
    // Zero is the end of the folder and a negative value an error; both keep what was already
    // tallied.
    if (n <= 0) return;
    const auto bad = ib::for_each_record(std::span<const char>(buf.data(), static_cast<size_t>(n)),
                                         [&](const ib::RawEntry& e) {
                                           if (e.name == "." || e.name == "..") return;
                                           struct stat st {};
                                           uint32_t type = e.objtype;
                                           bool have = false;
                                           // A record marked as a folder is taken at its word.
                                           // Others need a stat, for their size and because some
                                           // file systems leave the type unknown, so a folder may
                                           // still turn up here. Links are measured themselves,
                                           // not their targets.
                                           if (type != ib::kFolder) {
                                             // `e.name` is followed by a NUL in the buffer.
                                             if (::fstatat(fd->get(), e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
                                             have = true;
                                             type = S_ISDIR(st.st_mode) ? ib::kFolder : ib::kOther;
                                           }
                                           if (type != ib::kFolder) {
                                             // Threads race to meet a file with several names, so
                                             // when its names lie under different kinds, the kind
                                             // that gets the bytes can differ between runs.
                                             if (have && counted.first(st)) tally.add(current, file_bytes(st));
                                             return;
                                           }
                                           // An inherited kind wins over the subfolder's own name.
                                           // Below msg/video, a folder named cache stays Video,
                                           // because Video was settled one level up.
                                           feeder.add(Work{fd, base::path::join(work.path, e.name),
                                                           work.inherited ? work.inherited : classify_dir(e.name, in_msg),
                                                           self, place->mount_id});
                                         });
    if (bad) return;
  }
}

}  // namespace

PartTally walk_classify(const std::string& folder, std::optional<PartKind> inherited) {
  // list_one checks for remote file systems only below a parent, so the starting folder has to be
  // checked here.
  if (engine::fs_guard::is_remote_path(folder)) return {};
  tbb::enumerable_thread_specific<PartTally> tallies;
  CountedOnce counted;
  std::vector<Work> roots{Work{nullptr, folder, inherited, nullptr, 0}};
  // execute returns only after the loop and all work fed to it are done. That keeps the captured
  // locals alive and lets the tallies be read below without a lock.
  engine::background_pool().execute([&] {
    tbb::parallel_for_each(roots.begin(), roots.end(), [&](const Work& w, tbb::feeder<Work>& feeder) {
      list_one(w, feeder, tallies.local(), counted);
    });
  });
  PartTally out;
  for (const auto& t : tallies) out.add(t);
  return out;
}

ImBreakdown analyze(const std::string& path) {
  ImBreakdown b;
  if (const auto app = im_app_for_docs_path(path)) {
    b.app_name = std::string(app->name);
    b.storage_hint = std::string(app->storage_hint);
  } else {
    // A folder that matches no row is still measured, under a generic name and hint.
    b.app_name = "IM";
    b.storage_hint = "应用的「设置 → 通用 → 存储空间」";
  }
  b.root = base::path::text(path);
  PartTally tally;
  // The folder that was checked is the one walked: a link swapped in later
  // cannot send the walk elsewhere.
  if (const auto resolved = base::path::canonical(path)) tally = walk_classify(*resolved, std::nullopt);
  b.total_bytes = tally.total;
  for (size_t k = 0; k < kPartKinds; ++k) {
    if (tally.parts[k] > 0) {
      b.parts.push_back(ImPart{std::string(PART_INFO[k].key), std::string(PART_INFO[k].label), tally.parts[k]});
    }
  }
  return b;
}

}  // namespace quorsel::core::scanners::im_data
