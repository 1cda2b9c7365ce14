// The safety preview ("clean_preview") of a large selection, as the page asks
// it: 3,000 cache folders of one card, and 2,000 duplicate groups of two
// copies each, from the request's JSON text to the answer's, through the
// command dispatch. Run:
//   cmake -S . -B build-bench -G Ninja -DQUORSEL_BENCH=ON -DQUORSEL_TESTS=OFF
//         -DQUORSEL_APP=OFF -DCMAKE_BUILD_TYPE=Release   (one command)
//   ninja -C build-bench clean_preview_bench
//   build-bench/bench/clean_preview_bench
// Target: the 3,000 items answered within 150 ms with the page's part of the
// round trip (bench/page.mjs), so well under 100 ms here. Every verdict must
// be "allowed": a refusal would leave the measured path early.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/safety/provenance.hpp"
#include "shell/commands/clean_request.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/events.hpp"

namespace {

namespace commands = quorsel::shell::commands;

struct Fixture {
  std::string root;
  std::string caches_json;  // {"items": [...]} of 3,000 cache folders
  std::string dups_json;    // {"items": [...]} of 2,000 groups
  size_t cache_items = 3000;
  size_t dup_groups = 2000;

  Fixture() {
    char templ[] = "/tmp/quorsel-preview-bench-XXXXXX";
    root = mkdtemp(templ);
    const std::string home = root + "/home";
    setenv("HOME", home.c_str(), 1);
    commands::Json caches = commands::Json::array();
    for (size_t i = 0; i < cache_items; ++i) {
      const std::string dir = home + "/Library/Caches/com.example.app" + std::to_string(i);
      std::filesystem::create_directories(dir + "/data");
      std::ofstream(dir + "/data/blob") << "x";
      caches.push_back({{"path", dir},
                        {"category", "应用缓存"},
                        {"batch_paths", commands::Json::array()},
                        {"size_bytes", 1000000 + i},
                        {"recommend", "CacheOnly"}});
    }
    // Copies of duplicates are removable in cache folders; the duplicate
    // finder vouches for the folders it compared.
    const std::string blobs = home + "/.cache/blobs";
    std::filesystem::create_directories(blobs);
    quorsel::core::safety::provenance::register_root(blobs);
    commands::Json dups = commands::Json::array();
    for (size_t i = 0; i < dup_groups; ++i) {
      const std::string keep = blobs + "/original-" + std::to_string(i) + ".bin";
      commands::Json copies = commands::Json::array();
      for (const char* tail : {"-a.bin", "-b.bin"}) {
        copies.push_back(blobs + "/copy-" + std::to_string(i) + tail);
        std::ofstream(copies.back().get<std::string>()) << "x";
      }
      std::ofstream(keep) << "x";
      dups.push_back({{"path", keep},
                      {"category", "重复文件"},
                      {"batch_paths", copies},
                      {"size_bytes", 2000000 + i},
                      {"recommend", "Safe"}});
    }
    caches_json = commands::dump_json(commands::Json{{"items", caches}});
    dups_json = commands::dump_json(commands::Json{{"items", dups}});
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture* FIXTURE = nullptr;

// One request through the dispatch, as the bridge hands it over; answers the reply.
commands::Reply preview(commands::Dispatcher& dispatcher, const std::string& args) {
  std::promise<commands::Reply> answer;
  dispatcher.dispatch("clean_preview", args, [&answer](const commands::Reply& r) { answer.set_value(r); });
  return answer.get_future().get();
}

void check_all_allowed(benchmark::State& state, const commands::Reply& reply, size_t expected) {
  if (!reply.ok) return state.SkipWithError(reply.json.c_str());
  const auto answers = commands::Json::parse(reply.json);
  size_t allowed = 0;
  for (const auto& a : answers) allowed += a.at("allowed").get<bool>() ? 1 : 0;
  if (allowed != expected) {
    const std::string why =
        "allowed " + std::to_string(allowed) + " of " + std::to_string(expected) + ": " + answers.at(0).dump();
    state.SkipWithError(why.c_str());
  }
}

// Previews `json` (of `count` items, all of which must be allowed) again and again.
void run_preview(benchmark::State& state, const std::string& json, size_t count) {
  commands::Dispatcher dispatcher{commands::AppHandle(commands::null_sink())};
  check_all_allowed(state, preview(dispatcher, json), count);
  for (auto _ : state) benchmark::DoNotOptimize(preview(dispatcher, json));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

void BM_PreviewCacheItems(benchmark::State& state) { run_preview(state, FIXTURE->caches_json, FIXTURE->cache_items); }
void BM_PreviewDuplicateGroups(benchmark::State& state) { run_preview(state, FIXTURE->dups_json, FIXTURE->dup_groups); }
BENCHMARK(BM_PreviewCacheItems)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PreviewDuplicateGroups)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  FIXTURE = &fixture;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
