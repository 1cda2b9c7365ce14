#pragma once
// The page's colour tokens, owned by the back end: a light and a dark palette.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorsel::core::base::design_tokens {

inline constexpr size_t kTokenCount = 22;

// Token names, in the order of the JSON form.
inline constexpr std::array<std::string_view, kTokenCount> kTokenNames = {
    "bg",       "panel",     "panel_2",  "rail_bg", "text",       "text_2",  "text_3",     "line",
    "line_2",   "brand",     "brand_600", "brand_50", "brand_100", "safe",   "safe_50",    "cache",
    "cache_50", "caution",   "caution_50", "danger", "danger_50", "danger_100"};

struct Palette {
  std::array<std::string_view, kTokenCount> colors;  // parallel to kTokenNames
};

const Palette& light();
const Palette& dark();
const Palette& palette(bool dark_mode);

// The palette as one JSON object, keys in token order.
nlohmann::ordered_json to_json(const Palette& p);

}  // namespace quorsel::core::base::design_tokens
