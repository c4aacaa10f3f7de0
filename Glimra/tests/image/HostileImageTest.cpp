// HostileImageTest.cpp - image files made to leak, crash or exhaust the
// codecs: SVGs that name local files, JPEGs with two frame headers, headers
// declaring huge sizes, formats the product does not offer, and decodes that
// are given up on.
#include "ImageTestSupport.hpp"

#include <Glimra/image/BoundedImageReader.hpp>
#include <Glimra/image/CodecRegistry.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/image/ImageCodec.hpp>

#include <TestSupport/HostileFiles.hpp>

#include <QtCore/QUrl>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using Glimra::BoundedImageReader;
using Glimra::Image;
using Glimra::ImageInfo;

namespace
{
  using TestSupport::encodedImage;
  using TestSupport::filledImage;

  /// Whether any pixel of the RGBA image is (close to) the colour.
  bool hasPixelOf(const Image& image, QColor colour)
  {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
      {
        const unsigned char* p = image.line(y) + 4 * x;
        if (p[3] > 128 && std::abs(p[0] - colour.red()) < 8 && std::abs(p[1] - colour.green()) < 8 &&
            std::abs(p[2] - colour.blue()) < 8)
          return true;
      }
    return false;
  }

  /// Restores the process-wide pixel budget when the test ends.
  class BudgetGuard
  {
  public:
    explicit BudgetGuard(uint64_t pixels) : m_old(Image::pixelBudget()) { Image::setPixelBudget(pixels); }
    ~BudgetGuard() { Image::setPixelBudget(m_old); }

  private:
    uint64_t m_old;
  };
}

class HostileImages : public GlimraTest::TempDirTest
{};

// An SVG is drawn without anything it names outside itself: a local image
// (by path or URL) and a style sheet file leave no pixel of their colour,
// while an embedded image and the document's own shapes are drawn.
TEST_F(HostileImages, SvgReferencesOutsideTheDocumentAreNotFollowed)
{
  const QString secret = path("secret.png");
  ASSERT_TRUE(filledImage(8, 8, QColor(0, 255, 0)).save(secret));
  const QString css = path("secret.css");
  ASSERT_TRUE(GlimraTest::writeAll(css, "rect { fill: #00ff00; }"));
  const QString fileUrl = QUrl::fromLocalFile(secret).toString();
  const QByteArray embedded = encodedImage(filledImage(8, 8, QColor(255, 0, 255)), "png").toBase64();
  const QString head = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"8\" height=\"8\">");
  const struct
  {
    const char* name;
    QString document;
    /// The colour of pixels the document may show (red: its own shape).
    QColor shown;
  } cases[] = {
    {"image by path", head + "<image width=\"8\" height=\"8\" xlink:href=\"" + secret + "\"/></svg>", QColor()},
    {"image by URL", head + "<image width=\"8\" height=\"8\" xlink:href=\"" + fileUrl + "\"/></svg>", QColor()},
    {"image by plain href", head + "<image width=\"8\" height=\"8\" href=\"" + secret + "\"/></svg>", QColor()},
    {"style sheet",
     "<?xml-stylesheet type=\"text/css\" href=\"" + css + "\"?>" + head +
       "<rect width=\"8\" height=\"8\" fill=\"#ff0000\"/></svg>",
     QColor(255, 0, 0)},
    {"embedded image",
     head + "<image width=\"8\" height=\"8\" xlink:href=\"data:image/png;base64," + embedded + "\"/></svg>",
     QColor(255, 0, 255)},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(GlimraTest::writeAll(path("doc.svg"), c.document.toUtf8()));
    Image image;
    ASSERT_TRUE(image.read(path("doc.svg")));
    ASSERT_EQ(image.size(), QSize(8, 8));
    EXPECT_FALSE(hasPixelOf(image, QColor(0, 255, 0)));
    if (c.shown.isValid())
    {
      EXPECT_TRUE(hasPixelOf(image, c.shown));
    }
    const auto decoded = BoundedImageReader::decode(path("doc.svg"), 1 << 20);
    ASSERT_TRUE(decoded) << decoded.error().toStdString();
    Image copy;
    ASSERT_TRUE(copy.fromData(decoded->convertToFormat(QImage::Format_RGBA8888).constBits(), 8, 8,
                              Glimra::PixelFormat::rgbaUByte(false)));
    EXPECT_FALSE(hasPixelOf(copy, QColor(0, 255, 0)));
  }
}

// Entities and documents nested too deeply are refused with the reason
// before Qt's renderer sees them; text is refused without a GUI application
// (this test program has a core application only), whose fonts Qt's text
// layout needs.
TEST_F(HostileImages, SvgDocumentsRefusedBeforeRendering)
{
  const QByteArray deep = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">" +
                          QByteArray("<g>").repeated(300) + QByteArray("</g>").repeated(300) + "</svg>";
  const struct
  {
    const char* name;
    QByteArray document;
    QString error;
  } cases[] = {
    {"entity",
     "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"aaaaaaaa\">]>"
     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><desc>&a;&a;</desc></svg>",
     "SVG document refused: it declares entities"},
    {"external entity",
     "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a SYSTEM \"file:///etc/passwd\">]>"
     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><desc>&a;</desc></svg>",
     "SVG document refused: it declares entities"},
    {"deep", deep, "SVG document refused: elements nest deeper than 256"},
    {"text", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><text y=\"7\">Hi</text></svg>",
     "Cannot render text without a GUI application"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(GlimraTest::writeAll(path("doc.svg"), c.document));
    const auto decoded = BoundedImageReader::decode(path("doc.svg"), 1 << 20);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
    Image image;
    EXPECT_FALSE(image.read(path("doc.svg")));
  }
}

// A JPEG with two frame headers, read after a PNG again and again: Qt's
// handler announces a pixel format it never wrote, which must neither crash
// nor give an image of another size.
TEST_F(HostileImages, JpegWithTwoFrameHeadersAfterPng)
{
  const QByteArray twice = TestSupport::jpegWithTwoFrameHeaders(encodedImage(filledImage(8, 8, Qt::blue), "jpg"));
  EXPECT_FALSE(twice.isEmpty());
  ASSERT_TRUE(GlimraTest::writeAll(path("twice.jpg"), twice));
  ASSERT_TRUE(GlimraTest::writeAll(path("a.png"), encodedImage(filledImage(5, 3, Qt::red), "png")));
  for (int round = 0; round < 20; ++round)
  {
    SCOPED_TRACE(round);
    ImageInfo png;
    ASSERT_TRUE(Image::ping(path("a.png"), png));
    EXPECT_EQ(QSize(png.width, png.height), QSize(5, 3));
    ImageInfo info;
    if (Image::ping(path("twice.jpg"), info))
    {
      EXPECT_EQ(QSize(info.width, info.height), QSize(8, 8));
      EXPECT_TRUE(info.pixelFormat == Glimra::PixelFormat::rgbUByte(false) ||
                  info.pixelFormat == Glimra::PixelFormat::rgbaUByte(false));
    }
    Image image;
    if (image.read(path("twice.jpg")))
    {
      EXPECT_EQ(image.size(), QSize(8, 8));
    }
  }
}

// Formats the product does not need are not sniffed, whatever Qt's plug-ins
// could decode: no codec claims them and the bounded reader calls them
// unsupported.
TEST_F(HostileImages, FormatsNotOfferedAreNotSniffed)
{
  const struct
  {
    const char* name;
    QByteArray bytes;
  } cases[] = {
    {"icon.icns", TestSupport::icnsWithOversizedEntry(351)},
    {"picture.xpm", "/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n"},
    {"picture.ppm", QByteArray("P6 1 1 255\n\xff\x00\x00", 14)},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(GlimraTest::writeAll(path(c.name), c.bytes));
    QFile file(path(c.name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(Image::codecs().getCodec(path(c.name), &file), Glimra::ImageCodecPtr());
    EXPECT_EQ(file.pos(), 0);
    EXPECT_EQ(BoundedImageReader::formatOf(file), QByteArray());
    Image image;
    EXPECT_FALSE(image.read(path(c.name)));
    const auto decoded = BoundedImageReader::decode(path(c.name), 1 << 20);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "Not supported");
  }
}

// Sizes declared beyond the budget: a PNG is refused from its header, a JPEG
// is decoded at the largest eighth, quarter or half within the budget, and
// one whose eighth is still too large or whose side is more than the decoder
// reads is refused. Each answer comes at once
// (the files are a few hundred bytes whatever they declare).
TEST_F(HostileImages, DeclaredSizesAreCheckedBeforeDecoding)
{
  const uint64_t budget = uint64_t(2048) * 2048;
  const QByteArray png = encodedImage(filledImage(16, 16, Qt::blue), "png");
  const QByteArray jpeg = encodedImage(filledImage(16, 16, Qt::blue), "jpg");
  EXPECT_GT(TestSupport::jpegMarkerAt(jpeg, 0xC0), 0);
  const struct
  {
    const char* name;
    QByteArray bytes;
    QSize size;
    QString error;
  } cases[] = {
    {"huge.png",
     TestSupport::pngDeclaring(png, 16384, 16384),
     {},
     "Image of 16384 by 16384 pixels is larger than the limit of 4194304 pixels"},
    {"wide.png",
     TestSupport::pngDeclaring(png, 100000, 100),
     {},
     "Image of 100000 by 100 pixels is larger than the limit of 4194304 pixels"},
    {"huge.jpg", TestSupport::jpegDeclaring(jpeg, 16000, 16000), QSize(2000, 2000), {}},
    {"half.jpg", TestSupport::jpegDeclaring(jpeg, 4000, 3000), QSize(2000, 1500), {}},
    {"fits.jpg", TestSupport::jpegDeclaring(jpeg, 2048, 2048), QSize(2048, 2048), {}},
    {"beyond.jpg",
     TestSupport::jpegDeclaring(jpeg, 30000, 30000),
     {},
     "Image of 30000 by 30000 pixels is larger than the limit of 4194304 pixels"},
    // More than the decoder reads a side: named by its size, not "Not
    // supported".
    {"largest.jpg",
     TestSupport::jpegDeclaring(jpeg, 65535, 65535),
     {},
     "Image of 65535 by 65535 pixels is larger than the limit of 65500 pixels a side"},
    {"tall.jpg",
     TestSupport::jpegDeclaring(jpeg, 100, 65501),
     {},
     "Image of 100 by 65501 pixels is larger than the limit of 65500 pixels a side"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(GlimraTest::writeAll(path(c.name), c.bytes));
    const auto start = std::chrono::steady_clock::now();
    QFile file(path(c.name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto measured = BoundedImageReader::measure(file, budget);
    const auto decoded = BoundedImageReader::decode(path(c.name), budget);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.error.isEmpty())
    {
      ASSERT_TRUE(measured) << measured.error().toStdString();
      EXPECT_EQ(*measured, c.size);
      ASSERT_TRUE(decoded) << decoded.error().toStdString();
      EXPECT_EQ(decoded->size(), c.size);
      continue;
    }
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error(), c.error);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }

  // The codecs refuse the huge headers under the process's budget.
  BudgetGuard guard(budget);
  Image image;
  EXPECT_FALSE(image.read(path("huge.png")));
  EXPECT_FALSE(image.read(path("huge.jpg")));
}

// A decode that is given up on stops reading and holds no pixels: with the
// flag set, PNG, JPEG and SVG decodes end with the cancellation.
TEST_F(HostileImages, CancelledDecodesEnd)
{
  ASSERT_TRUE(GlimraTest::writeAll(path("a.png"), encodedImage(filledImage(64, 64, Qt::red), "png")));
  ASSERT_TRUE(GlimraTest::writeAll(path("a.jpg"), encodedImage(filledImage(64, 64, Qt::red), "jpg")));
  ASSERT_TRUE(GlimraTest::writeAll(path("a.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" "
                                                  "height=\"64\"><rect width=\"9\" height=\"9\"/></svg>"));
  std::atomic<bool> cancel{false};
  for (const char* name : {"a.png", "a.jpg", "a.svg"})
  {
    SCOPED_TRACE(name);
    cancel = false;
    const auto whole = BoundedImageReader::decode(path(name), 1 << 20, &cancel);
    ASSERT_TRUE(whole) << whole.error().toStdString();
    EXPECT_EQ(whole->size(), QSize(64, 64));
    cancel = true;
    const auto cancelled = BoundedImageReader::decode(path(name), 1 << 20, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Decoding was cancelled");
  }
}
