/*
 * Finds a page file by scanning the table for an exact, case-sensitive key.
 */
#include "shell/app/assets.hpp"

namespace quorsel::shell {

const Asset* find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : page_assets()) {
    if (a.key == path) return &a;
  }
  return nullptr;
}

}  // namespace quorsel::shell
