// Verdicts for files under a vetted scan root. Run:
//   cmake -S . -B build-bench -G Ninja -DQUORSEL_BENCH=ON -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench gate_bench
//   build-bench/bench/gate_bench
// Prints the median time of one verdict and how many child processes the
// gate started (through fakes that record every call; expected: none).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"

namespace {

// Builds the measured tree in a fresh temporary folder: 20 albums of 50 one-byte files, so `files`
// holds 1,000 paths. HOME, PATH, the log's place and the tool replacements are process-wide and
// must be set before the first verdict; the destructor removes only the tree and leaves those
// settings.
struct Fixture {
  std::string root;
  std::string log;
  std::vector<std::string> files;

  Fixture() {
    char templ[] = "/tmp/quorsel-gate-bench-XXXXXX";
    root = mkdtemp(templ);
    const std::string home = root + "/home";
    const std::string scan = home + "/Music/library";
    for (int d = 0; d < 20; ++d) {
      const std::string dir = scan + "/album" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 50; ++f) {
        files.push_back(dir + "/track" + std::to_string(f) + ".flac");
        std::ofstream(files.back()) << "x";
      }
    }
    setenv("HOME", home.c_str(), 1);
    log = root + "/calls.log";
    setenv("FAKE_LOG", log.c_str(), 1);
    const std::string fakes = QUORSEL_FAKES_BIN;
    setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
    for (const char* tool : {"/bin/ps", "/bin/ls", "/usr/bin/pgrep"}) {
      // Only the name from the last slash on is kept: "/usr/bin/pgrep" becomes the fakes folder
      // plus "/pgrep".
      quorsel::core::base::process::set_tool(tool, fakes + std::string(tool).substr(std::string(tool).rfind('/')));
    }
    quorsel::core::safety::provenance::register_root(scan);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Benchmark functions receive nothing but the state, so they reach the fixture through this
// pointer, which main sets before any of them runs.
Fixture* FIXTURE = nullptr;

void BM_VerdictUnderVettedRoot(benchmark::State& state) {
  size_t k = 0;
  for (auto _ : state) {
    // The index wraps, so iteration 1,000 asks about the first file again.
    const auto& file = FIXTURE->files[k++ % FIXTURE->files.size()];
    auto verdict = quorsel::core::safety::gate_decision(file, "大文件");
    if (!verdict.is_pass()) state.SkipWithError(verdict.reason.c_str());
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_VerdictUnderVettedRoot)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  FIXTURE = &fixture;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Read while the fixture still lives, since its destructor deletes the log. A log that was never
  // created cannot be opened, which leaves the count at 0 and the exit status a success.
  std::ifstream calls(fixture.log);
  size_t n = 0;
  for (std::string line; std::getline(calls, line);) ++n;
  std::printf("child processes started by the gate: %zu\n", n);
  return n == 0 ? 0 : 1;
}
