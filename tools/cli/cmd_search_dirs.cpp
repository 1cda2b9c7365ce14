// quorsel-cli search-dirs ROOT NAME DEPTH MODE
// Prints the folders named NAME at most DEPTH levels below ROOT as the
// developer-cache scanner's project search finds them (MODE 0: package
// manager trees never; MODE 1: a folder named NAME even inside one), as a
// JSON array of path texts in walk order.

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/path.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tools/cli/cli.hpp"

namespace quorsel::cli {
namespace {

namespace dc = quorsel::core::scanners::dev_cache;

constexpr const char* kUsage = "usage: quorsel-cli search-dirs ROOT NAME DEPTH MODE   (MODE 0 or 1)";

int run_search_dirs(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0].empty() || args[1].empty()) return usage_error(kUsage);
  unsigned depth = 0;
  const std::string& d = args[2];
  const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), depth);
  if (d.empty() || ec != std::errc() || end != d.data() + d.size()) return usage_error(kUsage);
  if (args[3] != "0" && args[3] != "1") return usage_error(kUsage);
  const auto mode = args[3] == "1" ? dc::SearchMode::AdmitName : dc::SearchMode::SkipManaged;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& found : dc::search_dirs_with_mode(args[0], args[1], depth, mode)) {
    out.push_back(core::base::path::text(found));
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

const Registrar kSearchDirs("search-dirs", "search-dirs ROOT NAME DEPTH MODE   project folders named NAME",
                            run_search_dirs);

}  // namespace
}  // namespace quorsel::cli
