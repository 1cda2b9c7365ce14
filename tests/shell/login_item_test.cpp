// The login item: the agent's nine lines, written once, loaded and unloaded
// with launchctl in the user's GUI domain; the file is the only state.

#include "shell/commands/login_item.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/fake_tools.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_home.hpp"

namespace cmd = quorsel::shell::commands;
namespace fs = std::filesystem;
using quorsel::test::read_file;
using quorsel::test::write_file;

namespace {

// Folds a result into one string, "null" for success and the error text otherwise, so a single
// EXPECT_EQ checks both the outcome and the message, and a failure prints that message.
std::string answer_of(const quorsel::Result<void>& r) { return r ? "null" : r.error(); }

// The path of the running test binary, which is the program the written agent must name. An empty
// string comes back if the link cannot be read.
std::string self_exe() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string has to be built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// lstat looks at the entry itself, so a symbolic link answers false even when it points to a
// regular file, and so does a missing path.
bool is_regular_file_itself(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each of &, < and > becomes its XML entity, and the byte 0xff, which is never valid UTF-8,
// becomes U+FFFD, the bytes EF BF BD.
TEST(LoginItem, TheNineLinesWithTheProgramEscaped) {
  EXPECT_EQ(cmd::login_agent_plist("/opt/R&D/<q>uorsel\xff"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.quorsel.desktop</string>\n"
            "  <key>ProgramArguments</key><array><string>/opt/R&amp;D/&lt;q&gt;uorsel\xEF\xBF\xBD</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "</dict>\n"
            "</plist>\n");

  // Without HOME, the account's home; never the shared /tmp.
  unsetenv("HOME");
  const passwd* pw = getpwuid(getuid());
  // Must stop the test here, because the next line dereferences pw.
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(cmd::login_agent_path(), std::string(pw->pw_dir) + "/Library/LaunchAgents/com.quorsel.desktop.plist");
}

TEST(LoginItem, EnableWritesAndLoadsOnceDisableUnloadsAndRemoves) {
  quorsel::test::TempHome home;
  quorsel::test::FakeTools tools;
  // The space and the line feed around the number must be trimmed: the domain expected below is
  // gui/501.
  setenv("FAKE_ID_OUTPUT", " 501\n", 1);
  const std::string agent = home.sub("Library/LaunchAgents/com.quorsel.desktop.plist");
  // Fatal on purpose: if the path lay outside the temporary home, the steps below would write and
  // remove a real agent.
  ASSERT_EQ(cmd::login_agent_path(), agent);
  EXPECT_FALSE(cmd::launch_at_login_get());

  // Disabling without a file runs nothing.
  EXPECT_EQ(answer_of(cmd::launch_at_login_set(false)), "null");
  EXPECT_TRUE(tools.calls().empty());

  EXPECT_EQ(answer_of(cmd::launch_at_login_set(true)), "null");
  EXPECT_EQ(read_file(agent), cmd::login_agent_plist(self_exe()));
  EXPECT_TRUE(cmd::launch_at_login_get());
  // id comes first because its answer names the domain that launchctl is given.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"id\t-u", "launchctl\tbootstrap\tgui/501\t" + agent}));

  // Enabling again changes nothing and runs nothing, even when the file names
  // another program.
  write_file(agent, "an older agent");
  EXPECT_EQ(answer_of(cmd::launch_at_login_set(true)), "null");
  EXPECT_EQ(read_file(agent), "an older agent");
  // Still the two calls of the first enable, so not even id ran again.
  EXPECT_EQ(tools.calls().size(), 2u);

  EXPECT_EQ(answer_of(cmd::launch_at_login_set(false)), "null");
  EXPECT_FALSE(quorsel::test::entry_exists(agent));
  EXPECT_FALSE(cmd::launch_at_login_get());
  EXPECT_EQ(tools.calls().back(), "launchctl\tbootout\tgui/501\t" + agent);
}

TEST(LoginItem, ToolsThatFailOrAreMissingDoNotMatter) {
  quorsel::test::TempHome home;
  quorsel::test::FakeTools tools;
  const std::string agent = cmd::login_agent_path();

  // id printing no valid UTF-8 gives the domain "gui/"; launchctl's failure is ignored.
  setenv("FAKE_ID_OUTPUT", "\xff", 1);
  // The status holds for both the bootstrap and the bootout below, and neither answer turns into
  // an error.
  setenv("FAKE_LAUNCHCTL_STATUS", "5", 1);
  EXPECT_EQ(answer_of(cmd::launch_at_login_set(true)), "null");
  EXPECT_EQ(tools.calls("launchctl"), (std::vector<std::string>{"launchctl\tbootstrap\tgui/\t" + agent}));
  EXPECT_EQ(answer_of(cmd::launch_at_login_set(false)), "null");
  EXPECT_FALSE(quorsel::test::entry_exists(agent));

  // Neither id nor launchctl on PATH: the file still goes in place.
  setenv("PATH", tools.empty_path().c_str(), 1);
  // The disable above removed the file, so this call has to write it anew instead of finding it in
  // place.
  EXPECT_EQ(answer_of(cmd::launch_at_login_set(true)), "null");
  EXPECT_TRUE(cmd::launch_at_login_get());
  EXPECT_TRUE(is_regular_file_itself(agent));
}

TEST(LoginItem, ADanglingLinkIsReplacedNotWrittenThrough) {
  quorsel::test::TempHome home;
  quorsel::test::FakeTools tools;
  const std::string agent = cmd::login_agent_path();
  // Only the link's own folder is made; the target's folder stays absent, which leaves the link
  // dangling.
  fs::create_directories(home.sub("Library/LaunchAgents"));
  const std::string target = home.outside("elsewhere/agent.plist");
  fs::create_symlink(target, agent);
  // A link to nothing counts as disabled, so the enable below does not return early.
  EXPECT_FALSE(cmd::launch_at_login_get());

  EXPECT_EQ(answer_of(cmd::launch_at_login_set(true)), "null");
  EXPECT_TRUE(is_regular_file_itself(agent));
  EXPECT_EQ(read_file(agent), cmd::login_agent_plist(self_exe()));
  EXPECT_FALSE(quorsel::test::entry_exists(target));
  // Not even the target's parent folder may be created through the link.
  EXPECT_FALSE(quorsel::test::entry_exists(home.outside("elsewhere")));
}

TEST(LoginItem, AnyEntryCountsAndOneThatCannotBeRemovedIsAnError) {
  quorsel::test::TempHome home;
  quorsel::test::FakeTools tools;
  const std::string agent = cmd::login_agent_path();
  // Puts a folder at the agent's own path: it counts as enabled, yet cannot be removed as a file.
  fs::create_directories(agent);
  EXPECT_TRUE(cmd::launch_at_login_get());
  EXPECT_EQ(answer_of(cmd::launch_at_login_set(true)), "null");
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_EQ(answer_of(cmd::launch_at_login_set(false)), "移除登录项失败：Is a directory");
  // The one call is the disable's unload, which is attempted even though the removal fails.
  EXPECT_EQ(tools.calls("launchctl").size(), 1u);

  // A LaunchAgents "folder" that is a file cannot hold the agent.
  fs::remove_all(home.sub("Library"));
  write_file(home.sub("Library/LaunchAgents"), "a file");
  const auto r = cmd::launch_at_login_set(true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The error must not carry the prefix of a failed write, since the folder itself is what cannot
  // be had.
  EXPECT_FALSE(r.error().starts_with("写入登录项失败")) << r.error();
}

}  // namespace
