/*
 * Checks which container and virtual machine products count as installed, and which paths in a
 * home become red lines because of it. Each Fixture lays out a temporary home with application and
 * bin folders, and the tests pass those folders to the calls. Presence comes from bundles,
 * executables, running processes, pid files or sockets; the red line and the root policy then
 * follow from presence. The home, PATH and FAKE_PGREP_RUNNING are settings of the whole process,
 * so a test has to build its Fixture before it asks anything.
 */
#include "core/safety/container_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace ct = quorsel::core::safety::container_tools;
namespace fs = std::filesystem;
using quorsel::domain::Recommend;
using quorsel::test::write_file;

namespace {

// A fixture home and stand-ins for the system's application and bin folders;
// PATH holds the fake tools and one empty folder of our own.
struct Fixture {
  // Members initialise in the order they are declared. tmp must stay first because the strings
  // below call it, and homes and places must stay last because they are built from those strings.
  quorsel::test::TempDir tmp;
  std::string home = tmp.sub("Users/a");
  std::string apps = tmp.sub("Applications");
  std::string brew = tmp.sub("opt/homebrew/bin");
  std::string usr_local = tmp.sub("usr/local/bin");
  std::string path_dir = tmp.sub("path-bin");
  std::vector<fs::path> homes{home};
  ct::SystemPlaces places{apps, {brew, usr_local}};

  Fixture() {
    // usr_local is left out, so the second bin folder in places does not exist and a lookup has to
    // cope with that.
    for (const auto& d : {home, apps, brew, path_dir}) fs::create_directories(d);
    quorsel::test::set_home(home);
    // The old PATH is replaced, not extended, so a colima or podman installed on the machine that
    // runs the tests cannot be found through it.
    setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":" + path_dir).c_str(), 1);
    // A case may have set this variable, and it outlives that case's Fixture. Clearing it here
    // stops an earlier fake process from making a later product look alive.
    unsetenv("FAKE_PGREP_RUNNING");
  }
  void mkdir(const std::string& p) const { fs::create_directories(p); }
};

// Searches the table by id and returns a reference to the entry. An unknown id throws, so a
// mistyped name cannot pass unnoticed.
const ct::ContainerTool& tool(std::string_view id) {
  for (const auto& t : ct::CONTAINER_TOOLS) {
    if (t.id == id) return t;
  }
  throw std::logic_error("no such tool");
}

std::string pid_text(pid_t pid) { return std::to_string(pid); }

// Gives the pid of a process that has just ended. The child leaves through _exit, which skips the
// exit handlers and stdio buffers it inherited from the test. waitpid must follow: until the child
// is reaped it stays a zombie, and its pid still answers a signal probe.
pid_t dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(ContainerTools, EachProductOwnsItsRoots) {
  std::vector<size_t> counts;
  for (const auto& t : ct::CONTAINER_TOOLS) counts.push_back(t.roots.size());
  // The counts follow table order: ten products with 13 roots in all. Adding a product or a root
  // fails here, but swapping two products with equal counts does not.
  EXPECT_EQ(counts, (std::vector<size_t>{2, 2, 1, 2, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(tool("vmware-fusion").roots[0].rel, "Virtual Machines");
  EXPECT_EQ(tool("orbstack").roots[1].rel, "Library/Group Containers/HUAQ24HBR6.dev.orbstack");
  EXPECT_EQ(tool("podman").roots[0].label, "Podman容器");
  EXPECT_EQ(tool("docker-desktop").roots[1].risk, Recommend::Caution);
}

TEST(ContainerTools, RedLinesOfApplicationProducts) {
  Fixture f;
  f.mkdir(f.apps + "/Docker.app");                          // system applications folder
  f.mkdir(f.home + "/Applications/OrbStack.app");           // the home's applications folder
  write_file(f.apps + "/Parallels Desktop.app", "a file");  // not a bundle
  const std::string h = f.home;
  // A root covers itself and everything below it, compared by whole names: ".orbstack/vm/data.img"
  // hits, ".orbstackx" does not, and neither does "Data", which is only the parent of the Docker
  // entries. Doubled slashes, "." parts and a trailing "/" make no difference. The root must hang
  // directly from a listed home, so "Documents/.orbstack" and the home of another user miss.
  const std::pair<std::string, bool> cases[] = {
      {h + "/Library/Containers/com.docker.docker/Data/vms/disk.raw", true},
      {h + "/Library/Containers/com.docker.docker/Data/vms", true},
      {h + "/Library/Containers/com.docker.docker/Data/cache", true},
      {h + "/Library/Containers/com.docker.docker/Data", false},
      {h + "/.orbstack", true},
      {h + "/.orbstack/", true},
      {h + "/.orbstack/vm/data.img", true},
      {h + "//.orbstack/./vm", true},
      {h + "/.orbstackx", false},
      {h + "/Library/Group Containers/HUAQ24HBR6.dev.orbstack/x", true},
      {h + "/Parallels/win.pvm", false},  // not installed
      {h + "/Virtual Machines/x", false},
      {h + "/Documents/.orbstack", false},
      {"/Users/b/.orbstack", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(ct::redline_hit(p, f.homes, f.places), want) << p;

  // A home given with a trailing "/" draws the same lines.
  const std::vector<fs::path> slashed{h + "/"};
  EXPECT_TRUE(ct::redline_hit(h + "/.orbstack/x", slashed, f.places));
  // No homes: nothing to compare with, although every product then counts as installed.
  EXPECT_FALSE(ct::redline_hit(h + "/.orbstack", {}, f.places));
  // Nothing in this fixture belongs to utm, so the answer comes from the empty home list alone.
  EXPECT_TRUE(ct::tool_installed(tool("utm"), {}, f.places));
}

TEST(ContainerTools, RootPolicyFollowsPresence) {
  Fixture f;
  const ct::ContainerTool& docker = tool("docker-desktop");
  const std::string vms = f.home + "/Library/Containers/com.docker.docker/Data/vms";
  ASSERT_FALSE(ct::tool_installed(docker, f.homes, f.places));
  // The same path is a red line in the test above, where Docker.app exists; here only the bundle
  // is missing.
  EXPECT_FALSE(ct::redline_hit(vms + "/disk.raw", f.homes, f.places));

  // Presence is passed in, so both outcomes can be checked without making a bundle. Leftovers of a
  // removed product are deletable with an empty reason; with the product present the reason is
  // filled in, deletable turns false and the advice rises from Caution to Advanced.
  const ct::ToolRootPolicy gone = ct::root_policy(docker.roots[0], false);
  EXPECT_EQ(gone.reason, "");
  EXPECT_EQ(gone.description, "Docker Desktop 已卸载，残留虚拟机数据（可删除释放空间）");
  EXPECT_TRUE(gone.deletable);
  EXPECT_EQ(gone.recommend, Recommend::Caution);

  const ct::ToolRootPolicy present = ct::root_policy(docker.roots[0], true);
  EXPECT_EQ(present.reason, "容器数据目录，禁止直接删除；请用 Docker Desktop 或 docker system prune 清理镜像");
  EXPECT_EQ(present.description, "Docker Desktop 虚拟机数据（只展示，不直接删除；清理请走 Docker Desktop/CLI）");
  EXPECT_FALSE(present.deletable);
  EXPECT_EQ(present.recommend, Recommend::Advanced);
}

TEST(ContainerTools, CommandLineProductsAreFound) {
  struct Case {
    const char* what;
    std::string_view tool;
    // Runs on a fresh Fixture just before the lookup, to add the one piece of evidence under test.
    std::function<void(Fixture&)> setup;
    bool want;
  };
  const pid_t gone = dead_pid();
  // A pid file counts in the product's root folder and one level below it, but
  // ".colima/a/b/daemon.pid" is too deep. The sockets are plain empty files, so their name is
  // enough. podman is found through a running gvproxy, while a running colima says nothing about
  // it.
  const Case cases[] = {
      {"nothing", "colima", [](Fixture&) {}, false},
      {"link in the fixed bin folder", "colima",
       [](Fixture& f) {
         // The target lies in a folder that is not searched, so only the link in brew can lead to
         // it.
         write_file(f.tmp.sub("Cellar/colima/bin/colima"), "#!/bin/sh\n");
         fs::create_symlink(f.tmp.sub("Cellar/colima/bin/colima"), f.brew + "/colima");
       },
       true},
      {"folder in a PATH folder", "colima", [](Fixture& f) { f.mkdir(f.path_dir + "/colima"); }, false},
      {"file in a PATH folder", "lima", [](Fixture& f) { write_file(f.path_dir + "/lima", ""); }, true},
      {"file in the home's .local/bin", "podman", [](Fixture& f) { write_file(f.home + "/.local/bin/podman", ""); },
       true},
      {"running process", "podman", [](Fixture&) { setenv("FAKE_PGREP_RUNNING", "sshd gvproxy", 1); }, true},
      {"other process", "podman", [](Fixture&) { setenv("FAKE_PGREP_RUNNING", "colima", 1); }, false},
      {"live pid file one level down", "colima",
       [](Fixture& f) { write_file(f.home + "/.colima/default/daemon.pid", pid_text(getpid()) + "\n"); }, true},
      {"live pid file in the root folder", "colima",
       [](Fixture& f) { write_file(f.home + "/.colima/daemon.pid", pid_text(getpid())); }, true},
      {"live pid file two levels down", "colima",
       [](Fixture& f) { write_file(f.home + "/.colima/a/b/daemon.pid", pid_text(getpid())); }, false},
      {"pid file of 0", "colima", [](Fixture& f) { write_file(f.home + "/.colima/default/daemon.pid", "0"); }, false},
      {"pid file of a negative number", "colima",
       [](Fixture& f) { write_file(f.home + "/.colima/default/daemon.pid", "-1"); }, false},
      {"pid file of text", "colima", [](Fixture& f) { write_file(f.home + "/.colima/default/daemon.pid", "abc"); },
       false},
      {"pid file of an ended process", "colima",
       [gone](Fixture& f) { write_file(f.home + "/.colima/default/daemon.pid", pid_text(gone)); }, false},
      {"socket one level down", "lima", [](Fixture& f) { write_file(f.home + "/.lima/default/ssh.sock", ""); }, true},
      {"socket two levels down", "lima", [](Fixture& f) { write_file(f.home + "/.lima/a/b/ssh.sock", ""); }, false},
      {"socket through a folder link", "lima",
       [](Fixture& f) {
         // If the link were followed, this socket would lie one level down and count. The expected
         // false shows that linked folders are not entered.
         write_file(f.tmp.sub("elsewhere/ssh.sock"), "");
         f.mkdir(f.home + "/.lima");
         fs::create_directory_symlink(f.tmp.sub("elsewhere"), f.home + "/.lima/default");
       },
       false},
      {"socket of another product", "podman", [](Fixture& f) { write_file(f.home + "/.lima/ssh.sock", ""); }, false},
  };
  for (const auto& c : cases) {
    // With one Fixture for all cases, the colima link made by the second case would turn the later
    // colima cases true.
    Fixture f;
    c.setup(f);
    EXPECT_EQ(ct::tool_installed(tool(c.tool), f.homes, f.places), c.want) << c.what;
  }
}

TEST(ContainerTools, RedLineOfARunningCommandLineProduct) {
  Fixture f;
  // The test's own pid plays the live daemon, so no executable is needed for colima to count as
  // present.
  write_file(f.home + "/.colima/default/daemon.pid", pid_text(getpid()));
  EXPECT_TRUE(ct::redline_hit(f.home + "/.colima/default/diffdisk", f.homes, f.places));
  // Presence is judged product by product: a live colima does not protect the folder of lima.
  EXPECT_FALSE(ct::redline_hit(f.home + "/.lima/default/diffdisk", f.homes, f.places));
}

TEST(ContainerTools, PidFileContents) {
  const std::string live = pid_text(getpid());
  // Accepted is a single positive number with an optional "+" and white space around it.
  // 2147483648 is one above the largest signed 32-bit value. Zero and negative numbers must be
  // refused because kill takes them as process groups, and 0, the caller's own group, would look
  // alive.
  const std::pair<std::string, bool> cases[] = {
      {live, true},
      {" \t" + live + "\n\n", true},
      {"+" + live, true},
      {"\u00a0" + live + "\u3000", true},  // Unicode white space is trimmed too
      {"", false},
      {"+", false},
      {"-", false},
      {"+-" + live, false},
      {live + "x", false},
      {live + " 1", false},
      {"0", false},
      {"-5", false},
      {"2147483648", false},  // above the 32-bit range
      {"99999999999999999999", false},
      {live + "\xff", false},                  // not UTF-8
      {live + std::string(5000, ' '), false},  // longer than a pid file can be
  };
  Fixture f;
  const std::string p = f.tmp.sub("x.pid");
  for (const auto& [content, want] : cases) {
    write_file(p, content);
    // Only the first 40 bytes are printed, because one case is more than 5000 bytes long.
    EXPECT_EQ(ct::pid_alive_in(p), want) << content.substr(0, 40);
  }
  EXPECT_FALSE(ct::pid_alive_in(f.tmp.sub("missing.pid")));
  write_file(f.tmp.sub("real.pid"), live);
  // The target holds a live pid and passes by its own name, so the refusal below is due to the
  // link and not to the content.
  fs::create_symlink(f.tmp.sub("real.pid"), f.tmp.sub("link.pid"));
  EXPECT_TRUE(ct::pid_alive_in(f.tmp.sub("real.pid")));
  EXPECT_FALSE(ct::pid_alive_in(f.tmp.sub("link.pid")));
  EXPECT_FALSE(ct::pid_alive_in(f.home));
}

// A FIFO named like a pid file has no writer: opening or reading it must not
// wait for one. The probe runs on its own thread so that a hang fails the test
// instead of stalling it.
TEST(ContainerTools, FifoPidFileDoesNotHang) {
  Fixture f;
  f.mkdir(f.home + "/.colima/default");
  const std::string fifo = f.home + "/.colima/default/daemon.pid";
  // Without the FIFO the probe would answer false for a missing file, and the test would pass
  // without testing anything.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // The detached thread may outlive this test if it hangs. It therefore shares ownership of the
  // promise and works on copies of the fixture's strings.
  auto done = std::make_shared<std::promise<std::pair<bool, bool>>>();
  std::thread([done, fifo, homes = f.homes, apps = f.apps, brew = f.brew] {
    const ct::SystemPlaces places{apps, {brew, brew}};
    done->set_value({ct::pid_alive_in(fifo), ct::tool_installed(tool("colima"), homes, places)});
  }).detach();
  auto answer = done->get_future();
  // This has to leave the test on a timeout, since get() below would block for as long as the
  // promise stays unset.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::make_pair(false, false));
}

TEST(ContainerTools, VmLikeHint) {
  // None of these files is created, so the hint comes from the path's text. Case matters: "Nodes"
  // hits but "nodes" and "UBUNTU.QCOW2" do not. "cidata" must begin the name, so "my-cidata"
  // misses.
  const std::pair<const char*, bool> cases[] = {
      {"/Users/a/Downloads/ubuntu.qcow2", true},
      {"/Users/a/Parallels/Win.pvm/disk.hdd", true},
      {"/Users/a/Virtual Machines/x.vmwarevm/disk.vmdk", true},
      {"/Users/a/VirtualBox VMs/x/x.vdi", true},
      {"/Users/a/.lima/default/diffdisk", true},
      {"/Users/a/.lima/default/cidata.iso", true},
      {"/Users/a/.lima/default/my-cidata", false},
      {"/Users/a/.colima/_lima/colima/cidata", true},
      {"/Users/a/x/disk.img", true},
      {"/Users/a/Nodes/x", true},
      {"/Users/a/nodes/x", false},
      {"/Users/a/Downloads/report.pdf", false},
      {"/Users/a/UBUNTU.QCOW2", false},
  };
  for (const auto& [p, warn] : cases) {
    const auto hint = ct::vm_like_hint(p);
    EXPECT_EQ(hint.has_value(), warn) << p;
    if (hint) {
      EXPECT_EQ(*hint, "疑似虚拟机/容器数据，若对应软件仍在使用，删除会损坏其磁盘；确认不再使用再删");
    }
  }
}

}  // namespace
