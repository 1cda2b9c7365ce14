// The start-up pass over what removals as administrator left: 1,000 records
// of ended processes, one entry each, all pinned in one cache folder; half of
// the pin folders can be opened and hold their entry (the pass removes
// them), half cannot (root's: reported and kept). "first" is the start that
// meets them all, "later" a start after that one, with the 500 that stay.
// Run:
//   bench/root_pins.sh
// (or: cmake -S . -B build-bench -DQUORSEL_BENCH=ON -DCMAKE_BUILD_TYPE=Release
// && ninja -C build-bench root_pins_bench). The records are written under
// ${TMPDIR:-/tmp}, so put TMPDIR on the disk a home lives on to count its
// flushes. Run as root, it works as the user nobody, for whom a folder of
// mode 000 stands in for one of root's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/deletion/recovery.hpp"
#include "core/deletion/root_pins.hpp"

namespace {

namespace fs = std::filesystem;
namespace root_pins = quorsel::core::deletion::root_pins;
namespace gc = quorsel::core::deletion::gc;

constexpr int kRecords = 1000;

// A process id that has ended (a child reaped at once).
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

void write_text(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "we")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

std::string ident_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

struct Fixture {
  std::string base;
  std::vector<std::string> closed;  // the pin folders standing in for root's

  Fixture() {
    const char* tmp = getenv("TMPDIR");
    base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorsel-bench-pins-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) std::abort();
    const std::string home = base + "/home";
    setenv("HOME", home.c_str(), 1);
    const std::string parent = home + "/Library/Caches/app";
    fs::create_directories(parent);
    fs::create_directories(root_pins::records_dir());
    const pid_t pid = ended_pid();
    for (int i = 0; i < kRecords; ++i) {
      const std::string name = fmt::format("r{:04}", i);
      const std::string pin = fmt::format("{}/.quorsel_pin.b{:09}", parent, i);
      fs::create_directories(pin + "/" + name + "/sub");
      write_text(pin + "/" + name + "/sub/a", "cache");
      write_text(pin + "/" + name + "/b", "cache");
      const nlohmann::json item{{"path", parent + "/" + name}, {"parent", parent}, {"name", name},
                                {"ident", ident_of(pin + "/" + name)},      {"pins", {pin}},
                                {"pins_before", nlohmann::json::array()}};
      write_text(fmt::format("{}/{}_{:x}.json", root_pins::records_dir(), pid, 0x1000 + i),
                 nlohmann::json{{"pid", pid}, {"items", {item}}}.dump(1));
      if (i % 2 == 1) {
        ::chmod(pin.c_str(), 0);
        closed.push_back(pin);
      }
    }
  }
  ~Fixture() {
    for (const auto& p : closed) ::chmod(p.c_str(), 0700);
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void count(benchmark::State& state, const gc::GcStatus& s) {
  state.counters["cleaned"] = static_cast<double>(s.cleaned);
  state.counters["failed"] = static_cast<double>(s.failed);
}

void BM_FirstStart(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Fixture fx;
      state.ResumeTiming();
      const gc::GcStatus s = gc::run_startup_cleanup();
      state.PauseTiming();
      count(state, s);
    }
    state.ResumeTiming();
  }
}

void BM_LaterStart(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Fixture fx;
      gc::run_startup_cleanup();
      state.ResumeTiming();
      const gc::GcStatus s = gc::run_startup_cleanup();
      state.PauseTiming();
      count(state, s);
    }
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_FirstStart)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaterStart)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Root opens every folder: work as nobody, whom mode 000 keeps out.
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
    std::fprintf(stderr, "cannot work as nobody\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
