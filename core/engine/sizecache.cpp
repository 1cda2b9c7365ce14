/*
 * Answers how large a folder tree is from remembered measurements, and measures again when no
 * entry fits. A lookup takes the folder's fingerprint, asks the store under the mutex, and on a
 * miss walks the tree and records a complete result as an unwritten change. The first use of the
 * store loads it from disk through the strict parser. New measurements stay in memory until flush
 * writes them out, so a process that ends without calling it loses them.
 */
#include "core/engine/sizecache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "core/base/atomic_write.hpp"
#include "core/base/file_io.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/engine/fs_guard.hpp"
#include "types/text.hpp"

namespace quorsel::core::engine::sizecache {

namespace {
using json = nlohmann::json;

// ---- reading ----

Result<uint64_t> unsigned_field(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return Err{fmt::format("missing \"{}\"", key)};
  // The parser keeps a literal without a minus sign as unsigned, so -1 and 1.0 fail here, as does
  // an integer above 2^64-1, which it reads as floating point.
  if (!it->is_number_unsigned()) return Err{fmt::format("\"{}\" is not an unsigned integer", key)};
  return it->get<uint64_t>();
}

Result<int64_t> signed_field(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return Err{fmt::format("missing \"{}\"", key)};
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    // 9223372036854775808 is one above the int64_t maximum; without this check the cast would turn
    // it into a negative time.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Err{fmt::format("\"{}\" is out of range", key)};
    }
    return static_cast<int64_t>(v);
  }
  if (!it->is_number_integer()) return Err{fmt::format("\"{}\" is not an integer", key)};
  return it->get<int64_t>();
}

// None for an entry of the layout without "freed".
Result<std::optional<Entry>> entry_of(const json& obj) {
  if (!obj.is_object()) return Err{"not an object"};
  auto ino = unsigned_field(obj, "ino");
  if (!ino) return Err{ino.error()};
  auto sec = signed_field(obj, "mtime_sec");
  if (!sec) return Err{sec.error()};
  auto nsec = signed_field(obj, "mtime_nsec");
  if (!nsec) return Err{nsec.error()};
  auto size = unsigned_field(obj, "dir_size");
  if (!size) return Err{size.error()};
  auto bytes = unsigned_field(obj, "bytes");
  if (!bytes) return Err{bytes.error()};
  auto at = signed_field(obj, "at");
  if (!at) return Err{at.error()};
  // Tested after the other six fields, so a damaged entry of the older layout is still an error
  // and not merely left out.
  if (!obj.contains("freed")) return std::optional<Entry>{};
  auto freed = unsigned_field(obj, "freed");
  if (!freed) return Err{freed.error()};
  return std::optional<Entry>{Entry{*ino, *sec, *nsec, *size, *bytes, *at, *freed}};
}

// ---- the process-wide store ----

struct Global {
  std::mutex mu;
  Store store;
};

// The initialiser runs once even when threads arrive together, and the file path is fixed from
// then on. The object is never deleted, so it stays usable while the process shuts down.
Global& global() {
  static Global& GLOBAL = *new Global{{}, load_store(cache_file_path().value_or(""))};
  return GLOBAL;
}

int64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

std::optional<Fingerprint> folder_fingerprint(const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Fingerprint{static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_size)};
}

SizeResult measure_deep(const std::string& p) {
  // Marked incomplete without a walk, so the caller does not store the zero as a size.
  if (fs_guard::is_remote_root(p)) return {0, true, 0};
  WalkAcc acc;
  walk_tree(p, acc, true);
  return acc.result();
}
}  // namespace

std::optional<SizeResult> Store::get(const std::string& key, const Fingerprint& fp, int64_t now) const {
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  const Entry& e = it->second;
  // All four must agree. The inode tells a folder replaced by another of the same name, even when
  // its times were copied.
  if (e.ino != fp.ino || e.mtime_sec != fp.mtime_sec || e.mtime_nsec != fp.mtime_nsec || e.dir_size != fp.dir_size) {
    return std::nullopt;
  }
  // Signed difference: an entry from the future (the clock was set back) is fresh.
  int64_t age = 0;
  // The stored time can be any int64_t the file held: with now 1000 and at -9223372036854775808
  // the difference does not fit, and the entry is a miss.
  if (__builtin_sub_overflow(now, e.at, &age)) return std::nullopt;
  // An age of exactly 604800 still hits; 604801 does not.
  if (age > kMaxAgeSecs) return std::nullopt;
  // Removing a tree cannot free more than it occupies, so an entry read with bytes 100 and freed
  // 250 answers 100 for both.
  return SizeResult{e.bytes, false, std::min(e.freed, e.bytes)};
}

Result<CacheFile> parse_cache_file(std::string_view text) {
  // The parser would skip one; we never write it, so the file is not ours.
  if (text.starts_with("\xEF\xBB\xBF")) return Err{"byte-order mark before the JSON text"};
  // Duplicate keys are found while parsing: the parsed document keeps only one.
  std::vector<std::unordered_set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // Each open object has its own key set on the stack, so "ino" in two entries is fine while "ino"
  // twice in one entry is a duplicate. Only the first duplicate is kept, for the error text.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return Err{e.what()};
  }
  if (duplicate) return Err{fmt::format("duplicate key \"{}\"", *duplicate)};
  if (!doc.is_object()) return Err{"the top level is not an object"};

  CacheFile out;
  auto version = unsigned_field(doc, "version");
  if (!version) return Err{version.error()};
  // Without this check 4294967297 would be narrowed to 1 and pass for the current layout.
  if (*version > std::numeric_limits<uint32_t>::max()) return Err{"\"version\" is out of range"};
  out.version = static_cast<uint32_t>(*version);
  const auto entries = doc.find("entries");
  if (entries == doc.end()) return Err{"missing \"entries\""};
  if (!entries->is_object()) return Err{"\"entries\" is not an object"};
  if (out.version != 1) return out;  // another layout; the caller ignores it
  for (const auto& [key, value] : entries->items()) {
    auto e = entry_of(value);
    // One bad entry rejects the whole file, so load_store then starts empty.
    if (!e) return Err{fmt::format("entry \"{}\": {}", key, e.error())};
    if (*e) out.entries.emplace(key, **e);
  }
  return out;
}

// Entries are sorted by key and ordered_json keeps insertion order, so equal stores give equal
// text whatever order the hash map yields.
std::string serialise(const Store& store) {
  std::vector<const std::pair<const std::string, Entry>*> sorted;
  sorted.reserve(store.entries.size());
  for (const auto& kv : store.entries) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto* kv : sorted) {
    const Entry& e = kv->second;
    nlohmann::ordered_json obj;
    obj["ino"] = e.ino;
    obj["mtime_sec"] = e.mtime_sec;
    obj["mtime_nsec"] = e.mtime_nsec;
    obj["dir_size"] = e.dir_size;
    obj["bytes"] = e.bytes;
    obj["at"] = e.at;
    obj["freed"] = e.freed;
    entries[kv->first] = std::move(obj);  // keys are valid UTF-8 (made so by path::text)
  }
  nlohmann::ordered_json root;
  root["version"] = 1;
  root["entries"] = std::move(entries);
  return root.dump(2);
}

Store load_store(const std::string& file) {
  Store s;
  // Set before the early returns, so a store that starts empty because its file was corrupt can
  // still be flushed over it.
  s.file = file;
  if (file.empty()) return s;
  // A FIFO, a device, a folder or a huge file in its place is no cache.
  const auto text = base::file_io::read_regular_file(file, kMaxFileBytes);
  if (!text.ok() || !quorsel::text::is_valid_utf8(*text)) return s;  // unreadable: start empty, silently
  auto parsed = parse_cache_file(*text);
  if (!parsed) {
    base::logger::warnf("[sizecache] 缓存文件损坏，将重建: {} ({})", base::path::text(file), parsed.error());
    return s;
  }
  if (parsed->version != 1) {
    base::logger::warnf("[sizecache] 忽略版本不符的缓存（got {} want {}）: {}", parsed->version, 1, base::path::text(file));
    return s;
  }
  for (auto& [key, entry] : parsed->entries) s.entries.emplace(key, entry);
  return s;
}

std::optional<std::string> cache_file_path() {
  const auto home = fs_guard::scanner_home();
  if (!home) return std::nullopt;
  return base::path::join(*home, ".quorsel/cache/dir_sizes.json");
}

std::optional<uint64_t> dir_size_peek_cached(const std::string& p) {
  const auto fp = folder_fingerprint(p);
  if (!fp) return std::nullopt;
  Global& g = global();
  std::lock_guard lock(g.mu);
  const auto hit = g.store.get(base::path::text(p), *fp, now_secs());
  if (!hit) return std::nullopt;
  return hit->bytes;
}

SizeResult dir_size_accurate_cached(const std::string& p) {
  const auto fp = folder_fingerprint(p);
  if (!fp) return measure_deep(p);  // a file, a symbolic link or nothing: never cached

  const std::string key = base::path::text(p);
  // Time and fingerprint both date from before the walk. When an entry is added directly in the
  // folder meanwhile, the folder's new modification time no longer matches the stored one, and the
  // next lookup measures again.
  const int64_t now = now_secs();
  Global& g = global();
  {
    std::lock_guard lock(g.mu);
    if (auto hit = g.store.get(key, *fp, now)) return *hit;
  }
  // A long walk must not block other lookups. Two threads that miss on the same folder both
  // measure it, and the later one overwrites the entry.
  const SizeResult r = measure_deep(p);  // without the lock
  if (!r.incomplete) {
    std::lock_guard lock(g.mu);
    g.store.entries[key] = Entry{fp->ino, fp->mtime_sec, fp->mtime_nsec, fp->dir_size, r.bytes, now, r.freed};
    g.store.dirty = true;
  }
  return r;
}

void flush() {
  Global& g = global();
  // Held through the write, so no entry can slip in between building the text and clearing the
  // dirty mark; lookups wait meanwhile.
  std::lock_guard lock(g.mu);
  if (!g.store.dirty || g.store.file.empty()) return;
  // Through a temporary file beside it, which is removed when the move fails.
  if (auto written = base::atomic_write::atomic_write(g.store.file, serialise(g.store)); !written.ok()) {
    base::logger::warnf("[sizecache] 落盘失败（不影响本次结果）: {}", written.error());
    // The dirty mark stays set, so the next flush tries again.
    return;
  }
  g.store.dirty = false;
}

void invalidate_all() {
  Global& g = global();
  std::string file;
  {
    std::lock_guard lock(g.mu);
    g.store.entries.clear();
    // Otherwise a later flush would write an empty cache back to the path deleted below.
    g.store.dirty = false;
    file = g.store.file;
  }
  if (!file.empty()) unlink(file.c_str());
}

}  // namespace quorsel::core::engine::sizecache
