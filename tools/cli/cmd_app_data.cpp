// quorsel-cli scanner appdata [--root-prefix DIR]: the application-data
//   scanner on HOME.
// quorsel-cli cache-children PATH: the largest entries of a cache folder.
// quorsel-cli im-breakdown PATH: the breakdown of a messaging application's
//   documents folder.

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/scanners/app_cache.hpp"
#include "core/scanners/app_data.hpp"
#include "core/scanners/im_data.hpp"
#include "tools/cli/cli.hpp"

namespace quorsel::cli {
namespace {

using Json = nlohmann::ordered_json;

// Paths may hold any bytes, and the default error handler would throw on invalid UTF-8; replace
// writes U+FFFD instead. The indent of -1 keeps the output on one line, and false leaves non-ASCII
// text unescaped.
void print_json(const Json& j) {
  std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

const ScannerRegistrar kScannerAppData("appdata", "appdata [--root-prefix DIR]     application data folders",
                                       [](const std::vector<std::string>& given) {
                                         // The handler gets a const list, while take_root_prefix
                                         // erases what it recognises, so it works on a copy.
                                         std::vector<std::string> args = given;
                                         // Has to come before the scan, since it moves the places
                                         // the scanner reads. It has already printed the usage
                                         // line when it fails, so only the code 2 is returned.
                                         if (!take_root_prefix(args)) return 2;
                                         // Whatever is left after the option was taken out is
                                         // unknown.
                                         if (!args.empty())
                                           return usage_error("usage: quorsel-cli scanner appdata [--root-prefix DIR]");
                                         print_scan_items(core::scanners::app_data::AppDataScanner{}.scan());
                                         return 0;
                                       });

const Registrar kCacheChildren("cache-children",
                               "cache-children PATH                   the largest entries of a cache folder",
                               [](const std::vector<std::string>& args) {
                                 if (args.size() != 1) return usage_error("usage: quorsel-cli cache-children PATH");
                                 // Starts as an array so that a folder without entries prints []
                                 // and not null.
                                 Json out = Json::array();
                                 for (const auto& c : core::scanners::app_cache::cache_children(args[0])) {
                                   out.push_back(c);
                                 }
                                 print_json(out);
                                 return 0;
                               });

const Registrar kImBreakdown(
    "im-breakdown", "im-breakdown PATH                     the parts of a messaging application's documents folder",
    [](const std::vector<std::string>& args) {
      if (args.size() != 1) return usage_error("usage: quorsel-cli im-breakdown PATH");
      // A path that no supported application claims is refused before anything is analysed. The
      // exit code is 1, which tells this refusal from the 2 of a wrong argument count.
      if (!core::scanners::im_data::im_app_for_docs_path(args[0])) {
        std::fprintf(stderr, "该路径不是受支持 IM 的数据目录，已拒绝分析\n");
        return 1;
      }
      Json out;
      to_json(out, core::scanners::im_data::analyze(args[0]));
      print_json(out);
      return 0;
    });

}  // namespace
}  // namespace quorsel::cli
