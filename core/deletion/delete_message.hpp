#pragma once
// The stream of a deletion run. A run (and every privileged retry of its
// leftovers) reports each outcome as a DeleteMessage on a channel; the reader
// takes messages until the channel closes.
//
// The first character of a `line` carries meaning for readers:
//   "✓" success, "↗" handed to an uninstaller, "⛔" refused, "⚠️" failed group
//   member or gate warning, "⏭️" skipped, "✗" failed, "🗑" removal starting,
//   "🔄" retry announced, "🔐" administrator rights needed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/channel.hpp"
#include "core/engine/listed.hpp"

namespace quorsel::core::deletion {

// One thing the user chose to remove.
struct DeleteItem {
  std::string path;                  // the path, or a group's display text / own path
  std::string category;              // display category; selects special routes
  std::vector<std::string> members;  // member paths of a grouped item; empty for one item
  bool use_trash = false;            // move to the Trash instead of removing for good
  uint64_t size = 0;                 // size in bytes as the scan measured it
  // The files a scan listed, where the caller knows them (a clean of what a
  // scan showed): each goes only while the entry is still that file, and a
  // duplicate copy only while its bytes equal those of the copy kept. None
  // (or an empty list): the entry judged when the run reaches it.
  std::optional<engine::listed::File> listed;                 // the path of a single item
  std::vector<std::optional<engine::listed::File>> listed_members;  // parallel to `members`, or empty
};

// (path, category) of a path that still needs administrator rights.
using AdminPath = std::pair<std::string, std::string>;

namespace msg {
// The outcome of one path: removed, moved to the Trash, handed over, refused or failed.
struct Item {
  std::string line;
  std::string path;
  std::string category;
  bool ok = false;
};
// The path was already gone.
struct Skipped {
  std::string line;
  std::string path;
  std::string category;
};
// An information line tied to no path outcome.
struct Log {
  std::string line;
};
// The paths whose removal needs administrator rights.
struct NeedsAdmin {
  std::vector<AdminPath> paths;
};
// The run stopped early on request.
struct Cancelled {};
// The run worked through all items and nothing needs administrator rights.
struct Finished {};
// The final deletion manifest was written.
struct Recorded {
  std::string id;
  uint64_t restorable = 0;  // entries that went to the Trash
  uint64_t total = 0;       // all entries
};
}  // namespace msg

using DeleteMessage =
    std::variant<msg::Item, msg::Skipped, msg::Log, msg::NeedsAdmin, msg::Cancelled, msg::Finished, msg::Recorded>;

using DeleteSender = base::channel::Sender<DeleteMessage>;
using DeleteReceiver = base::channel::Receiver<DeleteMessage>;

}  // namespace quorsel::core::deletion
