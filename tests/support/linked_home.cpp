/*
 * Builds a home of hard-linked files and notes for each folder the bytes its removal should free,
 * worked out by hand rather than measured. A file's blocks are freed only when its last name goes,
 * so a file counts in `freed` when all its names lie inside the offer, while `occupied` counts it
 * once either way.
 */
#include "tests/support/linked_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorsel::test {

namespace {

constexpr uint64_t kMiB = 1'048'576;

// A further name of `file` at `at`.
void name(const std::string& file, const std::string& at) {
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  // A hard link needs both names on one file system and nothing yet at the new name. A failure
  // fails the test, but the building goes on.
  EXPECT_EQ(::link(file.c_str(), at.c_str()), 0) << at;
}

}  // namespace

LinkedHome make_linked_home(const std::string& home) {
  LinkedHome h;
  const auto at = [&](const std::string& rel) { return home + "/" + rel; };

  h.pnpm_store.path = at("Library/pnpm/store");
  for (const char* f : {"0a", "1b", "2c"}) {
    const std::string file = h.pnpm_store.path + "/v3/files/" + f;
    allocate_file(file, 20 * kMiB);
    name(file, at("FrontProject/web/node_modules/.pnpm/pkg-" + std::string(f) + "/index.js"));
  }
  // `freed` stays 0: each 20 MiB file keeps its name in node_modules when the store goes.
  h.pnpm_store.occupied = 60 * kMiB;
  write_file(at("FrontProject/web/package.json"), "{}");

  h.npm.path = at(".npm");
  allocate_file(h.npm.path + "/_cacache/content-v2/own", 5 * kMiB);
  allocate_file(h.npm.path + "/_cacache/content-v2/linked", 20 * kMiB);
  name(h.npm.path + "/_cacache/content-v2/linked", at("Documents/vendor/pkg.tgz"));
  allocate_file(h.npm.path + "/_cacache/tmp/ten", 3 * kMiB);
  for (int k = 1; k < 10; ++k) {
    name(h.npm.path + "/_cacache/tmp/ten", h.npm.path + "/_cacache/index-v5/" + std::to_string(k % 3) + "/ten-" +
                                               std::to_string(k));
  }
  // 5 MiB of its own and 3 MiB for the file whose ten names (ten, and ten-1 to ten-9) all lie in
  // .npm; the linked 20 MiB live on in Documents. Occupied is 5 + 20 + 3 = 28.
  h.npm.freed = 8 * kMiB;
  h.npm.occupied = 28 * kMiB;

  h.app_cache.path = at("Library/Application Support/Acme/Cache");
  allocate_file(h.app_cache.path + "/own", 10 * kMiB);
  allocate_file(h.app_cache.path + "/blobs/export", 30 * kMiB);
  name(h.app_cache.path + "/blobs/export", at("Documents/acme-export.bin"));
  h.app_cache.freed = 10 * kMiB;
  h.app_cache.occupied = 40 * kMiB;

  h.app_support.path = at("Library/Application Support/BigApp");
  for (int k = 0; k < 11; ++k) allocate_file(h.app_support.path + "/data/" + std::to_string(k), 10 * kMiB);
  for (int k = 0; k < 10; ++k) {
    const std::string file = h.app_support.path + "/models/" + std::to_string(k);
    allocate_file(file, 10 * kMiB);
    name(file, at("Documents/models/" + std::to_string(k)));
  }
  h.app_support.freed = 110 * kMiB;
  h.app_support.occupied = 210 * kMiB;

  const std::string mono = at("FrontProject/mono");
  write_file(mono + "/pnpm-workspace.yaml", "packages: ['packages/*']\n");
  write_file(mono + "/package.json", "{}");
  h.monorepo.members = {mono + "/packages/a/node_modules", mono + "/packages/b/node_modules"};
  for (const char* pkg : {"a", "b"}) write_file(mono + "/packages/" + pkg + "/package.json", "{}");
  for (int k = 0; k < 6; ++k) {
    const std::string file = h.monorepo.members[0] + "/dep" + std::to_string(k) + "/index.js";
    allocate_file(file, 10 * kMiB);
    name(file, h.monorepo.members[1] + "/dep" + std::to_string(k) + "/index.js");
  }
  // Removing one package's node_modules frees nothing, as the other still names the files. The
  // pair together frees 6 x 10 MiB, not 120.
  h.monorepo.freed = 60 * kMiB;
  h.monorepo.occupied = 60 * kMiB;
  return h;
}

}  // namespace quorsel::test
