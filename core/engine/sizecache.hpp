#pragma once
// The size cache: exact allocated sizes of folder trees (what a tree
// occupies and what removing it frees, SizeResult), remembered with a
// fingerprint of the folder itself (inode, modification time, own size) for
// up to seven days, in memory for the life of the process and in
// ~/.quorsel/cache/dir_sizes.json between runs (the home as the scanners look
// it up; without one, in memory only). Only complete measurements are
// stored, so a cached size is never a lower bound.
//
// The file is read as one that anyone may have replaced: without blocking,
// only when it is a regular file of at most kMaxFileBytes; anything else is
// a missing cache.
//
// A change directly inside a folder changes its fingerprint; a change deeper
// down does not, and is noticed only when the entry is older than seven days.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/engine/dir_size.hpp"
#include "types/result.hpp"

namespace quorsel::core::engine::sizecache {

inline constexpr int64_t kMaxAgeSecs = 604'800;
inline constexpr size_t kMaxFileBytes = 64 << 20;

struct Fingerprint {
  uint64_t ino = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t dir_size = 0;  // the folder's own st_size, not its tree's
};

struct Entry {
  uint64_t ino = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t dir_size = 0;
  uint64_t bytes = 0;  // allocated bytes of the whole tree, each file once
  int64_t at = 0;      // when the measurement started, Unix seconds
  uint64_t freed = 0;  // what removing the tree frees
};

struct CacheFile {
  uint32_t version = 1;
  std::map<std::string, Entry> entries;
};

struct Store {
  std::string file;  // empty: no file, the cache lives in memory only
  std::unordered_map<std::string, Entry> entries;
  bool dirty = false;

  // The cached figures for `key` when its entry matches `fp` and is at most
  // seven days old at `now` (an entry from the future counts as fresh).
  std::optional<SizeResult> get(const std::string& key, const Fingerprint& fp, int64_t now) const;
};

// <home>/.quorsel/cache/dir_sizes.json with the home as the scanners look it
// up (HOME when set and not empty, else the password database), computed at
// each call; none without a home.
std::optional<std::string> cache_file_path();

// The cached size (what the tree occupies) of the folder at `path` when a
// valid entry exists; never measures.
std::optional<uint64_t> dir_size_peek_cached(const std::string& path);

// The cached size when valid, else a fresh deep measurement, stored when complete.
SizeResult dir_size_accurate_cached(const std::string& path);

// Writes the cache to its file when it holds unwritten changes.
void flush();

// Empties the cache and deletes its file.
void invalidate_all();

// ---- the file format, for tests ----

// Reads the file's text strictly: no byte-order mark, every object key at
// most once, each entry key present, integers of the right kind and range,
// nothing but white space after the top-level object. The error is the
// parser's text. An entry without "freed" was written before the cache held
// that figure, when a file counted once per folder that held a name of it:
// it is left out (measured again), not an error.
Result<CacheFile> parse_cache_file(std::string_view text);

// The file's text: pretty JSON with two-space indentation, no final line break.
std::string serialise(const Store& store);

// A store read from `file` as the process-wide cache is on first use (an
// unreadable or non-UTF-8 file, or one that is no regular file or is larger
// than kMaxFileBytes, silently; a corrupt one or one of another version with
// a warning; all giving an empty store). An empty `file` gives an empty
// store without a file.
Store load_store(const std::string& file);

}  // namespace quorsel::core::engine::sizecache
