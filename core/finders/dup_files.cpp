#include "core/finders/dup_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/base/config.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/same_file.hpp"
#include "core/engine/scanner.hpp"
#include "core/engine/tree_walk.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::finders::dup_files {

static_assert(engine::Scanner<DuplicateFileScanner>);

namespace {

// Relative to the home folder: never entered, nor anything below.
constexpr std::array<std::string_view, 20> kSkipPrefixes = {
    "Downloads",   "OrbStack",    "Library/Application Support", "Library/Developer/CoreSimulator",
    "Library/Developer/Xcode/DerivedData", "Library/WebKit", "node_modules", ".Trash", ".git", "go/pkg/mod",
    ".rustup",     ".cargo/registry", ".codebuddycn", ".vscode", ".cursor", ".windsurf", ".trae-cn", ".net",
    ".workbuddy",  ".lingma",
};

// Directly in the home folder only.
constexpr std::array<std::string_view, 11> kSkipTopNames = {
    "Applications", "Desktop", "Movies", "Pictures", "Music", ".Trash", ".local", ".npm", ".cargo", ".gradle", ".rustup",
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The SHA-256 implementation, fetched once: a digest started from
// EVP_sha256() would look it up again for every file.
const EVP_MD* sha256_md() {
  static const EVP_MD* const MD = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return MD;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) != 1) ctx_.reset();
  }
  // A digest that goes on from where `other` stands.
  static Sha256 copy_of(const Sha256& other) {
    Sha256 copy(nullptr);
    if (other.ctx_) {
      copy.ctx_.reset(EVP_MD_CTX_new());
      if (copy.ctx_ && EVP_MD_CTX_copy_ex(copy.ctx_.get(), other.ctx_.get()) != 1) copy.ctx_.reset();
    }
    return copy;
  }
  bool ok() const { return static_cast<bool>(ctx_); }
  void update(const char* data, size_t n) {
    if (ctx_ && EVP_DigestUpdate(ctx_.get(), data, n) != 1) ctx_.reset();
  }
  std::optional<std::string> hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * len);
    for (unsigned k = 0; k < len; ++k) {
      text.push_back(kHex[out[k] >> 4]);
      text.push_back(kHex[out[k] & 0xf]);
    }
    return text;
  }

 private:
  explicit Sha256(std::nullptr_t) {}
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// The digest of a file's first 64 KiB, and which file was read.
struct PartialDigest {
  std::string hex;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Opens a file for hashing: without following a final link, without
// blocking (a FIFO swapped in must not hang the scan), and only when the
// opened descriptor is a regular file.
base::UniqueFd open_regular(const std::string& p, struct stat& st) {
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fd.reset();
  return fd;
}

// One read, retried when interrupted; negative on failure.
ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::vector<std::string_view> relative_components(std::string_view p, std::string_view root) {
  auto all = base::path::components(p);
  if (!base::path::starts_with(p, root)) return all;
  const size_t skip = base::path::components(root).size();
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(skip));
  return all;
}

bool starts_with_pieces(const std::vector<std::string_view>& rel, std::string_view prefix) {
  size_t k = 0;
  size_t from = 0;
  for (;;) {
    const size_t slash = prefix.find('/', from);
    const std::string_view piece = prefix.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (k >= rel.size() || rel[k] != piece) return false;
    ++k;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

// The depth below the root of the deepest folder that a prefix or top-level
// rule of should_skip_dir can name: the pieces of its longest prefix.
constexpr unsigned deepest_skip_rule() {
  unsigned most = 1;
  for (std::string_view prefix : kSkipPrefixes) {
    most = std::max(most, 1 + static_cast<unsigned>(std::count(prefix.begin(), prefix.end(), '/')));
  }
  return most;
}
constexpr unsigned kDeepestSkipRule = deepest_skip_rule();

// The last `n` components of `p` (all of it when it has fewer), found from its end.
std::string_view last_components(std::string_view p, int n) {
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  size_t start = end;
  for (int k = 0; k < n; ++k) {
    while (start > 0 && p[start - 1] == '/') --start;
    if (start == 0) break;
    const size_t slash = p.rfind('/', start - 1);
    start = slash == std::string_view::npos ? 0 : slash + 1;
  }
  return p.substr(start, end - start);
}

struct KeepKey {
  const std::string* path;
  int64_t sec = 0;
  int64_t nsec = 0;
};

KeepKey keep_key(const std::string& p) {
  KeepKey key{&p};
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    key.sec = st.st_mtim.tv_sec;
    key.nsec = st.st_mtim.tv_nsec;
  }
  return key;
}

// True when `a` is kept before `b`.
bool keep_before(const KeepKey& a, const KeepKey& b) {
  if (a.sec != b.sec) return a.sec > b.sec;
  if (a.nsec != b.nsec) return a.nsec > b.nsec;
  const std::string ta = base::path::text(*a.path);
  const std::string tb = base::path::text(*b.path);
  if (ta.size() != tb.size()) return ta.size() < tb.size();
  const auto ca = base::path::components(*a.path);
  const auto cb = base::path::components(*b.path);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

}  // namespace

bool should_skip_dir(std::string_view p, bool is_dir, std::string_view root) {
  if (!is_dir) return false;
  if (base::path::same(p, root)) return false;
  if (safety::is_manifest_managed_path(p)) return true;
  const auto rel = relative_components(p, root);
  for (std::string_view prefix : kSkipPrefixes) {
    if (starts_with_pieces(rel, prefix)) return true;
  }
  if (rel.size() == 1) {
    for (std::string_view name : kSkipTopNames) {
      if (rel[0] == name) return true;
    }
  }
  return false;
}

namespace {

std::optional<PartialDigest> partial_digest(const std::string& p) {
  struct stat st {};
  const base::UniqueFd fd = open_regular(p, st);
  if (!fd) return std::nullopt;
  // One buffer per thread for every file it reads the start of.
  thread_local std::vector<char> buf(kPartialBytes);
  Sha256 sha;
  size_t hashed = 0;
  // Exactly the first 64 KiB (or the whole of a shorter file), so that the
  // whole-file pass can check them again.
  while (hashed < kPartialBytes) {
    const ssize_t got = read_some(fd.get(), buf.data(), kPartialBytes - hashed);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    sha.update(buf.data(), static_cast<size_t>(got));
    hashed += static_cast<size_t>(got);
  }
  auto hex = sha.hex();
  if (!hex) return std::nullopt;
  return PartialDigest{std::move(*hex), st.st_dev, st.st_ino};
}

// Feeds the rest of the open file to `sha`; false when a read fails.
bool hash_rest(int fd, Sha256& sha, std::vector<char>& buffer) {
  buffer.resize(kFullBlock);
  for (;;) {
    const ssize_t got = read_some(fd, buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) return true;
    sha.update(buffer.data(), static_cast<size_t>(got));
  }
}

struct WholeDigest {
  std::string hex;
  FileId id;  // the file as it was opened
};

// The whole file's digest, read from its start. None when it cannot be
// read, or when its first 64 KiB no longer give `partial`: the file changed
// since then, and its place among the files of equal first 64 KiB is lost.
// (Its identity cannot tell: where times are coarse, a rewrite within the
// same second keeps inode, length and both times.)
std::optional<WholeDigest> whole_digest(const std::string& p, const std::string& partial, std::vector<char>& buffer,
                                        const HashHooks& hooks) {
  struct stat st {};
  const base::UniqueFd fd = open_regular(p, st);
  if (!fd) return std::nullopt;
  buffer.resize(kFullBlock);
  Sha256 sha;
  size_t total = 0;
  bool head_checked = false;
  for (;;) {
    const ssize_t got = read_some(fd.get(), buffer.data(), buffer.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    const auto n = static_cast<size_t>(got);
    if (!head_checked && total + n >= kPartialBytes) {
      const size_t head = kPartialBytes - total;
      sha.update(buffer.data(), head);
      if (Sha256::copy_of(sha).hex() != partial) return std::nullopt;
      head_checked = true;
      sha.update(buffer.data() + head, n - head);
    } else {
      sha.update(buffer.data(), n);
    }
    total += n;
  }
  auto hex = sha.hex();
  if (!hex || (!head_checked && *hex != partial)) return std::nullopt;  // a short file is all head
  return WholeDigest{std::move(*hex), hooks.identity ? hooks.identity(st) : FileId::of(st)};
}

// True when `p` (its final link not followed) is still the file `id` says.
bool unchanged(const std::string& p, const FileId& id, const HashHooks& hooks) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return (hooks.identity ? hooks.identity(st) : FileId::of(st)) == id;
}

// Keeps the first of the members that are one file (same device and inode):
// removing a hard link, or a file seen through a bind mount, frees nothing.
template <class T, class IdOf>
void drop_same_files(std::vector<T>& members, IdOf id_of) {
  struct Hash {
    size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
      return std::hash<uint64_t>()(static_cast<uint64_t>(id.second) * 0x9e3779b97f4a7c15ULL ^
                                   static_cast<uint64_t>(id.first));
    }
  };
  std::unordered_set<std::pair<dev_t, ino_t>, Hash> seen;
  std::erase_if(members, [&](const T& m) { return !seen.insert(id_of(m)).second; });
}

}  // namespace

std::optional<std::string> partial_hash(const std::string& p) {
  auto d = partial_digest(p);
  if (!d) return std::nullopt;
  return std::move(d->hex);
}

std::optional<std::string> full_hash(const std::string& p, std::vector<char>& buffer) {
  struct stat st {};
  const base::UniqueFd fd = open_regular(p, st);
  if (!fd) return std::nullopt;
  Sha256 sha;
  if (!hash_rest(fd.get(), sha, buffer)) return std::nullopt;
  return sha.hex();
}

std::vector<DuplicateSet> find_duplicate_groups(const std::vector<std::string>& paths, const HashHooks& hooks) {
  // Stage one: the first 64 KiB of every file, in parallel.
  std::vector<std::optional<PartialDigest>> partial(paths.size());
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t k) { partial[k] = partial_digest(paths[k]); });
  if (hooks.between_stages) hooks.between_stages();

  // Groups in order of first appearance, members in the given order.
  std::vector<std::vector<size_t>> by_partial;
  {
    std::unordered_map<std::string_view, size_t> index;
    for (size_t k = 0; k < paths.size(); ++k) {
      if (!partial[k]) continue;
      const auto [it, fresh] = index.try_emplace(partial[k]->hex, by_partial.size());
      if (fresh) by_partial.emplace_back();
      by_partial[it->second].push_back(k);
    }
  }

  // Stage two: whole files, only where a first 64 KiB matched another file's.
  std::vector<DuplicateSet> sets;
  // One buffer per thread, kept for every group it hashes.
  thread_local std::vector<char> buffer(kFullBlock);
  struct Member {
    size_t k;
    FileId id;
  };
  for (auto& group : by_partial) {
    drop_same_files(group, [&](size_t k) { return std::pair{partial[k]->dev, partial[k]->ino}; });
    if (group.size() < 2) continue;
    std::vector<std::pair<std::string, std::vector<Member>>> by_full;
    for (const size_t k : group) {
      auto digest = whole_digest(paths[k], partial[k]->hex, buffer, hooks);
      if (!digest) continue;
      auto it = std::find_if(by_full.begin(), by_full.end(), [&](const auto& g) { return g.first == digest->hex; });
      if (it == by_full.end()) {
        by_full.emplace_back(std::move(digest->hex), std::vector<Member>{});
        it = std::prev(by_full.end());
      }
      it->second.push_back({k, digest->id});
    }
    if (hooks.after_digests) hooks.after_digests();
    // A copy that changed (or was replaced) while its set was hashed is no
    // proven copy any more; nor is one that became another member's file.
    for (auto& [digest, members] : by_full) {
      if (members.size() < 2) continue;
      std::erase_if(members, [&](const Member& m) { return !unchanged(paths[m.k], m.id, hooks); });
      drop_same_files(members, [](const Member& m) { return std::pair{m.id.dev, m.id.ino}; });
      if (members.size() < 2) continue;
      DuplicateSet set;
      set.reserve(members.size());
      for (const Member& m : members) set.push_back(paths[m.k]);
      sets.push_back(std::move(set));
    }
  }
  return sets;
}

std::optional<std::string> git_root_cached(const std::string& p, std::string_view root, GitRootCache& cache) {
  // Each folder on the way up is asked once: the answer of a folder holds
  // for every folder below it that has no ".git" of its own.
  std::vector<std::string> asked;
  std::optional<std::string> answer;
  for (auto folder = base::path::parent(p); folder && !folder->empty(); folder = base::path::parent(*folder)) {
    if (const auto it = cache.find(*folder); it != cache.end()) {
      answer = it->second;
      break;
    }
    if (base::path::same(*folder, root)) break;
    if (base::path::is_absolute(*folder) && base::path::components(*folder).empty()) break;
    asked.push_back(*folder);
    struct stat st {};
    if (::stat(base::path::join(*folder, ".git").c_str(), &st) == 0) {
      answer = *folder;
      break;
    }
  }
  for (auto& folder : asked) cache.emplace(std::move(folder), answer);
  return answer;
}

std::vector<std::string> sort_by_keep_order(std::vector<std::string> paths) {
  // Every time is read once before sorting: a file changing during the sort
  // must not make the comparison inconsistent.
  std::vector<KeepKey> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(keep_key(p));
  std::stable_sort(keys.begin(), keys.end(), keep_before);
  std::vector<std::string> sorted;
  sorted.reserve(paths.size());
  for (const auto& key : keys) sorted.push_back(*key.path);
  return sorted;
}

std::optional<KeepChoice> select_duplicate_keep(const DuplicateSet& set, std::string_view root) {
  GitRootCache cache;
  return select_duplicate_keep(set, root, cache);
}

std::optional<KeepChoice> select_duplicate_keep(const DuplicateSet& set, std::string_view root, GitRootCache& cache) {
  if (set.size() < 2) return std::nullopt;
  std::map<std::string, size_t> per_tree;
  std::vector<std::optional<std::string>> trees;
  trees.reserve(set.size());
  for (const auto& p : set) {
    trees.push_back(git_root_cached(p, root, cache));
    if (trees.back()) ++per_tree[*trees.back()];
  }
  KeepChoice choice;
  if (per_tree.size() >= 2) return std::nullopt;
  if (per_tree.size() == 1) {
    if (per_tree.begin()->second >= 2) return std::nullopt;
    for (size_t k = 0; k < set.size(); ++k) {
      if (trees[k]) {
        choice.keep = set[k];
      } else {
        choice.others.push_back(set[k]);
      }
    }
    return choice;
  }
  auto sorted = sort_by_keep_order(set);
  choice.keep = std::move(sorted.front());
  choice.others.assign(std::make_move_iterator(sorted.begin() + 1), std::make_move_iterator(sorted.end()));
  return choice;
}

std::vector<KeepChoice> select_keep_per_group(const std::vector<DuplicateSet>& sets, std::string_view root) {
  GitRootCache cache;
  return select_keep_per_group(sets, root, cache);
}

std::vector<KeepChoice> select_keep_per_group(const std::vector<DuplicateSet>& sets, std::string_view root,
                                              GitRootCache& cache) {
  std::vector<KeepChoice> choices;
  for (const auto& set : sets) {
    if (auto choice = select_duplicate_keep(set, root, cache)) choices.push_back(std::move(*choice));
  }
  return choices;
}

std::vector<VerifiedCopy> verified_duplicates(const std::vector<std::string>& paths) {
  std::vector<VerifiedCopy> copies;
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t allocated = engine::same_file::allocated_size(st);
    const uint64_t shared = std::min(allocated, engine::same_file::shared_bytes(p, st));
    copies.push_back({p, allocated - shared, st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec),
                      st.st_nlink < 1 ? 1 : static_cast<uint64_t>(st.st_nlink), shared});
  }
  return copies;
}

std::vector<VerifiedCopy> wholly_removable(std::vector<VerifiedCopy> copies, std::string* note) {
  uint64_t held = 0;
  uint64_t cloned = 0;
  std::erase_if(copies, [&](const VerifiedCopy& copy) {
    if (copy.links > 1) {
      ++held;
      return true;
    }
    if (copy.shared > 0 && copy.size == 0) {
      ++cloned;
      return true;
    }
    return false;
  });
  if (note != nullptr) {
    std::string text = held > 0 ? several_names_note(held) : std::string();
    if (cloned > 0) text += (text.empty() ? "" : "；") + all_shared_note(cloned);
    if (!text.empty()) *note = std::move(text);
  }
  return copies;
}

std::string several_names_note(uint64_t copies) {
  return fmt::format("另有 {} 个副本还有其它名称（硬链接），删除它不会释放空间，未列为可删除", copies);
}

std::string all_shared_note(uint64_t copies) {
  return fmt::format("另有 {} 个副本的数据块全部与其它文件共用（克隆），删除它不会释放空间，未列为可删除", copies);
}

std::vector<VerifiedCopy> offered_copies(std::vector<VerifiedCopy> copies, std::string_view home_cache) {
  std::erase_if(copies, [&](const VerifiedCopy& copy) {
    // The gate admits the home's ".cache" only below a vetted root: the
    // finder vouches for each copy it found there.
    if (base::path::strictly_under(copy.path, home_cache)) safety::provenance::register_root(copy.path);
    return !safety::gate_decision(copy.path, engine::kDuplicateCategory).is_pass();
  });
  return copies;
}

domain::ScanResult DuplicateFileScanner::scan() const {
  engine::Unlisted unlisted;
  return scan(unlisted);
}

domain::ScanResult DuplicateFileScanner::scan(engine::Unlisted& unlisted) const {
  unlisted = {};
  const auto start = std::chrono::steady_clock::now();
  const auto home = engine::fs_guard::scanner_home();
  if (!home || home->empty()) return {};
  const std::string& root = *home;
  const std::vector<std::string> ignore = base::config::load_config().dup_ignore_patterns;
  // The homes are resolved once for the scan, not once per file.
  const safety::RepeatCacheHomes cache_homes = safety::repeat_cache_homes();

  // Files by length, in walk order, each file once by the first name met.
  // The cheap tests go first; all of them must pass, so their order does
  // not change which files are kept.
  std::unordered_map<uint64_t, std::vector<std::string>> by_size;
  // The files met, by identity: only whether one was met matters here, so
  // neither its names nor its status are kept.
  std::unordered_set<std::pair<dev_t, ino_t>, engine::same_file::IdHash> met;
  engine::tree_walk::Visitor visitor;
  // A path that is not valid UTF-8 is never offered: its text, all the page
  // and the deletion have, may name another file.
  visitor.enter_dir = [&](const engine::tree_walk::Entry& e) {
    if (!quorsel::text::is_valid_utf8(e.name)) return false;
    if (e.depth <= kDeepestSkipRule) return !should_skip_dir(e.path, true, root);
    // Deeper down, every ancestor passed every rule, and none of the prefix
    // or top-level rules reaches this far: only what the last components can
    // newly make (a marker name, X.app/Contents, go/pkg/mod) is left to test,
    // so a deep tree costs no more per folder than a shallow one.
    return !safety::is_manifest_managed_path(last_components(e.path, 3));
  };
  visitor.other = [&](const engine::tree_walk::Entry& e) {
    if (!e.is_file || !quorsel::text::is_valid_utf8(e.path)) return;
    struct stat st {};
    if (!e.lstat(st) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < min_size) return;
    if (safety::is_manifest_managed_path(e.path)) return;
    if (!safety::duplicate_candidate_allowed(e.path, cache_homes)) return;
    if (!ignore.empty()) {
      const std::string shown = base::path::text(e.path);
      for (const auto& pattern : ignore) {
        if (shown.find(pattern) != std::string::npos) return;
      }
    }
    if (met.insert({st.st_dev, st.st_ino}).second) by_size[static_cast<uint64_t>(st.st_size)].push_back(e.path);
  };
  engine::tree_walk::walk(root, visitor);

  std::vector<const std::vector<std::string>*> candidates;
  for (const auto& [size, paths] : by_size) {
    if (paths.size() >= 2) candidates.push_back(&paths);
  }
  std::vector<std::vector<DuplicateSet>> found(candidates.size());
  engine::background_pool().execute([&] {
    tbb::parallel_for(size_t{0}, candidates.size(), size_t{1}, [&](size_t k) {
      base::logger::run_guarded("重复文件", [&] { found[k] = find_duplicate_groups(*candidates[k]); });
    });
  });
  std::vector<DuplicateSet> sets;
  for (auto& group : found) {
    for (auto& set : group) sets.push_back(std::move(set));
  }

  // Every set is weighed by what removing its copies reclaims before the
  // bound applies, so the largest sets are the ones listed.
  struct Weighed {
    KeepChoice choice;
    std::vector<VerifiedCopy> copies;
    uint64_t total = 0;
    std::string note;  // why copies of the set are not offered, or empty
  };
  std::vector<Weighed> weighed;
  GitRootCache git_roots;  // one for the scan: each folder is asked once
  const std::string home_cache = base::path::join(root, ".cache");
  auto choices = select_keep_per_group(sets, root, git_roots);
  // Each set's copies are looked at and judged by the gate side by side.
  std::vector<std::vector<VerifiedCopy>> offered(choices.size());
  engine::for_each_index(choices.size(), [&](size_t k) {
    base::logger::run_guarded("重复文件", [&] { offered[k] = offered_copies(verified_duplicates(choices[k].others), home_cache); });
  });
  // A copy is a file with every name it has: one with a name besides the
  // one in its set (met by the walk or not) is not offered, since removing
  // that name would free nothing.
  std::vector<std::string> notes(choices.size());
  for (size_t k = 0; k < choices.size(); ++k) offered[k] = wholly_removable(std::move(offered[k]), &notes[k]);
  for (size_t k = 0; k < choices.size(); ++k) {
    auto& choice = choices[k];
    auto copies = std::move(offered[k]);
    if (copies.empty()) continue;
    uint64_t total = 0;
    for (const auto& copy : copies) {
      uint64_t sum = 0;
      total = __builtin_add_overflow(total, copy.size, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
    }
    weighed.push_back({std::move(choice), std::move(copies), total, std::move(notes[k])});
  }
  // Largest first; equal sizes by kept path, so a cut never depends on hash-map order.
  std::stable_sort(weighed.begin(), weighed.end(), [](const Weighed& a, const Weighed& b) {
    return a.total != b.total ? a.total > b.total : a.choice.keep < b.choice.keep;
  });
  // Every set counted here passed the gate: the bound alone keeps the rest out.
  for (size_t k = max_groups; k < weighed.size(); ++k) unlisted.add(weighed[k].total);
  if (weighed.size() > max_groups) weighed.resize(max_groups);

  domain::ScanResult result;
  for (const auto& [choice, copies, total, note] : weighed) {
    std::string listed;
    domain::ScanItem item;
    for (const auto& copy : copies) {
      const std::string shown = base::path::text(copy.path);
      if (!listed.empty()) listed += ", ";
      listed += shown;
      item.add_member(shown, copy.mtime);
    }
    const std::string keep_name = base::path::text(base::path::file_name(choice.keep).value_or(""));
    const std::string label = git_root_cached(choice.keep, root, git_roots)
                                  ? fmt::format("{}（项目内，优先保留）", keep_name)
                                  : fmt::format("{}（mtime 最新）", keep_name);
    item.path = base::path::text(choice.keep);
    item.size_bytes = total;
    item.category = std::string(engine::kDuplicateCategory);
    item.selected = false;
    item.deletable = true;
    item.undeletable_reason = note;
    item.recommend = domain::Recommend::Safe;
    item.description = fmt::format("发现 {} 个相同文件，保留 {}，其余 {} 个副本移入废纸篓（可恢复）：{}",
                                   copies.size() + 1, label, copies.size(), listed);
    result.items.push_back(std::move(item));
  }
  std::stable_sort(result.items.begin(), result.items.end(),
                   [](const domain::ScanItem& a, const domain::ScanItem& b) { return a.size_bytes > b.size_bytes; });
  for (const auto& item : result.items) result.total_bytes += item.size_bytes;
  result.elapsed_ms = engine::elapsed_ms_since(start);
  return result;
}

}  // namespace quorsel::core::finders::dup_files
