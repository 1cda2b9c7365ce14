/*
 * Holds a built-in set of clean-up rules as JSON text and turns such text into `PremiumRule`
 * values. The parser checks the outer array, then reads every rule field by field through small
 * readers that return an error text or nothing. The first problem ends the parse with a
 * `PolicyError`, so callers get the full list or none of it. The bundled text takes the same path
 * as text passed in by a caller.
 */
#include "pro/policy/premium_rules.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/json_strict.hpp"

namespace quorsel::pro::policy {

// Edits here are checked at run time by the parser, not by the compiler: `id`, `title` and
// `enabled` must be present in each rule.
const std::string_view BUNDLED_PREMIUM_RULES = R"JSON([
  {
    "id": "xcode-derived-data",
    "title": "Xcode DerivedData 与模块缓存",
    "enabled": true,
    "categories": ["dev-cache"],
    "exclude_patterns": ["**/DerivedData/**/ModuleCache.noindex/**"],
    "safe_only": true,
    "description": "清理 Xcode 派生产物；保留 ModuleCache.noindex 以避开正在进行的索引任务。"
  },
  {
    "id": "package-manager-caches",
    "title": "包管理器缓存（Homebrew / Cargo / npm）",
    "enabled": true,
    "categories": ["dev-cache", "app-cache"],
    "exclude_patterns": ["**/node_modules/**", "**/registry/src/**"],
    "safe_only": true,
    "description": "仅回收可重建的下载缓存，跳过源码树与依赖源码目录。"
  },
  {
    "id": "browser-site-data",
    "title": "浏览器站点数据（需二次确认）",
    "enabled": false,
    "categories": ["app-data"],
    "exclude_patterns": [],
    "safe_only": false,
    "description": "含登录态等高风险数据，默认关闭；开启后仍必须用户显式确认才会处理。"
  }
]
)JSON";

namespace {

using Json = nlohmann::ordered_json;

// Reads `rule[key]` into `out`; an error text when it is missing (and
// required) or of the wrong type.
std::optional<std::string> read_text(const Json& rule, const char* key, std::string& out, bool required) {
  const auto it = rule.find(key);
  // A missing optional field is no error and leaves `out` as it was, so the member's default
  // stands.
  if (it == rule.end()) return required ? std::optional<std::string>(fmt::format("missing field `{}`", key)) : std::nullopt;
  if (!it->is_string()) return fmt::format("field `{}`: expected a string", key);
  out = it->get<std::string>();
  return std::nullopt;
}

// Works like read_text for a JSON boolean; 0, 1 or "true" in quotes is an error.
std::optional<std::string> read_flag(const Json& rule, const char* key, bool& out, bool required) {
  const auto it = rule.find(key);
  if (it == rule.end()) return required ? std::optional<std::string>(fmt::format("missing field `{}`", key)) : std::nullopt;
  if (!it->is_boolean()) return fmt::format("field `{}`: expected a boolean", key);
  out = it->get<bool>();
  return std::nullopt;
}

// Lists are optional: a missing key leaves `out` unchanged, which for a fresh rule means its
// default.
std::optional<std::string> read_texts(const Json& rule, const char* key, std::vector<std::string>& out) {
  const auto it = rule.find(key);
  if (it == rule.end()) return std::nullopt;
  if (!it->is_array()) return fmt::format("field `{}`: expected an array", key);
  for (const Json& v : *it) {
    // Items read before a bad one stay in `out`; the caller then discards the whole rule.
    if (!v.is_string()) return fmt::format("field `{}`: expected an array of strings", key);
    out.push_back(v.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

Expected<std::vector<PremiumRule>, PolicyError> parse_premium_rules(std::string_view text) {
  auto parsed = core::base::json_strict::parse(text);
  // The JSON reader's own error is passed on, without a rule number.
  if (!parsed.ok()) return PolicyError{parsed.error()};
  const Json& set = parsed.value();
  if (!set.is_array()) return PolicyError{"expected an array of rules"};
  std::vector<PremiumRule> rules;
  for (size_t k = 0; k < set.size(); ++k) {
    const Json& r = set[k];
    // Rules are numbered from 0 in the messages.
    if (!r.is_object()) return PolicyError{fmt::format("rule {}: expected an object", k)};
    PremiumRule rule;
    // Once `why` is set the later reads are skipped, so a first rule lacking both `id` and `title`
    // reports "rule 0: missing field `id`".
    std::optional<std::string> why = read_text(r, "id", rule.id, true);
    if (!why) why = read_text(r, "title", rule.title, true);
    if (!why) why = read_flag(r, "enabled", rule.enabled, true);
    if (!why) why = read_texts(r, "categories", rule.categories);
    if (!why) why = read_texts(r, "exclude_patterns", rule.exclude_patterns);
    // The false argument makes this field optional, as is the description.
    if (!why) why = read_flag(r, "safe_only", rule.safe_only, false);
    if (!why) why = read_text(r, "description", rule.description, false);
    if (why) return PolicyError{fmt::format("rule {}: {}", k, *why)};
    rules.push_back(std::move(rule));
  }
  // Keys other than those read above are not examined here, and an empty array gives an empty
  // list.
  return rules;
}

// Parses the text anew on each call and still returns an Expected, so callers must handle the
// failure case.
Expected<std::vector<PremiumRule>, PolicyError> bundled_premium_rules() {
  return parse_premium_rules(BUNDLED_PREMIUM_RULES);
}

}  // namespace quorsel::pro::policy
