#pragma once
// What the page sends for a clean, and the gate's verdict on it before the
// clean starts ("clean_preview").
//
// `CleanItemReq` is read from an object keyed by its field names, or from an
// array of its values in field order (five or six: `use_trash` may be left
// off). Only absence gives a default: null is an error for every key. Unknown
// keys are ignored.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/commands/args.hpp"
#include "types/text.hpp"

namespace quorsel::shell::commands {

struct CleanItemReq {
  std::string path;                      // a single path, or a group's own path / display text
  std::string category;                  // handed to the gate with every path of the item
  std::vector<std::string> batch_paths;  // the group's members; empty for a single item
  uint64_t size_bytes = 0;
  std::string recommend;                 // the advice level's name, echoed, never interpreted
  bool use_trash = true;
};

template <>
struct ArgType<CleanItemReq> {
  static constexpr std::string_view expected = "struct CleanItemReq";
  static std::optional<std::string> read(const Json& v, CleanItemReq& out);
};

// A list of items: only a JSON array is one.
template <>
struct ArgType<std::vector<CleanItemReq>> {
  static constexpr std::string_view expected = "a sequence";
  static std::optional<std::string> read(const Json& v, std::vector<CleanItemReq>& out);
};

// The verdict on one requested item.
struct PreviewItemDto {
  std::string path;
  std::string category;
  uint64_t size_bytes = 0;
  bool allowed = false;
  std::string reason;  // why it is refused, or a note on an allowed item; empty when none
  std::string recommend;

  bool operator==(const PreviewItemDto&) const = default;
};

template <class J>
void to_json(J& j, const PreviewItemDto& d) {
  j = J::object();
  j["path"] = text::lossy_utf8(d.path);
  j["category"] = text::lossy_utf8(d.category);
  j["size_bytes"] = d.size_bytes;
  j["allowed"] = d.allowed;
  j["reason"] = text::lossy_utf8(d.reason);
  j["recommend"] = text::lossy_utf8(d.recommend);
}

// The deletability test of a single path: (deletable, note).
using DeletableTest = std::function<std::pair<bool, std::string>(std::string_view path)>;

// The scanners' deletability test (the effective user's view).
DeletableTest default_deletable_test();

// "clean_preview": one verdict per item, in request order. A group (members
// given) is judged by the gate alone, member by member; a single item by the
// gate and then, unless the gate blocks it, by `deletable`. Changes nothing on
// disk and keeps nothing.
std::vector<PreviewItemDto> clean_preview(const std::vector<CleanItemReq>& items,
                                          const DeletableTest& deletable = default_deletable_test());

// The items of one clean sorted by what another item takes, so that nothing
// is counted or removed twice and nothing chosen is dropped untold. Paths
// are compared component by component; pseudo paths and relative members
// are left as they are.
//
// A path strictly inside a single item's path is held back: it goes with
// that item when that item is removed, and is handled on its own when it is
// not (refused, skipped, failed). A path given again (the same path as an
// earlier single item, or a member at a single item's path) is that item's
// own and is left out for good.
// The file that `path` names when it is one of several names of one file
// chosen in a clean: a key its names share. Empty for any other path.
using FileOf = std::function<std::string(const std::string& path)>;

struct Held {
  // A single item, or a group with only its members that are held (and
  // their share of its size).
  CleanItemReq item;
  // Per path of `item` (its own, or each member in order): the single item,
  // by its path as given, that takes it.
  std::vector<std::string> covers;
};
struct NestedFold {
  // What goes first: the items with every held or repeated path left out; a
  // group keeps the share of its size of the members it keeps and goes when
  // none is left. Other items keep their order and their values.
  std::vector<CleanItemReq> items;
  std::vector<Held> held;
  // Each path given again, with the path, as given, of the item it repeats.
  std::vector<std::pair<std::string, std::string>> covered;
};
//
// With `file_of`, the names of one file are one file: a group's size is
// shared among its files, not its names, and a file stays with the part
// that keeps any of its names.
NestedFold without_nested(std::vector<CleanItemReq> items, const FileOf& file_of = {});

// The share of a group's `size` that `kept` of its `members` make up (members
// are alike in size), without overflow.
uint64_t members_share(uint64_t size, uint64_t members, uint64_t kept);

// The number of files `paths` name: the names of one file by `file_of` count
// once, any other path once.
uint64_t file_count(const std::vector<std::string>& paths, const FileOf& file_of);

// The share of a group's `size` that the files named in `kept` make up of the
// files named in `members` (files are alike in size; names of one file by
// `file_of` are one file, any other path is a file of its own).
uint64_t files_share(uint64_t size, const std::vector<std::string>& members, const std::vector<std::string>& kept,
                     const FileOf& file_of);

// The verdict texts.
inline constexpr std::string_view kAllMembersRefused = "该组所有成员均未通过安全检查";
// {} is the number of refused members.
inline constexpr std::string_view kSomeMembersRefused = "{} 个成员位于受保护目录，清理时将自动跳过";

}  // namespace quorsel::shell::commands
