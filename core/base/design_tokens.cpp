/*
 * Keeps two constant colour tables and hands them out by reference, or as JSON that pairs each
 * colour with the token name at the same index.
 */
#include "core/base/design_tokens.hpp"

namespace quorsel::core::base::design_tokens {

namespace {
// Position alone ties a colour to its token: index 9, "#123c37", is "brand". A missing entry still
// compiles and leaves the last token empty.
constexpr Palette kLight{{"#fbfaf5", "#FFFFFF", "#fffdf8", "#FFFFFF", "#10232b", "#526873", "#9CA3AF", "#dce8df",
                          "#cfe0d6", "#123c37", "#102f2d", "#dff2e6", "#c9e6d1", "#1aaf7c", "#dff4e5", "#2389f7",
                          "#e7f0fd", "#ffb13b", "#fff0cc", "#EF4444", "#FEECEC", "#FBD5D5"}};
constexpr Palette kDark{{"#0e1413", "#161d1b", "#1c2421", "#121917", "#e8efeb", "#a7b6b0", "#71807a", "#25302b",
                         "#303c37", "#4fb894", "#66c9a8", "#1d352e", "#28463d", "#34d399", "#16352c", "#60a5fa",
                         "#16283e", "#fbbf24", "#3a2f14", "#f87171", "#421b1d", "#562428"}};
}  // namespace

const Palette& light() { return kLight; }
const Palette& dark() { return kDark; }
const Palette& palette(bool dark_mode) { return dark_mode ? kDark : kLight; }

nlohmann::ordered_json to_json(const Palette& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so this loop fixes the key order.
  for (size_t k = 0; k < kTokenCount; ++k) j[std::string(kTokenNames[k])] = std::string(p.colors[k]);
  return j;
}

}  // namespace quorsel::core::base::design_tokens
