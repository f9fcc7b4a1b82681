/*
 * Draws a coloured dot pixel by pixel, encodes it as PNG and puts an ICO header in front of the
 * PNG bytes. makeIcons repeats this for the three states and gives up at the first failure,
 * passing the encoder's error text up unchanged.
 */
#include "server/cmd/tray/icon.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QtEndian>
#include <cmath>

namespace tray {
namespace {

constexpr double kCentre = 11.0;
constexpr double kSolidRadius = 8.5;
constexpr double kOuterRadius = 9.5;
// A 6-byte file header plus one 16-byte image entry; that it equals kIconSize is a coincidence.
constexpr int kIcoHeaderSize = 22;

// The pixel's colour: the full colour inside the disc, the colour fading in
// alpha across a one-pixel ring, transparent black outside.
Rgba pixelAt(Rgba color, int x, int y) {
  // The half moves from the pixel's corner to its middle, so columns 10 and 11 are equally far
  // from the centre and the dot is symmetric.
  const double d = std::hypot(x + 0.5 - kCentre, y + 0.5 - kCentre);
  if (d <= kSolidRadius) return color;
  if (d <= kOuterRadius) {
    // Here d is above 8.5 and at most 9.5, so the product stays within a byte. Pixel (2, 11) has d
    // = 8.51 and gets alpha 251, the fraction being cut off.
    return {color.r, color.g, color.b, static_cast<std::uint8_t>((kOuterRadius - d) * 255)};
  }
  return {0, 0, 0, 0};
}

// Overwrites bytes in place, so the array must already reach offset + sizeof(T).
template <typename T>
void put(QByteArray& out, int offset, T value) {
  qToLittleEndian(value, out.data() + offset);
}

}  // namespace

std::expected<QByteArray, QString> generatePNG(Rgba color) {
  // RGBA8888 keeps the colour unpremultiplied, so the ring fades in alpha only.
  QImage image(kIconSize, kIconSize, QImage::Format_RGBA8888);
  for (int y = 0; y < kIconSize; ++y) {
    auto* row = image.scanLine(y);
    for (int x = 0; x < kIconSize; ++x) {
      const Rgba p = pixelAt(color, x, y);
      auto* px = row + 4 * x;
      px[0] = p.r;
      px[1] = p.g;
      px[2] = p.b;
      px[3] = p.a;
    }
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "PNG");
  if (!writer.write(image)) return std::unexpected("png encode: " + writer.errorString());
  return png;
}

std::expected<QByteArray, QString> generateIcon(Rgba color) {
  auto png = generatePNG(color);
  if (!png) return std::unexpected(png.error());
  QByteArray ico(kIcoHeaderSize, '\0');
  put<std::uint16_t>(ico, 0, 0);  // reserved
  put<std::uint16_t>(ico, 2, 1);  // type: icon
  put<std::uint16_t>(ico, 4, 1);  // one image
  // Width and height have one byte each, which 22 fits.
  ico[6] = static_cast<char>(kIconSize);
  ico[7] = static_cast<char>(kIconSize);
  ico[8] = 0;  // no palette
  ico[9] = 0;  // reserved
  put<std::uint16_t>(ico, 10, 1);
  put<std::uint16_t>(ico, 12, 32);
  put<std::uint32_t>(ico, 14, static_cast<std::uint32_t>(png->size()));
  // The PNG starts right after the header, so its offset is the header's size.
  put<std::uint32_t>(ico, 18, kIcoHeaderSize);
  ico.append(*png);
  return ico;
}

std::expected<Icons, QString> makeIcons() {
  Icons icons;
  // Each pair holds a pointer into icons, so writing through the copied binding still fills the
  // result.
  for (auto [color, out] :
       {std::pair{colorConnecting, &icons.connecting}, std::pair{colorOnline, &icons.online},
        std::pair{colorOffline, &icons.offline}}) {
    auto ico = generateIcon(color);
    if (!ico) return std::unexpected(ico.error());
    *out = std::move(*ico);
  }
  return icons;
}

}  // namespace tray
