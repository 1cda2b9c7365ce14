#include "core/deletion/privileged/sudo_simulator.hpp"

#include <gtest/gtest.h>

#include "core/deletion/privileged/sudo_delete.hpp"
#include "core/deletion/special/simulator.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/privileged.hpp"

namespace privileged = quorsel::core::deletion::privileged;
using quorsel::test::drain;
using quorsel::test::ends_with_finished;
using quorsel::test::entry_exists;
using quorsel::test::lines_of;
using quorsel::test::make_tree;
using quorsel::test::read_file;
using quorsel::test::write_file;

namespace {

const std::string kVolume(privileged::kSimulatorImageCategory);

// What the injected services reply. A gate of 255 is the go-ahead, and the other values used here
// refuse. When error is set, resolution fails and ids is ignored.
struct Answers {
  uint8_t gate = 255;
  std::optional<std::string> error;
  std::vector<std::string> ids;
};

std::shared_ptr<const privileged::SimulatorServices> services(Answers a) {
  auto s = std::make_shared<privileged::SimulatorServices>();
  // The lambdas copy the answers because they outlive this call.
  s->gate_now = [a](std::string_view) { return a.gate; };
  s->resolve_uuids = [a](std::string_view) -> quorsel::Result<std::vector<std::string>> {
    if (a.error) return quorsel::Err{*a.error};
    return a.ids;
  };
  s->refusal_message = [](uint8_t code, bool) { return "refused " + std::to_string(code); };
  return s;
}

class SudoSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(fx.tree("vol"));
    // xcrun as root: records each runtime it deletes; FAKE_XCRUN_FAIL names one that fails.
    fx.root_tool("xcrun", "echo \"$*\" >> \"" + fx.tree("xcrun.log") +
                              "\"; [ \"$4\" = \"$FAKE_XCRUN_FAIL\" ] && exit 1; echo deleting; exit 0");
  }
  std::vector<quorsel::core::deletion::DeleteMessage> run(std::vector<quorsel::core::deletion::AdminPath> items, Answers a) {
    std::optional<quorsel::core::deletion::DeleteReceiver> slot;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(privileged::start_sudo_delete_touchid(std::move(items), true, slot,
                                               std::make_shared<std::atomic<bool>>(false), services(std::move(a))));
    return drain(slot);
  }
  std::string xcrun_log() const { return read_file(fx.tree("xcrun.log")); }

  quorsel::test::PrivilegedFixture fx;
};

TEST_F(SudoSimulator, OneVolumeOutcomes) {
  struct Case {
    const char* name;
    Answers answers;
    const char* fail;  // FAKE_XCRUN_FAIL
    std::string last_item;
    std::string xcrun;  // what xcrun was asked
  };
  const std::string still = "Still exists after admin deletion";
  // In "deleted", "zz" is not hexadecimal and is dropped, so three resolved identifiers give two
  // xcrun calls and a count of 2. In "one failed", AB-12 succeeds but 0f does not, and the volume
  // as a whole is reported as still existing.
  const std::vector<Case> cases = {
      {"refused", {1, std::nullopt, {"AB-12"}}, "", "⛔ " + fx.tree("vol") + " — refused 1", ""},
      {"any gate answer but go-ahead refuses", {5, std::nullopt, {"AB-12"}}, "", "⛔ " + fx.tree("vol") + " — refused 5", ""},
      {"resolution failed", {255, "no list", {}}, "",
       "⚠️ " + still + " — 模拟器镜像解析失败（no list），已跳过 sudo rm 以防误删", ""},
      {"no usable identifiers", {255, std::nullopt, {"", "-rf", "x1", "ab;rm -rf /", "$(id)", "a b"}}, "",
       "⚠️ " + still + " — 该模拟器卷下未解析到可删运行时，已跳过 sudo rm", ""},
      {"deleted", {255, std::nullopt, {"AB-12", "zz", "0f"}}, "",
       "✓ Deleted 2 simulator runtime images via xcrun simctl", "simctl runtime delete AB-12\nsimctl runtime delete 0f\n"},
      {"one failed", {255, std::nullopt, {"AB-12", "0f"}}, "0f",
       "⚠️ " + still + " — 模拟器镜像 xcrun 删除未成功，已跳过 sudo rm",
       "simctl runtime delete AB-12\nsimctl runtime delete 0f\n"},
  };
  // All cases share one fixture and the logs are appended to, so both are deleted before each run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(fx.tree("xcrun.log").c_str());
    ::unlink(fx.log_path().c_str());
    setenv("FAKE_XCRUN_FAIL", c.fail, 1);
    const auto m = run({{fx.tree("vol"), kVolume}}, c.answers);
    const auto lines = lines_of(m);
    // Guards the indexing below, which counts from both ends.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "🔄 Preparing xcrun deletion: " + fx.tree("vol"));
    EXPECT_EQ(lines[lines.size() - 2], c.last_item);
    EXPECT_EQ(lines.back(), "✅ No sudo needed, all completed via xcrun");
    EXPECT_EQ(xcrun_log(), c.xcrun);
    EXPECT_TRUE(ends_with_finished(m));
    // The volume itself is never removed, whatever happened to its runtimes.
    EXPECT_TRUE(entry_exists(fx.tree("vol/inner/file")));
    const auto sudo = fx.calls("sudo");
    // Without a runtime to delete, sudo must not be called at all, not even to reset its
    // credentials.
    if (c.xcrun.empty()) {
      EXPECT_TRUE(sudo.empty());
    } else {
      // "sudo -k" drops cached credentials first; the second call covers every identifier, so two
      // runtimes still need one authentication.
      ASSERT_EQ(sudo.size(), 2u);
      EXPECT_EQ(sudo[0], "sudo -k");
    }
  }
}

TEST_F(SudoSimulator, CancelledTouchIdCancelsTheWholeRun) {
  write_file(fx.tree("plain"), "x");
  setenv("FAKE_SUDO", "cancel", 1);
  const auto m = run({{fx.tree("vol"), kVolume}, {fx.tree("plain"), "开发缓存"}}, {255, std::nullopt, {"AB"}});
  const auto lines = lines_of(m);
  ASSERT_GE(lines.size(), 3u);
  // One line for the run, then one for each item, including the plain path whose own removal had
  // not started.
  EXPECT_EQ(lines[lines.size() - 3], "🔒 Touch ID cancelled");
  EXPECT_EQ(lines[lines.size() - 2], "✗ Touch ID cancelled: " + fx.tree("vol"));
  EXPECT_EQ(lines[lines.size() - 1], "✗ Touch ID cancelled: " + fx.tree("plain"));
  EXPECT_TRUE(entry_exists(fx.tree("plain")));
  EXPECT_EQ(fx.calls("sudo").size(), 2u);  // "-k" and the volume's run; the removal script never ran
}

TEST_F(SudoSimulator, VolumesGoFirstThenTheOtherPathsInOneRun) {
  write_file(fx.tree("plain"), "x");
  // The plain path is passed first on purpose: its result must still come last.
  const auto m = run({{fx.tree("plain"), "开发缓存"}, {fx.tree("vol"), kVolume}}, {255, std::nullopt, {"AB"}});
  EXPECT_FALSE(entry_exists(fx.tree("plain")));
  EXPECT_TRUE(entry_exists(fx.tree("vol")));
  const auto lines = lines_of(m);
  EXPECT_EQ(lines.back(), "✓ Deleted [开发缓存] " + fx.tree("plain") + " (Touch ID)");
  // The "-k" reset, the volume's xcrun run and the removal of the other path.
  EXPECT_EQ(fx.calls("sudo").size(), 3u);
}

TEST_F(SudoSimulator, DefaultServicesAskTheSimulatorGate) {
  setenv("FAKE_PGREP_RUNNING", "Simulator", 1);
  std::optional<quorsel::core::deletion::DeleteReceiver> slot;
  // No services argument here, so the real gate runs and sees the Simulator that the fake pgrep
  // reports.
  ASSERT_TRUE(privileged::start_sudo_delete_touchid({{fx.tree("vol"), kVolume}}, true, slot,
                                             std::make_shared<std::atomic<bool>>(false)));
  const auto lines = lines_of(drain(slot));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "⛔ " + fx.tree("vol") + " — " + quorsel::core::deletion::special::sim_refusal_message(quorsel::core::deletion::special::SIM_GATE_RUNNING, true));
  EXPECT_TRUE(fx.calls("sudo").empty());
  EXPECT_TRUE(entry_exists(fx.tree("vol/inner/file")));
}

TEST(SimulatorPieces, RuntimeIdentifiers) {
  for (const char* ok : {"0", "AB12-cd34", "f-", "9-9-9"}) EXPECT_TRUE(privileged::is_runtime_identifier(ok)) << ok;
  // A leading hyphen is refused because a command could read it as an option, while "f-" above
  // passes.
  for (const char* bad : {"", "-rf", "-", "g1", "ab cd", "ab;cd", "ab$(x)", "ab'", "ab\n"}) {
    EXPECT_FALSE(privileged::is_runtime_identifier(bad)) << bad;
  }
}

TEST(SimulatorPieces, Counts) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t deleted;
  };
  // Success needs at least one deletion and no counted failure. With 2 deleted and 1 failed the
  // result is not a success, yet the count stays 2. A failure count that is absent or not a number
  // does not prevent success, and a later zero does not replace an earlier 1.
  const std::vector<Case> cases = {
      {"xcrun_deleted:2\nxcrun_failed:0\n", true, 2},
      {"xcrun_deleted:2\r\nxcrun_failed:1\r\n", false, 2},
      {"xcrun_deleted:0\nxcrun_failed:0\n", false, 0},
      {"xcrun_deleted: +3 \n", true, 3},
      {"xcrun_deleted:3\nxcrun_failed:many\n", true, 3},
      {"xcrun_deleted:x\n", false, 0},
      {"noise\nxcrun_deleted:1\nxcrun_deleted:0\n", true, 1},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    const auto got = privileged::parse_sim_counts(c.text);
    EXPECT_EQ(got.succeeded(), c.ok) << c.text;
    EXPECT_EQ(got.deleted, c.deleted) << c.text;
  }
}

}  // namespace
