// quorsel-cli scanner devcache [--only ID[,ID]...] [--root-prefix DIR] [--progress]
// Runs the developer-cache scanner on HOME and prints its items; the timings
// line goes to standard error through the log.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/scanner/dev_cache.hpp"
#include "core/scanner/scanner.hpp"
#include "tools/cli/cli.hpp"

namespace quorsel::cli {
namespace {

namespace dc = quorsel::core::scanner::dev_cache;

constexpr const char* kUsage = "usage: quorsel-cli scanner devcache [--only ID[,ID]...] [--root-prefix DIR] [--progress]";

// The comma-separated ids of `list` added to `ids`; false when one is empty.
bool add_ids(const std::string& list, std::set<std::string>& ids) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (id.empty()) return false;
    ids.insert(id);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

int run_devcache(std::vector<std::string> args) {
  if (!take_root_prefix(args)) return 2;
  std::optional<std::set<std::string>> only;
  bool progress = false;
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--only" && k + 1 < args.size()) {
      if (!only) only.emplace();
      if (!add_ids(args[++k], *only)) return usage_error(kUsage);
    } else if (args[k] == "--progress") {
      progress = true;
    } else {
      return usage_error(kUsage);
    }
  }
  dc::DevCacheScanner scanner;
  if (only) {
    for (const auto& id : *only) {
      bool known = false;
      for (const auto& step : scanner.options.sub_scans) known = known || step.id == id;
      if (!known) return usage_error("scanner devcache: unknown sub-scan " + id + "\n" + kUsage);
    }
    // The others still run, timed and reported, and find nothing.
    for (auto& step : scanner.options.sub_scans) {
      if (!only->contains(step.id)) step.run = [](const dc::DevCacheOptions&) { return std::vector<domain::ScanItem>{}; };
    }
  }
  if (progress) {
    core::scanner::progress::set_hook([](std::string_view label, uint8_t pct) {
      nlohmann::ordered_json line{{"label", std::string(label)}, {"pct", pct}};
      const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
      std::fputs(text.c_str(), stderr);
    });
  }
  print_scan_items(scanner.scan());
  return 0;
}

const ScannerRegistrar kDevCache("devcache",
                                 "devcache [--only ID[,ID]...] [--root-prefix DIR] [--progress]   developer caches",
                                 [](const std::vector<std::string>& args) { return run_devcache(args); });

}  // namespace
}  // namespace quorsel::cli
