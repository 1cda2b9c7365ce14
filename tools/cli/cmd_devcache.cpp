// quorsel-cli scanner devcache [--only ID[,ID]...] [--root-prefix DIR]
//                               [--tool FULLPATH=FILE]... [--progress]
// Runs the developer-cache scanner on HOME and prints its items; the timings
// line goes to standard error through the log. --tool sends the runs of a
// tool named by full path (/usr/bin/xcrun, /usr/bin/du, /usr/bin/pgrep) to
// FILE instead; docker, orbctl and pgrep -x are found on PATH.

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/engine/scanner.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tools/cli/cli.hpp"

namespace quorsel::cli {
namespace {

namespace dc = quorsel::core::scanners::dev_cache;

constexpr const char* kUsage =
    "usage: quorsel-cli scanner devcache [--only ID[,ID]...] [--root-prefix DIR] [--tool FULLPATH=FILE]... "
    "[--progress]";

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

// "FULLPATH=FILE": runs of FULLPATH go to FILE (made absolute, so the
// scanner's children find it wherever they run). False when malformed.
bool add_tool(const std::string& mapping) {
  const size_t eq = mapping.find('=');
  if (eq == std::string::npos || eq == 0 || mapping[0] != '/' || eq + 1 == mapping.size()) return false;
  std::error_code ec;
  const auto file = std::filesystem::absolute(mapping.substr(eq + 1), ec);
  if (ec) return false;
  core::base::process::set_tool(mapping.substr(0, eq), file.native());
  return true;
}

int run_devcache(std::vector<std::string> args) {
  if (!take_root_prefix(args)) return 2;
  std::optional<std::set<std::string>> only;
  bool progress = false;
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--only" && k + 1 < args.size()) {
      if (!only) only.emplace();
      if (!add_ids(args[++k], *only)) return usage_error(kUsage);
    } else if (args[k] == "--tool" && k + 1 < args.size()) {
      if (!add_tool(args[++k])) return usage_error("scanner devcache: --tool needs FULLPATH=FILE\n" + std::string(kUsage));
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
    core::engine::progress::set_hook([](std::string_view label, uint8_t pct) {
      nlohmann::ordered_json line{{"label", std::string(label)}, {"pct", pct}};
      const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
      std::fputs(text.c_str(), stderr);
    });
  }
  print_scan_items(scanner.scan());
  return 0;
}

const ScannerRegistrar kDevCache("devcache",
                                 "devcache [--only ID[,ID]...] [--root-prefix DIR] [--tool FULLPATH=FILE]... [--progress]"
                                 "   developer caches",
                                 [](const std::vector<std::string>& args) { return run_devcache(args); });

}  // namespace
}  // namespace quorsel::cli
