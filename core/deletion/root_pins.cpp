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
// cannot be listed (errno says why).
std::optional<std::vector<std::string>> names_in(int dirfd) {
  const int list_fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(list_fd);
    errno = err;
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

// Writes (or, with no watch, removes) a record; the reason when it failed.
std::optional<std::string> write_record(const std::string& file, const std::vector<Watch>& watches) {
  if (file.empty()) return std::nullopt;
  if (watches.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      const std::string why = std::strerror(errno);
      base::logger::warnf("[提权] 无法删除提权删除记录: {} ({})", base::path::text(file), why);
      return why;
    }
    return std::nullopt;
  }
  if (auto r = base::atomic_write::atomic_write(file, to_json(watches).dump(1)); !r) {
    base::logger::warnf("[提权] 无法写入提权删除记录: {}", r.error());
    return r.error();
  }
  return std::nullopt;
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

// The time stamp a record's file name carries after the pid
// ("<pid>_<hex>.json"); 0 when it has none.
uint64_t record_stamp(std::string_view name) {
  const size_t us = name.find('_');
  if (us == std::string_view::npos || !name.ends_with(".json")) return 0;
  const std::string_view hex = name.substr(us + 1, name.size() - us - 1 - 5);
  uint64_t v = 0;
  if (hex.empty() || hex.size() > 16) return 0;
  for (const char ch : hex) {
    const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (d < 0) return 0;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

// The records in the data folder, each with its process and what it holds.
struct RecordFile {
  std::string file;
  uint32_t pid = 0;
  uint64_t stamp = 0;  // when it was made
  bool live = false;   // its process (this one or another) still runs: its own to settle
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
    RecordFile r{base::path::join(dir, n), pid, record_stamp(n), false, {}};
    const auto text = base::file_io::read_regular_file(r.file, kRecordMaxBytes, false);
    if (!text) continue;
    r.watches = from_json(*text);
    r.live = pid == static_cast<uint32_t>(::getpid()) || process_lives(pid);
    out.push_back(std::move(r));
  }
  return out;
}

// One watch of one record.
struct Ref {
  size_t rec = 0;
  size_t watch = 0;
  friend bool operator==(const Ref&, const Ref&) = default;
};

// Who may own one pin folder in a start-up pass.
struct Claim {
  std::vector<Ref> named;   // watches of ended processes whose records name it
  std::vector<Ref> beside;  // else: watches of the newest record that did not see it yet
  bool live = false;        // a removal still under way may have made it: left to it
  // The watches that keep it recorded when it stays.
  const std::vector<Ref>& owners() const { return named.empty() ? beside : named; }
};

// What became of a pin folder in a pass.
enum class Fate { Untouched, Gone, Disowned, Finished, Stays };

// One start-up pass over the records.
class Pass {
 public:
  explicit Pass(std::vector<RecordFile> records) : records_(std::move(records)) {
    for (RecordFile& r : records_) {
      for (Watch& w : r.watches) std::sort(w.pins_before.begin(), w.pins_before.end());
    }
  }

  Settled run() {
    claim_named();
    claim_beside();
    for (auto& [pin, claim] : claims_) {
      if (!claim.live && !claim.owners().empty()) fates_[pin] = judge(pin, claim);
    }
    rewrite();
    return n_;
  }

 private:
  Watch& at(Ref r) { return records_[r.rec].watches[r.watch]; }

  // The paths chosen for `refs`, for the log.
  std::string chosen(const std::vector<Ref>& refs) {
    std::string out;
    for (const Ref r : refs) out += (out.empty() ? "" : ", ") + base::path::text(at(r).path);
    return out;
  }

  // Named by a record: that record's entry's, when placed as a pin folder.
  void claim_named() {
    for (size_t ri = 0; ri < records_.size(); ++ri) {
      RecordFile& r = records_[ri];
      for (size_t wi = 0; wi < r.watches.size(); ++wi) {
        const Watch& w = r.watches[wi];
        by_parent_[w.parent].push_back({ri, wi});
        for (const std::string& pin : w.pins) {
          if (r.live) {
            claims_[pin].live = true;
          } else if (placed_as_pin(pin, w.parent)) {
            claims_[pin].named.push_back({ri, wi});
          } else {
            // Not a pin folder of this entry, whatever the record says: told, never touched.
            fates_.emplace(pin, disown(pin, base::path::text(w.path)));
          }
        }
      }
    }
  }

  // New beside a recorded entry and named by no record: made by the newest
  // record that did not see it when it was made (a record notes the pin
  // folders that stood beside its entries then).
  void claim_beside() {
    for (const auto& [parent, refs] : by_parent_) {
      const bool any_ended = std::any_of(refs.begin(), refs.end(), [&](Ref r) { return !records_[r.rec].live; });
      if (!any_ended) continue;
      for (const std::string& pin : now_.in(parent)) {
        Claim& claim = claims_[pin];
        if (claim.live || !claim.named.empty()) continue;
        const RecordFile* newest = nullptr;
        std::vector<Ref> unseen;
        for (const Ref r : refs) {
          const Watch& w = at(r);
          if (std::binary_search(w.pins_before.begin(), w.pins_before.end(), pin)) continue;
          const RecordFile& rec = records_[r.rec];
          if (newest == nullptr || rec.stamp > newest->stamp || (rec.stamp == newest->stamp && rec.file > newest->file)) {
            newest = &rec;
            unseen.clear();
          }
          if (&rec == newest) unseen.push_back(r);
        }
        if (newest == nullptr) continue;
        if (newest->live) {
          claim.live = true;
        } else {
          claim.beside = std::move(unseen);
        }
      }
    }
  }

  // Told once per pass, never touched.
  Fate disown(const std::string& pin, const std::string& path) {
    if (disowned_.insert(pin).second) {
      base::logger::warnf("[gc] 提权删除记录所列的不是它的临时目录，保留不动: {}（所选路径 {}）", base::path::text(pin),
                          path);
    }
    return Fate::Disowned;
  }

  // Logs what stays and counts it.
  Fate stays(const std::string& pin, const Claim& claim, const char* why) {
    ++n_.left;
    base::logger::warnf("[gc] 提权删除中途停止留下的目录{}: {}（所选路径 {}）", why, base::path::text(pin),
                        chosen(claim.owners()));
    return Fate::Stays;
  }

  Fate finished(const std::string& pin, const std::string& path, std::optional<std::pair<uint64_t, uint64_t>> before) {
    ++n_.finished;
    const auto after = gc::volume_available(pin);
    if (before && after && before->first == after->first && after->second > before->second) {
      n_.bytes += after->second - before->second;
    }
    base::logger::infof("[gc] 已删除提权删除中途停止留下的内容: {}（所选路径 {}）", base::path::text(pin), path);
    return Fate::Finished;
  }

  // The recorded entry (of an ended process) that `pin` holds as `name`
  // with identity `id`: one of its owners', else any recorded in its folder.
  const Watch* entry_of(const std::string& pin, const Claim& claim, const std::string& name, const Identity& id) {
    auto is_it = [&](Ref r) { return !records_[r.rec].live && at(r).name == name && parse_ident(at(r).ident) == id; };
    for (const Ref r : claim.owners()) {
      if (is_it(r)) return &at(r);
    }
    const auto parent = base::path::parent(pin);
    const auto in = parent ? by_parent_.find(*parent) : by_parent_.end();
    if (in == by_parent_.end()) return nullptr;
    for (const Ref r : in->second) {
      if (is_it(r)) return &at(r);
    }
    return nullptr;
  }

  // Judges one pin folder, once: removed when it holds nothing or just a
  // recorded entry; otherwise reported and kept.
  Fate judge(const std::string& pin, const Claim& claim) {
    const PinLook look = look_in(pin);
    switch (look.kind) {
      case PinLook::Kind::Gone: return Fate::Gone;
      case PinLook::Kind::NotAFolder: return disown(pin, chosen(claim.owners()));
      case PinLook::Kind::Closed:
        // Root's folder: only an administrator can see into it, but an
        // empty one goes as any user's would (rmdir removes nothing else).
        if (::rmdir(pin.c_str()) == 0) return finished(pin, chosen(claim.owners()), std::nullopt);
        return stays(pin, claim, look.error == EACCES ? "只有管理员能打开，需以管理员权限删除" : "无法打开，保留");
      case PinLook::Kind::Other: return stays(pin, claim, "里有不属于所选条目的内容，保留不动");
      case PinLook::Kind::Empty:
      case PinLook::Kind::Entry: break;
    }
    const auto before = gc::volume_available(pin);
    std::string path = chosen(claim.owners());
    if (look.kind == PinLook::Kind::Entry) {
      const Watch* w = look.id ? entry_of(pin, claim, look.name, *look.id) : nullptr;
      if (w == nullptr) return stays(pin, claim, "里有不属于所选条目的内容，保留不动");
      path = base::path::text(w->path);
      if (remove_staging_tree(base::path::join(pin, look.name), w->path, *look.id)) {
        return stays(pin, claim, "中的内容无法删除，保留待下次启动再试");
      }
    }
    if (::rmdir(pin.c_str()) != 0 && errno != ENOENT) return stays(pin, claim, "无法删除，保留待下次启动再试");
    return finished(pin, path, before);
  }

  // Each record of an ended process keeps the watches with a pin folder that
  // stays (or that is left to a removal under way); it is written only when
  // that changed, and removed when none is left.
  void rewrite() {
    // What stays of the folders no record named, by the watches that own them now.
    std::map<std::pair<size_t, size_t>, std::vector<std::string>> gained;
    for (const auto& [pin, claim] : claims_) {
      if (!claim.named.empty() || fate(pin) != Fate::Stays) continue;
      for (const Ref r : claim.beside) gained[{r.rec, r.watch}].push_back(pin);
    }
    for (size_t ri = 0; ri < records_.size(); ++ri) {
      RecordFile& r = records_[ri];
      if (r.live) continue;
      bool changed = false;
      std::vector<Watch> keep;
      for (size_t wi = 0; wi < r.watches.size(); ++wi) {
        Watch& w = r.watches[wi];
        std::vector<std::string> pins;
        for (const std::string& pin : w.pins) {
          const auto claim = claims_.find(pin);
          if (claim == claims_.end()) continue;
          const auto& owners = claim->second.owners();
          if (claim->second.live ||
              (fate(pin) == Fate::Stays && std::find(owners.begin(), owners.end(), Ref{ri, wi}) != owners.end())) {
            pins.push_back(pin);
          }
        }
        if (const auto g = gained.find({ri, wi}); g != gained.end()) {
          for (const std::string& pin : g->second) {
            if (std::find(pins.begin(), pins.end(), pin) == pins.end()) pins.push_back(pin);
          }
        }
        changed = changed || pins.empty() || pins != w.pins;
        if (pins.empty()) continue;
        w.pins = std::move(pins);
        keep.push_back(std::move(w));
      }
      if (changed) write_record(r.file, keep);
    }
  }

  Fate fate(const std::string& pin) const {
    const auto it = fates_.find(pin);
    return it == fates_.end() ? Fate::Untouched : it->second;
  }

  std::vector<RecordFile> records_;
  std::map<std::string, std::vector<Ref>> by_parent_;  // every record's watches, by folder
  std::map<std::string, Claim> claims_;
  std::map<std::string, Fate> fates_;
  std::set<std::string> disowned_;
  PinListing now_;
  Settled n_;
};

}  // namespace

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

const std::set<std::string>& PinListing::in(const std::string& parent) {
  auto it = listed_.find(parent);
  if (it == listed_.end()) it = listed_.emplace(parent, pins_in(parent)).first;
  return it->second;
}

PinLook look_in(const std::string& pin) {
  PinLook look;
  struct stat st {};
  if (::lstat(pin.c_str(), &st) != 0) {
    if (errno == ENOENT) return look;
  } else if (!S_ISDIR(st.st_mode)) {
    look.kind = PinLook::Kind::NotAFolder;
    return look;
  }
  const base::UniqueFd dir = open_dir_nofollow(pin, look.error);
  if (!dir) {
    look.kind = look.error == ENOENT ? PinLook::Kind::Gone : PinLook::Kind::Closed;
    return look;
  }
  const auto names = names_in(dir.get());
  if (!names) {
    look.kind = PinLook::Kind::Closed;
    look.error = errno;
  } else if (names->empty()) {
    look.kind = PinLook::Kind::Empty;
  } else if (names->size() > 1) {
    look.kind = PinLook::Kind::Other;
  } else {
    look.kind = PinLook::Kind::Entry;
    look.name = names->front();
    int err = 0;
    look.id = identity_at(dir.get(), look.name, err);
  }
  return look;
}

std::string records_dir() {
  const std::string data = base::home::data_dir();
  return data.empty() ? std::string() : base::path::join(data, "root_pins");
}

Record::Record(std::vector<Watch> watches) : watches_(std::move(watches)), unfinished_(watches_.size(), false) {
  PinListing now;
  for (Watch& w : watches_) {
    const auto& before = now.in(w.parent);
    w.pins_before.assign(before.begin(), before.end());
  }
  if (watches_.empty()) return;
  const std::string dir = records_dir();
  if (dir.empty()) {
    error_ = "no data folder";
    return;
  }
  const std::string file = base::path::join(dir, fmt::format("{}_{:x}.json", ::getpid(), base::atomic_write::now_ns()));
  if (auto why = write_record(file, watches_)) {
    error_ = std::move(*why);
    return;
  }
  file_ = file;
}

std::vector<std::string> Record::new_pins(size_t i, PinListing& now) const {
  std::vector<std::string> out;
  if (i >= watches_.size()) return out;
  const Watch& w = watches_[i];
  for (const auto& p : now.in(w.parent)) {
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

Settled settle_left() { return Pass(record_files()).run(); }

}  // namespace quorsel::core::deletion::root_pins
