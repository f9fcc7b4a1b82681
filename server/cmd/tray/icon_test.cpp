/*
 * Checks the icons at three levels: decoded PNG pixels, the raw ICO header fields, and whole ICO
 * files read back through Qt. The pixel cases sit on both sides of each radius, so a shifted
 * centre or a changed edge shows up as a wrong alpha.
 */
#include "server/cmd/tray/icon.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QtEndian>

namespace tray {
namespace {

QImage decodePNG(const QByteArray& png) {
  // A failed load leaves the image null, and the caller's size check then stops the test.
  QImage image;
  EXPECT_TRUE(image.loadFromData(png, "PNG"));
  return image.convertToFormat(QImage::Format_RGBA8888);
}

TEST(Icon, PixelsAreADotWithAFadingRingInStraightAlpha) {
  auto png = generatePNG(colorOnline);
  ASSERT_TRUE(png) << png.error().toStdString();
  const QImage image = decodePNG(*png);
  ASSERT_EQ(image.size(), QSize(22, 22));

  struct Case {
    const char* name;
    int x, y;
    int alpha;
  };
  // For (19, 14) the offsets from the centre are 8.5 and 3.5, so d = 9.19 and alpha is (9.5 -
  // 9.19) * 255, cut to 78.
  for (const Case& c : {Case{"centre", 11, 11, 255}, Case{"inside the disc, d = 7.52", 3, 11, 255},
                        Case{"ring, d = 8.51", 2, 11, 251}, Case{"ring, d = 9.19", 19, 14, 78},
                        Case{"just outside, d = 9.51", 1, 11, 0}, Case{"top left", 0, 0, 0},
                        Case{"top right", 21, 0, 0}, Case{"bottom left", 0, 21, 0},
                        Case{"bottom right", 21, 21, 0}}) {
    SCOPED_TRACE(c.name);
    const QColor px = image.pixelColor(c.x, c.y);
    EXPECT_EQ(px.alpha(), c.alpha);
    // Outside the dot the pixels are transparent black, so the icon's colour is not expected
    // there.
    if (c.alpha > 0) {
      // The ring keeps the full colour: not premultiplied.
      EXPECT_EQ(px.red(), colorOnline.r);
      EXPECT_EQ(px.green(), colorOnline.g);
      EXPECT_EQ(px.blue(), colorOnline.b);
    }
  }
}

TEST(Icon, IcoHeaderWrapsThePNG) {
  auto png = generatePNG(colorOffline);
  auto ico = generateIcon(colorOffline);
  // Both results must hold a value before either is dereferenced below.
  ASSERT_TRUE(png && ico);
  ASSERT_EQ(ico->size(), 22 + png->size());
  // The PNG is encoded separately for each call, so this relies on equal images giving equal
  // bytes.
  EXPECT_EQ(ico->mid(22), *png);

  const auto* bytes = reinterpret_cast<const uchar*>(ico->constData());
  // The readers widen to int or qint64 so that fields of every width fit the same Case.
  auto u16 = [&](int at) { return int{qFromLittleEndian<quint16>(bytes + at)}; };
  auto u32 = [&](int at) { return qint64{qFromLittleEndian<quint32>(bytes + at)}; };
  auto u8 = [&](int at) { return int{bytes[at]}; };
  struct Case {
    const char* name;
    qint64 got, want;
  };
  for (const Case& c :
       {Case{"reserved", u16(0), 0}, Case{"type icon", u16(2), 1}, Case{"one image", u16(4), 1},
        Case{"width", u8(6), 22}, Case{"height", u8(7), 22}, Case{"palette", u8(8), 0},
        Case{"reserved byte", u8(9), 0}, Case{"planes", u16(10), 1},
        Case{"bits per pixel", u16(12), 32}, Case{"image size", u32(14), png->size()},
        Case{"image offset", u32(18), 22}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Qt's own ICO reader (the qico plugin) accepts the file and sees each colour.
TEST(Icon, QtReadsEachIconAsItsColour) {
  auto icons = makeIcons();
  ASSERT_TRUE(icons) << icons.error().toStdString();
  struct Case {
    const char* name;
    // A reference into icons, which outlives the loop.
    const QByteArray& ico;
    Rgba color;
  };
  for (const Case& c : {Case{"connecting", icons->connecting, colorConnecting},
                        Case{"online", icons->online, colorOnline},
                        Case{"offline", icons->offline, colorOffline}}) {
    SCOPED_TRACE(c.name);
    QPixmap pixmap;
    ASSERT_TRUE(pixmap.loadFromData(c.ico, "ICO"));
    const QImage image = pixmap.toImage();
    ASSERT_EQ(image.size(), QSize(22, 22));
    // Pixel (11, 11) lies in the solid disc and must match exactly; the corner (0, 0) must be
    // clear.
    EXPECT_EQ(image.pixelColor(11, 11), QColor(c.color.r, c.color.g, c.color.b, c.color.a));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
  }
}

}  // namespace
}  // namespace tray
