#pragma once
// A home whose stores and caches share files with other folders by hard
// links, as developers' machines have them, and what removing each folder
// item a scan finds there frees. Sizes are allocated with allocate_file
// (whole mebibytes), so they hold on any file system that allocates 4 KiB
// blocks.

#include <cstdint>
#include <string>
#include <vector>

namespace quorsel::test {

// One folder item (or group) and what removing it frees.
struct Offer {
  std::string path;                  // the folder; empty for a group
  std::vector<std::string> members;  // a group's folders
  uint64_t freed = 0;
  uint64_t occupied = 0;  // each file once
};

struct LinkedHome {
  // Library/pnpm/store: three files, every one hard-linked into a
  // project's node_modules (not a monorepo, so not offered): frees nothing.
  Offer pnpm_store;
  // .npm: 5 MiB of its own, 20 MiB linked from Documents, and one 3 MiB file
  // with ten names inside it.
  Offer npm;
  // Library/Application Support/Acme/Cache: 10 MiB of its own and 30 MiB
  // linked from Documents.
  Offer app_cache;
  // Library/Application Support/BigApp: 110 MiB of its own and 100 MiB
  // linked from Documents.
  Offer app_support;
  // FrontProject/mono, a pnpm workspace whose two packages' node_modules
  // hold the same 60 MiB (hard links between them).
  Offer monorepo;
};

// Builds the home below `home` (which must exist or be creatable).
LinkedHome make_linked_home(const std::string& home);

}  // namespace quorsel::test
