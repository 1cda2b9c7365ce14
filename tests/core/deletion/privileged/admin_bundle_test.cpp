#include "core/deletion/privileged/admin_bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/base/process.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/privileged.hpp"

namespace privileged = quorsel::core::deletion::privileged;
using quorsel::test::entry_exists;
using quorsel::test::make_tree;
using quorsel::test::write_file;

namespace {

// Starts a test with the bundle on disk and Touch ID off, so a test that sets nothing further
// reaches the administrator prompt.
class AdminBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = fx.home() + "/Applications/Tool.app";
    make_tree(bundle);
    // Nothing here creates this file, so the PAM setup of the host machine cannot switch the Touch
    // ID route on.
    options.pam_files = {fx.home() + "/no-pam"};
    fx.use_admin_prompt();
  }
  // Replaces the PAM list from SetUp and sets the biometrics answer; call it before the removal
  // under test.
  void enable_touch_id() {
    write_file(fx.home() + "/pam/sudo", "auth sufficient pam_tid.so\n");
    options.pam_files = {fx.home() + "/pam/sudo"};
    setenv("FAKE_BIOUTIL_OUT", "Biometrics for unlock: 1", 1);
  }

  quorsel::test::PrivilegedFixture fx;
  privileged::BundleRouteOptions options;
  std::string bundle;
};

TEST(BundleForm, Table) {
  const std::vector<std::string> folders = {"/Applications/", "/Users/u/Applications/"};
  for (const char* ok : {"/Applications/Tool.app", "/Users/u/Applications/Tool.app", "/Applications/Suite/Tool.app"}) {
    EXPECT_TRUE(privileged::bundle_form_ok(ok, folders)) << ok;
  }
  // Among the broken rules are the suffix's case, a folder not listed, dot and empty components,
  // and a trailing slash. "/Applicationsx/Tool.app" fails because the listed folder ends in a
  // slash, so a longer sibling name does not match as a prefix.
  for (const char* bad : {"/Applications/Tool.App", "/Applications/Tool", "/Users/u/Desktop/Tool.app",
                          "/Applications/../private/Tool.app", "/Applications/./Tool.app", "/Applications//Tool.app",
                          "/Applicationsx/Tool.app", "/Applications/.app/..", "/Applications/Tool.app/"}) {
    EXPECT_FALSE(privileged::bundle_form_ok(bad, folders)) << bad;
  }
}

TEST(BundleForm, AppleScriptAndShellQuoting) {
  // The command sits inside an AppleScript string, so its backslash and double quote are escaped
  // once more: a\b"c becomes a\\b\"c, while the shell's single quotes stay as they are.
  EXPECT_EQ(privileged::admin_move_applescript("rm -rf -- 'a\\b\"c'"),
            "do shell script \"rm -rf -- 'a\\\\b\\\"c'\" with administrator privileges");
  // A single quote cannot be escaped inside single quotes, so the string is closed, \' is added,
  // and it is opened again.
  EXPECT_EQ(privileged::shell_quote("it's"), "'it'\\''s'");
}

TEST(BundleForm, PamTidLines) {
  quorsel::test::TempDir d;
  struct Case {
    const char* text;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"auth sufficient pam_tid.so\n", true},
                                         {"   auth sufficient pam_tid.so\n", true},
                                         {"#auth sufficient pam_tid.so\n", false},
                                         {"  # auth sufficient pam_tid.so\n", false},
                                         {"auth include sudo_local\n", false}}) {
    write_file(d.sub("sudo"), c.text);
    // The missing file comes first in the list, so the true cases also prove that an unreadable
    // entry does not end the search.
    EXPECT_EQ(privileged::pam_tid_enabled({d.sub("missing"), d.sub("sudo")}), c.want) << c.text;
  }
}

TEST_F(AdminBundle, CachedCredentialsNeedNoPrompt) {
  setenv("FAKE_SUDO_CACHED", "1", 1);
  // Touch ID is made available on purpose: cached credentials must win over it.
  enable_touch_id();
  const auto r = privileged::sudo_remove_app(bundle, options);
  EXPECT_TRUE(r.removed);
  EXPECT_EQ(r.prompt, privileged::BundleRemoval::Prompt::None);
  EXPECT_FALSE(entry_exists(bundle));
  // A single call means that the attempt with cached credentials is itself the removal, with no
  // separate probe before it.
  EXPECT_EQ(fx.calls("sudo").size(), 1u);
  EXPECT_TRUE(fx.calls("script").empty());
  EXPECT_TRUE(fx.calls("osascript").empty());
}

TEST_F(AdminBundle, TouchIdRoute) {
  enable_touch_id();
  const auto r = privileged::sudo_remove_app(bundle, options);
  EXPECT_TRUE(r.removed);
  EXPECT_EQ(r.prompt, privileged::BundleRemoval::Prompt::TouchId);
  EXPECT_FALSE(entry_exists(bundle));
  // An ASSERT, since the next line indexes the first call and must not run on an empty list.
  ASSERT_EQ(fx.calls("script").size(), 1u);
  // script gives sudo a pseudo-terminal and throws the transcript away; the fixed -p text makes a
  // request for a password recognizable in the output.
  EXPECT_TRUE(fx.calls("script")[0].starts_with("script -q /dev/null /usr/bin/sudo -p QUORSEL_SUDO_PASSWORD_PROMPT"));
  EXPECT_TRUE(fx.calls("osascript").empty());
}

// Touch ID that does not remove the bundle (sudo wants a typed password,
// refuses, or never answers) never falls back to the prompt. Each ends on
// its own sign: the password prompt seen, sudo's refusal, or for a sudo that
// never answers, the deadline, made short here since the deadline is what
// that case tests; the others keep the route's own.
TEST_F(AdminBundle, TouchIdThatFailsNeverFallsBackToThePrompt) {
  using Kind = privileged::SudoRmResult::Kind;
  enable_touch_id();
  // Kept aside because the loop overwrites the option; otherwise "refuse" would inherit the 400 ms
  // of "hang".
  const auto own_deadline = options.touch_id_deadline;
  struct Case {
    const char* mode;
    std::chrono::milliseconds deadline;
    Kind kind;
    const char* error;
  };
  const Case cases[] = {
      {"password", own_deadline, Kind::Error, "Touch ID 未通过、sudo 要求密码（pty 内不可见），改走系统弹窗"},
      {"hang", std::chrono::milliseconds(400), Kind::Error, "等待 Touch ID 超时（60s）"},
      {"refuse", own_deadline, Kind::NotRemoved, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    setenv("FAKE_SUDO", c.mode, 1);
    options.touch_id_deadline = c.deadline;
    const auto r = privileged::sudo_remove_app(bundle, options);
    EXPECT_FALSE(r.removed);
    EXPECT_EQ(r.prompt, privileged::BundleRemoval::Prompt::TouchId);  // the user was asked
    // Looks at a file deep in the bundle, so a partial deletion would show too.
    EXPECT_TRUE(entry_exists(bundle + "/inner/file"));
    EXPECT_TRUE(fx.calls("osascript").empty());
    // Runs the sudo step directly to see its kind and error text; the bundle is still there
    // because the removal above failed.
    const auto rm =
        privileged::run_sudo_rm({bundle, "", fx.home() + "/Applications", "Tool.app", std::nullopt}, false, options);
    EXPECT_EQ(rm.kind, c.kind);
    EXPECT_EQ(rm.error, c.error);
  }
}

TEST_F(AdminBundle, AdministratorPrompt) {
  setenv("FAKE_OSA", "cancel", 1);
  auto r = privileged::sudo_remove_app(bundle, options);
  EXPECT_FALSE(r.removed);
  // A cancelled dialog still counts as a prompt, because the user saw it.
  EXPECT_EQ(r.prompt, privileged::BundleRemoval::Prompt::Password);
  EXPECT_TRUE(entry_exists(bundle));
  unsetenv("FAKE_OSA");
  r = privileged::sudo_remove_app(bundle, options);
  EXPECT_TRUE(r.removed);
  EXPECT_EQ(r.prompt, privileged::BundleRemoval::Prompt::Password);
  EXPECT_FALSE(entry_exists(bundle));
  // One cancelled call plus one that succeeded.
  EXPECT_EQ(fx.calls("osascript").size(), 2u);
  EXPECT_TRUE(fx.calls("script").empty());
}

TEST_F(AdminBundle, RefusedBeforeAnyPrivilegedStep) {
  const std::string quote = fx.home() + "/Applications/It's.app";
  make_tree(quote);
  const std::string desk = fx.home() + "/Desktop/Tool.app";
  make_tree(desk);
  // The name holds a shell command substitution, which must be refused before it gets near a
  // command line.
  const std::string dollar = fx.home() + "/Applications/$(touch x).app";
  make_tree(dollar);
  for (const auto& p : {quote, desk, dollar, fx.home() + "/Applications/Missing.app"}) {
    const auto r = privileged::sudo_remove_app(p, options);
    EXPECT_FALSE(r.removed) << p;
    EXPECT_EQ(r.prompt, privileged::BundleRemoval::Prompt::None) << p;  // nobody was asked
    if (p.find("Missing") == std::string::npos) {
      EXPECT_TRUE(entry_exists(p)) << p;
    }
  }
  // Giving the bundle to another user takes root, so this part is skipped in ordinary runs.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(bundle.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(privileged::sudo_remove_app(bundle, options).removed);
    EXPECT_TRUE(entry_exists(bundle));
  }
  EXPECT_TRUE(fx.calls("sudo").empty());
  EXPECT_TRUE(fx.calls("osascript").empty());
}

TEST_F(AdminBundle, LinksAreNeverFollowed) {
  // The bundle is a link to a folder elsewhere: root refuses it.
  make_tree(fx.tree("elsewhere/Real.app"));
  const std::string link = fx.home() + "/Applications/Link.app";
  ASSERT_EQ(::symlink(fx.tree("elsewhere/Real.app").c_str(), link.c_str()), 0);
  // With cached credentials no prompt can stop the removal, so the refusal has to come from the
  // link itself.
  setenv("FAKE_SUDO_CACHED", "1", 1);
  EXPECT_FALSE(privileged::sudo_remove_app(link, options).removed);
  EXPECT_TRUE(entry_exists(fx.tree("elsewhere/Real.app/inner/file")));

  // The applications folder is a link out of the home: its canonical form
  // fails the form test.
  const std::string other = fx.tree("outside/Applications");
  make_tree(other + "/Tool.app");
  const std::string apps = fx.home() + "/Applications";
  // Moves the real folder aside so that a link can take its name; it is put back below for the
  // last case.
  ASSERT_EQ(::rename(apps.c_str(), (apps + ".old").c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), apps.c_str()), 0);
  EXPECT_FALSE(privileged::sudo_remove_app(apps + "/Tool.app", options).removed);
  EXPECT_TRUE(entry_exists(other + "/Tool.app/inner/file"));

  // Swapped after the check (the fake sudo moves it away and puts a link there).
  ::unlink(apps.c_str());
  ASSERT_EQ(::rename((apps + ".old").c_str(), apps.c_str()), 0);
  setenv("FAKE_SUDO_BEFORE", ("mv '" + bundle + "' '" + fx.tree("moved.app") + "' && ln -s '" +
                              fx.tree("elsewhere/Real.app") + "' '" + bundle + "'")
                                 .c_str(),
         1);
  // Makes the administrator prompt fail as well, so it cannot complete the removal should the call
  // get that far.
  setenv("FAKE_OSA", "fail", 1);
  EXPECT_FALSE(privileged::sudo_remove_app(bundle, options).removed);
  // Both the bundle that was moved away and the folder the link points to must keep their
  // contents.
  EXPECT_TRUE(entry_exists(fx.tree("moved.app/inner/file")));
  EXPECT_TRUE(entry_exists(fx.tree("elsewhere/Real.app/inner/file")));
}

}  // namespace
