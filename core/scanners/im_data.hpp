#pragma once
// Instant-messaging applications: the fixed table of the ones whose chat data
// Quorsel knows, and whether such an application's data stays protected.
//
// Chat data is never offered while its application is installed. Whether it
// is installed is decided afresh at every scan from the installed bundles:
// the data becomes a leftover only when every installed bundle's identifier
// could be read and none is the row's. A bundle whose identifier cannot be
// read might be the messaging application itself, so it keeps every row
// protected.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::scanners::im_data {

// One known instant-messaging application; all fields are fixed texts.
struct ImApp {
  std::string_view bundle_id;
  std::string_view name;          // display name
  std::string_view storage_hint;  // where the application's own storage settings are
};

// The four known applications, in this order: WeChat, QQ, WeCom, WorkBuddy.
extern const std::array<ImApp, 4> IM_APPS;

// The row whose bundle identifier equals `bundle_id` (exact, case-sensitive).
std::optional<ImApp> im_app(std::string_view bundle_id);

// The identifiers of the installed bundles, as read.
struct InstalledBundleIds {
  std::set<std::string, std::less<>> ids;
  // False when some bundle gave no identifier (missing or unreadable
  // property list, no CFBundleIdentifier). An identifier that was read counts
  // as read even when it could not stand as a folder name.
  bool complete = true;
};

// The identifiers of `bundles` (bundle folder paths) through get_bundle_id.
InstalledBundleIds installed_bundle_ids(const std::vector<std::string>& bundles);
// installed_bundle_ids(collect_app_paths()).
InstalledBundleIds installed_bundle_ids();

// "{name}仍在使用：聊天记录与收发文件受保护，建议在{storage_hint}内清理或在访达中自行处理"
std::string im_protection_reason(const ImApp& app);

// Why `app`'s data stays protected (im_protection_reason), or none when the
// application is surely removed: the identifier set is complete and lacks
// the row's identifier.
std::optional<std::string> im_data_protection(const ImApp& app, const InstalledBundleIds& installed);

}  // namespace quorsel::core::scanners::im_data

// ---- the breakdown of a messaging application's documents folder ----

#include <cstdint>

namespace quorsel::core::scanners::im_data {

// The seven parts a documents folder is split into, by folder names.
enum class PartKind : uint8_t { Db = 0, Video, Image, File, Backup, Cache, Other };
inline constexpr size_t kPartKinds = 7;

struct PartInfo {
  std::string_view key;
  std::string_view label;
};
extern const std::array<PartInfo, kPartKinds> PART_INFO;  // by PartKind

// Bytes of a walk: the total and each part; every sum saturates at 2^64 - 1.
struct PartTally {
  uint64_t total = 0;
  std::array<uint64_t, kPartKinds> parts{};

  void add(PartKind kind, uint64_t bytes);
  void add(const PartTally& other);
};

uint64_t saturating_add(uint64_t a, uint64_t b);

struct ImPart {
  std::string key;
  std::string label;
  uint64_t size_bytes = 0;
};

struct ImBreakdown {
  std::string app_name;
  std::string storage_hint;
  std::string root;  // the path as passed in (invalid UTF-8 replaced)
  uint64_t total_bytes = 0;
  std::vector<ImPart> parts;  // kinds with bytes only, in PartKind order
};

// The row whose container's documents folder `path` is: both `path` and the
// home resolved, then exactly <home>/Library/Containers/<id>/Data/Documents.
std::optional<ImApp> im_app_for_docs_path(const std::string& path);

// The part kind of a folder named `name` (lowered, whole names) inside a
// folder that is, or is not, named exactly "msg"; none when no rule matches.
std::optional<PartKind> classify_dir(std::string_view name, bool in_msg);

// The tally of the tree at `folder` (never through a symbolic link). Each
// file counts for the kind its folder has: `inherited` when given, else
// "other"; subfolders take `inherited` or their own classification. Files
// count allocated blocks x 512, or their length when they have no blocks; a
// file with several names below `folder` counts once, for the kind of the
// folder its first name met lies in. Folders on network file systems, and folders that would walk into one of
// their own ancestors, count nothing. Runs on the background pool with its
// own work list: a tree of any depth needs no thread stack.
PartTally walk_classify(const std::string& folder, std::optional<PartKind> inherited);

// The breakdown of the documents folder at `path`: the folder is resolved
// and the resolved folder walked; `root` keeps `path` as passed. Never fails:
// a missing folder gives total 0 and no parts.
ImBreakdown analyze(const std::string& path);

template <class Json>
void to_json(Json& j, const ImPart& p) {
  j = Json::object();
  j["key"] = p.key;
  j["label"] = p.label;
  j["size_bytes"] = p.size_bytes;
}

template <class Json>
void to_json(Json& j, const ImBreakdown& b) {
  Json parts = Json::array();
  for (const auto& p : b.parts) {
    Json one;
    to_json(one, p);
    parts.push_back(std::move(one));
  }
  j = Json::object();
  j["app_name"] = b.app_name;
  j["storage_hint"] = b.storage_hint;
  j["root"] = b.root;
  j["total_bytes"] = b.total_bytes;
  j["parts"] = std::move(parts);
}

}  // namespace quorsel::core::scanners::im_data
