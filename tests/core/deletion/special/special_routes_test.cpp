// The clean-up routes that go through a product's own tool (simulator
// runtimes, local snapshots, Docker, OrbStack), run against the fakes in
// tests/fakes/bin: every argument vector they send is recorded and checked.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/deletion/special/apfs_snapshot.hpp"
#include "core/deletion/special/container_clean.hpp"
#include "core/deletion/special/simulator.hpp"
#include "core/platform/mounts.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace special = quorsel::core::deletion::special;
namespace pr = quorsel::core::base::process;
using quorsel::test::clear_fake_env;
using quorsel::test::TempDir;
using quorsel::test::write_file;
using Argv = std::vector<std::string>;

namespace {

// PATH holds the fakes first; pgrep (full path) goes to its fake; the mount
// table is a fixture file; FAKE_LOG collects every call.
class FakeTools : public ::testing::Test {
 protected:
  // Runs before each case, and the volume refusal test also calls it by hand to get back to this
  // state. PATH is overwritten each time, which undoes an earlier no_tools(). FAKE_LOG is set
  // after clear_fake_env(), so it stands whatever that call removes.
  void SetUp() override {
    fakes_ = QUORSEL_FAKES_BIN;
    log_ = tmp_.sub("calls.log");
    mounts_ = tmp_.sub("mounts");
    setenv("PATH", (fakes_ + ":/usr/bin:/bin").c_str(), 1);
    clear_fake_env();
    setenv("FAKE_LOG", log_.c_str(), 1);
    pr::set_tool("/usr/bin/pgrep", fakes_ + "/pgrep");
    set_mounts({"/", "/System/Volumes/Data"});
    // Only the file's path is handed over. Cases that rewrite the file later see the new mounts at
    // their next query, so they need not call this again.
    special::set_mount_table(mounts_);
  }

  // Each case starts with the fakes' defaults.
  void set_mounts(const std::vector<std::string>& points) {
    // Each point becomes the second field of its line, as in "/dev/disk1 / apfs rw 0 0". Points go
    // in unescaped, so one with a space would have to be passed with \040 in its place.
    std::string table;
    for (const auto& p : points) table += "/dev/disk1 " + p + " apfs rw 0 0\n";
    write_file(mounts_, table);
  }

  // Tools that are not there at all: PATH names only an empty folder.
  void no_tools() { setenv("PATH", tmp_.sub("empty").c_str(), 1); }

  // The recorded calls of the tools under test (pgrep's own lines left out).
  std::vector<Argv> calls() const {
    // Turns the log into argument vectors: one line is one call, and tabs separate its arguments.
    // The calls stay in the order they were logged, which is what lets the tests check sequences
    // such as list before delete.
    std::vector<Argv> out;
    std::string all;
    {
      FILE* f = std::fopen(log_.c_str(), "re");
      // A log that cannot be opened counts as no calls. Tests that expect nothing to have run, or
      // that removed the log beforehand, depend on this.
      if (f == nullptr) return out;
      char buf[4096];
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
      std::fclose(f);
    }
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      // A last line without a newline still counts. It runs to the end of the text, and pos then
      // lands one past the size, which ends the loop.
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(pos, end - pos);
      pos = end + 1;
      // The prefix ends in a space, not a tab, so a pgrep line with tab-separated arguments would
      // not be dropped. Without this filter the process checks would appear among the vectors that
      // the tests compare in full.
      if (line.rfind("pgrep ", 0) == 0) continue;
      Argv argv;
      size_t i = 0;
      while (true) {
        const size_t tab = line.find('\t', i);
        // For "xcrun\tsimctl" the first tab is at 5, so "xcrun" is taken and i becomes 6. No
        // further tab is found, so the rest, "simctl", is the last argument. Two tabs in a row
        // give an empty argument, which is kept.
        argv.push_back(line.substr(i, tab == std::string::npos ? std::string::npos : tab - i));
        if (tab == std::string::npos) break;
        i = tab + 1;
      }
      out.push_back(argv);
    }
    return out;
  }

  TempDir tmp_;
  std::string fakes_, log_, mounts_;
};

// Must stay above kList, which is joined from it at start-up: objects like these are initialised
// in the order of their definition within a source file.
const std::string kVolume = "/Library/Developer/CoreSimulator/Volumes/iOS_21A328";

// A runtime list with two runtimes of kVolume (listed out of order), one that
// is not deletable, one on a sibling volume whose name merely starts the same.
const std::string kList = R"({
  "B-2222": {"mountPath": ")" + kVolume + R"(", "deletable": true, "version": "17.0"},
  "A-1111": {"parentMountPath": ")" + kVolume + R"(/", "mountPath": null, "deletable": true},
  "C-3333": {"mountPath": ")" + kVolume + R"(", "deletable": false},
  "D-4444": {"mountPath": ")" + kVolume + R"(X", "deletable": true},
  "E-5555": {"deletable": true}
})";

Argv delete_call(const std::string& id) { return {"xcrun", "simctl", "runtime", "delete", id}; }
const Argv kListCall = {"xcrun", "simctl", "runtime", "list", "-j"};

// ---- Mount points and the volume gate -------------------------------------

TEST(SimulatorMounts, PathIsMountedWhenEqualInsideOrHoldingAMountPoint) {
  // Both of these are present in the fixture's default table too. The volume's path lies below
  // "/", so if the root counted as a mount point holding it, every absolute path would look
  // mounted and no volume could ever be deleted.
  const std::vector<std::string> mac = {"/", "/System/Volumes/Data"};
  struct Case {
    std::string path;
    std::vector<std::string> mounts;
    bool mounted;
  } cases[] = {
      {kVolume, mac, false},                                    // the root never matches
      {kVolume, {"/", kVolume}, true},
      {kVolume + "/", {kVolume}, true},                         // trailing slash on the path
      {kVolume, {kVolume + "/"}, true},                         // ... or on the mount point
      {kVolume, {kVolume + "X"}, false},                        // a sibling whose name starts the same
      {"/Volumes/X/sub", {"/Volumes/X"}, true},                 // inside a mount point
      {"/Volumes", {"/Volumes/X"}, true},                       // holds a mount point below it
      {"/", {"/", "/Volumes/X"}, true},                         // "/" holds every other mount
      {"/", {"/"}, false},
      {kVolume, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(special::is_path_mounted(c.path, c.mounts), c.mounted) << c.path;
}

TEST_F(FakeTools, MountTableIsReadInOrderAndDecoded) {
  // The doubled backslash puts the four characters \040 in the file, the mount table's octal
  // escape for a space (octal 40 is 32). The third path holds the byte 0xFF, which cannot occur in
  // UTF-8. That entry alone is dropped, so three lines give two mount points.
  write_file(mounts_, "a / ext4 rw 0 0\nb /Volumes/My\\040Disk hfs rw 0 0\nc /x\xff apfs rw 0 0\n");
  EXPECT_EQ(special::get_mount_points(), (std::vector<std::string>{"/", "/Volumes/My Disk"}));
  EXPECT_TRUE(quorsel::core::platform::read_mount_points(tmp_.sub("missing")).empty());
}

TEST_F(FakeTools, GateRefusesWhileASimulatorRunsWhenMountsAreUnknownOrWhenMounted) {
  EXPECT_EQ(special::sim_volume_gate_now(kVolume), special::SIM_GATE_GO);
  setenv("FAKE_PGREP_RUNNING", "Simulator", 1);
  EXPECT_EQ(special::sim_volume_gate_now(kVolume), special::SIM_GATE_RUNNING);
  // Cleared so that the mount table alone decides the next two results.
  unsetenv("FAKE_PGREP_RUNNING");
  set_mounts({"/", kVolume});
  EXPECT_EQ(special::sim_volume_gate_now(kVolume), special::SIM_GATE_MOUNTED);
  // An empty table gives no mount points, not even "/". The gate takes that as not knowing and
  // refuses, although is_path_mounted() with an empty list answers false. Calling
  // is_path_mounted() without the gate would therefore miss this case.
  write_file(mounts_, "");
  EXPECT_EQ(special::sim_volume_gate_now(kVolume), special::SIM_GATE_NO_MOUNTS);
}

TEST(SimulatorRefusals, EachCodeHasItsText) {
  EXPECT_EQ(special::sim_refusal_message(special::SIM_GATE_RUNNING, true), "Skipped  Xcode/Simulator is running");
  EXPECT_EQ(special::sim_refusal_message(special::SIM_GATE_RUNNING, false), "跳过  Xcode/Simulator 正在运行");
  EXPECT_EQ(special::sim_refusal_message(9, true), "Skipped  Xcode/Simulator is running");
  EXPECT_EQ(special::sim_refusal_message(special::SIM_GATE_NO_MOUNTS, true), "Cannot get mount point info, skipping for safety");
  EXPECT_EQ(special::sim_refusal_message(special::SIM_GATE_MOUNTED, false), "模拟器运行时正在被挂载使用，跳过删除");
  EXPECT_EQ(special::sim_refusal_message(special::SIM_GATE_NO_RUNTIMES, true), "No installed simulator runtimes found");
}

// ---- Runtime list -----------------------------------------------------------

TEST(SimulatorRuntimeList, ReadsFieldsAndRefusesMalformedLists) {
  // A null mountPath reads like an absent one. Keys the parser does not use are skipped with all
  // they hold, so the repeated "k" inside "other" is tolerated, as is the space after the closing
  // brace.
  auto ok = special::parse_sim_runtime_list(
      R"({"x": {"mountPath": null, "parentMountPath": "/p", "other": [1, {"k": 1, "k": 2}]}, "y": {"deletable": true}} )");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->at("x").mount_path);
  EXPECT_EQ(ok->at("x").parent_mount_path, "/p");
  // A runtime that does not say it is deletable counts as not deletable, so a missing field can
  // never lead to a deletion.
  EXPECT_FALSE(ok->at("x").deletable);
  EXPECT_TRUE(ok->at("y").deletable);

  for (const char* bad : {
           R"({"x": {"deletable": true, "deletable": false}})",  // a key twice in one value
           R"({"x": {}} trailing)",
           R"({"x": {"deletable": "yes"}})",
           R"({"x": {"mountPath": 5}})",
           R"({"x": 1})",
           R"([])",
           "",
       }) {
    // One malformed entry refuses the whole list; no partial result is returned. Wrong types are
    // not converted either: "yes" is no boolean and 5 is no path.
    EXPECT_FALSE(special::parse_sim_runtime_list(bad)) << bad;
  }
}

TEST_F(FakeTools, ResolveKeepsDeletableRuntimesOfThePathInByteOrder) {
  setenv("FAKE_XCRUN_LIST", kList.c_str(), 1);
  auto ids = special::resolve_simulator_uuids(kVolume);
  ASSERT_TRUE(ids) << ids.error();
  // B-2222 matches by mountPath. A-1111 has a null mountPath and matches by parentMountPath once
  // its trailing slash is ignored. D-4444 fails because its path goes on with "X" where a slash
  // would have to follow, and E-5555 names no path at all. The list holds B before A, so the
  // result shows the sorting.
  EXPECT_EQ(*ids, (std::vector<std::string>{"A-1111", "B-2222"}));
  EXPECT_EQ(calls(), std::vector<Argv>{kListCall});
}

TEST_F(FakeTools, ResolveRefusesBlankPathsWithoutRunningAnything) {
  // Each of these is empty once surrounding spaces and slashes are taken off, which is why "/"
  // gets the message for an empty path. The check comes before the list is fetched, so the log
  // stays empty.
  for (const char* p : {"", "   ", "/", " / "}) {
    auto r = special::resolve_simulator_uuids(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "resolve_simulator_uuids: 归属路径为空，拒绝解析");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(FakeTools, ResolveNeverReturnsIdentifiersThatReadAsOptionsOrRelativeNames) {
  // All five entries are deletable and sit on the right volume, so only the identifier decides.
  // simctl could take "-rf" for an option, the next two begin with a dot, and one is empty. Such
  // entries are dropped without failing the list, and a hyphen further in, as in "ok-1", is
  // allowed.
  const std::string list = R"({"-rf": {"mountPath": ")" + kVolume + R"(", "deletable": true},
    "..": {"mountPath": ")" + kVolume + R"(", "deletable": true},
    ".hidden": {"mountPath": ")" + kVolume + R"(", "deletable": true},
    "": {"mountPath": ")" + kVolume + R"(", "deletable": true},
    "ok-1": {"mountPath": ")" + kVolume + R"(", "deletable": true}})";
  setenv("FAKE_XCRUN_LIST", list.c_str(), 1);
  auto ids = special::resolve_simulator_uuids(kVolume);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, std::vector<std::string>{"ok-1"});
}

TEST_F(FakeTools, ResolveReportsToolFailures) {
  // The object itself is valid, but text follows it. Only the start of the message is compared,
  // because the rest comes from the parser.
  setenv("FAKE_XCRUN_LIST", "{} x", 1);
  auto bad = special::resolve_simulator_uuids(kVolume);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("解析模拟器 runtime 列表失败: ", 0), 0u) << bad.error();

  // The unreadable list from above is still set, yet the error now carries the tool's own text.
  // The exit status is thus judged before the output is parsed, and the error text is trimmed.
  setenv("FAKE_XCRUN_LIST_STATUS", "1", 1);
  setenv("FAKE_XCRUN_LIST_ERR", "  xcrun: error: unable to find utility \"simctl\"\n", 1);
  bad = special::resolve_simulator_uuids(kVolume);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "xcrun simctl runtime list -j: xcrun: error: unable to find utility \"simctl\"");

  no_tools();
  bad = special::resolve_simulator_uuids(kVolume);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "xcrun simctl runtime list -j: program not found: xcrun");
}

// ---- Volume deletion ------------------------------------------------------------

TEST_F(FakeTools, VolumeDeletesItsRuntimesInOrder) {
  setenv("FAKE_XCRUN_LIST", kList.c_str(), 1);
  auto r = special::delete_simulator_volumes(kVolume, true);
  // Index 0 of the result is the summary of a success, index 1 a SimVolumeError. std::get throws
  // on the wrong one, so the index is asserted first.
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<std::string>(r), "Deleted 2 simulator runtime(s) via xcrun simctl");
  EXPECT_EQ(calls(), (std::vector<Argv>{kListCall, delete_call("A-1111"), delete_call("B-2222")}));
}

TEST_F(FakeTools, VolumeCountsGoneRuntimesAsDeletedAndFailuresInTheSummary) {
  setenv("FAKE_XCRUN_LIST", kList.c_str(), 1);
  // The tool will say that A-1111 does not exist. For a volume that is as good as a deletion, so
  // the count is still 2.
  setenv("FAKE_XCRUN_DELETE_GONE", "A-1111", 1);
  auto r = special::delete_simulator_volumes(kVolume, false);
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<std::string>(r), "已通过 xcrun simctl 删除 2 个模拟器运行时");

  // A-1111 is still reported as gone and counts as the one deletion, while B-2222 fails. A single
  // success is enough for the whole call to return a summary, with the failure mentioned in it.
  setenv("FAKE_XCRUN_DELETE_FAIL", "B-2222", 1);
  r = special::delete_simulator_volumes(kVolume, true);
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<std::string>(r), "Deleted 1 simulator runtime(s) via xcrun simctl, 1 failed");
  r = special::delete_simulator_volumes(kVolume, false);
  EXPECT_EQ(std::get<std::string>(r), "已通过 xcrun simctl 删除 1 个模拟器运行时，1 个失败");
}

TEST_F(FakeTools, VolumeWhoseDeletionsAllFailIsAFailureForTheRetry) {
  setenv("FAKE_XCRUN_LIST", kList.c_str(), 1);
  setenv("FAKE_XCRUN_DELETE_FAIL", "A-1111 B-2222", 1);
  setenv("FAKE_XCRUN_DELETE_ERR", " Runtime is busy \n", 1);
  auto r = special::delete_simulator_volumes(kVolume, true);
  ASSERT_EQ(r.index(), 1u);
  const auto& e = std::get<special::SimVolumeError>(r);
  EXPECT_EQ(e.kind, special::SimVolumeError::Kind::Failed);
  // With no deletion at all the result turns into an error. It lists each identifier with its
  // trimmed tool message, in the order of the attempts. The kind is Failed, not Refused, because
  // the deletions were really tried.
  EXPECT_EQ(e.text, "Unknown: A-1111: Runtime is busy; B-2222: Runtime is busy");
}

// A mounted volume, a running simulator, an unknown mount table or a volume
// without runtimes: refused, and no delete command is ever sent.
TEST_F(FakeTools, VolumeIsNeverDeletedWhileMountedOrWhileASimulatorRuns) {
  setenv("FAKE_XCRUN_LIST", kList.c_str(), 1);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    special::SimGateCode code;
  } cases[] = {
      {"mounted", [&] { set_mounts({"/", kVolume}); }, special::SIM_GATE_MOUNTED},
      {"mounted below", [&] { set_mounts({"/", kVolume + "/Library/Developer"}); }, special::SIM_GATE_MOUNTED},
      {"simulator runs", [&] { setenv("FAKE_PGREP_RUNNING", "launchd CoreSimulatorService", 1); }, special::SIM_GATE_RUNNING},
      {"no mount table", [&] { write_file(mounts_, ""); }, special::SIM_GATE_NO_MOUNTS},
      {"no runtimes", [&] { setenv("FAKE_XCRUN_LIST", "{}", 1); }, special::SIM_GATE_NO_RUNTIMES},
      {"only hostile ids",
       [&] { setenv("FAKE_XCRUN_LIST", (R"({"-a": {"mountPath": ")" + kVolume + R"(", "deletable": true}})").c_str(), 1); },
       special::SIM_GATE_NO_RUNTIMES},
  };
  for (const auto& c : cases) {
    // The cases share one fixture object, so each begins by resetting it. The order matters:
    // SetUp() clears the fakes' variables, the normal list is then set again, the old log is
    // removed, and arrange() comes last so that its change wins.
    SetUp();
    setenv("FAKE_XCRUN_LIST", kList.c_str(), 1);
    std::remove(log_.c_str());
    c.arrange();
    auto r = special::delete_simulator_volumes(kVolume, true);
    ASSERT_EQ(r.index(), 1u) << c.name;
    const auto& e = std::get<special::SimVolumeError>(r);
    EXPECT_EQ(e.kind, special::SimVolumeError::Kind::Refused) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    // Index 3 is the word after "xcrun simctl runtime", either "list" or "delete". Some refusals
    // come only after the list was read, so a list call is allowed here.
    for (const auto& call : calls()) EXPECT_NE(call.at(3), "delete") << c.name;
  }
}

TEST_F(FakeTools, VolumeWithoutTheToolFailsCleanly) {
  // pgrep is set by its full path and does not need PATH, so the run gets past the gate and fails
  // at the list command. That makes it Failed, not Refused.
  no_tools();
  auto r = special::delete_simulator_volumes(kVolume, true);
  ASSERT_EQ(r.index(), 1u);
  const auto& e = std::get<special::SimVolumeError>(r);
  EXPECT_EQ(e.kind, special::SimVolumeError::Kind::Failed);
  EXPECT_EQ(e.text, "xcrun simctl runtime list -j: program not found: xcrun");
}

// ---- One runtime ----------------------------------------------------------------

TEST_F(FakeTools, RuntimeIsNamedAfterTheLastSeparator) {
  struct Case {
    std::string path, id;
  } cases[] = {
      {"iOS 17.0 | com.apple.CoreSimulator.SimRuntime.iOS-17-0", "com.apple.CoreSimulator.SimRuntime.iOS-17-0"},
      {"iOS | 17 | 9F2B-11", "9F2B-11"},
      {"9F2B-11", "9F2B-11"},
  };
  // The identifier is what follows the last separator: "iOS | 17 | 9F2B-11" gives "9F2B-11", and a
  // text without a separator is used whole. The log is removed in each round because it would
  // otherwise keep the earlier calls. No list call comes before the deletion.
  for (const auto& c : cases) {
    std::remove(log_.c_str());
    EXPECT_TRUE(special::delete_simulator_runtime(c.path)) << c.path;
    EXPECT_EQ(calls(), std::vector<Argv>{delete_call(c.id)}) << c.path;
  }
}

TEST_F(FakeTools, RuntimeFailuresAndRefusals) {
  setenv("FAKE_XCRUN_DELETE_GONE", "gone", 1);
  auto r = special::delete_simulator_runtime("x | gone");
  ASSERT_FALSE(r);  // "not found" is a failure for a single runtime
  EXPECT_EQ(r.error(), "删除运行时失败: No such runtime: gone");

  for (const char* hostile : {"iOS | -rf", "iOS | ", "..", "iOS | .", "--all"}) {
    r = special::delete_simulator_runtime(hostile);
    ASSERT_FALSE(r) << hostile;
    EXPECT_EQ(r.error().rfind("非法的运行时标识: ", 0), 0u) << r.error();
  }
  // The log was not removed in this test, so the one entry is the first deletion above. None of
  // the five refused identifiers added a call.
  EXPECT_EQ(calls(), std::vector<Argv>{delete_call("gone")});

  no_tools();
  r = special::delete_simulator_runtime("x | id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "执行 xcrun 失败: program not found: xcrun");
}

// ---- Local snapshots ------------------------------------------------------------

TEST_F(FakeTools, SnapshotStampIsTakenFromTheNameAndCheckedBeforeAnythingRuns) {
  // Prefix and ".local" are taken off only when both are present; with just one of them the name
  // is used whole. The stamp may have up to 64 characters. Its characters are restricted because
  // it can end up inside a shell command within an AppleScript string, where a quote, bar or space
  // would change the command.
  struct Case {
    std::string name;
    std::string stamp;  // empty: refused
  } cases[] = {
      {"com.apple.TimeMachine.2024-05-01-101010.local", "2024-05-01-101010"},
      {"com.apple.TimeMachine.2024-05-01-101010", "com.apple.TimeMachine.2024-05-01-101010"},
      {"2024-05-01-101010.local", "2024-05-01-101010.local"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      {"", ""},
      {"com.apple.TimeMachine..local", ""},  // the stamp inside is empty
      {"2024 05", ""},
      {"a/b", ""},
      {"a|b", ""},
      {"a\"b", ""},
      {"-h", ""},
      {"..", ""},
      {"com.apple.TimeMachine.-x.local", ""},
      {".local", ""},
  };
  for (const auto& c : cases) {
    std::remove(log_.c_str());
    auto r = special::delete_snapshot(c.name, 501);
    if (c.stamp.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().rfind("非法的快照时间戳: ", 0), 0u) << r.error();
      EXPECT_TRUE(calls().empty()) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
      EXPECT_EQ(calls(), (std::vector<Argv>{{"tmutil", "deletelocalsnapshots", c.stamp}})) << c.name;
    }
  }
}

TEST_F(FakeTools, SnapshotLackingPrivilegeIsRetriedThroughThePasswordDialog) {
  setenv("FAKE_TMUTIL_STATUS", "1", 1);
  setenv("FAKE_TMUTIL_ERR", "Error: OPERATION NOT PERMITTED", 1);
  EXPECT_TRUE(special::delete_snapshot("com.apple.TimeMachine.2024-05-01-101010.local", 501));
  const Argv tm = {"tmutil", "deletelocalsnapshots", "2024-05-01-101010"};
  // The second attempt names tmutil by its full path inside the script. Only osascript is logged,
  // since its fake stands in for the dialog and the command in it.
  const Argv dialog = {"osascript", "-e",
                       "do shell script \"/usr/bin/tmutil deletelocalsnapshots 2024-05-01-101010\" with administrator "
                       "privileges"};
  EXPECT_EQ(calls(), (std::vector<Argv>{tm, dialog}));

  setenv("FAKE_OSASCRIPT_STATUS", "1", 1);
  setenv("FAKE_OSASCRIPT_ERR", "execution error: User canceled. (-128)", 1);
  auto r = special::delete_snapshot("2024-05-01-101010", 501);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "删除快照需要管理员权限，授权未完成或被取消: execution error: User canceled. "
            "(-128)（也可执行 sudo tmutil deletelocalsnapshots 2024-05-01-101010）");

  no_tools();
  r = special::delete_snapshot("2024-05-01-101010", 501);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "执行 tmutil 失败: program not found: tmutil");
}

TEST_F(FakeTools, SnapshotFailureIsFinalAsRootOrForOtherErrors) {
  setenv("FAKE_TMUTIL_STATUS", "1", 1);
  setenv("FAKE_TMUTIL_ERR", "Error: Operation not permitted", 1);
  // User 0 is already root, so the password dialog could give no further rights. The same error
  // that opens the dialog for user 501 is final here.
  auto r = special::delete_snapshot("2024-05-01-101010", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "删除快照失败: Error: Operation not permitted（可执行 sudo tmutil deletelocalsnapshots 2024-05-01-101010 重试）");
  setenv("FAKE_TMUTIL_ERR", "Error: No such snapshot", 1);
  r = special::delete_snapshot("2024-05-01-101010", 501);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("删除快照失败: Error: No such snapshot（", 0), 0u);
  for (const auto& call : calls()) EXPECT_EQ(call.at(0), "tmutil");
}

TEST(SnapshotPrivilege, PermissionPhrasesInAnyCase) {
  for (const char* yes : {"Operation not permitted", "PERMISSION DENIED", "must be run as root", "Not Authorized",
                          "authorization failed"}) {
    EXPECT_TRUE(special::is_permission_denied(yes)) << yes;
  }
  // Single words are not enough; a whole phrase must appear. Otherwise an unrelated failure that
  // mentions "denied" would bring up a password dialog.
  for (const char* no : {"", "No such snapshot", "denied", "permission"}) EXPECT_FALSE(special::is_permission_denied(no)) << no;
}

// ---- Docker ---------------------------------------------------------------------

TEST(DockerPrune, ReclaimedAmountFromThePruneOutput) {
  // The amount is the trimmed text between the first colon and the next: "  1.1GB : more" gives
  // "1.1GB". A total line without a colon gives an empty amount, while output without a total line
  // gives the word for unknown in the chosen language.
  struct Case {
    const char* out;
    bool en;
    const char* amount;
  } cases[] = {
      {"Deleted Images:\nuntagged: x\n\nTotal reclaimed space: 2.3GB\n", true, "2.3GB"},
      {"Total reclaimed space: 2.3GB", false, "2.3GB"},
      {"Total reclaimed space:  1.1GB : more", true, "1.1GB"},
      {"Total reclaimed space", true, ""},
      {"Deleted Images:\n", true, "Unknown"},
      {"", false, "未知"},
  };
  for (const auto& c : cases) EXPECT_EQ(special::docker_reclaimed_amount(c.out, c.en), c.amount) << c.out;
}

TEST_F(FakeTools, DockerPruneAsksTheDaemonThenPrunes) {
  setenv("FAKE_DOCKER_PRUNE_OUT", "Deleted build cache objects:\nabc\n\nTotal reclaimed space: 2.3GB\n", 1);
  auto r = special::run_docker_prune(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Docker cleanup completed, reclaimed space: 2.3GB");
  // The daemon is asked first. The prune carries -f because nobody is there to answer its
  // confirmation prompt.
  EXPECT_EQ(calls(), (std::vector<Argv>{{"docker", "info"}, {"docker", "system", "prune", "-a", "-f"}}));

  unsetenv("FAKE_DOCKER_PRUNE_OUT");
  r = special::run_docker_prune(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Docker 清理完成，释放空间: 未知");
}

TEST_F(FakeTools, DockerFailuresTellAMissingToolFromASilentDaemon) {
  setenv("FAKE_DOCKER_INFO_STATUS", "1", 1);
  auto r = special::run_docker_prune(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Docker daemon is not running, please start Docker Desktop");
  EXPECT_EQ(calls(), (std::vector<Argv>{{"docker", "info"}}));  // no prune without a daemon

  unsetenv("FAKE_DOCKER_INFO_STATUS");
  setenv("FAKE_DOCKER_PRUNE_STATUS", "1", 1);
  setenv("FAKE_DOCKER_PRUNE_ERR", "  Error response from daemon: busy  ", 1);
  r = special::run_docker_prune(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "docker prune: Error response from daemon: busy");

  // The info call fails here too, but because the program could not be started. That is reported
  // as a missing tool, not as a stopped daemon.
  no_tools();
  r = special::run_docker_prune(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未知: program not found: docker");
}

// ---- OrbStack -------------------------------------------------------------------

TEST(OrbStackList, OnlyStoppedMachinesAreNamed) {
  // The second column must be exactly "stopped", so "Stopped" does not count. Spaces, tabs and a
  // carriage return at the line end are only separators. "lonely" has no second column, and "NAME
  // stopped" is passed over as a heading although its state would match.
  EXPECT_EQ(special::orbctl_stopped_machines("NAME     STATE    DISTRO\r\ndev  stopped  ubuntu\r\nci running debian\nlonely\n"
                                         "NAME stopped\n  box\tstopped\nx Stopped\n"),
            (std::vector<std::string>{"dev", "box"}));
}

TEST_F(FakeTools, OrbStackDeletesOnlyStoppedMachines) {
  setenv("FAKE_ORBCTL_LIST", "NAME STATE DISTRO\ndev stopped ubuntu\nci running debian\nlonely\n", 1);
  auto r = special::run_orbctl_clean(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "已删除虚拟机: dev");
  EXPECT_EQ(calls(), (std::vector<Argv>{{"orbctl", "status"}, {"orbctl", "list"}, {"orbctl", "delete", "dev"}}));
}

TEST_F(FakeTools, OrbStackPartialAndTotalFailures) {
  setenv("FAKE_ORBCTL_LIST", "a stopped\nb stopped\n", 1);
  // The failure of "a" does not stop the loop, and one deletion makes the call a success that
  // still reports the failure. Once both fail, the same texts come back as an error.
  setenv("FAKE_ORBCTL_DELETE_FAIL", "a", 1);
  auto r = special::run_orbctl_clean(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "删除虚拟机失败 a: machine is busy；已删除虚拟机: b");

  setenv("FAKE_ORBCTL_DELETE_FAIL", "a b", 1);
  r = special::run_orbctl_clean(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "删除虚拟机失败 a: machine is busy；删除虚拟机失败 b: machine is busy");
}

TEST_F(FakeTools, OrbStackRefusesNamesThatReadAsOptions) {
  // All three are stopped, so they pass the state check and are turned down by name just before
  // the delete. As nothing was deleted, the call ends in an error.
  setenv("FAKE_ORBCTL_LIST", "-a stopped\n--all stopped\n.. stopped\n", 1);
  auto r = special::run_orbctl_clean(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "删除虚拟机失败 -a: 名称不安全，已拒绝；删除虚拟机失败 --all: 名称不安全，已拒绝；删除虚拟机失败 ..: "
            "名称不安全，已拒绝");
  for (const auto& call : calls()) EXPECT_NE(call.at(1), "delete");
}

TEST_F(FakeTools, OrbStackWithNothingToDoOrNoTool) {
  setenv("FAKE_ORBCTL_LIST", "NAME STATE\nci running\n", 1);
  auto r = special::run_orbctl_clean(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "OrbStack 没有可清理的已停止虚拟机");

  // A failing list command is treated like an empty list: a success with nothing to do. Only the
  // status command, asked first, can report the tool as unavailable, as the next step shows.
  setenv("FAKE_ORBCTL_LIST_STATUS", "1", 1);
  r = special::run_orbctl_clean(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "OrbStack 没有可清理的已停止虚拟机");

  setenv("FAKE_ORBCTL_STATUS_STATUS", "1", 1);
  r = special::run_orbctl_clean(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "orbctl 不可用，请确认 OrbStack 已安装并启动");

  no_tools();
  r = special::run_orbctl_clean(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown: program not found: orbctl");
}

}  // namespace
