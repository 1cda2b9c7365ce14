// quorsel-cli scanner appcache [SEGMENT] [--root-prefix DIR]: the
// application-cache scan on HOME (all segments, or the one named, then the
// shaping of the item list), printed as a JSON array of items in order.

#include <string>
#include <vector>

#include "core/scanners/app_cache.hpp"
#include "tools/cli/cli.hpp"

namespace quorsel::cli {
namespace {

namespace app_cache = core::scanners::app_cache;

int scanner_appcache(std::vector<std::string> args) {
  if (!take_root_prefix(args)) return 2;
  if (args.empty()) {
    print_scan_items(app_cache::AppCacheScanner{}.scan());
    return 0;
  }
  const auto segment = args.size() == 1 ? app_cache::find_segment(args[0]) : std::nullopt;
  if (!segment) {
    std::string text = "usage: quorsel-cli scanner appcache [SEGMENT] [--root-prefix DIR]\nsegments:";
    for (const auto& s : app_cache::SEGMENTS) text += " " + std::string(s.name);
    return usage_error(text);
  }
  domain::ScanResult result;
  result.items = app_cache::finish_items(segment->scan(app_cache::current_roots()));
  print_scan_items(result);
  return 0;
}

const ScannerRegistrar kScannerAppCache("appcache",
                                        "appcache [SEGMENT] [--root-prefix DIR]  application caches, or one segment",
                                        [](const std::vector<std::string>& args) { return scanner_appcache(args); });

}  // namespace
}  // namespace quorsel::cli
