// quorsel-cli delete and the clean job on a folder that holds a mount whose
// server stopped answering.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/fuse_mount.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

using quorsel::test::entry_exists;
using quorsel::test::FuseMount;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

// The removal's refusal of an entry with a mount inside.
const std::string kRefusedMount = "Refused: another volume is mounted inside, nothing was touched";

int step_failed(int step, const std::string& why) {
  std::fprintf(stderr, "step %d: %s\n", step, why.c_str());
  return step;
}

// quorsel-cli with `args`, as nobody when asked, killed when it has not
// answered after a generous while (it would be waiting on the stopped
// server).
quorsel::test::Output run_cli_bounded(const std::vector<std::string>& args, bool as_nobody) {
  std::vector<std::string> argv{"/usr/bin/timeout", "-s", "KILL", "120"};
  if (as_nobody) argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  argv.push_back(QUORSEL_CLI);
  argv.insert(argv.end(), args.begin(), args.end());
  return quorsel::test::run_program(argv);
}

// The whole home but the program's own data and the Trash, which a move to
// the Trash fills.
std::vector<std::string> fixture_state(const std::string& home) {
  auto tree = quorsel::test::tree_state(home, true);
  std::erase_if(tree, [](const std::string& l) { return l.starts_with(".quorsel") || l.starts_with(".local"); });
  return tree;
}

// A delete and a clean (the gate's preview, then the job) of a cache folder
// that holds a mount whose server stopped answering, with a file beside it,
// for good and to the Trash, as root and as a plain user: each answers; the
// folder is refused as holding a mount (the removal's own check), the file
// goes as ever; nothing else changes, the mount and what lies under it
// included, and nothing reaches the server while it is stopped.
TEST(CliStoppedServer, DeleteAndCleanOfAFolderHoldingAStoppedMountAnswer) {
  for (const bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "as nobody" : "as the caller");
    if (as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as nobody";
    TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const std::string why = base.sub("why");
    const std::string home = base.sub("home"), caches = home + "/Library/Caches";
    const std::string parent = caches + "/parent";
    write_file(parent + "/a.txt", "a");
    write_file(parent + "/sub/b.txt", "b");
    write_file(parent + "/mnt/under.txt", "under the mount");
    const std::string items_file = base.sub("items.json");
    if (as_nobody) {
      ASSERT_EQ(quorsel::test::run_program({"/bin/chown", "-R", "65534:65534", home}).exit_code, 0);
    }
    quorsel::test::set_home(home);
    setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);

    const int status = quorsel::test::in_mount_namespace([&]() -> int {
      const auto mount = FuseMount::mount(parent + "/mnt", {{"inner/data.bin", false, 4096}, {"node_modules", true}}, why);
      if (!mount) return quorsel::test::kChildUnavailable;
      int step = 0;
      for (const bool clean : {false, true}) {
        for (const bool to_trash : {false, true}) {
          const std::string route = std::string(clean ? "clean job" : "delete") + (to_trash ? " to the Trash" : " for good");
          const std::string file = caches + "/beside-" + std::to_string(step) + ".txt";
          write_file(file, "beside");
          if (as_nobody && ::chown(file.c_str(), quorsel::test::kNobody, quorsel::test::kNobody) != 0) return 99;
          const auto before = fixture_state(home);
          mount->stop();
          std::string told;
          if (clean) {
            nlohmann::json items = nlohmann::json::array();
            for (const auto& p : {parent, file}) {
              items.push_back({{"path", p}, {"category", "缓存"}, {"size_bytes", 1}, {"recommend", "Safe"}, {"use_trash", to_trash}});
            }
            const auto preview = run_cli_bounded({"invoke", "clean_preview", nlohmann::json{{"items", items}}.dump()}, as_nobody);
            if (preview.exit_code != 0) return step_failed(++step, route + ": the preview: " + preview.out + preview.err);
            write_file(items_file, nlohmann::json{{"langEn", true}, {"items", items}}.dump());
            const auto job = run_cli_bounded(
                {"invoke", "--until", "clean-finished", "--timeout-ms", "110000", "clean_execute", "@" + items_file}, as_nobody);
            if (job.exit_code != 0 || job.err.find("\"deleted\":1,") == std::string::npos) {
              return step_failed(++step, route + ": " + job.out + job.err);
            }
            told = job.err;
          } else {
            std::vector<std::string> args{"delete", "--lang-en"};
            if (to_trash) args.push_back("--trash");
            args.insert(args.end(), {parent + "::缓存", file + "::缓存"});
            const auto r = run_cli_bounded(args, as_nobody);
            if (r.exit_code != 0) return step_failed(++step, route + ": " + r.out + r.err);
            told = r.out;
          }
          mount->resume();
          ++step;
          for (const auto& op : mount->reached_while_stopped()) std::fprintf(stderr, "reached the stopped server: %s\n", op.c_str());
          if (!mount->reached_while_stopped().empty()) return step_failed(step, route + ": the stopped server was reached");
          if (told.find(kRefusedMount) == std::string::npos) {
            return step_failed(step, route + ": no refusal of the folder: " + told);
          }
          if (entry_exists(file)) return step_failed(step, route + ": the file beside it stayed: " + told);
          auto want = before;
          std::erase_if(want, [&](const std::string& l) { return l.starts_with(file.substr(home.size() + 1) + " "); });
          if (fixture_state(home) != want) return step_failed(step, route + ": the tree changed");
          if (mount->changes_refused() != 0) return step_failed(step, route + ": a change was asked of the mount");
        }
      }
      return 0;
    });
    if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << quorsel::test::fuse_unavailable(why);
    EXPECT_EQ(status, 0);
    // What lies under the mount point is untouched.
    EXPECT_EQ(quorsel::test::read_file(parent + "/mnt/under.txt"), "under the mount");
  }
}

}  // namespace
