// Every route that removes as root, against what another process of the
// user can do around root's checks: swap a sibling in under the chosen name,
// have a mount lie inside the chosen entry, or remove the chosen entry. The
// routes: the Touch ID sudo script, the administrator dialog's batches, and
// the three routes of an application bundle (cached sudo, Touch ID sudo, the
// administrator prompt).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/i18n.hpp"
#include "core/deletion/privileged/admin_bundle.hpp"
#include "core/deletion/privileged/sudo_delete.hpp"
#include "shell/commands/admin_delete.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/privileged.hpp"

namespace ad = quorsel::shell::admin_delete;
namespace privileged = quorsel::core::deletion::privileged;
using quorsel::test::drain;
using quorsel::test::entry_exists;
using quorsel::test::items_of;
using quorsel::test::make_tree;
using quorsel::test::names_with_prefix;
using quorsel::test::PrivilegedFixture;
using quorsel::test::read_file;
using quorsel::test::write_file;

namespace {

constexpr const char* kCat = "系统缓存";

enum class Route { TouchId, Dialog, BundleCached, BundleTouchId, BundlePrompt };

const char* route_name(Route r) {
  switch (r) {
    case Route::TouchId: return "Touch ID script";
    case Route::Dialog: return "administrator dialog";
    case Route::BundleCached: return "bundle, cached sudo";
    case Route::BundleTouchId: return "bundle, Touch ID sudo";
    case Route::BundlePrompt: return "bundle, administrator prompt";
  }
  return "?";
}

bool is_bundle(Route r) { return r == Route::BundleCached || r == Route::BundleTouchId || r == Route::BundlePrompt; }

constexpr Route kRoutes[] = {Route::TouchId, Route::Dialog, Route::BundleCached, Route::BundleTouchId,
                             Route::BundlePrompt};

// The chosen entry and its sibling, in a folder each route accepts.
struct Place {
  std::string dir, chosen, sibling;
};

Place place_for(const PrivilegedFixture& fx, Route r) {
  if (is_bundle(r)) {
    const std::string dir = fx.home() + "/Applications";
    return {dir, dir + "/Victim.app", dir + "/Sibling.app"};
  }
  return {fx.tree("apps"), fx.tree("apps/victim"), fx.tree("apps/sibling")};
}

// What the route reported for the one path: the Item's ok flag, or the
// bundle route's answer.
struct Outcome {
  bool removed = false;
  std::string line;  // the Item's display line (list routes)
};

Outcome run_route(const PrivilegedFixture& fx, Route r, const std::string& path) {
  Outcome o;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<quorsel::core::deletion::DeleteReceiver> slot;
  privileged::BundleRouteOptions options;
  options.pam_files = {fx.home() + "/no-pam"};
  switch (r) {
    case Route::TouchId:
      EXPECT_TRUE(privileged::start_sudo_delete_touchid({{path, kCat}}, true, slot, stop));
      break;
    case Route::Dialog:
      ad::start_admin_delete({{path, kCat}}, true, slot, stop, ad::Environment{{fx.home() + "/no-pam"}, nullptr});
      break;
    case Route::BundleCached:
      setenv("FAKE_SUDO_CACHED", "1", 1);
      setenv("FAKE_OSA", "fail", 1);  // a refusal must not be retried through the prompt
      break;
    case Route::BundleTouchId:
      write_file(fx.home() + "/pam/sudo", "auth sufficient pam_tid.so\n");
      options.pam_files = {fx.home() + "/pam/sudo"};
      setenv("FAKE_BIOUTIL_OUT", "Biometrics for unlock: 1", 1);
      break;
    case Route::BundlePrompt: break;
  }
  if (is_bundle(r)) {
    fx.use_admin_prompt();
    o.removed = privileged::sudo_remove_app(path, options).removed;
    return o;
  }
  const auto items = items_of(drain(slot));
  EXPECT_EQ(items.size(), 1u);
  if (!items.empty()) {
    o.removed = items[0].ok;
    o.line = items[0].line;
  }
  return o;
}

// The route's own tool was the one that ran.
void expect_route_taken(const PrivilegedFixture& fx, Route r) {
  switch (r) {
    case Route::TouchId: EXPECT_EQ(fx.calls("sudo /bin/bash -s").size(), 1u); break;
    case Route::Dialog: EXPECT_EQ(fx.calls("pkexec").size(), 1u); break;
    case Route::BundleCached: EXPECT_EQ(fx.calls("sudo -n").size(), 1u); break;
    case Route::BundleTouchId: EXPECT_EQ(fx.calls("script").size(), 1u); break;
    case Route::BundlePrompt: EXPECT_EQ(fx.calls("osascript").size(), 1u); break;
  }
}

// A tool that root runs after its check, wrapped so that it swaps the
// sibling in under the chosen name once, before or after the real tool.
struct Hook {
  const char* tool;
  const char* real;   // the real tool, or nullptr (none on this system)
  bool after;         // swap after the real tool ran
  const char* when;   // a shell test on "$*" that selects the call, or ""
  bool before_pin;    // the swap comes before root pinned the entry
  bool touch_id_only;
};

constexpr Hook kHooks[] = {
    {"stat", "/usr/bin/stat", true, "", true, false},
    {"mktemp", "/usr/bin/mktemp", false, "[[ \"$*\" == *.quorsel_pin.* ]]", true, false},
    {"chflags", nullptr, false, "", false, true},
    {"rm", "/bin/rm", false, "", false, false},
};

std::string hook_body(const Hook& h, const Place& p, const std::string& fired) {
  const std::string swap = "mv -- '" + p.chosen + "' '" + p.dir + "/.moved' 2>/dev/null; mv -- '" + p.sibling +
                           "' '" + p.chosen + "'";
  const std::string once = std::string(*h.when != '\0' ? h.when : "true") + " && mkdir '" + fired +
                           "' 2>/dev/null && { " + swap + "; }";
  const std::string real = h.real != nullptr ? std::string(h.real) + " \"$@\"" : std::string("true");
  if (h.after) return real + "\nrc=$?\n" + once + "\nexit $rc";
  return once + "\nexec " + real;
}

TEST(PrivilegedRoutes, ASiblingSwappedInAfterTheCheckIsNeverTouched) {
  for (const Route r : kRoutes) {
    for (const Hook& h : kHooks) {
      if (h.touch_id_only && r != Route::TouchId) continue;
      SCOPED_TRACE(std::string(route_name(r)) + " × " + h.tool);
      PrivilegedFixture fx;
      const Place p = place_for(fx, r);
      make_tree(p.chosen);
      write_file(p.chosen + "/mark", "chosen");
      make_tree(p.sibling);
      write_file(p.sibling + "/mark", "sibling");
      const std::string fired = fx.tree("hook-fired");
      fx.root_tool(h.tool, hook_body(h, p, fired));
      for (const char* t : {"chown", "chmod", "find"}) {
        fx.root_tool(t, std::string("echo ") + t + " >> '" + fx.tree("root-tools.log") + "'");
      }

      const Outcome o = run_route(fx, r, p.chosen);
      expect_route_taken(fx, r);
      ASSERT_TRUE(entry_exists(fired)) << "the hook never ran";
      // The sibling is where it was swapped to, whole.
      EXPECT_EQ(read_file(p.chosen + "/mark"), "sibling");
      EXPECT_EQ(read_file(p.chosen + "/inner/file"), "data");
      if (h.before_pin) {
        // Root found another entry under the name and left both alone.
        EXPECT_EQ(read_file(p.dir + "/.moved/mark"), "chosen");
        EXPECT_FALSE(o.removed);
      } else {
        // Root had pinned the chosen entry: that one went, nothing else.
        EXPECT_FALSE(entry_exists(p.dir + "/.moved"));
        EXPECT_TRUE(o.removed);  // root says it removed what it pinned, whatever stands under the name now
      }
      if (r == Route::TouchId && h.before_pin) {
        EXPECT_NE(o.line.find("path changed after the safety check"), std::string::npos) << o.line;
      }
      EXPECT_TRUE(names_with_prefix(p.dir, ".quorsel_pin").empty());
      EXPECT_EQ(read_file(fx.tree("root-tools.log")), "");  // no owner or mode changes as root
    }
  }
}

TEST(PrivilegedRoutes, AnEntryWithAMountAtOrBelowItIsLeftInPlace) {
  struct Case {
    const char* name;
    const char* at;  // where, below the chosen entry, something is mounted ("" = the entry itself)
    bool tmpfs;      // a tmpfs holding "keep"; else a bind mount of the fixture's "source"
  };
  const Case cases[] = {{"a bind mount inside the entry", "/inner/sub", false},
                        {"the entry is a bind mount", "", false},
                        {"a tmpfs inside the entry", "/inner/sub", true}};
  for (const Route r : kRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route_name(r)) + " × " + c.name);
      PrivilegedFixture fx;
      const Place p = place_for(fx, r);
      make_tree(p.chosen);
      const std::string target = p.chosen + c.at;
      ASSERT_EQ(::mkdir(target.c_str(), 0755) == 0 || errno == EEXIST, true);
      write_file(fx.tree("source/keep"), "keep");
      // The mount lives in the child's namespace only: the route runs there,
      // and reports through the exit status what only the child can see.
      enum : int { kRemoved = 1, kMountGone = 2, kWrongLine = 4 };
      const int status = quorsel::test::in_mount_namespace([&] {
        const bool mounted =
            c.tmpfs ? quorsel::test::tmpfs_mount(target) : quorsel::test::bind_mount(fx.tree("source"), target);
        if (!mounted) return quorsel::test::kChildUnavailable;
        if (c.tmpfs) write_file(target + "/keep", "keep");
        const Outcome o = run_route(fx, r, p.chosen);
        int bits = o.removed ? kRemoved : 0;
        if (read_file(target + "/keep") != "keep") bits |= kMountGone;  // the mount is still where it was, whole
        if (r == Route::TouchId && o.line != "✗ Delete failed: " + p.chosen + " - In use by another process") {
          bits |= kWrongLine;
        }
        return bits;
      });
      if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
      EXPECT_EQ(status, 0);
      expect_route_taken(fx, r);
      EXPECT_EQ(read_file(fx.tree("source/keep")), "keep");
      EXPECT_TRUE(entry_exists(p.chosen + "/inner/file"));
      EXPECT_TRUE(names_with_prefix(p.dir, ".quorsel_pin").empty());
    }
  }
}

// A path that another process removes after the check, before root pins
// it, is not this run's removal: both list routes tell it as skipped (already
// gone), with no removal in the deletion log, while a path beside it that
// root does remove is still told removed. The removal comes at root's check
// (the privileged tool starts after the path went) or at its pin (root's
// mktemp of the pin folder, in the path's parent, takes it first).
TEST(PrivilegedRoutes, AnEntryGoneBeforeRootPinsItIsToldSkipped) {
  namespace msg = quorsel::core::deletion::msg;
  using quorsel::core::base::i18n::t_lang;
  using quorsel::core::base::i18n::tf_lang;
  enum class When { AtTheCheck, AtThePin };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {{"gone at root's check", When::AtTheCheck}, {"gone at root's pin", When::AtThePin}};
  for (const Route r : {Route::TouchId, Route::Dialog}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route_name(r)) + " × " + c.name);
      PrivilegedFixture fx;
      const std::string gone = fx.tree("g/victim");
      const std::string removed = fx.tree("r/other");
      make_tree(gone);
      make_tree(removed);
      write_file(fx.tree("g/keep"), "k");
      write_file(fx.tree("r/keep"), "k");
      const std::string fired = fx.tree("fired");
      const std::string take = "/bin/rm -rf -- '" + gone + "' && /bin/mkdir '" + fired + "'";
      if (c.when == When::AtTheCheck) {
        setenv(r == Route::TouchId ? "FAKE_SUDO_BEFORE" : "FAKE_PKEXEC_BEFORE", take.c_str(), 1);
      } else {
        fx.root_tool("mktemp", "if [[ \"$*\" == *.quorsel_pin.* ]] && [ \"$(pwd -P)\" = \"$(cd '" + fx.tree("g") +
                                   "' && pwd -P)\" ]; then " + take + "; fi\nexec /usr/bin/mktemp \"$@\"");
      }

      auto stop = std::make_shared<std::atomic<bool>>(false);
      std::optional<quorsel::core::deletion::DeleteReceiver> slot;
      const std::vector<quorsel::core::deletion::AdminPath> paths{{gone, kCat}, {removed, kCat}};
      if (r == Route::TouchId) {
        ASSERT_TRUE(privileged::start_sudo_delete_touchid(paths, true, slot, stop));
      } else {
        ad::start_admin_delete(paths, true, slot, stop, ad::Environment{{fx.home() + "/no-pam"}, nullptr});
      }
      const auto msgs = drain(slot);
      expect_route_taken(fx, r);
      ASSERT_TRUE(entry_exists(fired)) << "the path was never taken away";

      // The report: the gone path skipped, never an item; the other removed.
      std::vector<msg::Skipped> skipped;
      for (const auto& m : msgs) {
        if (const auto* k = std::get_if<msg::Skipped>(&m)) skipped.push_back(*k);
      }
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].path, gone);
      EXPECT_EQ(skipped[0].line, "⏭️ " + tf_lang(true, "log_skipped", {gone, t_lang(true, "already_cleaned")}));
      const auto items = items_of(msgs);
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].path, removed);
      EXPECT_TRUE(items[0].ok) << items[0].line;

      // The deletion log: the removal of the other path only.
      const std::string log = read_file(fx.home() + "/.quorsel/delete.log");
      EXPECT_EQ(log.find("path=" + gone), std::string::npos) << log;
      EXPECT_NE(log.find(" OK [系统缓存] path=" + removed), std::string::npos) << log;

      // The tree: both chosen entries gone, their siblings and nothing else left.
      EXPECT_EQ(quorsel::test::names_in(fx.tree("g")), std::vector<std::string>{"keep"});
      EXPECT_EQ(quorsel::test::names_in(fx.tree("r")), std::vector<std::string>{"keep"});
    }
  }
}

// Root's side ends (killed, as a logout or a crash would) while it works on
// the first path: a path it never came to is told as not tried, and stays;
// the path it was on is told by what is seen of it, never as removed unless
// root said so. The Touch ID script works on sixteen paths at a time, so its
// seventeenth is the one never tried; the dialog's script goes one by one.
TEST(PrivilegedRoutes, APathRootNeverCameToIsToldNotTried) {
  namespace msg = quorsel::core::deletion::msg;
  using quorsel::core::base::i18n::tf_lang;
  for (const Route r : {Route::TouchId, Route::Dialog}) {
    SCOPED_TRACE(route_name(r));
    PrivilegedFixture fx;
    std::vector<quorsel::core::deletion::AdminPath> paths;
    for (int i = 0; i < 17; ++i) {
      paths.push_back({fx.tree("n/p" + std::to_string(i)), kCat});
      make_tree(paths.back().first);
    }
    write_file(fx.tree("n/keep"), "k");
    // Root's rm of p0 kills the script that runs it (rm, the pin program, the
    // step's shell, the script); on the Touch ID route once the other steps
    // of the first sixteen have started (their entries left the folder).
    std::string wait_for_the_others;
    if (r == Route::TouchId) {
      wait_for_the_others = "  for i in $(seq 1 15); do while [ -e ../p$i ]; do sleep 0.02; done; done\n";
    }
    fx.root_tool("rm",
                 "for a in \"$@\"; do last=$a; done\n"
                 "if [ \"$last\" = ./p0 ]; then\n" +
                     wait_for_the_others +
                     "  step=$(awk '{print $4}' /proc/$PPID/stat)\n"
                     "  kill -9 \"$(awk '{print $4}' /proc/$step/stat)\"\n"
                     "fi\n"
                     "exec /bin/rm \"$@\"");
    // The killed script's work folder (its exit trap never runs) goes with the fixture.
    const std::string tmpdir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    ASSERT_EQ(::mkdir(fx.tree("tmp").c_str(), 0700), 0);
    setenv("TMPDIR", fx.tree("tmp").c_str(), 1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<quorsel::core::deletion::DeleteReceiver> slot;
    if (r == Route::TouchId) {
      EXPECT_TRUE(privileged::start_sudo_delete_touchid(paths, true, slot, stop));
    } else {
      ad::start_admin_delete(paths, true, slot, stop, ad::Environment{{fx.home() + "/no-pam"}, nullptr});
    }
    const auto items = items_of(drain(slot));
    if (tmpdir.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", tmpdir.c_str(), 1);
    }
    expect_route_taken(fx, r);
    ASSERT_EQ(items.size(), paths.size());
    // Touch ID: root's other steps went on and finished; the dialog: root's
    // step on p0 finished, but root never said so.
    const size_t finished = r == Route::TouchId ? 16 : 0;
    for (size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(paths[i].first);
      EXPECT_EQ(items[i].path, paths[i].first);
      if (i < finished) {
        EXPECT_TRUE(items[i].ok) << items[i].line;
        EXPECT_FALSE(entry_exists(paths[i].first));
      } else if (i == 0) {
        EXPECT_EQ(items[i].line, "✗ " + tf_lang(true, "log_root_unconfirmed", {paths[i].first}));
        EXPECT_FALSE(entry_exists(paths[i].first));
      } else {
        EXPECT_EQ(items[i].line, "✗ " + tf_lang(true, "log_root_not_tried", {paths[i].first}));
        EXPECT_TRUE(entry_exists(paths[i].first + "/inner/file"));
      }
    }
    EXPECT_TRUE(entry_exists(fx.tree("n/keep")));
    EXPECT_TRUE(names_with_prefix(fx.tree("n"), ".quorsel_pin").empty());
  }
}

}  // namespace
