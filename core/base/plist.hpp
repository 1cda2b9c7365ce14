#pragma once
// Property lists (XML or binary), read with libplist: an application's
// Info.plist, launchd jobs and the like. Files are read through
// file_io::read_regular_file (non-blocking open, links followed, a regular
// file only, size-capped), so a FIFO, a device or a huge file planted where a
// property list should be never holds or floods the reader.
//
// Look-ups answer texts the way the system's own tools printed them: invalid
// UTF-8 replaced, Unicode white space trimmed at both ends, a blank value
// counting as none.

#include <plist/plist.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.hpp"

namespace quorsel::core::base::plist {

// The size cap of a property list file.
inline constexpr size_t kMaxPlistBytes = 4 * 1024 * 1024;

// An owned libplist tree (move-only); `root()` is null for an empty value.
class Plist {
 public:
  Plist() = default;
  explicit Plist(plist_t root) noexcept : root_(root) {}
  ~Plist() { reset(); }
  Plist(Plist&& o) noexcept : root_(o.root_) { o.root_ = nullptr; }
  Plist& operator=(Plist&& o) noexcept {
    if (this != &o) {
      reset();
      root_ = o.root_;
      o.root_ = nullptr;
    }
    return *this;
  }
  Plist(const Plist&) = delete;
  Plist& operator=(const Plist&) = delete;

  plist_t root() const { return root_; }

 private:
  void reset() noexcept;
  plist_t root_ = nullptr;
};

// The tree of a property list in XML or binary form. Error: "not a property list".
Result<Plist> parse(std::string_view bytes);

// The tree of the property list file at `path` (at most `max_bytes`). Errors:
// read_regular_file's texts, or "not a property list".
Result<Plist> read_file(const std::string& path, size_t max_bytes = kMaxPlistBytes);

// The value under `key` of the dictionary `dict`; null when `dict` is not a
// dictionary or has no such key.
plist_t value_for_key(plist_t dict, std::string_view key);

// The text of a string node, as the tools printed it (see above); none for a
// node that is not a string or whose text is blank.
std::optional<std::string> string_value(plist_t node);

// string_value of the value under `key` of the top-level dictionary.
std::optional<std::string> string_for_key(const Plist& plist, std::string_view key);

// Every string stored under a dictionary key `key` anywhere in the tree: the
// value itself when it is a string, the strings of an array value. In
// document order; blank strings left out. ("Path" finds the paths of
// nested "Path" entries; "ProgramArguments" a launchd job's arguments.)
std::vector<std::string> strings_for_key(const Plist& plist, std::string_view key);

// The number of dictionary entries named `key` anywhere in the tree,
// whatever their values.
size_t count_key(const Plist& plist, std::string_view key);

// The tree as XML property-list text.
Result<std::string> to_xml(const Plist& plist);

}  // namespace quorsel::core::base::plist
