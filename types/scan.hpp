#pragma once
// The records a scan produces: one ScanItem per finding, a ScanResult per scanner.

#include <cstdint>
#include <string>
#include <vector>

#include "types/recommend.hpp"
#include "types/text.hpp"

namespace quorsel::domain {

struct ScanItem {
  std::string path;  // for a duplicate group: the copy that stays
  uint64_t size_bytes = 0;
  std::string category;
  bool selected = false;
  bool deletable = true;
  std::string undeletable_reason;
  Recommend recommend = Recommend::Safe;
  std::string description;
  std::vector<std::string> batch_paths;  // group members
  // Parallel to batch_paths, or empty when the finder keeps no times (a
  // group of folders): a time that is not known is not made up.
  std::vector<int64_t> batch_mtimes;

  // Group edits go through these so the lists stay aligned. A member added
  // without a time leaves a group without times as it is, and gets 0 in a
  // group that has them.
  void add_member(std::string member_path, int64_t mtime);
  void add_member(std::string member_path);
  void remove_member(size_t index);
};

struct ScanResult {
  std::vector<ScanItem> items;
  uint64_t total_bytes = 0;
  uint64_t elapsed_ms = 0;
};

// One template for both JSON flavours: with nlohmann::ordered_json the keys
// keep the declared order (command replies), with nlohmann::json they come
// out sorted (event payloads). Texts are made valid UTF-8 first, so dumping
// never throws on a path of arbitrary bytes.
template <class Json>
void to_json(Json& j, const ScanItem& item) {
  Json paths = Json::array();
  for (const auto& p : item.batch_paths) paths.push_back(text::lossy_utf8(p));
  Json mtimes = Json::array();
  for (const auto m : item.batch_mtimes) mtimes.push_back(m);
  j = Json::object();
  j["path"] = text::lossy_utf8(item.path);
  j["size_bytes"] = item.size_bytes;
  j["category"] = text::lossy_utf8(item.category);
  j["selected"] = item.selected;
  j["deletable"] = item.deletable;
  j["undeletable_reason"] = text::lossy_utf8(item.undeletable_reason);
  j["recommend"] = std::string(recommend_name(item.recommend));
  j["description"] = text::lossy_utf8(item.description);
  j["batch_paths"] = std::move(paths);
  j["batch_mtimes"] = std::move(mtimes);
}

}  // namespace quorsel::domain
