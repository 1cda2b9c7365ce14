// The folder breakdown: one level listed here, subtrees measured through the
// size cache on the background pool.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/same_file.hpp"
#include "core/engine/scanner.hpp"
#include "core/engine/sizecache.hpp"
#include "core/finders/large_files.hpp"
#include "core/safety/fold.hpp"
#include "types/text.hpp"

namespace quorsel::core::finders::large_files {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Hidden entries, the home folder's system folders, bundles and installer images.
bool leave_out(std::string_view name, bool listing_home) {
  // A name that is not UTF-8 stays in, so its space is still counted; breakdown_item later marks
  // it as not deletable.
  if (!text::is_valid_utf8(name)) return false;
  if (!name.empty() && name.front() == '.') return true;
  if (listing_home && (name == "Sites" || name == "Public" || name == "Library" || name == "Applications")) return true;
  if (is_bundle_dir(name)) return true;
  // Folded first, so "Setup.DMG" is left out like "setup.dmg".
  const std::string lower = safety::fold::full_lower(name);
  return ends_with(lower, ".pkg") || ends_with(lower, ".dmg") || ends_with(lower, ".iso");
}

// The children of `folder` that stay, in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> list_children(const std::string& folder, bool listing_home) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> children;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (leave_out(name, listing_home)) continue;
    children.push_back(base::path::join(folder, name));
  }
  ::closedir(dir);
  return children;
}

// A child is judged by its own status: a symbolic link is an entry of its
// own small size, never measured through its target.
BreakdownChild measure(const std::string& child) {
  BreakdownChild m{child};
  struct stat st {};
  if (::lstat(child.c_str(), &st) != 0) return m;
  if (S_ISDIR(st.st_mode)) {
    m.is_dir = true;
    const engine::SizeResult r = engine::sizecache::dir_size_accurate_cached(child);
    m.size = r.bytes;
    m.freed = r.freed;
    m.incomplete = r.incomplete;
  } else {
    // A file's size is its length, while a folder's is allocated bytes. A sparse file can
    // therefore show a size above what it frees, which weigh_as_offer takes into account.
    m.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    // One name of a file with several frees nothing; a file frees its own blocks.
    m.freed = S_ISREG(st.st_mode) && st.st_nlink < 2 ? engine::same_file::own_size(child, st) : 0;
  }
  return m;
}

std::string shown_name(const std::string& path) {
  const auto file_name = base::path::file_name(path);
  return file_name && text::is_valid_utf8(*file_name) ? *file_name : std::string("unknown");
}

domain::ScanItem breakdown_item(const BreakdownChild& m) {
  const std::string name = shown_name(m.path);
  domain::ScanItem item;
  item.path = base::path::text(m.path);
  item.size_bytes = m.size;
  item.selected = false;
  // The text form of a path that is not UTF-8 differs from its real bytes, so it cannot be used to
  // find the entry again for deletion.
  item.deletable = text::is_valid_utf8(m.path);
  if (!item.deletable) item.undeletable_reason = std::string(kNotUtf8Reason);
  item.recommend = domain::Recommend::Advanced;
  if (m.is_dir) {
    item.category = "目录";
    // An incomplete measurement is a lower bound, so the text says "at least" instead of stating
    // the size as exact.
    item.description =
        m.incomplete
            ? fmt::format("📁 {} — 至少 {}（部分内容磁盘忙或被占用、暂时无法访问，真实占用可能更大）", name,
                          engine::format_size(m.size))
            : fmt::format("📁 {} — {}（展开可查看下级占用）", name, engine::format_size(m.size));
  } else {
    item.category = "文件";
    item.description = fmt::format("📄 {} — {}", name, engine::format_size(m.size));
  }
  return item;
}

}  // namespace

// Turns an item that shows what a child occupies into one that shows what deleting it frees. It
// expects the item breakdown_item made from the same child. With 300 MB occupied and 300 MB freed
// nothing changes; with 120 MB freed the size becomes 120 MB and the description gives both
// figures; with nothing freed the item keeps its size but can no longer be deleted.
void weigh_as_offer(domain::ScanItem& item, const BreakdownChild& child) {
  if (!item.deletable || child.freed >= item.size_bytes) return;
  if (child.freed == 0) {
    item.deletable = false;
    item.undeletable_reason = std::string(kFreesNothingReason);
    return;
  }
  const std::string name = shown_name(child.path);
  // Taken from the child and not from the item, whose size is overwritten below.
  const std::string occupied = engine::format_size(child.size);
  const std::string freed = engine::format_size(child.freed);
  item.size_bytes = child.freed;
  if (!child.is_dir) {
    item.description = fmt::format("📄 {} — 删除可释放 {}（占用 {}，其余与其它文件共用数据块）", name, freed, occupied);
  } else if (child.incomplete) {
    item.description = fmt::format("📁 {} — 删除至少可释放 {}（占用至少 {}；部分内容磁盘忙或被占用、暂时无法访问）", name,
                                   freed, occupied);
  } else {
    item.description = fmt::format(
        "📁 {} — 删除可释放 {}（占用 {}，其余是另有名称（硬链接）在此目录外或与其它文件共用数据块的文件）", name, freed,
        occupied);
  }
}

domain::ScanResult scan_directory(const std::string& folder) { return break_down(folder).result; }

Breakdown break_down(const std::string& folder) {
  const auto start = std::chrono::steady_clock::now();
  base::logger::infof("磁盘分析: 扫描目录 {}", base::path::text(folder));
  const auto home = engine::fs_guard::scanner_home();
  // Only the home folder itself loses its system folders from the list; a "Library" anywhere else
  // is shown.
  const bool listing_home = home && !home->empty() && base::path::same(folder, *home);
  auto children = list_children(folder, listing_home);
  Breakdown out;
  domain::ScanResult& result = out.result;
  // A folder that cannot be listed gives an empty result with only the elapsed time set, not an
  // error.
  if (!children) {
    result.elapsed_ms = engine::elapsed_ms_since(start);
    return out;
  }
  base::logger::infof("磁盘分析: {} 个子项待计算", children->size());

  // Sized up front so that each task writes only its own slot: no lock is needed, and the listing
  // order survives whichever task ends first.
  std::vector<BreakdownChild> measured(children->size());
  engine::background_pool().execute([&] {
    tbb::parallel_for(size_t{0}, children->size(), [&](size_t k) {
      // A child whose measurement fails counts as nothing and is dropped below.
      base::logger::run_guarded("磁盘分析", [&] { measured[k] = measure((*children)[k]); });
    });
  });

  // Small children go before the total is summed, so total_bytes covers just the items shown and
  // can be less than the folder holds.
  std::erase_if(measured, [](const BreakdownChild& m) { return m.size < kBreakdownFloor; });
  // Largest first; the stable sort keeps children of equal size in listing order.
  std::stable_sort(measured.begin(), measured.end(),
                   [](const BreakdownChild& a, const BreakdownChild& b) { return a.size > b.size; });
  for (const auto& m : measured) {
    result.total_bytes += m.size;
    result.items.push_back(breakdown_item(m));
  }
  // Moved only after the items are built from it. Both lists keep the same order, so children[k]
  // belongs to items[k], the pair weigh_as_offer needs.
  out.children = std::move(measured);
  base::logger::infof("磁盘分析: 完成, {} 项, 总计 {}", result.items.size(), engine::format_size(result.total_bytes));
  result.elapsed_ms = engine::elapsed_ms_since(start);
  return out;
}

}  // namespace quorsel::core::finders::large_files
