#pragma once
// The page's files, stored in the program at build time.

#include <cstddef>
#include <span>
#include <string_view>

namespace quorsel::shell {

struct Asset {
  std::string_view key;   // the file's absolute path within the page: "/index.html"
  std::string_view mime;  // "text/javascript" for scripts and modules
  std::span<const unsigned char> bytes;
};

// Generated from the page's build output (ui/dist).
std::span<const Asset> page_assets();

// The file a request path names: "/" and "" mean "/index.html"; anything not
// in the table gives nullptr.
const Asset* find_asset(std::string_view path);

}  // namespace quorsel::shell
