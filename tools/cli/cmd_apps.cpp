// quorsel-cli scanner apps [--root-prefix DIR]: the applications scanner on HOME.
// quorsel-cli apps associated [--root-prefix DIR] BUNDLE_ID NAME: the files an
//   application keeps outside its bundle, as a JSON array of paths in order.
// quorsel-cli apps leftovers [--root-prefix DIR]: the leftovers of removed
//   applications, as a JSON array of items in order.

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/apps/uninstall.hpp"
#include "tools/cli/cli.hpp"

namespace quorsel::cli {
namespace {

namespace uninstall = core::apps::uninstall;
using Json = nlohmann::ordered_json;

void print_json(const Json& j) {
  std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

int scanner_apps(std::vector<std::string> args) {
  if (!take_root_prefix(args)) return 2;
  if (!args.empty()) return usage_error("usage: quorsel-cli scanner apps [--root-prefix DIR]");
  print_scan_items(uninstall::UninstallScanner{}.scan());
  return 0;
}

int apps(std::vector<std::string> args) {
  constexpr const char* kUsage =
      "usage: quorsel-cli apps associated [--root-prefix DIR] BUNDLE_ID NAME\n"
      "       quorsel-cli apps leftovers [--root-prefix DIR]";
  if (args.empty()) return usage_error(kUsage);
  const std::string what = args[0];
  args.erase(args.begin());
  if (!take_root_prefix(args)) return 2;
  if (what == "associated" && args.size() == 2) {
    Json out = Json::array();
    for (const auto& p : uninstall::find_associated_files(args[0], args[1])) out.push_back(p);
    print_json(out);
    return 0;
  }
  if (what == "leftovers" && args.empty()) {
    std::vector<domain::ScanItem> items;
    uninstall::scan_app_leftovers(items);
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    print_json(out);
    return 0;
  }
  return usage_error(kUsage);
}

const ScannerRegistrar kScannerApps("apps", "apps [--root-prefix DIR]        applications, their data and leftovers",
                                    [](const std::vector<std::string>& args) { return scanner_apps(args); });

const Registrar kApps("apps",
                      "apps associated|leftovers [--root-prefix DIR] ...   an application's files; leftovers of removed ones",
                      [](const std::vector<std::string>& args) { return apps(args); });

}  // namespace
}  // namespace quorsel::cli
