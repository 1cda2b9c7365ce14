/*
 * Runs the large-files directory scan on one folder and prints the items it found as a JSON array
 * on one line, in the order the scan returned them.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/engine/sizecache.hpp"
#include "core/finders/large_files.hpp"
#include "tools/cli/cli.hpp"

namespace {

const quorsel::cli::Registrar kBreakdown(
    "breakdown", "breakdown PATH                        the folder breakdown of PATH as JSON",
    [](const std::vector<std::string>& args) {
      if (args.size() != 1) return quorsel::cli::usage_error("usage: quorsel-cli breakdown PATH");
      const auto result = quorsel::core::finders::large_files::scan_directory(args[0]);
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& item : result.items) out.push_back(item);
      std::printf("%s\n", out.dump().c_str());
      std::fflush(stdout);
      // Comes after the output is flushed, so the result is already out when the size cache is
      // written.
      quorsel::core::engine::sizecache::flush();
      return 0;
    });

}  // namespace
