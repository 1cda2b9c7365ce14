#pragma once
// Folder names that denote caches, logs or temporary data inside an
// application's folder: the cache scans offer them, the gate admits them.

#include <array>
#include <string_view>

namespace quorsel::core::safety {

// Folder names that denote caches, logs or temporary data inside an
// application's folder. Compared ignoring case (full Unicode lower-casing).
extern const std::array<std::string_view, 70> CACHE_DIR_NAMES;

// True when `name`, lower-cased, equals one of CACHE_DIR_NAMES lower-cased.
// Whole names only: "Caches" matches, "Caches.db" and "Cache3" do not.
bool is_cache_dir_name(std::string_view name);

}  // namespace quorsel::core::safety
