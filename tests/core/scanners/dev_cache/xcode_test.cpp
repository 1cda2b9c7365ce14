/*
 * Runs scan_xcode on folders laid out under the home and the system root, then checks which become
 * items, in what order, and with what size, text and advice. The tools it calls are faked: FAKE_
 * variables set before a scan decide what they print, and calls() shows afterwards how they were
 * run. Those variables belong to the process and stay set for later scans in the same test. The
 * last two tests feed tool output straight to the parsers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/scanners/dev_cache.hpp"
#include "tests/core/scanners/dev_cache/fixture.hpp"
#include "tests/support/disk.hpp"

namespace dc = quorsel::core::scanners::dev_cache;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::allocate_file;
using quorsel::test::write_file;

namespace {

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kBlock = 4096;
// Volumes adds a hint on cleaning up to this text; the other two simulator folders show it as it
// stands.
constexpr const char* kProtected = "受 macOS 系统保护（/Library/Developer/CoreSimulator），无法通过本应用删除";

class Xcode : public quorsel::test::DevCacheTools {
 protected:
  std::string x(const std::string& rel) const { return h("Library/Developer/Xcode/" + rel); }
  // Goes through sys() where x() goes through h(): simulator folders lie in the system-wide
  // Library, not the user's.
  std::string sim(const std::string& rel) const { return sys("Library/Developer/CoreSimulator/" + rel); }

  // Scans afresh on every call and sorts by path, so fixed indexes work whatever order the folders
  // were listed in. Tests about order call scan_xcode themselves.
  std::vector<ScanItem> of_category_prefix(const std::string& prefix) const {
    std::vector<ScanItem> out;
    for (auto& item : dc::scan_xcode(options_)) {
      if (item.category.starts_with(prefix)) out.push_back(item);
    }
    std::sort(out.begin(), out.end(), [](const ScanItem& a, const ScanItem& b) { return a.path < b.path; });
    return out;
  }
};

// Sets access and modification time alike. On a folder it has to come after its contents are made,
// since adding an entry renews the folder's modification time. A failure ends this helper, not the
// test.
void set_mtime(const std::string& p, time_t when) {
  const utimbuf times{when, when};
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

TEST_F(Xcode, BuildFoldersAboveOneMiBByProject) {
  // The project name is the part before the dash, giving MyApp; Tool has no dash and is kept
  // whole. The extra block lifts the folder over the exclusive 1 MiB floor.
  allocate_file(x("DerivedData/MyApp-bxkqz/Build/a.o"), kMiB + kBlock);
  allocate_file(x("DerivedData/Tool/b.o"), 2 * kMiB);
  allocate_file(x("DerivedData/Exact-aaaa/c.o"), kMiB);  // exactly 1 MiB: not more
  allocate_file(x("DerivedData/loose.bin"), 3 * kMiB);   // a file is no build folder
  allocate_file(elsewhere("Big/d.o"), 5 * kMiB);
  link(elsewhere("Big"), x("DerivedData/Linked-x"));  // removing the link frees nothing

  const auto items = of_category_prefix("Xcode编译-");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, x("DerivedData/MyApp-bxkqz"));
  EXPECT_EQ(items[0].size_bytes, kMiB + kBlock);
  EXPECT_EQ(items[0].category, "Xcode编译-MyApp");
  EXPECT_EQ(items[0].description, "项目 MyApp 的编译缓存，重新构建会自动恢复");
  EXPECT_EQ(items[0].recommend, Recommend::Safe);
  EXPECT_TRUE(items[0].deletable);
  EXPECT_EQ(items[1].category, "Xcode编译-Tool");
  EXPECT_EQ(items[1].size_bytes, 2 * kMiB);
}

// The build folders are measured side by side; their items keep the order in
// which the folder lists them, whatever order the measurements end in.
TEST_F(Xcode, BuildFoldersComeInListingOrder) {
  for (int k = 0; k < 30; ++k) {
    // Every folder is over the floor and has its own size, from 1 to 30 blocks above 1 MiB.
    allocate_file(x("DerivedData/P" + std::to_string(k) + "-h/Build/o"), kMiB + kBlock * static_cast<uint64_t>(k + 1));
  }
  std::vector<std::string> listed;
  // Read once all folders exist, because adding entries may change the listing order the scan is
  // compared with.
  for (const auto& e : std::filesystem::directory_iterator(x("DerivedData"))) listed.push_back(e.path().string());
  std::vector<std::string> found;
  for (const auto& item : dc::scan_xcode(options_)) {
    if (item.category.starts_with("Xcode编译-")) found.push_back(item.path);
  }
  EXPECT_EQ(found, listed);
}

TEST_F(Xcode, DeviceSupportInVersionOrderWithTheLatestKept) {
  const std::string base = "iOS DeviceSupport/";
  // Neither creation order nor text order gives the expected list: as text, 9.0 would come after
  // 17.2, but as a number 9 is less than 16.
  for (const char* name : {"16.4 (20E247)", "17.2 (21C62)", "17.0 (21A329)", "17.2 (21C62) b"}) {
    allocate_file(x(base + name + "/Symbols/x"), kBlock);
  }
  mkdirs(x(base + "9.0"));                 // empty: still an item, of size 0
  mkdirs(x(base + ".18.0"));               // hidden
  link(elsewhere("sym"), x(base + "19.0"));  // a link
  mkdirs(elsewhere("sym"));
  write_file(x(base + "20.0"), "not a folder");
  // Equal versions: the older one first, so the newer stays the latest.
  set_mtime(x(base + "17.2 (21C62) b"), 2'000'000'000);
  set_mtime(x(base + "17.2 (21C62)"), 1'000'000'000);

  std::vector<ScanItem> items;
  for (auto& item : dc::scan_xcode(options_)) {
    if (item.category.starts_with("iOS设备-")) items.push_back(item);
  }
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.category.substr(std::string("iOS设备-").size()));
  EXPECT_EQ(names, (std::vector<std::string>{"9.0", "16.4 (20E247)", "17.0 (21A329)", "17.2 (21C62)",
                                             "17.2 (21C62) b"}));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].size_bytes, 0u);
  EXPECT_EQ(items[1].size_bytes, kBlock);
  for (size_t k = 0; k + 1 < items.size(); ++k) {
    EXPECT_EQ(items[k].recommend, Recommend::Safe) << names[k];
    EXPECT_EQ(items[k].description, "iOS " + names[k] + " 旧版调试符号，可安全删除");
  }
  EXPECT_EQ(items.back().recommend, Recommend::Advanced);
  EXPECT_EQ(items.back().description, "iOS 17.2 (21C62) b 设备调试符号（最新版，建议保留）");
  EXPECT_EQ(items.back().path, x(base + "17.2 (21C62) b"));
}

TEST_F(Xcode, ArchivesOfDateFoldersFilesAndFoldersAlike) {
  // Each entry of a date folder is judged by itself and must exceed 1 MiB, so small.xcarchive with
  // exactly 1 MiB gives no item.
  allocate_file(x("Archives/2024-01-02/App 1.xcarchive/Products/app"), 2 * kMiB);
  allocate_file(x("Archives/2024-01-02/notes.zip"), kMiB + kBlock);
  allocate_file(x("Archives/2024-01-02/small.xcarchive/x"), kMiB);
  // The links lead to 4 MiB each, so size is not what keeps them out.
  allocate_file(elsewhere("big/x"), 4 * kMiB);
  link(elsewhere("big"), x("Archives/2024-01-02/linked.xcarchive"));
  allocate_file(x("Archives/loose.xcarchive.zip"), 4 * kMiB);  // not in a date folder
  allocate_file(elsewhere("date/Other.xcarchive/x"), 4 * kMiB);
  link(elsewhere("date"), x("Archives/2024-02-03"));  // a linked date folder is not entered

  const auto items = of_category_prefix("Xcode归档-");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, x("Archives/2024-01-02/App 1.xcarchive"));
  EXPECT_EQ(items[0].size_bytes, 2 * kMiB);
  EXPECT_EQ(items[0].category, "Xcode归档-2024-01-02");
  EXPECT_EQ(items[0].description, "归档 App 1.xcarchive (2024-01-02)，包含构建和调试信息");
  EXPECT_EQ(items[0].recommend, Recommend::Advanced);
  EXPECT_EQ(items[1].path, x("Archives/2024-01-02/notes.zip"));
  EXPECT_EQ(items[1].size_bytes, kMiB + kBlock);
}

TEST_F(Xcode, SimulatorFoldersShownWhileNoSimulatorRuns) {
  mkdirs(sim("Volumes"));
  allocate_file(sim("Caches/dyld/x"), kBlock);
  mkdirs(sim("Cryptex"));
  // The three simulator folders get their sizes in three ways: Volumes from this text, 25.2 ×
  // 1024³ with the fraction dropped; Cryptex from the du output, 2048 × 1024 bytes; Caches
  // measured from its files.
  setenv("FAKE_XCRUN_TEXT", "== Disk Images ==\nTotal Disk Images: 3 (25.2G)\n", 1);
  setenv("FAKE_DU_OUT", "2048\t/whatever\n", 1);
  allocate_file(x("DerivedData/App-x/o"), 2 * kMiB);
  allocate_file(x("Documentation Cache/d"), kBlock);
  mkdirs(x("iOS Device Logs"));  // empty: no item
  allocate_file(h("Library/Developer/Shared/Documentation/DocSets/s"), kBlock);

  auto items = dc::scan_xcode(options_);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].category, "Xcode编译-App");
  const std::vector<std::pair<std::string, uint64_t>> shown{
      {sim("Volumes"), 27'058'293'964}, {sim("Caches"), kBlock}, {sim("Cryptex"), 2048 * 1024}};
  const std::vector<std::string> categories{"模拟器镜像", "模拟器缓存", "模拟器Cryptex"};
  for (size_t k = 0; k < 3; ++k) {
    const ScanItem& item = items[k + 1];
    EXPECT_EQ(item.path, shown[k].first);
    EXPECT_EQ(item.size_bytes, shown[k].second);
    EXPECT_EQ(item.category, categories[k]);
    EXPECT_FALSE(item.deletable);
    EXPECT_EQ(item.recommend, Recommend::Caution);
  }
  EXPECT_EQ(items[1].undeletable_reason, std::string(kProtected) + "；如需清理请使用 Xcode 的模拟器管理");
  EXPECT_EQ(items[1].description, "iOS 模拟器运行时镜像，受系统保护不可删除");
  EXPECT_EQ(items[2].undeletable_reason, kProtected);
  EXPECT_EQ(items[3].undeletable_reason, kProtected);
  EXPECT_EQ(items[3].description, "模拟器运行时 Cryptex 扩展，受系统保护不可删除");
  EXPECT_EQ(items[4].path, x("Documentation Cache"));
  EXPECT_EQ(items[4].category, "Xcode文档缓存");
  EXPECT_EQ(items[4].recommend, Recommend::Safe);
  EXPECT_EQ(items[5].category, "Xcode离线文档");
  EXPECT_EQ(items[5].recommend, Recommend::Advanced);
  EXPECT_TRUE(items[5].deletable);
  // Exactly one du run: Caches is sized without it.
  EXPECT_EQ(calls("du"), (std::vector<std::string>{"du\t-sk\t" + sim("Cryptex")}));
  EXPECT_EQ(calls("xcrun"), (std::vector<std::string>{"xcrun\tsimctl\truntime\tlist"}));

  // A simulator in use: steps 4 to 6 are skipped, and their tools never run.
  std::filesystem::remove(log_path());
  // Folders and fake outputs are unchanged, so the missing simulator items come from the running
  // process. With the log removed, calls() sees this second scan alone.
  setenv("FAKE_PGREP_RUNNING", "Simulator", 1);
  items = dc::scan_xcode(options_);
  std::vector<std::string> got;
  for (const auto& item : items) got.push_back(item.category);
  EXPECT_EQ(got, (std::vector<std::string>{"Xcode编译-App", "Xcode文档缓存", "Xcode离线文档"}));
  EXPECT_TRUE(calls("du").empty());
  EXPECT_TRUE(calls("xcrun").empty());
}

TEST_F(Xcode, SimulatorToolsThatFailOrPrintNothingUsable) {
  mkdirs(sim("Volumes"));
  mkdirs(sim("Cryptex"));
  mkdirs(sim("Caches"));  // empty: no item
  // The unit in 1.5 TB reads as 0 and the word total is no number, so neither tool yields a size,
  // and these folders give no item without one.
  setenv("FAKE_XCRUN_TEXT", "Total Disk Images: 1 (1.5 TB)\n", 1);
  setenv("FAKE_DU_OUT", "total 12\n", 1);
  EXPECT_TRUE(dc::scan_xcode(options_).empty());

  // The exit status of either tool is not looked at.
  setenv("FAKE_XCRUN_TEXT", "Total Disk Images: 1 (2 M)\n", 1);
  setenv("FAKE_XCRUN_TEXT_STATUS", "1", 1);
  setenv("FAKE_DU_OUT", "8 x", 1);
  setenv("FAKE_DU_STATUS", "1", 1);
  auto items = dc::scan_xcode(options_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].size_bytes, 2 * kMiB);
  EXPECT_EQ(items[1].size_bytes, 8 * 1024u);

  // A tool that cannot be started, or one that runs past its limit.
  quorsel::core::base::process::set_tool("/usr/bin/xcrun", home_.outside("missing-xcrun"));
  // The script needs execute permission, or it would fail at the start instead of running into the
  // limit.
  write_file(home_.outside("slow-du"), "#!/bin/sh\nsleep 600\n");
  ::chmod(home_.outside("slow-du").c_str(), 0755);
  quorsel::core::base::process::set_tool("/usr/bin/du", home_.outside("slow-du"));
  // Far below the 600 seconds of the script, so the scan gives up on du quickly.
  options_.limits.du = std::chrono::milliseconds(200);
  EXPECT_TRUE(dc::scan_xcode(options_).empty());
}

TEST_F(Xcode, RemoteFoldersGiveNoItem) {
  // Large enough to be offered if it were local, so its absence comes from the mount.
  allocate_file(x("DerivedData/App-x/o"), 2 * kMiB);
  allocate_file(x("AppleConnectLogs/l"), kBlock);
  allocate_file(sim("Caches/c"), kBlock);
  remote({x("DerivedData"), x("AppleConnectLogs"), sim("Caches")});
  EXPECT_TRUE(dc::scan_xcode(options_).empty());
}

TEST(XcodeTools, SimctlDiskImageLines) {
  // The first brackets after the label must hold a number and a unit such as M or GB, counted in
  // steps of 1024. A line that reads as 0 does not end the search: after 1.5 TB the next line
  // still gives 700 MB.
  const struct {
    const char* output;
    uint64_t bytes;
  } cases[] = {
      {"Total Disk Images: 3 (25.2G)\n", 27'058'293'964},  // 25.2 × 1024³, fraction dropped
      {"Total Disk Images: 1 ( 2 K )", 2048},
      {"Total Disk Images: 1 (.5 GB)\n", 536'870'912},
      {"Total Disk Images: 2 (10 GB) (3 MB)\n", 10 * 1'073'741'824ULL},  // the first brackets
      {"Total Disk Images: 1 (1.5 TB)\n", 0},                          // a unit that reads as 0
      {"Total Disk Images: 1 (1.5 TB)\r\nTotal Disk Images: 2 (700 MB)\r\n", 700 * 1'048'576ULL},
      {"Total Disk Images: 1 (700 MB\r\n", 0},  // the ")" is missing
      {"Total Disk Images: x) (5 GB", 0},       // ")" before "("
      {"Total Disk Images: ()\n", 0},
      {"Total Disk Images: (512)\n", 0},        // no unit
      {"Total Disk Images: (GB)\n", 0},         // no number
      {"Total Disk Images: (1.2.3 GB)\n", 0},   // digits and dots that do not read
      {"Total Disk Images: (-5 GB)\n", 0},      // a sign is not a digit
      {"Total Disk Images: (1e3 GB)\n", 0},     // the "e" starts the unit
      {"Total Disk Images: (5 GiB)\n", 0},
      {"Disk Images: 2 (5 GB)\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dc::simctl_disk_images_bytes(c.output), c.bytes) << c.output;
}

TEST(XcodeTools, DuTokens) {
  // The first token has to be digits with at most one plus before them, and is multiplied by 1024.
  // 18014398509481983 is 2^54 - 1 and gives 2^64 - 1024; one more would reach 2^64, which does not
  // fit, and gives 0 rather than a capped value.
  const struct {
    const char* output;
    uint64_t bytes;
  } cases[] = {
      {"2048\t/Library/Developer/CoreSimulator/Cryptex\n", 2'097'152},
      {"  7\n", 7168},
      {"+12 x", 12'288},
      {"0\tx", 0},
      {"", 0},
      {"x 12", 0},
      {"12K\tx", 0},
      {"-5\tx", 0},
      {"++5\tx", 0},
      {"18014398509481983\tx", 18'014'398'509'481'983ULL * 1024},  // the largest that fits once multiplied
      {"18014398509481984\tx", 0},
      {"99999999999999999999999\tx", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dc::du_kib_bytes(c.output), c.bytes) << c.output;
}

}  // namespace
