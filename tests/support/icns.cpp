/*
 * Paints one-colour squares with Qt, encodes them as PNG and packs them into the .icns layout: a
 * four-letter type, a big-endian length and the data, for the container and again for each entry.
 * Decoding goes back to the size and the middle pixel's colour, so entries of different colours
 * can be told apart.
 */
#include "tests/support/icns.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <stdexcept>

namespace quorsel::test {

namespace {

// Most significant byte first, whatever the host's order: 264 is appended as 00 00 01 08.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string_view icns_type(int side) {
  switch (side) {
    case 16: return "icp4";
    case 32: return "icp5";
    case 64: return "icp6";
    case 128: return "ic07";
    case 256: return "ic08";
    case 512: return "ic09";
    case 1024: return "ic10";
    default: throw std::invalid_argument("no .icns entry type for this side");
  }
}

}  // namespace

std::string make_png(int width, int height, uint32_t rgb) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor::fromRgb(static_cast<QRgb>(rgb | 0xFF000000u)));
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  if (!image.save(&out, "PNG")) throw std::runtime_error("PNG encoding failed");
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

std::string make_icns(const std::vector<std::pair<int, uint32_t>>& images) {
  std::string body;
  for (const auto& [side, rgb] : images) {
    const std::string png = make_png(side, side, rgb);
    body.append(icns_type(side));
    // The length counts the entry's own eight header bytes too, so a 100-byte PNG is written as
    // 108.
    put_be32(body, static_cast<uint32_t>(png.size() + 8));
    body.append(png);
  }
  std::string out = "icns";
  put_be32(out, static_cast<uint32_t>(body.size() + 8));
  return out + body;
}

std::optional<DecodedImage> decode_image(std::string_view bytes) {
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()))) {
    return std::nullopt;
  }
  const QRgb centre = image.pixel(image.width() / 2, image.height() / 2);
  // The mask drops the alpha byte, leaving 0xRRGGBB as make_png takes it.
  return DecodedImage{image.width(), image.height(), static_cast<uint32_t>(centre) & 0xFFFFFFu};
}

}  // namespace quorsel::test
