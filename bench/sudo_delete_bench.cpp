// Privileged removal of N small trees through one sudo run of the root
// script (fake sudo: the script runs as the calling user). Shows the cost
// of the per-path re-check and of removing at most 16 paths at a time.
//
//   build/bench/sudo_delete_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/process.hpp"
#include "core/deletion/privileged/sudo_delete.hpp"
#include "core/safety/provenance.hpp"

namespace deletion = quorsel::core::deletion;
namespace fs = std::filesystem;

namespace {

std::string make_root() {
  std::string templ = "/tmp/quorsel-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

void BM_SudoDelete(benchmark::State& state) {
  const std::string home = make_root();
  const std::string root = make_root();
  setenv("HOME", home.c_str(), 1);
  quorsel::core::base::process::set_tool("/usr/bin/sudo", std::string(QUORSEL_FAKES_BIN) + "/sudo");
  quorsel::core::base::process::set_tool("/bin/date", std::string(QUORSEL_FAKES_BIN) + "/date");
  quorsel::core::safety::provenance::register_root(root);
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<deletion::AdminPath> items;
    for (size_t i = 0; i < n; ++i) {
      const std::string p = root + "/t" + std::to_string(i);
      fs::create_directories(p + "/a/b");
      for (int f = 0; f < 8; ++f) std::ofstream(p + "/a/b/f" + std::to_string(f)) << "x";
      items.push_back({p, "开发缓存"});
    }
    state.ResumeTiming();
    std::optional<deletion::DeleteReceiver> slot;
    deletion::privileged::start_sudo_delete_touchid(std::move(items), true, slot, std::make_shared<std::atomic<bool>>(false));
    size_t ok = 0;
    while (auto m = slot->recv()) {
      if (const auto* it = std::get_if<deletion::msg::Item>(&*m)) ok += it->ok ? 1 : 0;
    }
    if (ok != n) state.SkipWithError("not every path was removed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(home, ec);
}

}  // namespace

BENCHMARK(BM_SudoDelete)->Arg(16)->Arg(128)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
