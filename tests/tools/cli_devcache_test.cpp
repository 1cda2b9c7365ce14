/*
 * Runs the command line's scanner devcache and search-dirs commands as separate processes on
 * fixture homes and roots, and compares their JSON output with expected values. Fixture files are
 * laid out first, then environment variables steer the fake tools, and with_fakes builds the
 * argument list that puts those fakes in place of the real ones. Expected items come from entry
 * and shown, while progress_lines picks the progress objects out of standard error. The fakes'
 * variables and PATH belong to the test process and outlast a test, so each scan sets the values
 * it depends on before it runs.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bundles.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/temp_home.hpp"

using nlohmann::ordered_json;
using quorsel::test::allocate_file;
using quorsel::test::run_cli;
using quorsel::test::write_file;

namespace {

// Fixture files are sized in whole blocks of this many bytes, so the expected sizes can be given
// as exact multiples of it.
constexpr uint64_t kBlock = 4096;

// One pair for each row, in the order the rows are reported. The percentage is the row's position
// times 100 over 19, rounded down: the 4th row gives 400 / 19 = 21 and the 18th gives 1800 / 19 =
// 94. The last row would come to 100 but stands at 99. Adding or removing a row shifts nearly all
// of these numbers.
const std::vector<std::pair<std::string, int>> kProgress{
    {"Node 缓存", 5},       {"Go 模块", 10},     {"pip 缓存", 15},     {"JetBrains", 21},
    {"Java/Gradle", 26},    {"Python 缓存", 31}, {"工具链注册表", 36}, {"Xcode", 42},
    {"Homebrew", 47},       {"K8s", 52},         {"Docker", 57},       {"AI 模型缓存", 63},
    {"AI CLI 历史", 68},    {"孤儿启动项", 73},  {"安装包", 78},       {".DS_Store", 84},
    {"Monorepo node_modules", 89}, {"构建产物", 94}, {"Rust 编译产物", 99},
};

// The fakes stand in for every tool the scanner runs: on PATH (docker,
// orbctl, pgrep -x) and as "--tool" arguments for the tools named by full path.
std::vector<std::string> with_fakes(std::vector<std::string> args) {
  const std::string fakes = QUORSEL_FAKES_BIN;
  // PATH is replaced, not extended. The fakes folder comes first, so a bare name such as docker is
  // looked up there before the system folders, and a copy installed elsewhere on the machine is
  // not found.
  setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
  for (const char* tool : {"xcrun", "du", "pgrep"}) {
    // Each pass adds two arguments, the flag and a mapping, for example "--tool" and
    // "/usr/bin/du=<fakes>/du". They go after the caller's own arguments.
    args.push_back("--tool");
    args.push_back(std::string("/usr/bin/") + tool + "=" + fakes + "/" + tool);
  }
  return args;
}

// Builds an item the user may delete. The order of the assignments matters: ordered_json keeps
// keys in insertion order and compares them in that order, so moving a line makes the comparison
// with the printed item fail even when the values agree.
ordered_json entry(const std::string& path, uint64_t size, const std::string& category, const std::string& recommend,
                   const std::string& description, std::vector<std::string> members = {}) {
  ordered_json j;
  j["path"] = path;
  j["size_bytes"] = size;
  j["category"] = category;
  j["selected"] = false;
  j["deletable"] = true;
  j["undeletable_reason"] = "";
  j["recommend"] = recommend;
  j["description"] = description;
  // Without members this is an empty array, not null, and the printed item has to match that too.
  j["batch_paths"] = members;
  j["batch_mtimes"] = ordered_json::array();  // folders: no times
  return j;
}

// The progress lines and the timings ids of a run's standard error.
std::vector<std::pair<std::string, int>> progress_lines(const std::string& err) {
  std::vector<std::pair<std::string, int>> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Log lines such as the "[INFO]" timings share standard error with the progress objects. Only
    // lines that open with a brace are parsed, and a malformed one throws and fails the test.
    if (!line.starts_with("{")) continue;
    const auto j = ordered_json::parse(line);
    EXPECT_EQ(j.size(), 2u) << line;
    // Parsing into ordered_json keeps the order of the text, so this checks that label is printed
    // before pct.
    EXPECT_EQ(j.begin().key(), "label") << line;
    out.emplace_back(j["label"].get<std::string>(), j["pct"].get<int>());
  }
  return out;
}

TEST(CliDevCache, PrintsTheItemsOfAFixtureHomeInDriverOrder) {
  const quorsel::test::TempHome home;
  const std::string root = home.outside("root");
  allocate_file(home.sub(".npm/_cacache/x"), kBlock);
  // An existing but empty folder is still expected as an item, with size 0. The crate/target
  // folder below is a second case of this.
  std::filesystem::create_directories(home.sub("go/pkg/mod"));
  allocate_file(home.sub("Library/Caches/pip/http/x"), 2 * kBlock);
  allocate_file(home.sub(".gem/specs/x"), kBlock);
  allocate_file(root + "/nix/var/nix/db/db.sqlite", kBlock);
  // The size expected for this file is its length, 6148, which is not a multiple of kBlock;
  // rounding it up to whole blocks would give 8192.
  write_file(home.sub("Documents/.DS_Store"), std::string(6148, 'd'));
  std::filesystem::create_directories(home.sub("FrontProject/crate/target"));
  allocate_file(home.sub(".cargo/registry/index/x"), kBlock);
  allocate_file(home.sub("Downloads/myproject/workspace/site/.next/x"), 11 * 1'048'576);

  // With both status variables at 1, the expected list holds no Docker item. The other scan test
  // sets the first to 0 and does expect one.
  setenv("FAKE_DOCKER_INFO_STATUS", "1", 1);
  setenv("FAKE_ORBCTL_STATUS_STATUS", "1", 1);
  const auto run = run_cli(with_fakes({"scanner", "devcache", "--root-prefix", root, "--progress"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The position in this array is part of the comparison. Items follow the row order of kProgress:
  // npm, Go and pip first, then .DS_Store, the Next.js build output and the Rust items last.
  const ordered_json want = ordered_json::array({
      entry(home.sub(".npm"), kBlock, "npm缓存", "Safe", "npm 下载缓存，可安全删除"),
      entry(home.sub("go/pkg/mod"), 0, "Go模块", "Caution", "Go 模块缓存，编译时需重新下载"),
      entry(home.sub("Library/Caches/pip"), 2 * kBlock, "pip缓存", "Safe", "pip 下载缓存，可安全删除"),
      entry(home.sub(".gem"), kBlock, "RubyGems", "Caution", "Ruby Gem 缓存，删除后安装时需重新下载"),
      entry(root + "/nix/var/nix/db", kBlock, "Nix", "Advanced", "Nix 包管理器数据库，建议用 nix-collect-garbage 清理"),
      entry("~/ 下的 .DS_Store 文件 (1 个)", 6148, "DS_Store", "Safe",
            "Finder 自动生成的目录元数据文件，共 1 个。\n删除后 Finder 会在访问目录时自动重建，无任何风险。",
            {home.sub("Documents/.DS_Store")}),
      entry(home.sub("Downloads/myproject/workspace/site/.next"), 11 * 1'048'576, "Next.js", "Safe",
            "Next.js 构建缓存，可安全删除"),
      entry(home.sub("FrontProject/crate/target"), 0, "Rust编译", "Safe", "Rust 编译产物，cargo build 会自动重新生成"),
      entry(home.sub(".cargo/registry"), kBlock, "Rust编译", "Caution", "Cargo 包下载缓存，删除后编译时需重新下载"),
  });
  EXPECT_EQ(ordered_json::parse(run.out), want) << run.out;
  EXPECT_EQ(progress_lines(run.err), kProgress) << run.err;
  const size_t at = run.err.find("[INFO] [dev_cache] 子扫描耗时(ms): node=");
  ASSERT_NE(at, std::string::npos) << run.err;
  // Cuts out the timings line alone, so that an id printed elsewhere on standard error cannot
  // satisfy the checks below.
  const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
  for (const auto& id : {"go=", "pip=", "registry=", "xcode=", "installer=", "ds_store=", "build_artifacts=", "rust="}) {
    // The leading ", " ties the match to the start of an id; a bare "go=" would also be found
    // inside a longer name that ends in those letters.
    EXPECT_NE(line.find(std::string(", ") + id), std::string::npos) << id;
  }

  // Only the named rows find anything; every row is still reported.
  const auto only = run_cli(with_fakes({"scanner", "devcache", "--only", "rust,go", "--progress"}));
  ASSERT_EQ(only.exit_code, 0) << only.err;
  const auto items = ordered_json::parse(only.out);
  // The three are the Go module folder, crate/target and .cargo/registry. The Go item comes first
  // although rust is named first, so the order given to --only does not change the order of the
  // output.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["path"], home.sub("go/pkg/mod"));
  EXPECT_EQ(items[2]["path"], home.sub(".cargo/registry"));
  EXPECT_EQ(progress_lines(only.err).size(), 19u);
  // Without --progress no line of it.
  EXPECT_TRUE(progress_lines(run_cli({"scanner", "devcache", "--only", "go"}).err).empty());

  // Usage errors end with status 2 and print nothing on standard output. The rows cover an unknown
  // id, an empty id after a trailing comma, flags without their value, an unknown flag, and --tool
  // values that lack the "=", leave one side of it empty or name the tool without its full path.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"scanner", "devcache", "--only", "npm"},
                                                               {"scanner", "devcache", "--only", "go,"},
                                                               {"scanner", "devcache", "--only"},
                                                               {"scanner", "devcache", "--root-prefix"},
                                                               {"scanner", "devcache", "--fast"},
                                                               {"scanner", "devcache", "--tool"},
                                                               {"scanner", "devcache", "--tool", "/usr/bin/du"},
                                                               {"scanner", "devcache", "--tool", "/usr/bin/du="},
                                                               {"scanner", "devcache", "--tool", "du=./x"},
                                                               {"scanner", "devcache", "--tool", "=./x"}}) {
    const auto r = run_cli(bad);
    EXPECT_EQ(r.exit_code, 2) << bad.back();
    EXPECT_TRUE(r.out.empty()) << bad.back();
  }
}

// Builds an item that is listed but cannot be deleted. Assigning to keys that entry already made
// leaves them in their places, so the key order still matches the printed item.
ordered_json shown(const std::string& path, uint64_t size, const std::string& category, const std::string& recommend,
                   const std::string& description, const std::string& reason) {
  ordered_json j = entry(path, size, category, recommend, description);
  j["deletable"] = false;
  j["undeletable_reason"] = reason;
  return j;
}

TEST(CliDevCache, ToolRowsOfAFixtureHomeAndRoot) {
  constexpr uint64_t kMiB = 1'048'576;
  const quorsel::test::TempHome home;
  const std::string root = home.outside("root");
  const std::string sim = root + "/Library/Developer/CoreSimulator";
  allocate_file(home.sub("Library/Developer/Xcode/DerivedData/App-abc/o"), 2 * kMiB);
  std::filesystem::create_directories(sim + "/Volumes");
  std::filesystem::create_directories(home.sub("Library/Caches/Homebrew"));
  // Two versions of one cask: the older 1.0 is expected as the removable item with its 11 MiB,
  // while 1.1 is kept and its block is not counted.
  allocate_file(root + "/usr/local/Caskroom/tool/1.0/bin", 11 * kMiB);
  allocate_file(root + "/usr/local/Caskroom/tool/1.1/bin", kBlock);
  allocate_file(home.sub(".kube/cache/x"), kBlock);
  allocate_file(home.sub(".claude/projects/p"), kBlock);
  std::filesystem::create_directories(home.sub("Downloads"));
  // 60 MB long, 1 MiB of it allocated: what removing it frees.
  write_file(home.sub("Downloads/Tool-mac.dmg"), std::string(1 << 20, 't'));
  // Lengthening the file after the write leaves a hole, so its length becomes 60,000,000 while the
  // expected size stays at the 1 << 20 bytes written.
  ASSERT_EQ(::truncate(home.sub("Downloads/Tool-mac.dmg").c_str(), 60'000'000), 0);
  // This app is the fixture's counterpart to Tool-mac.dmg, whose expected description says the
  // tool is already installed.
  std::filesystem::create_directories(root + "/Applications/Tool.app");
  // Nothing is created at this path, so both com.gone plists point at a missing program. The one
  // in the home is expected as deletable, the system one only as shown. com.live names /bin/sh,
  // which exists, and yields no item.
  const std::string gone = home.outside("Gone.app/Contents/MacOS/Gone");
  const std::string agent = home.sub("Library/LaunchAgents/com.gone.plist");
  const std::string daemon = root + "/Library/LaunchDaemons/com.gone.plist";
  write_file(agent, quorsel::test::info_plist({{"Label", "com.gone"}, {"Program", gone}}));
  write_file(daemon, quorsel::test::info_plist({{"Label", "com.gone"}, {"Program", gone}}, /*binary=*/true));
  write_file(root + "/Library/LaunchAgents/com.live.plist", quorsel::test::info_plist({{"Program", "/bin/sh"}}));
  // The Volumes folder is empty, so the simulator item's size comes from this text: 1.5G is read
  // in binary units, 1.5 * 1024^3 = 1,610,612,736.
  setenv("FAKE_XCRUN_TEXT", "Total Disk Images: 2 (1.5G)\n", 1);
  setenv("FAKE_DOCKER_INFO_STATUS", "0", 1);
  // The second amount, what can be reclaimed, is the one expected, and in decimal units: 1.2GB
  // becomes 1,200,000,000.
  setenv("FAKE_DOCKER_DF_OUT", "Images\t2GB\t1.2GB (60%)\n", 1);
  setenv("FAKE_ORBCTL_STATUS_STATUS", "1", 1);

  const std::vector<std::string> args{"scanner", "devcache", "--only",
                                      "xcode,homebrew,k8s,docker,ai_history,launchd,installer", "--root-prefix", root};
  const auto run = run_cli(with_fakes(args));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto volumes =
      shown(sim + "/Volumes", 1'610'612'736, "模拟器镜像", "Caution", "iOS 模拟器运行时镜像，受系统保护不可删除",
            "受 macOS 系统保护（/Library/Developer/CoreSimulator），无法通过本应用删除；如需清理请使用 Xcode 的模拟器管理");
  ordered_json want = ordered_json::array({
      entry(home.sub("Library/Developer/Xcode/DerivedData/App-abc"), 2 * kMiB, "Xcode编译-App", "Safe",
            "项目 App 的编译缓存，重新构建会自动恢复"),
      volumes,
      entry(home.sub("Library/Caches/Homebrew"), 0, "Homebrew缓存", "Safe", "Homebrew 下载缓存，可安全删除"),
      entry("tool (1个旧版本)", 11 * kMiB, "Homebrew旧版", "Safe", "tool 的旧版本，最新版已保留",
            {root + "/usr/local/Caskroom/tool/1.0"}),
      entry(home.sub(".kube/cache"), kBlock, "K8s缓存", "Safe",
            "kubectl 缓存（discovery、mapping 等），删除后下次 kubectl 命令自动重建"),
      entry("docker:system-prune", 1'200'000'000, "Docker清理", "Advanced",
            "执行 docker system prune -a 清理未使用镜像/容器/网络与构建缓存\n可回收约 1.2G 空间，清理后需重新拉取镜像\n"
            "不会清理数据卷（卷可能含数据库等不可重建的数据）"),
      shown(home.sub(".claude/projects"), kBlock, "Claude Code 会话历史", "Caution",
            "Claude Code 会话历史：用户数据，不可清理",
            "用户数据（对话/会话记录），不参与清理；如需释放空间请手动归档"),
      entry(agent, std::filesystem::file_size(agent), "孤儿服务-用户级", "Safe",
            "指向 " + gone + " 的服务已失效（程序已被卸载），可安全删除此 plist"),
      shown(daemon, std::filesystem::file_size(daemon), "孤儿服务-系统级", "Advanced",
            "指向 " + gone + " 的服务已失效（程序已被卸载），需手动清理：sudo rm \"" + daemon + "\"",
            "系统级 LaunchDaemon/Agent，需在终端用 sudo 手动删除"),
      entry(home.sub("Downloads/Tool-mac.dmg"), 1 << 20, "安装包", "Safe", "Tool-mac.dmg 已安装，安装包可安全删除"),
  });
  EXPECT_EQ(ordered_json::parse(run.out), want) << run.out;

  // A simulator in use takes out the simulator item alone.
  setenv("FAKE_PGREP_RUNNING", "CoreSimulatorService", 1);
  const auto busy = run_cli(with_fakes(args));
  ASSERT_EQ(busy.exit_code, 0) << busy.err;
  // Index 1 is the simulator item, right after the DerivedData one. An item added before it in the
  // list above would shift this index.
  want.erase(1);
  EXPECT_EQ(ordered_json::parse(busy.out), want) << busy.out;
  // Cleared so that later scans in this process do not see a running simulator.
  unsetenv("FAKE_PGREP_RUNNING");
}

TEST(CliSearchDirs, PrintsTheFoldersFound) {
  quorsel::test::TempDir tmp;
  for (const char* rel : {"p/build/x/build", "p/node_modules/build", "q/r/s/build"}) {
    std::filesystem::create_directories(tmp.sub(rel));
  }
  auto r = run_cli({"search-dirs", tmp.path(), "build", "3", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both p/build/x/build and q/r/s/build lie four levels down, beyond the 3 passed here.
  // p/node_modules/build is within three levels and is still left out.
  EXPECT_EQ(ordered_json::parse(r.out), ordered_json::array({tmp.sub("p/build")}));
  r = run_cli({"search-dirs", tmp.path(), "node_modules", "5", "1"});
  EXPECT_EQ(ordered_json::parse(r.out), ordered_json::array({tmp.sub("p/node_modules")}));
  r = run_cli({"search-dirs", tmp.sub("missing"), "build", "3", "0"});
  ASSERT_EQ(r.exit_code, 0);
  // A start folder that does not exist gives an empty array and status 0, not an error.
  EXPECT_EQ(ordered_json::parse(r.out), ordered_json::array());

  for (const auto& bad : std::vector<std::vector<std::string>>{{"search-dirs", tmp.path(), "build", "3"},
                                                               {"search-dirs", tmp.path(), "build", "x", "0"},
                                                               {"search-dirs", tmp.path(), "build", "-1", "0"},
                                                               {"search-dirs", tmp.path(), "build", "3", "2"},
                                                               {"search-dirs", tmp.path(), "", "3", "0"}}) {
    // The shortest row has four elements, so indexes 2 and 3 exist in each of them.
    EXPECT_EQ(run_cli(bad).exit_code, 2) << bad[2] << " " << bad[3];
  }
}

}  // namespace
