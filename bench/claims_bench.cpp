// The claim check of the uninstall on an application's own folder of
// 500,000 entries (a browser profile's size), against 300 other installed
// applications, beside one size walk of the same folder; and the reading of
// the installed applications (300 bundles) that the uninstall repeats
// before it removes each folder it found. Run:
//   bench/uninstall_claims.sh
// (or build gate-style: cmake -S . -B build-bench -DQUORSEL_BENCH=ON
// -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench claims_bench).
// The folder is generated once under ${TMPDIR:-/tmp} and kept for later runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/apps/uninstall.hpp"
#include "core/engine/dir_size.hpp"
#include "core/platform/system_places.hpp"

namespace {

namespace un = quorsel::core::apps::uninstall;

constexpr int kTop = 50, kSub = 20, kFiles = 500;  // 500,000 files and 1,050 folders

std::string profile() {
  const char* tmp = getenv("TMPDIR");
  const std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorsel-bench-claims";
  const std::string folder = base + "/Application Support/Quill";
  if (std::filesystem::exists(base + "/.complete")) return folder;
  std::filesystem::remove_all(base);
  for (int t = 0; t < kTop; ++t) {
    for (int s = 0; s < kSub; ++s) {
      const std::string dir = folder + "/Profile " + std::to_string(t) + "/IndexedDB " + std::to_string(s);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFiles; ++f) {
        const std::string file = dir + "/" + std::to_string(100000 + f) + (f % 3 == 0 ? ".ldb" : ".log");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  std::fclose(std::fopen((base + "/.complete").c_str(), "w"));
  return folder;
}

un::InstalledApps installed() {
  std::vector<un::AppIdentity> apps;
  for (int k = 0; k < 300; ++k) {
    char name[32], id[32];
    std::snprintf(name, sizeof name, "Bench App %03d", k);
    std::snprintf(id, sizeof id, "com.bench.app%03d", k);
    apps.push_back({std::string("/Applications/") + name + ".app", id, name, name, name});
  }
  apps.push_back({"/Applications/Quill.app", "com.quill.app", "Quill", "Quill", "Quill"});
  return un::InstalledApps(std::move(apps));
}

void BM_ClaimCheckOwnFolder(benchmark::State& state) {
  const std::string folder = profile();
  const un::FolderClaims claims(installed(), "com.quill.app");
  for (auto _ : state) {
    const auto claim = claims.claim_on(folder);
    if (claim) state.SkipWithError(("claimed: " + claim->entry).c_str());
    benchmark::DoNotOptimize(claim);
  }
  state.counters["entries"] = kTop * (1 + kSub * (1 + kFiles));
}
BENCHMARK(BM_ClaimCheckOwnFolder)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SizeWalkOwnFolder(benchmark::State& state) {
  const std::string folder = profile();
  for (auto _ : state) benchmark::DoNotOptimize(quorsel::core::engine::dir_size_impl(folder));
}
BENCHMARK(BM_SizeWalkOwnFolder)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// 300 bundles, each with its Info.plist: 200 in the applications folder
// (a third of them one or two vendor folders down) and 100 in the home's.
void BM_InstalledSetReread(benchmark::State& state) {
  const char* tmp = getenv("TMPDIR");
  const std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorsel-bench-claims/installed";
  const std::string home = base + "/home";
  if (!std::filesystem::exists(base + "/.complete")) {
    std::filesystem::remove_all(base);
    for (int k = 0; k < 300; ++k) {
      const std::string down = k % 3 == 1 ? "/Vendor " + std::to_string(k % 7) : k % 3 == 2 ? "/Vendor/Suite" : "";
      const std::string folder = k < 200 ? base + "/root/Applications" + down : home + "/Applications";
      const std::string bundle = folder + "/Bench App " + std::to_string(k) + ".app";
      std::filesystem::create_directories(bundle + "/Contents/MacOS");
      FILE* f = std::fopen((bundle + "/Contents/Info.plist").c_str(), "w");
      std::fprintf(f,
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>com.bench.app%d</string>"
                   "<key>CFBundleName</key><string>Bench App %d</string>"
                   "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>\n",
                   k, k);
      std::fclose(f);
    }
    std::fclose(std::fopen((base + "/.complete").c_str(), "w"));
  }
  setenv("HOME", home.c_str(), 1);
  quorsel::core::platform::set_system_places(quorsel::core::platform::SystemPlaces::with_root_prefix(base + "/root"));
  for (auto _ : state) {
    const auto apps = un::installed_app_identities();
    if (apps.size() != 300) state.SkipWithError(("bundles: " + std::to_string(apps.size())).c_str());
    benchmark::DoNotOptimize(apps);
  }
  state.counters["bundles"] = 300;
}
BENCHMARK(BM_InstalledSetReread)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
