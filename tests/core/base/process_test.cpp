/*
 * Starts real child processes and checks what the caller gets back: status, exit code, captured
 * output, or an error when nothing could be started. Small sh scripts play the child, so the cases
 * need a POSIX shell and the usual tools on PATH. Environment, working folder and tool table
 * belong to the whole test process, so a change made in one case is visible to later ones in the
 * same process.
 */
#include "core/base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace pr = quorsel::core::base::process;
using std::chrono::milliseconds;

namespace {

TEST(Process, MissingProgramIsReportedAsSuch) {
  for (const char* tool : {"quorsel-no-such-tool", "/nonexistent/bin/tool", ""}) {
    const auto out = pr::run({tool});
    EXPECT_EQ(out.status, pr::Status::NotFound) << tool;
    EXPECT_FALSE(out.started());
    EXPECT_FALSE(out.error.empty());
  }
}

TEST(Process, NonZeroExitKeepsBothOutputs) {
  const auto out = pr::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_EQ(out.status, pr::Status::Exited);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_FALSE(out.success());
}

TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Each stream carries 1 MiB, far more than a Linux pipe holds by default (64 KiB). Stderr is
  // filled first, so a parent reading stdout to its end before stderr would wait forever on a
  // blocked child.
  const auto out = pr::run({"sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"},
                           {.timeout = milliseconds(60000)});
  ASSERT_TRUE(out.success()) << out.error;
  EXPECT_EQ(out.out.size(), 1048576u);
  EXPECT_EQ(out.err.size(), 1048576u);
}

TEST(Process, TimeOutKillsTheChildAndWhatItStarted) {
  // The background sleep keeps the pipes open: only killing the group ends the read.
  const auto out = pr::run({"sh", "-c", "echo started; sleep 30 & sleep 30"}, {.timeout = milliseconds(300)});
  EXPECT_EQ(out.status, pr::Status::TimedOut);
  // Output written before the deadline is kept.
  EXPECT_EQ(out.out, "started\n");
}

TEST(Process, InputEnvironmentAndFolder) {
  quorsel::test::TempDir dir;
  const auto out = pr::run({"sh", "-c", "cat; echo \"|$LC_ALL|$EXTRA|$(pwd)\""},
                           {.c_locale = true, .env = {{"EXTRA", "x y"}}, .cwd = dir.path(), .input = "hello"});
  ASSERT_TRUE(out.success());
  char real[PATH_MAX];
  // The temporary path may pass through a link, so the expected text uses its resolved form.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(out.out, std::string("hello|C|x y|") + real + "\n");
  // A child that does not read its input must not hurt us.
  const auto ignored = pr::run({"true"}, {.input = std::string(1 << 20, 'x')});
  // The 1 MiB input cannot fit in the pipe, so writing it fails once the child exits; the result
  // must still be the child's own.
  EXPECT_TRUE(ignored.success());
}

TEST(Process, PathSearchSkipsEmptyAndRelativeEntriesAndToolTableOverrides) {
  quorsel::test::TempDir dir;
  const std::string tool = dir.path() + "/quorsel-fake-tool";
  {
    // The temporary stream closes the script at the end of this statement; Linux can refuse to
    // execute a file still open for writing.
    std::ofstream(tool) << "#!/bin/sh\necho fake \"$@\"\n";
  }
  chmod(tool.c_str(), 0755);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The tool lies in the current folder, so honouring the empty or "." entry would find it.
  setenv("PATH", ":.:relative:/usr/bin:/bin", 1);
  EXPECT_EQ(pr::resolve("quorsel-fake-tool"), std::nullopt);
  EXPECT_EQ(pr::run({"quorsel-fake-tool"}).status, pr::Status::NotFound);

  setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(pr::resolve("quorsel-fake-tool"), tool);

  pr::set_tool("/usr/sbin/quorsel-real", tool);
  const auto out = pr::run({"/usr/sbin/quorsel-real", "-k", "a b"});
  ASSERT_TRUE(out.success());
  EXPECT_EQ(out.out, "fake -k a b\n");
  pr::clear_tools();
  EXPECT_EQ(pr::run({"/usr/sbin/quorsel-real"}).status, pr::Status::NotFound);
}

TEST(Process, DetachedLaunchReportsStartErrors) {
  EXPECT_TRUE(pr::launch_detached({"/nonexistent/uninstaller"}).has_value());
  quorsel::test::TempDir dir;
  const std::string marker = dir.path() + "/ran";
  // After -c and the script, sh takes the next argument as $0, here the marker path.
  EXPECT_EQ(pr::launch_detached({"sh", "-c", "touch \"$0\"", marker}), std::nullopt);
  // Nothing reports a detached child's end, so this polls for up to 500 × 10 ms, about 5 s.
  for (int k = 0; k < 500 && access(marker.c_str(), F_OK) != 0; ++k) usleep(10000);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST(Process, WorkingFolderGivenAsDescriptorStaysPinned) {
  quorsel::test::TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/a").c_str(), 0700), 0);
  const int fd = open((dir.path() + "/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The folder moves and a link takes its name: the child still starts in the folder itself.
  ASSERT_EQ(rename((dir.path() + "/a").c_str(), (dir.path() + "/b").c_str()), 0);
  ASSERT_EQ(mkdir((dir.path() + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/a").c_str()), 0);
  pr::Options o;
  o.cwd = dir.path() + "/a";
  // The path now leads to "elsewhere" and the descriptor to "b"; expecting "b" shows the
  // descriptor wins.
  o.cwd_fd = fd;
  const auto out = pr::run({"pwd", "-P"}, o);
  close(fd);
  ASSERT_TRUE(out.success()) << out.err;
  char real[PATH_MAX];
  ASSERT_NE(realpath((dir.path() + "/b").c_str(), real), nullptr);
  EXPECT_EQ(out.out, std::string(real) + "\n");
}

}  // namespace
