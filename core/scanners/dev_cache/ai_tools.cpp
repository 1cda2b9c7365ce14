// The "ai_model" and "ai_history" sub-scans: downloaded model weights and
// model caches of local AI tools (offered), and the conversation histories of
// AI command-line assistants (shown with their size, never offered).

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/tree_walk.hpp"
#include "core/scanners/dev_cache.hpp"

namespace quorsel::core::scanners::dev_cache {

namespace {

using domain::Recommend;
using domain::ScanItem;

// More than 10 MiB, more than 100 MiB.
constexpr uint64_t kTenMiB = 10'485'760;
constexpr uint64_t kHundredMiB = 104'857'600;

constexpr std::string_view kHub = ".cache/huggingface/hub";
constexpr std::string_view kHubPrefix = "models--";
constexpr std::string_view kOllamaModels = ".ollama/models";
constexpr std::string_view kComfyModels = "Downloads/myproject/ComfyUI/models";
constexpr std::string_view kMiniMax = "Downloads/myproject/MiniMax-H3";
// The manifest files of Ollama's models lie at most this deep below "manifests".
constexpr unsigned kManifestDepth = 4;

constexpr std::array<FixedFolder, 2> kHuggingFaceCaches = {{
    {".cache/huggingface/datasets", "AI缓存-HF", "HuggingFace datasets 临时缓存，可安全删除", Recommend::Safe},
    {".cache/huggingface/transformers", "AI缓存-HF", "HuggingFace transformers 临时缓存，可安全删除",
     Recommend::Safe},
}};
constexpr FixedFolder kTorch{".cache/torch", "PyTorch缓存", "PyTorch 缓存（含预训练权重），删除后需重新下载",
                             Recommend::Caution};
constexpr FixedFolder kLlama{"Library/Caches/llama", "llama缓存", "llama.cpp 缓存，可安全删除", Recommend::Safe};

// `label` does double duty: it is the item's category and also the start of its description.
struct History {
  std::string_view rel;
  std::string_view label;
};
constexpr std::array<History, 2> kHistories = {{
    {".claude/projects", "Claude Code 会话历史"},
    {".codex/sessions", "Codex 会话历史"},
}};

// One item per downloaded model, in listing order. Entries whose name does not start with
// "models--" are passed over, and a missing or unreadable hub gives no items, so the later steps
// of the sub-scan still run.
void add_hub_models(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  const auto hub = o.in_home(kHub);
  if (!hub || !is_folder(*hub)) return;
  const auto listed = engine::read_dir_with_timeout(*hub);
  if (!listed) return;
  for (const auto& entry : *listed) {
    const auto model = hub_model_name(base::path::text(base::path::file_name(entry).value_or("")));
    if (!model) continue;
    // Files and folders alike; a link measures 0.
    const uint64_t size = entry_size(entry);
    // The 0 that `entry_size` gives for links and remote entries ends here too. The test is
    // strict: an entry of exactly 10,485,760 bytes is left out.
    if (size <= kTenMiB) continue;
    out.push_back(make_item(base::path::text(entry), size, "AI模型-HF",
                            fmt::format("HuggingFace 模型 {}，删除后需重新下载", *model), Recommend::Caution));
  }
}

// The regular files at most kManifestDepth levels below `manifests`.
uint64_t count_manifests(const std::string& manifests) {
  uint64_t count = 0;
  engine::tree_walk::Visitor visitor;
  // Children of the starting folder have depth 1. A folder at depth 3 is entered, so its files at
  // depth 4 still count; a folder at depth 4 is not entered, so nothing at depth 5 is seen.
  visitor.enter_dir = [](const engine::tree_walk::Entry& e) { return e.depth < kManifestDepth; };
  visitor.other = [&](const engine::tree_walk::Entry& e) {
    if (e.is_file) ++count;
  };
  engine::tree_walk::walk(manifests, visitor);
  return count;
}

// The whole models folder becomes a single item. The manifests serve only to put a number in the
// description; they change neither the size nor the decision to offer the folder.
void add_ollama(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  const auto models = o.in_home(kOllamaModels);
  if (!models || !is_own_home_folder(o, *models)) return;
  const auto size = local_folder_size(*models);
  if (!size || *size <= kTenMiB) return;
  const std::string manifests = base::path::join(*models, "manifests");
  // A missing "manifests" folder and one without files both give 0, which selects the description
  // without a number.
  const uint64_t count = is_folder(manifests) ? count_manifests(manifests) : 0;
  out.push_back(make_item(base::path::text(*models), *size, "Ollama模型",
                          count != 0 ? fmt::format("Ollama 本地模型（{} 个），删除后需 ollama pull 重新下载", count)
                                     : std::string("Ollama 本地模型，删除后需 ollama pull 重新下载"),
                          Recommend::Advanced));
}

// Offers the subfolders of the models folder one by one, so that a single kind of model can be
// removed. Candidates are collected first because the largest must come first in the result.
void add_comfyui(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  const auto models = o.in_home(kComfyModels);
  if (!models || !is_folder(*models)) return;
  const auto listed = engine::read_dir_with_timeout(*models);
  if (!listed) return;
  struct Found {
    std::string path;
    uint64_t size;
  };
  std::vector<Found> kept;
  for (const auto& entry : *listed) {
    struct stat st {};
    // `lstat` looks at the entry itself, so a link to a folder fails the test along with loose
    // files. An entry that can't be read is passed over without ending the loop.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The remote test comes first, so a remote tree is not measured; its 0 then fails the floor
    // below.
    const uint64_t size = engine::fs_guard::is_remote_path(entry) ? 0 : engine::dir_freed(entry);
    if (size > kHundredMiB) kept.push_back({entry, size});
  }
  // Largest first; the stable sort leaves folders of equal size in listing order.
  std::stable_sort(kept.begin(), kept.end(), [](const Found& a, const Found& b) { return a.size > b.size; });
  for (const Found& f : kept) {
    out.push_back(make_item(
        base::path::text(f.path), f.size, "ComfyUI模型",
        fmt::format("ComfyUI {} 模型，删除后需重新下载（移入废纸篓可恢复）", base::path::text(base::path::file_name(f.path).value_or(""))),
        Recommend::Caution));
  }
}

// Treats the folder as one unit, like `add_ollama`, but with the 100 MiB floor.
// `local_folder_size` gives no value for a remote folder, which ends the step just as a small size
// does.
void add_minimax(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  const auto folder = o.in_home(kMiniMax);
  if (!folder || !is_own_home_folder(o, *folder)) return;
  const auto size = local_folder_size(*folder);
  if (!size || *size <= kHundredMiB) return;
  out.push_back(make_item(base::path::text(*folder), *size, "MiniMax模型", "MiniMax-H3 模型，删除后需重新下载（移入废纸篓可恢复）",
                          Recommend::Caution));
}

}  // namespace

// Strips the prefix, then turns each "--" into "/", while single dashes stay:
// "models--org--my-model" gives "org/my-model". A bare "models--" gives an empty name, not none,
// so callers still treat it as a model.
std::optional<std::string> hub_model_name(std::string_view name) {
  if (name.size() < kHubPrefix.size() || !name.starts_with(kHubPrefix)) return std::nullopt;
  while (name.starts_with(kHubPrefix)) name.remove_prefix(kHubPrefix.size());
  std::string model;
  for (size_t k = 0; k < name.size(); ++k) {
    if (name.substr(k).starts_with("--")) {
      model.push_back('/');
      // Steps over the second dash of the pair; the loop's own increment passes the first. Pairs
      // are taken from the left, so "a---b" becomes "a/-b".
      ++k;
    } else {
      model.push_back(name[k]);
    }
  }
  return model;
}

// The order of the calls is the order of the items. Each step appends only what it finds, so a
// tool that is not installed does not affect the others.
std::vector<ScanItem> scan_ai_models(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  add_hub_models(out, o);
  for (const FixedFolder& f : kHuggingFaceCaches) add_non_empty(out, o, f);
  add_ollama(out, o);
  add_non_empty(out, o, kTorch);
  add_non_empty(out, o, kLlama);
  add_comfyui(out, o);
  add_minimax(out, o);
  return out;
}

std::vector<ScanItem> scan_ai_histories(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  for (const History& h : kHistories) {
    // The empty description is filled in below, once the folder is known to exist and hold data.
    const FixedFolder f{h.rel, h.label, "", Recommend::Caution};
    ScanItem* item = add_non_empty(out, o, f);
    if (item == nullptr) continue;
    item->description = fmt::format("{}：用户数据，不可清理", h.label);
    // Items start out deletable, so this must be cleared here. The driver registers remaining
    // deletable items as vetted roots, and a history left deletable would be among them.
    item->deletable = false;
    item->undeletable_reason = "用户数据（对话/会话记录），不参与清理；如需释放空间请手动归档";
  }
  return out;
}

}  // namespace quorsel::core::scanners::dev_cache
