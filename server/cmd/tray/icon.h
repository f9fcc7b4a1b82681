#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <expected>

namespace tray {

struct Rgba {
  std::uint8_t r, g, b, a;
};

inline constexpr Rgba colorConnecting{158, 158, 158, 255};
inline constexpr Rgba colorOnline{76, 175, 80, 255};
inline constexpr Rgba colorOffline{244, 67, 54, 255};

inline constexpr int kIconSize = 22;

// A dot of the colour on a transparent 22 x 22 square, as PNG bytes. The
// error is "png encode: " and the encoder's reason.
std::expected<QByteArray, QString> generatePNG(Rgba color);

// The dot as an ICO file holding one PNG image.
std::expected<QByteArray, QString> generateIcon(Rgba color);

// The three icons of the tray, made once at start.
struct Icons {
  QByteArray connecting, online, offline;
};
std::expected<Icons, QString> makeIcons();

}  // namespace tray
