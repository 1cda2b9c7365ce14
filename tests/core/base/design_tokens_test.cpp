/*
 * Pins the two colour palettes as exact JSON text, once straight from to_json and once through the
 * palette command. Both tests compare against the same two strings, so a changed colour has to be
 * entered there.
 */
#include "core/base/design_tokens.hpp"

#include <gtest/gtest.h>

#include "tests/support/run.hpp"

namespace {

// The adjacent literals join into one string without line breaks. Key order and letter case count,
// because the comparison is between texts: #FFFFFF would not match #ffffff.
constexpr const char* kLight =
    R"({"bg":"#fbfaf5","panel":"#FFFFFF","panel_2":"#fffdf8","rail_bg":"#FFFFFF","text":"#10232b",)"
    R"("text_2":"#526873","text_3":"#9CA3AF","line":"#dce8df","line_2":"#cfe0d6","brand":"#123c37",)"
    R"("brand_600":"#102f2d","brand_50":"#dff2e6","brand_100":"#c9e6d1","safe":"#1aaf7c","safe_50":"#dff4e5",)"
    R"("cache":"#2389f7","cache_50":"#e7f0fd","caution":"#ffb13b","caution_50":"#fff0cc","danger":"#EF4444",)"
    R"("danger_50":"#FEECEC","danger_100":"#FBD5D5"})";
constexpr const char* kDark =
    R"({"bg":"#0e1413","panel":"#161d1b","panel_2":"#1c2421","rail_bg":"#121917","text":"#e8efeb",)"
    R"("text_2":"#a7b6b0","text_3":"#71807a","line":"#25302b","line_2":"#303c37","brand":"#4fb894",)"
    R"("brand_600":"#66c9a8","brand_50":"#1d352e","brand_100":"#28463d","safe":"#34d399","safe_50":"#16352c",)"
    R"("cache":"#60a5fa","cache_50":"#16283e","caution":"#fbbf24","caution_50":"#3a2f14","danger":"#f87171",)"
    R"("danger_50":"#421b1d","danger_100":"#562428"})";

TEST(Palette, ExactJsonOfBothInstances) {
  namespace dt = quorsel::core::base::design_tokens;
  EXPECT_EQ(dt::to_json(dt::light()).dump(), kLight);
  EXPECT_EQ(dt::to_json(dt::dark()).dump(), kDark);
}

TEST(Palette, CliPrintsOneLine) {
  const auto light = quorsel::test::run_cli({"palette"});
  EXPECT_EQ(light.exit_code, 0);
  EXPECT_EQ(light.out, std::string(kLight) + "\n");
  const auto dark = quorsel::test::run_cli({"palette", "--dark"});
  EXPECT_EQ(dark.out, std::string(kDark) + "\n");
  // An unknown option gives exit code 2 instead of falling back to the light palette.
  EXPECT_EQ(quorsel::test::run_cli({"palette", "--bright"}).exit_code, 2);
}

}  // namespace
