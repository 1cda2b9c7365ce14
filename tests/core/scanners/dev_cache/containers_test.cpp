/*
 * Checks the Kubernetes and container scans without a real container product. The tests steer fake
 * docker, orbctl and pgrep commands through FAKE_ environment variables, run scan_docker, and read
 * back with calls() which commands were started. A product is first asked whether it answers, and
 * only then for its usage figures, which two parsers turn into bytes; these parsers also have
 * tables of their own. Data folders are judged separately, by whether their product is still
 * installed or running.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <limits>
#include <sstream>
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

constexpr uint64_t kBlock = 4096;

// Starts each test with docker and orbctl failing their first question, so a test sees only the
// products it switches on itself.
class Containers : public quorsel::test::DevCacheTools {
 protected:
  Containers() {
    // No product anywhere unless a test installs one.
    setenv("FAKE_DOCKER_INFO_STATUS", "1", 1);
    // The first STATUS is the orbctl subcommand, the second the exit code it returns.
    setenv("FAKE_ORBCTL_STATUS_STATUS", "1", 1);
  }
  // Keeps the order of the scan, so comparing the result also checks which item comes first.
  std::vector<std::string> categories(const std::vector<ScanItem>& items) const {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.category);
    return out;
  }
};

TEST_F(Containers, KubernetesAndHelmCachesThatHoldSomething) {
  allocate_file(h(".kube/cache/discovery/x"), kBlock);
  // An empty cache is not worth an item, so three of the four folders are expected.
  mkdirs(h(".kube/http-cache"));  // empty
  allocate_file(h(".cache/helm/repository/index.yaml"), 2 * kBlock);
  allocate_file(h(".cache/helm/plugins/p"), kBlock);
  auto items = dc::scan_k8s(options_);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, h(".kube/cache"));
  EXPECT_EQ(items[0].category, "K8s缓存");
  EXPECT_EQ(items[0].description, "kubectl 缓存（discovery、mapping 等），删除后下次 kubectl 命令自动重建");
  EXPECT_EQ(items[1].path, h(".cache/helm/repository"));
  EXPECT_EQ(items[1].size_bytes, 2 * kBlock);
  EXPECT_EQ(items[1].recommend, Recommend::Caution);
  EXPECT_EQ(items[2].category, "Helm插件缓存");
  for (const auto& item : items) EXPECT_TRUE(item.deletable);

  // Both Helm folders lie below the remote one and vanish together, while the kubectl cache is
  // still reported.
  remote({h(".cache/helm")});
  EXPECT_EQ(categories(dc::scan_k8s(options_)), (std::vector<std::string>{"K8s缓存"}));
}

TEST_F(Containers, DockerPruneEstimateOnlyWhileDockerAnswers) {
  allocate_file(h(".docker/buildx/cache/blob"), kBlock);
  // Reclaimable space is 8.5 GB for images, 12.3 kB for containers and nothing for the build
  // cache, with decimal units: 8,500,000,000 + 12,300 = 8,500,012,300. The 40 GB of volumes are
  // left out because the prune does not touch them.
  setenv("FAKE_DOCKER_DF_OUT",
         "Images\t12.5GB\t8.5GB (68%)\nContainers\t1kB\t12.3kB\r\nLocal Volumes\t40GB\t40GB (100%)\n"
         "Build Cache\t0B\t0B\n",
         1);
  // docker info fails (no daemon): no estimate, the rest still runs.
  auto items = dc::scan_docker(options_);
  EXPECT_EQ(categories(items), (std::vector<std::string>{"Docker构建缓存"}));
  EXPECT_EQ(items[0].path, h(".docker/buildx/cache"));
  // When info fails, df must not be started at all, since it would need the same daemon.
  EXPECT_TRUE(calls("docker").size() == 1 && calls("docker")[0] == "docker\tinfo") << calls("docker").size();

  setenv("FAKE_DOCKER_INFO_STATUS", "0", 1);
  items = dc::scan_docker(options_);
  ASSERT_EQ(items.size(), 2u);
  const ScanItem& prune = items[0];
  // Names an action, not a folder, so it must not be treated as a path on disk.
  EXPECT_EQ(prune.path, "docker:system-prune");
  EXPECT_EQ(prune.size_bytes, 8'500'012'300u);
  EXPECT_EQ(prune.category, "Docker清理");
  EXPECT_EQ(prune.description,
            "执行 docker system prune -a 清理未使用镜像/容器/网络与构建缓存\n可回收约 8.5G 空间，清理后需重新拉取镜像\n"
            "不会清理数据卷（卷可能含数据库等不可重建的数据）");
  EXPECT_TRUE(prune.deletable);
  EXPECT_EQ(prune.recommend, Recommend::Advanced);
  EXPECT_EQ(calls("docker").back(), "docker\tsystem\tdf\t--format\t{{.Type}}\t{{.Size}}\t{{.Reclaimable}}");

  // df failing, or nothing to reclaim: no estimate.
  setenv("FAKE_DOCKER_DF_STATUS", "1", 1);
  // The one item left is the buildx cache folder, which does not depend on the daemon.
  EXPECT_EQ(dc::scan_docker(options_).size(), 1u);
  setenv("FAKE_DOCKER_DF_STATUS", "0", 1);
  // Only the volumes have something to reclaim, and as they do not count the sum is 0 and no
  // estimate is made.
  setenv("FAKE_DOCKER_DF_OUT", "Images\t1GB\t0B\nLocal Volumes\t4GB\t4GB\n", 1);
  EXPECT_EQ(dc::scan_docker(options_).size(), 1u);
}

TEST(ContainerOutput, DockerDfLines) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Each line is split at tabs and the third field read up to its unit, so "12.3kB" gives 12.3 *
  // 1000 = 12300. An unknown unit such as TB adds 0 instead of being read as bytes. The last case
  // is about 10^20 bytes, above the 64-bit maximum of about 1.8 * 10^19, and the following 1 kB
  // must not push the sum past that maximum.
  const struct {
    const char* output;
    uint64_t bytes;
  } cases[] = {
      {"Images\t12.5GB\t8.5GB (68%)\nLocal Volumes\t40GB\t40GB (100%)\n", 8'500'000'000},
      {" Local Volumes \t40GB\t40GB\n", 0},  // the type is trimmed before it is compared
      {"Containers\t1kB\t12.3kB\r\n", 12'300},
      {"Build Cache\t1GB\t\n", 0},          // empty third field
      {"Build Cache\t1GB\t   \n", 0},       // only white space
      {"Images\t1GB\n", 0},                 // two fields
      {"Images\t\t2MB\tmore\n", 2'000'000},  // empty fields count, extra ones are ignored
      {"Images\t1\t512\n", 512},            // no unit: bytes
      {"Images\t1\t1TB\n", 0},
      {"Images\t1\t99999999999GB\nContainers\t1\t1kB\n", kMax},  // saturates, never wraps
  };
  for (const auto& c : cases) EXPECT_EQ(dc::docker_reclaimable_bytes(c.output), c.bytes) << c.output;
}

TEST(ContainerOutput, OrbctlListLines) {
  // A line needs seven words, with the state second and size and unit last. Units are decimal and
  // their case matters, so MiB and gb add nothing. The fourth case sums 300,000,000 + 10,000 + 7
  // over three lines, one of them ending in a carriage return. The heading adds nothing because
  // its second word is not "stopped".
  const struct {
    const char* output;
    uint64_t bytes;
  } cases[] = {
      {"ubuntu stopped ubuntu noble arm64 1.5 GB\n", 1'500'000'000},
      {"dev running ubuntu noble arm64 2 GB\n", 0},
      {"old stopped ubuntu noble arm64 512 MiB\n", 0},
      {"a stopped x y z 300 MB\r\nb stopped x y z 10 KB\nc stopped x y z 7 B\n", 300'010'007},
      {"short stopped x y 1 GB\n", 0},  // six words
      {"lower stopped x y z 5 gb\n", 0},
      {"neg stopped x y z -5 GB\n", 0},
      {"nan stopped x y z abc GB\n", 0},
      {"huge stopped x y z 99999999999 GB\nmore stopped x y z 1 GB\n", std::numeric_limits<uint64_t>::max()},
      {"NAME STATE DISTRO VERSION ARCH SIZE UNIT\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dc::orbctl_stopped_bytes(c.output), c.bytes) << c.output;
}

TEST_F(Containers, OrbStackCleanFromStoppedMachines) {
  setenv("FAKE_ORBCTL_LIST", "web stopped ubuntu noble arm64 1.5 GB\napi running ubuntu noble arm64 3 GB\n", 1);
  EXPECT_TRUE(dc::scan_docker(options_).empty());  // orbctl status fails
  // The failing status call is the only one; the list is not asked for.
  EXPECT_EQ(calls("orbctl").size(), 1u);

  setenv("FAKE_ORBCTL_STATUS_STATUS", "0", 1);
  auto items = dc::scan_docker(options_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "orbstack:system-clean");
  // Just the stopped machine counts; the 3 GB of the running one are in use.
  EXPECT_EQ(items[0].size_bytes, 1'500'000'000u);
  EXPECT_EQ(items[0].category, "OrbStack清理");
  EXPECT_EQ(items[0].description,
            "执行 orbctl 清理未使用的 OrbStack 虚拟机/镜像，可回收约 1.5G；清理后需重新创建/拉取镜像");
  EXPECT_EQ(items[0].recommend, Recommend::Advanced);

  // The product answers but its list fails, so there is no figure and no item.
  setenv("FAKE_ORBCTL_LIST_STATUS", "1", 1);
  EXPECT_TRUE(dc::scan_docker(options_).empty());
}

TEST_F(Containers, ProductDataFoldersFollowTheProduct) {
  allocate_file(h(".orbstack/data/disk.img"), 2 * kBlock);
  mkdirs(h(".colima"));  // empty: not reported either way
  // This folder alone makes the product count as installed, which turns its data into something to
  // show and not to delete.
  mkdirs(sys("Applications/OrbStack.app"));

  auto items = dc::scan_docker(options_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, h(".orbstack"));
  EXPECT_EQ(items[0].size_bytes, 2 * kBlock);
  EXPECT_EQ(items[0].category, "OrbStack数据");
  EXPECT_FALSE(items[0].deletable);
  EXPECT_EQ(items[0].undeletable_reason, "容器数据目录，禁止直接删除；请用 orbctl delete/reset 清理");
  EXPECT_EQ(items[0].description, "OrbStack 数据（只展示，不直接删除；清理请用 orbctl）");

  // The product removed: an ordinary leftover.
  std::filesystem::remove(sys("Applications/OrbStack.app"));
  items = dc::scan_docker(options_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].deletable);
  EXPECT_TRUE(items[0].undeletable_reason.empty());
  EXPECT_EQ(items[0].description, "OrbStack 已卸载，残留数据（可删除释放空间）");
  EXPECT_EQ(items[0].recommend, Recommend::Caution);

  // A process of a command-line product counts as installed.
  allocate_file(h(".colima/default/disk"), kBlock);
  // Colima has no application bundle here, so a running process is the sign that its data is in
  // use. OrbStack stays a leftover in the same scan.
  setenv("FAKE_PGREP_RUNNING", "colima", 1);
  items = dc::scan_docker(options_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].category, "Colima虚拟机");
  EXPECT_FALSE(items[1].deletable);
}

// True while `pid` names a process that is not a zombie.
bool alive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  // Without such a process the file cannot be opened, the read fails and the process counts as
  // gone.
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself contain spaces or a closing one, so the
  // last parenthesis is taken. The state letter follows after one space: in "12 (a) b) S 1" that
  // is the S.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

TEST_F(Containers, AHangingDockerInfoEndsAtItsLimitWithItsChildren) {
  allocate_file(h(".docker/buildx/cache/blob"), kBlock);
  setenv("FAKE_DOCKER_INFO_STATUS", "0", 1);
  // The command would sleep for ten minutes, so the test can end quickly only if the limit set
  // below is enforced.
  setenv("FAKE_DOCKER_INFO_SLEEP", "600", 1);
  setenv("FAKE_PIDS", home_.outside("pids").c_str(), 1);
  options_.limits.docker_info = std::chrono::milliseconds(300);

  const auto items = dc::scan_docker(options_);
  EXPECT_EQ(categories(items), (std::vector<std::string>{"Docker构建缓存"}));
  EXPECT_EQ(calls("docker"), (std::vector<std::string>{"docker\tinfo"}));
  std::istringstream pids(quorsel::test::read_file(home_.outside("pids")));
  std::string shell, sleeper;
  // Stops the test if the two process ids were not written, since the checks below would otherwise
  // pass on empty strings.
  ASSERT_TRUE(pids >> shell >> sleeper);
  // Both must be gone: ending just the shell would leave its sleeping child running. A zombie
  // counts as gone, because it has ended and merely waits to be collected.
  EXPECT_FALSE(alive(shell));
  EXPECT_FALSE(alive(sleeper));
}

}  // namespace
