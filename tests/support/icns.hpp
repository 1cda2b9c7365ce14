#pragma once
// Image files for icon tests, made with Qt: PNG files and .icns files that
// hold one PNG per entry, and the decoding of an image back to its size and
// colour.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorsel::test {

// A PNG of `width` x `height` pixels, all of colour 0xRRGGBB.
std::string make_png(int width, int height, uint32_t rgb);

// An .icns file with one square PNG entry per (side, 0xRRGGBB); sides are
// 16, 32, 64, 128, 256, 512 or 1024.
std::string make_icns(const std::vector<std::pair<int, uint32_t>>& images);

struct DecodedImage {
  int width = 0;
  int height = 0;
  uint32_t centre_rgb = 0;  // 0xRRGGBB of the middle pixel
};

// The first image of `bytes`, or none when Qt cannot decode it.
std::optional<DecodedImage> decode_image(std::string_view bytes);

}  // namespace quorsel::test
