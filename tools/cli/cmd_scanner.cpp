#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/scanner/dup_files.hpp"
#include "core/scanner/large_files.hpp"
#include "tools/cli/cli.hpp"

namespace {
namespace scanner = quorsel::core::scanner;

// The bytes this process has read so far (rchar of /proc/self/io), or -1.
long long bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

void print_items(const quorsel::domain::ScanResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : result.items) out.push_back(item);
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
}

const quorsel::cli::Registrar kScanner(
    "scanner",
    "scanner dup|large [--min BYTES] [--rchar]   run a finder on HOME and print its items as JSON",
    [](const std::vector<std::string>& args) {
      if (args.empty() || (args[0] != "dup" && args[0] != "large")) {
        return quorsel::cli::usage_error("usage: quorsel-cli scanner dup|large [--min BYTES] [--rchar]");
      }
      const bool dup = args[0] == "dup";
      unsigned long long min = dup ? 204'800ULL : 104'857'600ULL;
      bool rchar = false;
      for (size_t k = 1; k < args.size(); ++k) {
        if (args[k] == "--min" && k + 1 < args.size()) {
          char* end = nullptr;
          const std::string& text = args[++k];
          min = std::strtoull(text.c_str(), &end, 10);
          if (text.empty() || text[0] == '-' || *end != '\0') {
            return quorsel::cli::usage_error("scanner: --min needs a byte count");
          }
        } else if (args[k] == "--rchar") {
          rchar = true;
        } else {
          return quorsel::cli::usage_error("scanner: unknown argument " + args[k]);
        }
      }
      if (dup) {
        scanner::dup_files::DuplicateFileScanner s;
        s.min_size = min;
        print_items(s.scan());
      } else {
        print_items(scanner::large_files::LargeFileScanner{min}.scan());
      }
      // Bytes read by the scan and the process around it, for benchmarks.
      if (rchar) std::fprintf(stderr, "rchar %lld\n", bytes_read_so_far());
      return 0;
    });

}  // namespace
