/*
 * Checks what the AI part of the developer cache scan reports: model stores, fixed cache folders
 * and command-line chat histories. Each test lays out files in the temporary home of the shared
 * fixture, calls scan_ai_models or scan_ai_histories with its options, and compares the items.
 * Sizes sit exactly on a floor or one block above it, because the floors here are exclusive.
 * Several tests scan again after adding files or declaring folders remote, so their later
 * expectations build on the earlier files.
 */
#include <gtest/gtest.h>

#include <algorithm>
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

class AiTools : public quorsel::test::DevCacheTools {
 protected:
  std::string hub(const std::string& rel) const { return h(".cache/huggingface/hub/" + rel); }
};

TEST(AiNames, HubEntries) {
  // The prefix "models--" is dropped, also when it is repeated, and the next "--" becomes a slash.
  // In "models--a---b" the rest is "a---b"; its first two dashes turn into the slash and the third
  // stays, giving "a/-b". A bare "models--" yields an empty name, which is still a model, whereas
  // nullopt means the entry is none.
  const struct {
    const char* name;
    std::optional<std::string> model;
  } cases[] = {
      {"models--meta-llama--Llama-3-8B", "meta-llama/Llama-3-8B"},
      {"models--models--org--x", "org/x"},
      {"models--", ""},
      {"models--gpt2", "gpt2"},
      {"models--a---b", "a/-b"},
      {"datasets--x--y", std::nullopt},
      {"models-", std::nullopt},
      {".locks", std::nullopt},
      {"version.txt", std::nullopt},
      {"Models--x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dc::hub_model_name(c.name), c.model) << c.name;
}

TEST_F(AiTools, HubModelsAboveTenMiB) {
  allocate_file(hub("models--meta-llama--Llama-3-8B/blobs/a"), 10 * kMiB + kBlock);
  // Exactly at the floor, so it is left out; the first model is one block larger and stays.
  allocate_file(hub("models--exact--x/blobs/a"), 10 * kMiB);
  // Large enough to be listed, so only its name keeps it out.
  allocate_file(hub("datasets--x--y/blobs/a"), 20 * kMiB);
  allocate_file(hub("models--/blobs/a"), 11 * kMiB);
  allocate_file(hub("models--file--x"), 11 * kMiB);  // an entry need not be a folder
  // The target is well over the floor. If the link were followed, its 40 MiB would be offered
  // under a hub path although they lie elsewhere.
  allocate_file(elsewhere("weights/a"), 40 * kMiB);
  link(elsewhere("weights"), hub("models--linked--x"));
  write_file(hub("version.txt"), "1");

  auto items = dc::scan_ai_models(options_);
  // Sorting by path frees the indexes below from the order in which the folder is read. "models--"
  // comes first because it is a prefix of the others.
  std::sort(items.begin(), items.end(), [](const ScanItem& a, const ScanItem& b) { return a.path < b.path; });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, hub("models--"));
  EXPECT_EQ(items[0].description, "HuggingFace 模型 ，删除后需重新下载");
  EXPECT_EQ(items[1].path, hub("models--file--x"));
  EXPECT_EQ(items[1].description, "HuggingFace 模型 file/x，删除后需重新下载");
  EXPECT_EQ(items[2].path, hub("models--meta-llama--Llama-3-8B"));
  EXPECT_EQ(items[2].size_bytes, 10 * kMiB + kBlock);
  EXPECT_EQ(items[2].category, "AI模型-HF");
  EXPECT_EQ(items[2].description, "HuggingFace 模型 meta-llama/Llama-3-8B，删除后需重新下载");
  EXPECT_EQ(items[2].recommend, Recommend::Caution);
  EXPECT_TRUE(items[2].deletable);
}

TEST_F(AiTools, OllamaCountsManifestFilesFourLevelsDown) {
  const std::string manifests = h(".ollama/models/manifests/");
  // One block short of the floor; the manifest file then fills the gap to exactly 10 MiB, which is
  // not enough.
  allocate_file(h(".ollama/models/blobs/sha256-a"), 10 * kMiB - kBlock);
  allocate_file(manifests + "registry.ollama.ai/library/llama3/latest", kBlock);
  EXPECT_TRUE(dc::scan_ai_models(options_).empty());  // exactly 10 MiB, manifests or not

  allocate_file(manifests + "registry.ollama.ai/library/mistral/7b", kBlock);
  // Its bytes count towards the size but it is no model, since a manifest lies at registry,
  // namespace, model and tag. The size becomes 10 MiB - 1 + 1 + 1 + 1 blocks, hence 10 MiB + 2
  // blocks, while the number of models is 2. The alias link adds to neither.
  allocate_file(manifests + "registry.ollama.ai/library/deep/er/5", kBlock);  // five levels down
  link(manifests + "registry.ollama.ai/library/llama3/latest", manifests + "registry.ollama.ai/library/llama3/alias");
  auto items = dc::scan_ai_models(options_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, h(".ollama/models"));
  EXPECT_EQ(items[0].size_bytes, 10 * kMiB + 2 * kBlock);
  EXPECT_EQ(items[0].category, "Ollama模型");
  EXPECT_EQ(items[0].description, "Ollama 本地模型（2 个），删除后需 ollama pull 重新下载");
  EXPECT_EQ(items[0].recommend, Recommend::Advanced);

  std::filesystem::remove_all(manifests);
  // Without the manifests the blobs are one block under the floor, so two more are needed to be
  // reported again. With no manifest to count, the description leaves the number out.
  allocate_file(h(".ollama/models/blobs/sha256-b"), 2 * kBlock);
  items = dc::scan_ai_models(options_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].description, "Ollama 本地模型，删除后需 ollama pull 重新下载");
}

TEST_F(AiTools, FixedCachesAndTheirFloors) {
  mkdirs(h(".cache/torch"));  // 0 bytes: nothing
  allocate_file(h(".cache/huggingface/transformers/t"), kBlock);
  allocate_file(h("Library/Caches/llama/l"), kBlock);
  // This folder has a floor of its own, while one block is enough for the small caches above.
  allocate_file(h("Downloads/myproject/MiniMax-H3/w"), 100 * kMiB);  // exactly 100 MiB
  auto items = dc::scan_ai_models(options_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, h(".cache/huggingface/transformers"));
  EXPECT_EQ(items[0].category, "AI缓存-HF");
  EXPECT_EQ(items[0].description, "HuggingFace transformers 临时缓存，可安全删除");
  EXPECT_EQ(items[0].recommend, Recommend::Safe);
  EXPECT_EQ(items[1].category, "llama缓存");

  allocate_file(h(".cache/torch/hub/w"), kBlock);
  allocate_file(h(".cache/huggingface/datasets/d"), kBlock);
  allocate_file(h("Downloads/myproject/MiniMax-H3/v"), kBlock);
  items = dc::scan_ai_models(options_);
  std::vector<std::string> got;
  for (const auto& item : items) got.push_back(item.category);
  // The order is that of the scan's own list, not of creation: datasets and torch were written
  // last but stand before llama. Both HuggingFace folders share one category.
  EXPECT_EQ(got, (std::vector<std::string>{"AI缓存-HF", "AI缓存-HF", "PyTorch缓存", "llama缓存", "MiniMax模型"}));
  EXPECT_EQ(items[2].recommend, Recommend::Caution);
  EXPECT_EQ(items[4].size_bytes, 100 * kMiB + kBlock);
  EXPECT_EQ(items[4].description, "MiniMax-H3 模型，删除后需重新下载（移入废纸篓可恢复）");

  // Declaring a parent remote hides all that lies below it, which leaves the one cache under
  // Library.
  remote({h(".cache"), h("Downloads")});
  got.clear();
  for (const auto& item : dc::scan_ai_models(options_)) got.push_back(item.category);
  EXPECT_EQ(got, (std::vector<std::string>{"llama缓存"}));
}

TEST_F(AiTools, ComfyUiModelFoldersLargestFirst) {
  const std::string models = h("Downloads/myproject/ComfyUI/models/");
  // Each folder is weighed by itself against an exclusive floor of 100 MiB, so 101 passes and 100
  // does not.
  allocate_file(models + "loras/a", 101 * kMiB);
  allocate_file(models + "checkpoints/a", 150 * kMiB);
  allocate_file(models + "vae/a", 50 * kMiB);
  allocate_file(models + "exact/a", 100 * kMiB);
  // Over the floor, but a file directly in the models folder belongs to no model kind and is not
  // reported.
  allocate_file(models + "loose.safetensors", 120 * kMiB);
  // Reporting the link too would count the same 150 MiB twice.
  link(models + "checkpoints", models + "linked");

  auto items = dc::scan_ai_models(options_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, models + "checkpoints");
  EXPECT_EQ(items[0].size_bytes, 150 * kMiB);
  EXPECT_EQ(items[0].category, "ComfyUI模型");
  EXPECT_EQ(items[0].description, "ComfyUI checkpoints 模型，删除后需重新下载（移入废纸篓可恢复）");
  EXPECT_EQ(items[1].path, models + "loras");

  // Only the remote folder drops out; its neighbour is still measured.
  remote({models + "checkpoints"});
  items = dc::scan_ai_models(options_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, models + "loras");
}

TEST_F(AiTools, CliHistoriesAreShownNeverOffered) {
  allocate_file(h(".claude/projects/p/s.jsonl"), kBlock);
  // An empty history folder gives no item until a session file appears in it below.
  mkdirs(h(".codex/sessions"));
  auto items = dc::scan_ai_histories(options_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, h(".claude/projects"));
  EXPECT_EQ(items[0].size_bytes, kBlock);
  EXPECT_EQ(items[0].category, "Claude Code 会话历史");
  EXPECT_EQ(items[0].description, "Claude Code 会话历史：用户数据，不可清理");
  // Histories are listed for their size only. The item itself carries the refusal and its reason,
  // so a caller needs no list of protected paths.
  EXPECT_FALSE(items[0].deletable);
  EXPECT_EQ(items[0].undeletable_reason, "用户数据（对话/会话记录），不参与清理；如需释放空间请手动归档");
  EXPECT_EQ(items[0].recommend, Recommend::Caution);

  allocate_file(h(".codex/sessions/2025/s"), kBlock);
  items = dc::scan_ai_histories(options_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].category, "Codex 会话历史");
  EXPECT_FALSE(items[1].deletable);
}

}  // namespace
