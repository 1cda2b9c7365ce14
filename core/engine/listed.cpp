#include "core/engine/listed.hpp"

#include <mutex>
#include <unordered_map>

#include "core/base/path.hpp"
#include "core/engine/scanner.hpp"

namespace quorsel::core::engine::listed {
namespace {

struct Store {
  std::mutex mu;
  std::unordered_map<std::string, File> files;  // by normalised path
};
Store& STORE() {
  static auto& s = *new Store;
  return s;
}

}  // namespace

File of(const struct stat& st) {
  return File{static_cast<uint64_t>(st.st_dev),
              static_cast<uint64_t>(st.st_ino),
              st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec),
              static_cast<int64_t>(st.st_mtim.tv_nsec),
              {}};
}

bool is(const File& f, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  File now = of(st);
  now.kept = f.kept;
  return now == f;
}

void note(const std::vector<domain::ScanItem>& items) {
  // The files are looked at before the lock is taken: a scan's answer may
  // hold thousands of paths.
  std::vector<std::pair<std::string, std::optional<File>>> seen;
  auto look = [&](const std::string& p, const std::string& kept) {
    if (!base::path::is_absolute(p)) return;
    struct stat st {};
    std::optional<File> f;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      f = of(st);
      f->kept = kept;
    }
    seen.emplace_back(base::path::normalize(p), std::move(f));
  };
  for (const domain::ScanItem& it : items) {
    const bool duplicates = it.category == kDuplicateCategory && !it.batch_paths.empty();
    look(it.path, {});
    for (const std::string& m : it.batch_paths) look(m, duplicates ? base::path::normalize(it.path) : std::string());
  }
  Store& s = STORE();
  std::lock_guard lock(s.mu);
  for (auto& [path, f] : seen) {
    if (f) {
      s.files.insert_or_assign(std::move(path), std::move(*f));
    } else {
      s.files.erase(path);
    }
  }
}

std::optional<File> find(std::string_view path) {
  if (!base::path::is_absolute(path)) return std::nullopt;
  const std::string key = base::path::normalize(path);
  Store& s = STORE();
  std::lock_guard lock(s.mu);
  const auto it = s.files.find(key);
  if (it == s.files.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorsel::core::engine::listed
