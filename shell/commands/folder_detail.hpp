#pragma once
// The page's read-only looks into a folder: the entries of a cache folder
// ("cache_children"), the breakdown of a messaging application's documents
// folder ("im_breakdown") and showing that folder in the file manager
// ("reveal_path"). None of them removes or offers anything.

#include <optional>
#include <string>
#include <vector>

#include "shell/commands/args.hpp"
#include "types/result.hpp"

namespace quorsel::shell::commands {

// The entries of `path` as `CacheChildDto` objects (path, size_bytes,
// file_count, modified), largest first, at most 40. Only the empty text is
// refused ("路径为空"); a folder that cannot be listed gives [].
Result<Json> cache_children(const std::string& path);

// The `ImBreakdown` of a known messaging application's documents folder;
// any other path is refused ("该路径不是受支持 IM 的数据目录，已拒绝分析").
Result<Json> im_breakdown(const std::string& path);

// Shows a known messaging application's documents folder in the file
// browser (the platform opener's reveal).
Result<void> reveal_path(const std::string& path);

}  // namespace quorsel::shell::commands
