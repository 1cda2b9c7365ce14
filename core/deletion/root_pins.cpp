#include "core/deletion/root_pins.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_write.hpp"
#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/deletion/nofollow.hpp"
#include "core/deletion/recovery.hpp"
#include "core/deletion/staged_remove.hpp"
#include "core/deletion/tree_remove.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::root_pins {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kPinSuffix = 10;              // mktemp's XXXXXXXXXX
constexpr size_t kRecordMaxBytes = 16 << 20;  // a record is far smaller

// The names in a folder reached without following a link; none when it
// cannot be listed.
std::optional<std::vector<std::string>> names_in(int dirfd) {
  const int list_fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

std::optional<Identity> parse_ident(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= s.size()) return std::nullopt;
  Identity id;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == colon) continue;
    const char ch = s[i];
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t& v = i < colon ? id.dev : id.ino;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(ch - '0'), &v)) {
      return std::nullopt;
    }
  }
  return id;
}

Json to_json(const std::vector<Watch>& watches) {
  Json items = Json::array();
  for (const Watch& w : watches) {
    Json pins = Json::array();
    for (const auto& p : w.pins) pins.push_back(text::lossy_utf8(p));
    Json before = Json::array();
    for (const auto& p : w.pins_before) before.push_back(text::lossy_utf8(p));
    items.push_back(Json{{"path", text::lossy_utf8(w.path)},
                         {"parent", text::lossy_utf8(w.parent)},
                         {"name", text::lossy_utf8(w.name)},
                         {"ident", w.ident},
                         {"pins", std::move(pins)},
                         {"pins_before", std::move(before)}});
  }
  return Json{{"pid", static_cast<int64_t>(::getpid())}, {"items", std::move(items)}};
}

std::vector<Watch> from_json(const std::string& text) {
  std::vector<Watch> out;
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("items") || !j["items"].is_array()) return out;
  for (const Json& it : j["items"]) {
    if (!it.is_object()) continue;
    Watch w;
    auto str = [&](const char* key, std::string& dst) {
      if (it.contains(key) && it[key].is_string()) dst = it[key].get<std::string>();
    };
    str("path", w.path);
    str("parent", w.parent);
    str("name", w.name);
    str("ident", w.ident);
    auto list = [&](const char* key, std::vector<std::string>& dst) {
      if (!it.contains(key) || !it[key].is_array()) return;
      for (const Json& p : it[key]) {
        if (p.is_string()) dst.push_back(p.get<std::string>());
      }
    };
    list("pins", w.pins);
    list("pins_before", w.pins_before);
    if (!w.path.empty() && !w.parent.empty() && !w.name.empty()) out.push_back(std::move(w));
  }
  return out;
}

void write_record(const std::string& file, const std::vector<Watch>& watches) {
  if (file.empty()) return;
  if (watches.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      base::logger::warnf("[提权] 无法删除提权删除记录: {} ({})", base::path::text(file), std::strerror(errno));
    }
    return;
  }
  if (auto r = base::atomic_write::atomic_write(file, to_json(watches).dump(1)); !r) {
    base::logger::warnf("[提权] 无法写入提权删除记录: {}", r.error());
  }
}

// The pid a record's file name starts with; 0 when it has none.
uint32_t record_pid(std::string_view name) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 10; ++i) v = v * 10 + (name[i] - '0');
  if (i == 0 || i >= name.size() || name[i] != '_' || v > UINT32_MAX) return 0;
  return static_cast<uint32_t>(v);
}

// The names in folder `p`, reached without following a link; none when it
// cannot be listed.
std::optional<std::vector<std::string>> names_at(const std::string& p) {
  int err = 0;
  const base::UniqueFd dir = open_dir_nofollow(p, err);
  if (!dir) return std::nullopt;
  return names_in(dir.get());
}

// The records in the data folder, each with its process and what it holds.
struct RecordFile {
  std::string file;
  uint32_t pid = 0;
  std::vector<Watch> watches;
};
std::vector<RecordFile> record_files() {
  std::vector<RecordFile> out;
  const std::string dir = records_dir();
  const auto names = dir.empty() ? std::nullopt : names_at(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    const uint32_t pid = record_pid(n);
    if (!n.ends_with(".json") || pid == 0) continue;
    RecordFile r{base::path::join(dir, n), pid, {}};
    const auto text = base::file_io::read_regular_file(r.file, kRecordMaxBytes, false);
    if (!text) continue;
    r.watches = from_json(*text);
    out.push_back(std::move(r));
  }
  return out;
}

// Settles the pin folders of one watch: true when nothing of it stays
// recorded. `seen` keeps a pin folder reported once per pass.
bool settle_watch(Watch& w, Settled& n, std::set<std::string>& seen) {
  auto listed = [](const std::vector<std::string>& v, const std::string& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  // Not a pin folder of this entry, whatever the record says: told, never
  // touched, and no longer watched.
  auto disown = [&](const std::string& pin) {
    if (seen.insert(pin).second) {
      base::logger::warnf("[gc] 提权删除记录所列的不是它的临时目录，保留不动: {}（所选路径 {}）", base::path::text(pin),
                          base::path::text(w.path));
    }
  };
  std::vector<std::string> candidates;
  for (const std::string& pin : w.pins) {
    if (placed_as_pin(pin, w.parent)) {
      candidates.push_back(pin);
    } else {
      disown(pin);
    }
  }
  // New beside it since the record was made: root may have been stopped
  // before this process could write down what it left.
  for (const auto& p : pins_in(w.parent)) {
    if (!listed(candidates, p) && !listed(w.pins_before, p)) candidates.push_back(p);
  }
  const auto expected = parse_ident(w.ident);
  std::vector<std::string> stays;
  // Stays recorded and is reported, once per pass, on every start until it is gone.
  auto report = [&](const std::string& pin, const char* why) {
    stays.push_back(pin);
    if (seen.insert(pin).second) {
      ++n.left;
      base::logger::warnf("[gc] 提权删除中途停止留下的目录{}: {}（所选路径 {}）", why, base::path::text(pin),
                          base::path::text(w.path));
    }
  };
  for (const std::string& pin : candidates) {
    struct stat st {};
    if (::lstat(pin.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
    } else if (!S_ISDIR(st.st_mode)) {
      disown(pin);  // a link or a file under a pin folder's name
      continue;
    }
    int err = 0;
    const base::UniqueFd dir = open_dir_nofollow(pin, err);
    if (!dir) {
      if (err == ENOENT) continue;
      // Root's folder: only an administrator can finish it.
      report(pin, err == EACCES ? "只有管理员能打开，需以管理员权限删除" : "无法打开，保留");
      continue;
    }
    const auto names = names_in(dir.get());
    if (!names) {
      report(pin, "无法列出内容，保留");
      continue;
    }
    const bool holds_it = names->size() == 1 && names->front() == w.name && expected &&
                          identity_at(dir.get(), w.name, err) == expected;
    if (!holds_it && !names->empty()) {
      // Not what was pinned for this entry: left alone, and told.
      report(pin, "里有不属于所选条目的内容，保留不动");
      continue;
    }
    const auto before = gc::volume_available(pin);
    if (!names->empty() && remove_staging_tree(base::path::join(pin, w.name), w.path, *expected)) {
      report(pin, "中的内容无法删除，保留待下次启动再试");
      continue;
    }
    if (::rmdir(pin.c_str()) != 0 && errno != ENOENT) {
      report(pin, "无法删除，保留待下次启动再试");
      continue;
    }
    ++n.finished;
    const auto after = gc::volume_available(pin);
    if (before && after && before->first == after->first && after->second > before->second) {
      n.bytes += after->second - before->second;
    }
    base::logger::infof("[gc] 已删除提权删除中途停止留下的内容: {}（所选路径 {}）", base::path::text(pin),
                        base::path::text(w.path));
  }
  w.pins = std::move(stays);
  return w.pins.empty();
}

}  // namespace

bool is_pin_name(std::string_view name) {
  if (!name.starts_with(kPinPrefix) || name.size() != kPinPrefix.size() + kPinSuffix) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPinPrefix.size()), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  });
}

bool placed_as_pin(const std::string& pin, const std::string& parent) {
  const auto name = base::path::file_name(pin);
  const auto in = base::path::parent(pin);
  return name && in && is_pin_name(*name) && base::path::is_absolute(pin) && base::path::same(*in, parent);
}

std::set<std::string> pins_in(const std::string& parent) {
  std::set<std::string> out;
  const auto names = names_at(parent);
  if (!names) return out;
  for (const auto& n : *names) {
    if (is_pin_name(n)) out.insert(base::path::join(parent, n));
  }
  return out;
}

std::string records_dir() {
  const std::string data = base::home::data_dir();
  return data.empty() ? std::string() : base::path::join(data, "root_pins");
}

Record::Record(std::vector<Watch> watches) : watches_(std::move(watches)), unfinished_(watches_.size(), false) {
  std::vector<std::pair<std::string, std::set<std::string>>> seen;  // parent -> its pins now
  for (Watch& w : watches_) {
    auto b = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == w.parent; });
    if (b == seen.end()) b = seen.insert(seen.end(), {w.parent, pins_in(w.parent)});
    w.pins_before.assign(b->second.begin(), b->second.end());
  }
  const std::string dir = records_dir();
  if (dir.empty() || watches_.empty()) return;
  file_ = base::path::join(dir, fmt::format("{}_{:x}.json", ::getpid(), base::atomic_write::now_ns()));
  write_record(file_, watches_);
}

std::vector<std::string> Record::new_pins(size_t i) const {
  std::vector<std::string> out;
  if (i >= watches_.size()) return out;
  const Watch& w = watches_[i];
  for (const auto& p : pins_in(w.parent)) {
    if (std::find(w.pins_before.begin(), w.pins_before.end(), p) == w.pins_before.end()) out.push_back(p);
  }
  return out;
}

void Record::left(size_t i, std::vector<std::string> pins) {
  if (i >= watches_.size()) return;
  watches_[i].pins = std::move(pins);
  unfinished_[i] = true;
  write_record(file_, watches_);
}

void Record::finish() {
  std::vector<Watch> keep;
  for (size_t i = 0; i < watches_.size(); ++i) {
    if (unfinished_[i]) keep.push_back(watches_[i]);
  }
  write_record(file_, keep);
}

std::vector<std::string> recorded_pins_of(const std::string& path) {
  std::vector<std::string> out;
  for (const RecordFile& r : record_files()) {
    for (const Watch& w : r.watches) {
      if (!base::path::same(w.path, path)) continue;
      for (const auto& p : w.pins) {
        struct stat st {};
        if (!placed_as_pin(p, w.parent) || ::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
      }
    }
  }
  return out;
}

Settled settle_left() {
  Settled n;
  std::set<std::string> seen;
  for (RecordFile& r : record_files()) {
    // A removal still under way (this process's or another's) is its own to settle.
    if (r.pid == static_cast<uint32_t>(::getpid()) || process_lives(r.pid)) continue;
    std::erase_if(r.watches, [&](Watch& w) { return settle_watch(w, n, seen); });
    write_record(r.file, r.watches);
  }
  return n;
}

}  // namespace quorsel::core::deletion::root_pins
