#pragma once
// The advice level of a finding.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorsel::domain {

enum class Recommend : uint8_t { Safe = 0, CacheOnly = 1, Caution = 2, Advanced = 3 };

constexpr std::string_view recommend_name(Recommend r) {
  switch (r) {
    case Recommend::Safe: return "Safe";
    case Recommend::CacheOnly: return "CacheOnly";
    case Recommend::Caution: return "Caution";
    case Recommend::Advanced: return "Advanced";
  }
  return "Safe";
}

// The level named exactly `name`, or none.
std::optional<Recommend> recommend_from_name(std::string_view name);

template <class Json>
void to_json(Json& j, Recommend r) {
  j = std::string(recommend_name(r));
}

}  // namespace quorsel::domain
