// quorsel-cli scanner KIND ...: runs one scanner on HOME and prints its items.
// Each kind lives beside the scanner's other subcommands and registers itself
// through ScannerRegistrar.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/finders/dup_files.hpp"
#include "core/finders/large_files.hpp"
#include "tools/cli/cli.hpp"

namespace quorsel::cli {

namespace {

struct Kind {
  std::string usage;
  Handler handler;
};

// Made on first use because the registrars fill it during static initialization, whose order
// across source files is not fixed. It is never freed, so no destructor at exit can take it from
// under a late reader.
std::map<std::string, Kind>& kinds() {
  static auto& k = *new std::map<std::string, Kind>;
  return k;
}

int scanner_usage() {
  std::string text = "usage: quorsel-cli scanner KIND ...";
  for (const auto& [name, kind] : kinds()) text += "\n  scanner " + kind.usage;
  return usage_error(text);
}

}  // namespace

// A later registration of the same kind replaces the earlier one, since operator[] yields the
// existing entry.
ScannerRegistrar::ScannerRegistrar(const char* kind, const char* usage, Handler handler) {
  kinds()[kind] = Kind{usage, std::move(handler)};
}

// Prints the items alone, without the totals of the result. The ordered JSON type keeps the keys
// in the order to_json assigns them, and the flush puts the items out before a caller writes to
// standard error.
void print_scan_items(const domain::ScanResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : result.items) out.push_back(item);
  std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

namespace {

namespace finders = quorsel::core::finders;

// The bytes this process has read so far (rchar of /proc/self/io), or -1.
long long bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  // Reads name and number pairs; a file that did not open, or a pair that does not parse, ends the
  // loop and gives -1.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// scanner dup|large [--min BYTES] [--rchar]
int run_finder(bool dup, const std::vector<std::string>& args) {
  const char* name = dup ? "dup" : "large";
  // The defaults are 200 KiB (200 * 1024 = 204,800) for duplicates and 100 MiB (100 * 1024 * 1024
  // = 104,857,600) for large files.
  unsigned long long min = dup ? 204'800ULL : 104'857'600ULL;
  bool rchar = false;
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--min" && k + 1 < args.size()) {
      char* end = nullptr;
      const std::string& text = args[++k];
      min = std::strtoull(text.c_str(), &end, 10);
      // strtoull takes a leading minus and wraps the value round, so the sign is refused here. The
      // end pointer must stand on the terminator: 10k stops at the k and is refused rather than
      // read as 10.
      if (text.empty() || text[0] == '-' || *end != '\0') {
        return usage_error(std::string("scanner ") + name + ": --min needs a byte count");
      }
    } else if (args[k] == "--rchar") {
      rchar = true;
    } else {
      return usage_error("scanner: unknown argument " + args[k]);
    }
  }
  if (dup) {
    finders::dup_files::DuplicateFileScanner s;
    s.min_size = min;
    print_scan_items(s.scan());
  } else {
    print_scan_items(finders::large_files::LargeFileScanner{min}.scan());
  }
  // Bytes read by the scan and the process around it, for benchmarks.
  if (rchar) std::fprintf(stderr, "rchar %lld\n", bytes_read_so_far());
  return 0;
}

const ScannerRegistrar kDup("dup", "dup [--min BYTES] [--rchar]     duplicate-file finder",
                            [](const std::vector<std::string>& args) { return run_finder(true, args); });
const ScannerRegistrar kLarge("large", "large [--min BYTES] [--rchar]   large-file finder",
                              [](const std::vector<std::string>& args) { return run_finder(false, args); });

const Registrar kScanner("scanner", "scanner KIND ...          run a scanner on HOME and print its items as JSON",
                         [](const std::vector<std::string>& args) {
                           if (args.empty()) return scanner_usage();
                           const auto it = kinds().find(args[0]);
                           if (it == kinds().end()) return scanner_usage();
                           // The handler sees what follows KIND: for "dup --min 5" it gets "--min"
                           // and "5".
                           return it->second.handler(std::vector<std::string>(args.begin() + 1, args.end()));
                         });

}  // namespace
}  // namespace quorsel::cli
