#pragma once
// Folder analysis: what fills a folder of the user's home, one level deep.
// Only reads; nothing it answers is offered for removal.

#include <string>
#include <string_view>
#include <vector>

#include "types/result.hpp"
#include "types/scan.hpp"

namespace quorsel::shell::commands {

// The most entries "analyze_directory" answers.
inline constexpr size_t kAnalysisMaxItems = 40;

// The reason every analysed entry carries for not being deletable.
inline constexpr std::string_view kAnalysisOnlyReason = "下钻明细仅供查看；删除请回到顶层占用列表";

// The components of `path` as texts, in order: the root and "." left out,
// ".." kept as "..", names made valid UTF-8 (U+FFFD for invalid bytes).
std::vector<std::string> analysis_path_key(std::string_view path);

// True when `path` is `root` or lies below it, component by component. Names
// compare byte for byte where volumes are case-sensitive (here), ASCII
// letters folded where they are not. False for the root "/".
bool analysis_path_under(std::string_view path, std::string_view root);

// The home the analysis is confined to: HOME when it is an absolute path,
// else the account's home from the user database; none when neither is
// known. Used as given, never resolved.
std::optional<std::string> analysis_home();

// The folder to analyse for `path`, resolved, or the text of the first check
// that fails: blank, not absolute, holding "..", no home, outside the home,
// not resolvable, resolving outside the home or to something that is not a
// folder.
Result<std::string> validated_analysis_dir(std::string_view path);

// "analyze_directory": the largest entries of the checked folder (at most
// kAnalysisMaxItems, largest first), none of them deletable.
Result<std::vector<domain::ScanItem>> analyze_directory(const std::string& path);

}  // namespace quorsel::shell::commands
