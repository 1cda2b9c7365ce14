#pragma once
// The premium clean-up rules: their JSON form and the rule set built into
// the program. The insights page lists them; nothing applies them yet.

#include <string>
#include <string_view>
#include <vector>

#include "pro/expected.hpp"

namespace quorsel::pro::policy {

struct PremiumRule {
  std::string id;
  std::string title;
  bool enabled = false;
  std::vector<std::string> categories;
  std::vector<std::string> exclude_patterns;
  bool safe_only = true;
  std::string description;
};

struct PolicyError {
  std::string message;  // the reader's message
  // "serialization error: {message}"
  std::string text() const { return "serialization error: " + message; }
};

// A rule set: a JSON array of rule objects, kept in array order. A syntax
// error, a wrong type, a missing `id`, `title` or `enabled`, a key given twice
// or anything but white space after the array fails the whole set.
Expected<std::vector<PremiumRule>, PolicyError> parse_premium_rules(std::string_view text);

// The built-in rule set (three rules).
Expected<std::vector<PremiumRule>, PolicyError> bundled_premium_rules();

// Its text.
extern const std::string_view BUNDLED_PREMIUM_RULES;

}  // namespace quorsel::pro::policy
