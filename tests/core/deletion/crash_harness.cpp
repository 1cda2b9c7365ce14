// Runs one staged removal, one journal compaction or a burst of journal
// appends in a process of its own, and stops that process with SIGKILL when
// it reaches the fault point named by CRASH_AT. The crash tests then read the
// journal back and check that nothing was lost and nothing else deleted.
//
//   crash_harness remove PATH     staged removal of PATH
//   crash_harness compact         compaction of the journal
//   crash_harness append N TAG    N staged lines for paths TAG0 .. TAG<N-1>
//   crash_harness delete PATH...  a deletion run removing each PATH for good
//   crash_harness trash PATH...   a deletion run moving each PATH to the Trash
//   crash_harness recover         one start-up recovery pass; prints its status
//   crash_harness admin ROOT PATH...  a removal as root (Touch ID route, the
//                                 fake sudo) of each PATH below the vetted
//                                 scan root ROOT; prints each path's line
//
// HOME names the home folder; the rm, chmod and chflags runs go to the fakes;
// TEST_MOUNT_TABLE, when set, names the mount-table file to read;
// NAMED_RECORDS=1 makes every Trash record by name, as on a file system
// without unnamed files.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/fault_points.hpp"
#include "core/base/process.hpp"
#include "core/deletion/delete_run.hpp"
#include "core/deletion/privileged/sudo_delete.hpp"
#include "core/deletion/recovery.hpp"
#include "core/deletion/staged_remove.hpp"
#include "core/deletion/staging_journal.hpp"
#include "core/platform/mounts.hpp"
#include "core/platform/trash.hpp"
#include "core/safety/provenance.hpp"

namespace {

// CRASH_AT: killed at that point, or at its N-th reach when given as
// "point#N". PAUSE_AT: at that point, creates the file PAUSE_FILE and waits
// there; until killed, or, when PAUSE_FIFO names a FIFO, until the test
// opens that FIFO for writing (a run held part-way and let go). The test
// keeps it open until the run ends, so every later reach passes at once.
std::atomic<unsigned> g_reached{0};
std::atomic<bool> g_let_go{false};

bool crash_at(std::string_view point) {
  if (const char* want = std::getenv("CRASH_AT")) {
    const std::string_view w = want;
    const size_t hash = w.find('#');
    if (point == w.substr(0, hash) &&
        (hash == std::string_view::npos || ++g_reached == std::strtoul(want + hash + 1, nullptr, 10))) {
      raise(SIGKILL);
    }
  }
  const char* pause_at = std::getenv("PAUSE_AT");
  const char* pause_file = std::getenv("PAUSE_FILE");
  if (pause_at != nullptr && pause_file != nullptr && point == pause_at && !g_let_go.load()) {
    if (FILE* f = std::fopen(pause_file, "we")) std::fclose(f);
    const char* fifo = std::getenv("PAUSE_FIFO");
    if (fifo == nullptr) {
      for (;;) ::pause();
    }
    const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    g_let_go = true;
  }
  return false;
}

int usage() {
  std::fprintf(stderr,
               "usage: crash_harness remove PATH | compact | append N TAG | delete PATH... | trash PATH... | recover | "
               "admin ROOT PATH...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace pr = quorsel::core::base::process;
  namespace sj = quorsel::core::deletion::staging_journal;
  if (argc < 2) return usage();
  const std::string fakes = QUORSEL_FAKES_BIN;
  pr::set_tool("/bin/rm", fakes + "/rm");
  pr::set_tool("/bin/chmod", fakes + "/chmod");
  pr::set_tool("/usr/bin/chflags", fakes + "/chflags");
  quorsel::core::base::fault_points::set_hook(crash_at);
  if (const char* table = std::getenv("TEST_MOUNT_TABLE")) quorsel::core::platform::set_mount_table(table);
  if (const char* named = std::getenv("NAMED_RECORDS"); named != nullptr && std::string_view(named) == "1") {
    quorsel::core::platform::trash::set_unnamed_records(false);
  }

  const std::string mode = argv[1];
  if (mode == "remove" && argc == 3) {
    const auto reason = quorsel::core::deletion::best_effort_delete_with_reason(argv[2]);
    std::printf("%s\n", reason ? std::string(quorsel::core::deletion::fail_reason_key(*reason)).c_str() : "gone");
    return 0;
  }
  if (mode == "compact" && argc == 2) {
    const auto r = sj::compact();
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r ? 0 : 1;
  }
  if (mode == "append" && argc == 4) {
    const long n = std::strtol(argv[2], nullptr, 10);
    for (long i = 0; i < n; ++i)
      sj::record_staged(std::string(argv[3]) + std::to_string(i), 1, static_cast<uint64_t>(i));
    return 0;
  }
  if ((mode == "delete" || mode == "trash") && argc >= 3) {
    std::vector<quorsel::core::deletion::DeleteItem> items;
    for (int k = 2; k < argc; ++k) items.push_back({argv[k], "缓存", {}, mode == "trash", 0});
    auto [tx, rx] = quorsel::core::base::channel::unbounded<quorsel::core::deletion::DeleteMessage>();
    quorsel::core::deletion::run_delete(std::move(items), std::move(tx), std::make_shared<std::atomic<bool>>(false), nullptr,
                                   false);
    return 0;
  }
  if (mode == "admin" && argc >= 4) {
    for (const char* tool : {"/usr/bin/sudo", "/bin/date", "/bin/ls", "/bin/ps", "/usr/bin/pgrep"}) {
      pr::set_tool(tool, fakes + std::string(std::string_view(tool).substr(std::string_view(tool).rfind('/'))));
    }
    quorsel::core::safety::provenance::register_root(argv[2]);
    std::vector<quorsel::core::deletion::AdminPath> items;
    for (int k = 3; k < argc; ++k) items.push_back({argv[k], "系统缓存"});
    std::optional<quorsel::core::deletion::DeleteReceiver> slot;
    quorsel::core::deletion::privileged::start_sudo_delete_touchid(std::move(items), true, slot,
                                                                   std::make_shared<std::atomic<bool>>(false));
    while (auto m = slot->recv()) {
      if (const auto* it = std::get_if<quorsel::core::deletion::msg::Item>(&*m)) std::printf("%s\n", it->line.c_str());
    }
    return 0;
  }
  if (mode == "recover" && argc == 2) {
    std::printf("%s\n", quorsel::core::deletion::gc::status_json(quorsel::core::deletion::gc::run_startup_cleanup()).c_str());
    return 0;
  }
  return usage();
}
