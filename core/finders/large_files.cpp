/*
 * Finds files in the home folder whose allocated size reaches a threshold and turns them into list
 * items, then appends the home folder's own breakdown. collect_large_files_under_with walks the
 * tree and merges names by inode, scan_large_files sorts and cuts the result, and large_file_item
 * decides what an item weighs and whether it can be deleted. LargeFileScanner::scan joins the two
 * lists, and its order matters: roots are registered before the safety gate is asked, the
 * breakdown is weighed after the gate has answered, and the total is summed last, over the final
 * sizes.
 */
#include "core/finders/large_files.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/same_file.hpp"
#include "core/engine/scanner.hpp"
#include "core/engine/sizecache.hpp"
#include "core/engine/tree_walk.hpp"
#include "core/safety/container_tools.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::finders::large_files {

static_assert(engine::Scanner<LargeFileScanner>);

namespace {

// The length test comes first because the subtraction is unsigned: for "app" against ".app", 3 - 4
// would wrap to a huge offset and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Extensions stand in lower case and without the dot, because file_category compares them with the
// folded text after the last dot; an entry written otherwise would never match.
struct Kind {
  std::string_view name;
  std::initializer_list<std::string_view> extensions;
};

// Searched from top to bottom, so an extension listed under two kinds would take the upper one.
const std::array<Kind, 7> kKinds = {{
    {"视频", {"ts", "rm", "mp4", "mov", "mkv", "avi", "wmv", "flv", "m4v", "mpg", "3gp", "webm", "mpeg", "rmvb"}},
    {"音频", {"mp3", "wav", "ape", "aac", "m4a", "ogg", "wma", "flac"}},
    {"磁盘镜像",
     {"dmg", "iso", "img", "vdi", "vhd", "raw", "qcow", "vmdk", "vhdx", "qcow2", "sparseimage", "sparsebundle"}},
    {"AI模型", {"pb", "pt", "h5", "pth", "gguf", "onnx", "ckpt", "hdf5", "ggml", "tflite", "safetensors"}},
    {"压缩包", {"gz", "xz", "7z", "zip", "tar", "tgz", "bz2", "rar", "zst", "lz4"}},
    {"安装包", {"pkg", "mpkg"}},
    {"数据集", {"db", "csv", "sql", "dump", "arrow", "sqlite", "parquet"}},
}};

// The leading dot is part of the match, so "myapp" is no bundle while "My.app" is. The array size
// must equal the number of entries: a spare slot would be an empty suffix, which ends_with accepts
// for any name, and the walk would then enter no folder at all.
constexpr std::array<std::string_view, 12> kBundleSuffixes = {
    ".app",      ".bundle",         ".photoslibrary", ".musiclibrary", ".tvlibrary", ".podcastlibrary",
    ".aplibrary", ".fcpbundle",     ".logicx",        ".band",         ".xcodeproj", ".xcworkspace",
};

}  // namespace

bool is_bundle_dir(std::string_view name) {
  const std::string lower = safety::fold::full_lower(name);
  return std::any_of(kBundleSuffixes.begin(), kBundleSuffixes.end(),
                     [&](std::string_view s) { return ends_with(lower, s); });
}

uint64_t physical_size(const struct stat& st) { return engine::same_file::allocated_size(st); }

// Only the text after the last dot counts: "a.tar.gz" is looked up as "gz". A name without a dot,
// or one ending in a dot, falls to "其它".
std::string_view file_category(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "其它";
  const std::string ext = safety::fold::full_lower(name.substr(dot + 1));
  for (const auto& kind : kKinds) {
    for (std::string_view e : kind.extensions) {
      if (e == ext) return kind.name;
    }
  }
  return "其它";
}

// Works on names first and looks at the whole path only for the module cache. An empty name (one
// that is not valid UTF-8) passes the name tests, so such a folder is normally walked.
bool skip_large_file_dir(std::string_view p, std::string_view name, unsigned depth, std::string_view root) {
  if (!name.empty() && name.front() == '.') return true;
  // These names count just directly below the root; a project folder such as work/Library is still
  // entered.
  if (depth == 1 && (name == "Sites" || name == "Public" || name == "Library" || name == "Applications")) return true;
  // Matched at any depth, but with exact case: "target" is skipped and "Target" is not.
  for (std::string_view dep : {"venv", "Pods", "target", "__pycache__", "node_modules", "site-packages"}) {
    if (name == dep) return true;
  }
  if (is_bundle_dir(name)) return true;
  // The home folder's own Go module cache; one deeper down is a project's.
  if (depth >= 3) {
    static constexpr std::array<std::string_view, 3> kGoModules = {"go", "pkg", "mod"};
    size_t matched = 0;
    // The callback returns false at the first mismatch and also after the third match, and the
    // visit has to stop there, since kGoModules[3] does not exist. For go/pkg/mod below the root,
    // matched runs 1, 2, 3 and the folder is skipped; for work/go/pkg/mod it stops at 0 on "work".
    base::path::for_each_component_below(p, root, [&](std::string_view c) {
      return c == kGoModules[matched] && ++matched < kGoModules.size();
    });
    if (matched == kGoModules.size()) return true;
  }
  return false;
}

// The measure is a parameter, so the threshold test does not depend on physical_size; the walk
// itself stays the same for any measure.
std::vector<FoundFile> collect_large_files_under_with(const std::string& root, uint64_t min_size,
                                                      const std::function<uint64_t(const struct stat&)>& size_of) {
  engine::same_file::ByInode files;
  std::vector<uint64_t> shared;  // per file, in the order first met
  const std::optional<std::string> home = engine::fs_guard::scanner_home();
  engine::tree_walk::Visitor visitor;
  visitor.enter_dir = [&](const engine::tree_walk::Entry& e) {
    if (engine::fs_guard::is_remote_path(e.path)) return false;
    if (engine::fs_guard::is_tcc_sandbox_container(e.path, home)) return false;
    // An invalid name is handed on as empty rather than as raw bytes, so the name rules do not see
    // text they cannot fold.
    const std::string_view name = text::is_valid_utf8(e.name) ? e.name : std::string_view();
    return !skip_large_file_dir(e.path, name, e.depth, root);
  };
  visitor.other = [&](const engine::tree_walk::Entry& e) {
    if (!e.is_file) return;
    struct stat st {};
    if (!e.lstat(st)) return;
    // The size test runs first so that small files never enter the inode table. add answers true
    // for a file's first name only; a further name is recorded but not measured again, which keeps
    // `shared` at one entry per file.
    if (size_of(st) >= min_size && files.add(e.path, st)) {
      shared.push_back(engine::same_file::shared_bytes_at(e.dir_fd, e.name.data(), st));
    }
  };
  engine::tree_walk::walk(root, visitor);
  std::vector<FoundFile> found;
  size_t k = 0;
  // Pairs files with `shared` by position, so take() has to return them in the order they were
  // added. A filter or sort placed before this loop would give files each other's shared bytes.
  for (auto& file : files.take()) {
    // The first name is moved out here and the remaining ones from begin() + 1 below. The cap
    // keeps shared at or under size, whatever the measurement returned.
    FoundFile f{std::move(file.names.front()), file.size, {}, file.links, std::min(file.size, shared[k++])};
    f.other_names.assign(std::make_move_iterator(file.names.begin() + 1), std::make_move_iterator(file.names.end()));
    found.push_back(std::move(f));
  }
  return found;
}

domain::ScanItem large_file_item(const FoundFile& file) {
  const auto file_name = base::path::file_name(file.path);
  const std::string name = file_name && text::is_valid_utf8(*file_name) ? *file_name : std::string("unknown");
  const std::string_view kind = file_category(name);
  domain::ScanItem item;
  item.path = base::path::text(file.path);
  item.category = std::string(kind);
  item.selected = false;
  const bool readable = text::is_valid_utf8(file.path) &&
                        std::all_of(file.other_names.begin(), file.other_names.end(),
                                    [](const std::string& n) { return text::is_valid_utf8(n); });
  // The path itself is one name. With links = 3 and one other name, found is 2, so one name lies
  // elsewhere and removing these two would free nothing.
  const uint64_t found = file.other_names.size() + 1;
  const uint64_t own = file.size - std::min(file.size, file.shared);
  // The first reason that applies is the one shown. Unreadable text comes first because then not
  // even the names can be pointed at. The last test asks for size > 0 so that a file without
  // blocks is not called shared.
  if (!readable) {
    item.undeletable_reason = std::string(kNotUtf8Reason);
  } else if (found < file.links) {
    item.undeletable_reason = engine::same_file::names_elsewhere_reason(file.links - found);
  } else if (own == 0 && file.size > 0) {
    item.undeletable_reason = std::string(kAllSharedReason);
  }
  // Derived from the reason, so a non-deletable item always carries one here. For 10 MiB with 4
  // MiB shared, an offered item weighs 6 MiB and the text below explains the other 4.
  item.deletable = item.undeletable_reason.empty();
  // Offered, it weighs what removing it frees; listed only, what it occupies.
  item.size_bytes = item.deletable ? own : file.size;
  std::string weight = engine::format_size(item.size_bytes);
  if (item.deletable && own < file.size) {
    weight += fmt::format("（占用 {}，其中 {} 与其它文件共用数据块，删除后不释放）", engine::format_size(file.size),
                          engine::format_size(file.size - own));
  }
  // Has to run while item.path is still a real path; for a file with several names it becomes a
  // label further down.
  const auto hint = safety::container_tools::vm_like_hint(item.path);
  if (hint) {
    item.description = fmt::format("{} · {}文件 · {}", *hint, kind, weight);
    item.recommend = domain::Recommend::Caution;
  } else {
    item.description = fmt::format("{}文件 · {}", kind, weight);
    item.recommend = domain::Recommend::Advanced;
  }
  if (!file.other_names.empty()) {
    // Removing some names of a file frees nothing: the item takes them all,
    // and is listed by a text that names none of them alone.
    item.add_member(item.path);
    for (const std::string& other : file.other_names) item.add_member(base::path::text(other));
    const auto home = engine::fs_guard::scanner_home();
    // From here on the path is display text. Code that needs the files must use batch_paths, which
    // already holds the first name.
    item.path = engine::same_file::names_label(item.path, home ? base::path::text(*home) : std::string(),
                                               item.batch_paths.size());
    item.description += engine::same_file::names_note(item.batch_paths.size());
  }
  return item;
}

std::vector<domain::ScanItem> scan_large_files(uint64_t min_size) {
  engine::Unlisted unlisted;
  return scan_large_files(min_size, unlisted);
}

std::vector<domain::ScanItem> scan_large_files(uint64_t min_size, engine::Unlisted& unlisted) {
  // Cleared before the early return, so a reused object does not keep the counts of a former scan.
  unlisted = {};
  const auto home = engine::fs_guard::scanner_home();
  if (!home || home->empty()) return {};
  auto found = collect_large_files_under_with(*home, min_size, physical_size);
  // Stable, so files of equal size stay in walk order and the cut falls at the same place for the
  // same walk.
  std::stable_sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.size > b.size; });
  // The list is cut, not the count: the page tells how many there were and
  // what they come to.
  for (size_t k = kMaxLargeFiles; k < found.size(); ++k) unlisted.add(found[k].size);
  if (found.size() > kMaxLargeFiles) found.resize(kMaxLargeFiles);
  base::logger::infof("磁盘分析: 大文件扫描完成, {} 个 ≥{} 文件", found.size(), engine::format_size(min_size));
  std::vector<domain::ScanItem> items;
  items.reserve(found.size());
  for (const auto& f : found) items.push_back(large_file_item(f));
  return items;
}

void offer_only_admitted(std::vector<domain::ScanItem>& items) {
  for (auto& item : items) {
    if (!item.deletable) continue;
    // An item with several names carries a label as its path, which the gate could not judge, so
    // the member paths are asked instead. One refused member withdraws the whole item.
    auto refused = engine::same_file::refusal(item.batch_paths.empty() ? std::vector<std::string>{item.path}
                                                                       : item.batch_paths,
                                              item.category);
    if (!refused) continue;
    item.deletable = false;
    item.undeletable_reason = std::move(*refused);
  }
}

domain::ScanResult LargeFileScanner::scan() const {
  engine::Unlisted unlisted;
  return scan(unlisted);
}

domain::ScanResult LargeFileScanner::scan(engine::Unlisted& unlisted) const {
  unlisted = {};
  const auto home = engine::fs_guard::scanner_home();
  if (!home || home->empty()) return {};
  const auto start = std::chrono::steady_clock::now();
  safety::provenance::register_large_file_roots(*home);
  domain::ScanResult result;
  result.items = scan_large_files(min_size, unlisted);
  // Marks where the breakdown begins: result.items[first_child + k] belongs to
  // breakdown.children[k]. Nothing may be inserted, removed or sorted between here and the
  // weighing loop.
  const size_t first_child = result.items.size();
  auto breakdown = break_down(*home);
  for (auto& item : breakdown.result.items) result.items.push_back(std::move(item));
  // What the gate would refuse at removal is never offered: a file outside
  // the folders this finder vouches for, the home's own folders.
  offer_only_admitted(result.items);
  // What is offered of the home's children weighs what removing it frees.
  for (size_t k = 0; k < breakdown.children.size(); ++k) {
    weigh_as_offer(result.items[first_child + k], breakdown.children[k]);
  }
  // Comes after break_down, whose folder measurements go through this cache.
  engine::sizecache::flush();
  for (const auto& item : result.items) result.total_bytes += item.size_bytes;
  result.elapsed_ms = engine::elapsed_ms_since(start);
  return result;
}

}  // namespace quorsel::core::finders::large_files
