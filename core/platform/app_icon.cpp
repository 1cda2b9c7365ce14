/*
 * Turns an icon file into PNG bytes held in memory. The file is read whole under a size cap, one
 * image is picked from it and decoded, and that image is scaled and encoded into a buffer. A
 * failure at any of these steps gives none.
 */
#include "core/platform/app_icon.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QSize>

#include <algorithm>

#include "core/base/file_io.hpp"

namespace quorsel::core::platform {

namespace {

// Widened before multiplying so that large sides do not overflow int; an unknown size counts as 0
// and so is never picked.
qint64 area(const QSize& s) { return s.isValid() ? qint64(s.width()) * qint64(s.height()) : 0; }

// The largest image of the file: chosen by the sizes the format reports
// without decoding, else by decoding each image.
QImage largest_image(const QByteArray& bytes) {
  QBuffer in;
  in.setData(bytes);
  in.open(QIODevice::ReadOnly);
  QImageReader reader(&in);
  reader.setDecideFormatFromContent(true);
  // The count can be 0 even for a readable image, so one read is still tried.
  const int count = std::max(1, reader.imageCount());
  if (count == 1) return reader.read();

  int best = -1;
  qint64 best_area = 0;
  for (int k = 0; k < count; ++k) {
    if (!reader.jumpToImage(k)) break;
    const qint64 a = area(reader.size());
    if (a > best_area) {
      best = k;
      best_area = a;
    }
  }
  // The scan has moved the reader on, so it must jump back; if that or the decoding fails, the
  // loop below tries each image.
  if (best >= 0 && reader.jumpToImage(best)) {
    QImage image = reader.read();
    if (!image.isNull()) return image;
  }

  // Sizes not known beforehand: decode them all.
  QImage chosen;
  for (int k = 0; k < count; ++k) {
    if (!reader.jumpToImage(k)) break;
    QImage image = reader.read();
    if (area(image.size()) > area(chosen.size())) chosen = std::move(image);
  }
  return chosen;
}

}  // namespace

std::optional<std::string> icon_png(const std::string& path, int edge) {
  if (edge <= 0) return std::nullopt;
  auto bytes = base::file_io::read_regular_file(path, kMaxIconFileBytes, /*follow_links=*/true);
  if (!bytes.ok() || bytes->empty()) return std::nullopt;
  const QImage image = largest_image(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
  if (image.isNull()) return std::nullopt;

  // With edge 128, 512x256 becomes 128x64, and 32x32 is enlarged to 128x128.
  const QImage scaled = image.scaled(QSize(edge, edge), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (!scaled.save(&out, "PNG")) return std::nullopt;
  return std::string(png.constData(), static_cast<size_t>(png.size()));
}

}  // namespace quorsel::core::platform
