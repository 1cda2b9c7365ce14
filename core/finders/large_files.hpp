#pragma once
// The large-file finder: the largest files under the home folder by
// allocated size (at most 200), each with its kind and, for what looks like a
// virtual machine's or container's disk, a warning; followed by the folder
// breakdown of the home folder. And the folder breakdown itself: the direct
// children of one folder of at least 1 MiB, folders measured through the
// size cache.
//
// Both read metadata only; neither ever fails: what cannot be read is left out.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/scanner.hpp"
#include "types/scan.hpp"

namespace quorsel::core::finders::large_files {

inline constexpr size_t kMaxLargeFiles = 200;
inline constexpr uint64_t kBreakdownFloor = 1'048'576;

// Why an item whose path is not valid UTF-8 is listed but not deletable: the
// page and the deletion know it only by its text, which may name another file.
inline constexpr std::string_view kNotUtf8Reason = "路径含非 UTF-8 字符，无法准确指向此项，请手动处理";

struct LargeFileScanner {
  uint64_t min_size = 0;

  // Registers the large-file provenance roots, lists the large files, appends
  // the breakdown of the home folder, offers for removal only what the safety
  // gate admits and writes the size cache back.
  domain::ScanResult scan() const;
  // The same; `unlisted` tells the large files found beyond the 200 listed.
  domain::ScanResult scan(engine::Unlisted& unlisted) const;
};

// One file, by device and inode: a file with several names (hard links) is
// found once, by the first name the walk met, with the others it met.
struct FoundFile {
  std::string path;
  uint64_t size = 0;  // allocated bytes
  std::vector<std::string> other_names;
  uint64_t links = 1;   // the names the file has in all
  uint64_t shared = 0;  // of `size`, the bytes it shares with other files (same_file::shared_bytes)
};

// Why a file whose blocks are all shared with other files is not offered.
inline constexpr std::string_view kAllSharedReason =
    "此文件的数据块全部与其它文件共用（克隆或快照），删除它不会释放空间";

// The large-file items (at most 200), largest first; none without a home
// folder. `unlisted` counts and sums the files found beyond those listed.
std::vector<domain::ScanItem> scan_large_files(uint64_t min_size);
std::vector<domain::ScanItem> scan_large_files(uint64_t min_size, engine::Unlisted& unlisted);

// The regular files under `root` whose `size_of(status)` is at least
// `min_size`, each once however many names it has, in walk order, with the
// bytes each shares with other files. Remote folders, sandbox containers and
// the folders skip_large_file_dir names are not entered.
std::vector<FoundFile> collect_large_files_under_with(const std::string& root, uint64_t min_size,
                                                      const std::function<uint64_t(const struct stat&)>& size_of);

// True when the walk must not enter the folder `path` named `name` (empty
// when not valid UTF-8) at `depth` below `root` (1 for its children).
bool skip_large_file_dir(std::string_view path, std::string_view name, unsigned depth, std::string_view root);

// Application and media-library bundles, by name (any case).
bool is_bundle_dir(std::string_view name);

// The allocated bytes of a file: its 512-byte blocks times 512. What a large
// file occupies (and is found by); what removing it frees leaves out what it
// shares with other files (FoundFile::shared).
uint64_t physical_size(const struct stat& st);

// The kind of a file by its extension ("视频", "压缩包", ... "其它").
std::string_view file_category(std::string_view name);

// The item of one found file; not deletable when a name is not valid UTF-8.
// A file with several names is one item whose removal takes every name
// (`batch_paths`, the first met first; removing some of them would free
// nothing), listed as "~/first 等 N 个名称" (engine::same_file::names_label)
// with a description that says so; when the walk did not meet them all it
// is not deletable: removing the names found would free nothing. Nor is a
// file whose blocks are all shared with other files (kAllSharedReason). An
// item offered weighs what removing it frees (its size less what it shares,
// which the description then tells); one not offered weighs its size.
domain::ScanItem large_file_item(const FoundFile& file);

// Asks the safety gate about every deletable item, with the item's own
// category (the one a removal of it is judged with), about each name of a
// file with several: an item the gate refuses, or a name of which it
// refuses, stays listed, not deletable, with the gate's reason.
void offer_only_admitted(std::vector<domain::ScanItem>& items);

// The breakdown of `folder` into its direct children of at least 1 MiB,
// largest first (a child whose path is not valid UTF-8 is not deletable),
// each weighing what it occupies: a folder its tree with each file once
// however many names of it lie below, a file its length. The caller checks
// the path; a folder that cannot be listed gives an empty result.
domain::ScanResult scan_directory(const std::string& folder);

// One measured child of a breakdown.
struct BreakdownChild {
  std::string path;
  uint64_t size = 0;   // what it occupies (the item's size_bytes)
  uint64_t freed = 0;  // what removing it frees (a folder: engine::SizeResult::freed)
  bool is_dir = false;
  bool incomplete = false;
};
// scan_directory with each item's child, in the items' order.
struct Breakdown {
  domain::ScanResult result;
  std::vector<BreakdownChild> children;
};
Breakdown break_down(const std::string& folder);

// Why an offered child whose removal frees nothing is not offered.
inline constexpr std::string_view kFreesNothingReason =
    "其中的文件都另有名称（硬链接）在此之外或与其它文件共用数据块，删除它不会释放空间";

// A breakdown item that is offered weighs what removing it frees: less than
// it occupies, its size becomes `child.freed` and its description tells
// both; freeing nothing, it is not offered (kFreesNothingReason). An item
// not offered stays as it is.
void weigh_as_offer(domain::ScanItem& item, const BreakdownChild& child);

}  // namespace quorsel::core::finders::large_files
