/*
 * Checks that icon_png turns an icon file into a PNG whose longer side is 128 pixels, and gives
 * none for what it cannot read. Each test writes its images into a temporary folder, converts them
 * by path and decodes the result. Solid colours show which source image was used, since the centre
 * pixel survives scaling.
 */
#include "core/platform/app_icon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "tests/support/icns.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform = quorsel::core::platform;
using quorsel::test::decode_image;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00;

TEST(AppIcon, TheLargestImageOfAnIcnsIsScaledTo128) {
  TempDir dir;
  // The small image first and the large one in the middle: the choice is by size, not by place.
  write_file(dir.sub("App.icns"), quorsel::test::make_icns({{32, kRed}, {256, kBlue}, {64, kGreen}}));
  const auto png = platform::icon_png(dir.sub("App.icns"));
  ASSERT_TRUE(png.has_value());
  // rfind with position 0 tests only the start of the data, here the PNG signature.
  ASSERT_EQ(png->rfind("\x89PNG", 0), 0u);
  const auto image = decode_image(*png);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 128);
  EXPECT_EQ(image->height, 128);
  EXPECT_EQ(image->centre_rgb, kBlue);
}

TEST(AppIcon, TheLongerSideBecomesTheEdgeAndTheAspectStays) {
  TempDir dir;
  write_file(dir.sub("wide.png"), quorsel::test::make_png(400, 100, kGreen));
  write_file(dir.sub("small.png"), quorsel::test::make_png(16, 32, kRed));
  // 400x100 shrinks by 128/400, so the height becomes 32; 16x32 grows by 128/32, so the width
  // becomes 64.
  const struct {
    const char* file;
    int width, height;
    uint32_t rgb;
  } cases[] = {{"wide.png", 128, 32, kGreen}, {"small.png", 64, 128, kRed}};
  for (const auto& c : cases) {
    const auto image = decode_image(platform::icon_png(dir.sub(c.file)).value_or(""));
    ASSERT_TRUE(image.has_value()) << c.file;
    EXPECT_EQ(image->width, c.width) << c.file;
    EXPECT_EQ(image->height, c.height) << c.file;
    EXPECT_EQ(image->centre_rgb, c.rgb) << c.file;
  }
}

TEST(AppIcon, WhatIsNoReadableImageGivesNone) {
  TempDir dir;
  write_file(dir.sub("text.icns"), "not an image at all");
  write_file(dir.sub("empty.icns"), "");
  write_file(dir.sub("huge.icns"), std::string(platform::kMaxIconFileBytes + 1, 'i'));
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(dir.sub("fifo.icns").c_str(), 0600), 0);  // never blocks the reader
  for (const char* name : {"text.icns", "empty.icns", "huge.icns", "fifo.icns", "missing.icns"}) {
    EXPECT_EQ(platform::icon_png(dir.sub(name)), std::nullopt) << name;
  }
}

TEST(AppIcon, ConvertsOnManyThreadsAtOnce) {
  TempDir dir;
  write_file(dir.sub("App.icns"), quorsel::test::make_icns({{128, kRed}, {512, kGreen}}));
  std::vector<std::thread> threads;
  // int rather than bool: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring results would race. The size is fixed before any thread starts.
  std::vector<int> ok(8, 0);
  for (size_t k = 0; k < ok.size(); ++k) {
    threads.emplace_back([&, k] {
      const auto image = decode_image(platform::icon_png(dir.sub("App.icns")).value_or(""));
      ok[k] = image && image->width == 128 && image->centre_rgb == kGreen;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

}  // namespace
