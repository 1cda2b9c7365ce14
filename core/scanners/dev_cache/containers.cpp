// The "k8s" and "docker" sub-scans: kubectl and Helm caches; what a Docker
// prune would reclaim, the BuildKit cache, the data folders of container and
// VM products (deletable only once the product is gone) and the disks of
// stopped OrbStack machines. The two clean-ups that a command performs are
// offered as pseudo paths.

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "core/base/path.hpp"
#include "core/base/unicode.hpp"
#include "core/engine/scanner.hpp"
#include "core/safety/container_tools.hpp"
#include "core/safety/safety.hpp"
#include "core/scanners/dev_cache.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanners::dev_cache {

namespace {

using domain::Recommend;
using domain::ScanItem;

// Paths are relative to the home and are offered in table order; add_non_empty skips a folder that
// is missing or frees nothing. The Helm index is the one Caution row, because it comes back only
// after a helm repo update.
constexpr std::array<FixedFolder, 4> kKubernetes = {{
    {".kube/cache", "K8s缓存", "kubectl 缓存（discovery、mapping 等），删除后下次 kubectl 命令自动重建", Recommend::Safe},
    {".kube/http-cache", "K8sHTTP缓存", "kubectl HTTP 缓存，删除后自动重建", Recommend::Safe},
    {".cache/helm/repository", "Helm缓存", "Helm 仓库索引缓存，删除后执行 helm repo update 恢复", Recommend::Caution},
    {".cache/helm/plugins", "Helm插件缓存", "Helm 插件缓存，可安全删除", Recommend::Safe},
}};

constexpr FixedFolder kBuildKit{".docker/buildx/cache", "Docker构建缓存", "Docker BuildKit 构建缓存，删除后自动重建",
                                Recommend::Safe};

// Compares b with the room left above a, so the test itself cannot wrap. With a two below the
// maximum and b = 5, 5 > 2 holds and the result is the maximum instead of a small wrapped sum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

void add_docker_prune(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  // The docker client can be present while its daemon is down, so this probe, with its own time
  // limit, ends the step before the disk usage query is tried.
  if (!run_tool({"docker", "info"}, o.limits.docker_info).success()) return;
  // The tabs in this template are what docker_reclaimable_bytes splits on: type is field 0, size
  // field 1, reclaimable field 2. Change both together.
  const auto df = run_tool({"docker", "system", "df", "--format", "{{.Type}}\t{{.Size}}\t{{.Reclaimable}}"},
                           o.limits.docker_df);
  if (!df.success()) return;
  const uint64_t total = docker_reclaimable_bytes(text::lossy_utf8(df.out));
  if (total == 0) return;
  // The path is a fixed word and not a file. It must differ from the OrbStack one, since the
  // driver drops items that repeat a path.
  out.push_back(make_item("docker:system-prune", total, "Docker清理",
                          fmt::format("执行 docker system prune -a 清理未使用镜像/容器/网络与构建缓存\n"
                                      "可回收约 {} 空间，清理后需重新拉取镜像\n"
                                      "不会清理数据卷（卷可能含数据库等不可重建的数据）",
                                      engine::format_size(total)),
                          Recommend::Advanced));
}

// The home folders the products are looked for in: the scan's home first,
// then the other protected homes.
std::vector<std::filesystem::path> product_homes(const DevCacheOptions& o) {
  std::vector<std::filesystem::path> homes;
  // The scan's home must come first, because add_product_data measures folders below
  // homes.front(). Without a scan home, the first protected home takes that place.
  if (o.home && !o.home->empty()) homes.emplace_back(*o.home);
  for (const auto& h : safety::protected_homes()) {
    if (h.empty()) continue;
    bool seen = false;
    for (const auto& known : homes) seen = seen || base::path::same(known.native(), h);
    if (!seen) homes.emplace_back(h);
  }
  return homes;
}

// Each product's data folders below the first home: deletable only once the
// product is neither installed nor running.
void add_product_data(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  const auto homes = product_homes(o);
  if (homes.empty()) return;
  const auto places = platform::SystemPlaces::with_root_prefix(o.root_prefix);
  for (const auto& tool : safety::container_tools::CONTAINER_TOOLS) {
    // Unset means not asked yet, which differs from a false answer. A product with no data folder
    // never costs the look-up, and one with several folders pays for it once.
    std::optional<bool> installed;  // asked once, when a folder needs it
    for (const auto& root : tool.roots) {
      // Folders are measured in the first home only, while tool_installed is given all the homes
      // to judge whether the product is still there.
      const std::string folder = base::path::join(homes.front().native(), root.rel);
      const auto size = local_folder_size(folder);
      if (!size || *size == 0) continue;
      if (!installed) installed = safety::container_tools::tool_installed(tool, homes, places);
      const auto policy = safety::container_tools::root_policy(root, *installed);
      ScanItem item = make_item(base::path::text(folder), *size, root.label, policy.description, policy.recommend);
      // make_item marks every item deletable, so the policy's verdict and reason have to be
      // written over that default.
      item.deletable = policy.deletable;
      item.undeletable_reason = policy.reason;
      out.push_back(std::move(item));
    }
  }
}

// The status call must succeed before the list is asked for. Each call gets the full orbctl limit,
// so the step can take up to twice that long.
void add_orbstack_clean(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  if (!run_tool({"orbctl", "status"}, o.limits.orbctl).success()) return;
  const auto list = run_tool({"orbctl", "list"}, o.limits.orbctl);
  if (!list.success()) return;
  const uint64_t total = orbctl_stopped_bytes(text::lossy_utf8(list.out));
  if (total == 0) return;
  out.push_back(make_item(
      "orbstack:system-clean", total, "OrbStack清理",
      fmt::format("执行 orbctl 清理未使用的 OrbStack 虚拟机/镜像，可回收约 {}；清理后需重新创建/拉取镜像",
                  engine::format_size(total)),
      Recommend::Advanced));
}

// A machine's disk size text ("1.5 GB") in bytes; units in steps of 1000.
uint64_t orbctl_size(std::string_view size) {
  struct Unit {
    std::string_view suffix;
    double factor;
  };
  // "B" has to stay last because the other suffixes end in it too: tried first, it would leave
  // "1.5 G" as the number of "1.5 GB".
  static constexpr std::array<Unit, 4> kUnits = {{{"GB", 1e9}, {"MB", 1e6}, {"KB", 1e3}, {"B", 1}}};
  for (const Unit& u : kUnits) {
    if (!size.ends_with(u.suffix)) continue;
    const std::string_view number = base::unicode::trim_white_space(size.substr(0, size.size() - u.suffix.size()));
    // "1.5 GB" leaves "1.5" after the cut and trim, and 1.5 * 1e9 gives 1500000000. A number that
    // cannot be read counts as 0, as does a text without a known unit.
    return saturating_u64(read_decimal(number).value_or(0) * u.factor);
  }
  return 0;
}

}  // namespace

// Sums the first word of the third field over the lines. For "Images", "10GB", "3.2GB (32%)" the
// word is "3.2GB", and the percentage is ignored. Volumes are left out because the offered prune
// does not touch them.
uint64_t docker_reclaimable_bytes(std::string_view output) {
  uint64_t total = 0;
  for (std::string_view line : text::split_lines(output)) {
    std::vector<std::string_view> fields;
    // Splits by hand so that empty fields keep their place: a line with two tabs always yields
    // three fields, and the reclaimable amount stays at index 2.
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 3 || base::unicode::trim_white_space(fields[0]) == "Local Volumes") continue;
    const auto words = text::split_ascii_space(fields[2]);
    total = saturating_add(total, parse_size_str(words.empty() ? "0B" : words.front(), /*decimal=*/true));
  }
  return total;
}

// Columns are found by counting words. In "dev stopped ubuntu noble arm64 1.5 GB", word 1 is the
// state and words 5 and 6 are the size, adding 1500000000 bytes. Lines with fewer than 7 words, or
// in another state, add nothing.
uint64_t orbctl_stopped_bytes(std::string_view output) {
  uint64_t total = 0;
  for (std::string_view line : text::split_lines(output)) {
    const auto words = text::split_ascii_space(line);
    if (words.size() < 7 || words[1] != "stopped") continue;
    const std::string size = std::string(words[5]) + " " + std::string(words[6]);
    total = saturating_add(total, orbctl_size(base::unicode::trim_white_space(size)));
  }
  return total;
}

std::vector<ScanItem> scan_k8s(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  for (const FixedFolder& f : kKubernetes) add_non_empty(out, o, f);
  return out;
}

// Each helper returns on its own when its tool is absent or fails, so the folder checks still run
// on a machine without a working docker or orbctl.
std::vector<ScanItem> scan_docker(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  add_docker_prune(out, o);
  add_non_empty(out, o, kBuildKit);
  add_product_data(out, o);
  add_orbstack_clean(out, o);
  return out;
}

}  // namespace quorsel::core::scanners::dev_cache
