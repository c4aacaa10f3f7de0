// ServerMipmapHostileImageTest.cpp - uploads made to leak files into a
// preview or to cost the decoder seconds and gigabytes: SVGs naming local
// files, small files declaring huge sizes, and formats the product does not
// offer.
#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Async/Future.hpp>

#include <TestSupport/HostileFiles.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace HostileMipmapTest
{
  using Tandel::ServerMipmapHandler;

  /// The value, or "error: <text>".
  template <typename T>
  std::string settle(Async::Future<T>&& future, T& value)
  {
    future.wait(std::chrono::seconds(120));
    if (!future.isReady())
      return "error: not ready";
    auto& result = future.result();
    if (result.hasValue())
    {
      value = result.value();
      return {};
    }
    try
    {
      result.exception().throw_exception();
    }
    catch (const std::exception& e)
    {
      return std::string("error: ") + e.what();
    }
    return "error: unknown";
  }

  class Fixture : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      TandelTest::ensureBackgroundWorkers();
      ASSERT_TRUE(dir.isValid());
      handler = std::make_unique<ServerMipmapHandler>(dir.filePath(QStringLiteral("cache")), uint64_t(1) << 32, 2048,
                                                      QSet<QByteArray>());
    }

    QString write(const QString& name, const QByteArray& bytes)
    {
      const QString path = dir.filePath(name);
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
      return path;
    }

    static QByteArray hashOf(const QString& name)
    {
      return QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
    }

    QTemporaryDir dir;
    std::unique_ptr<ServerMipmapHandler> handler;
  };
}

using ServerMipmapHostileImages = HostileMipmapTest::Fixture;

// The preview of an SVG that names a local file (another asset, or any file
// the server can read) shows none of that file's pixels.
TEST_F(ServerMipmapHostileImages, SvgPreviewShowsNoLocalFile)
{
  const QString secret = dir.filePath(QStringLiteral("secret.png"));
  ASSERT_TRUE(TestSupport::filledImage(64, 64, QColor(0, 255, 0)).save(secret));
  const QString svg =
    write(QStringLiteral("leak.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" height=\"64\">"
                                      "<rect width=\"64\" height=\"32\" fill=\"#ff0000\"/>"
                                      "<image width=\"64\" height=\"64\" xlink:href=\"" +
                                        secret.toUtf8() + "\"/></svg>");
  QString level;
  ASSERT_EQ(HostileMipmapTest::settle(handler->mipmapLevel(svg, hashOf("leak"), 0, 0), level), "");
  const QImage preview = QImage(level).convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(preview.size(), QSize(64, 64));
  // The document's own shape is drawn (the level is lossy webp).
  EXPECT_GT(qRed(preview.pixel(10, 10)), 240);
  EXPECT_LT(qGreen(preview.pixel(10, 10)), 16);
  int green = 0;
  for (int y = 0; y < preview.height(); ++y)
    for (int x = 0; x < preview.width(); ++x)
      green += qAlpha(preview.pixel(x, y)) > 128 && qGreen(preview.pixel(x, y)) > 200 ? 1 : 0;
  EXPECT_EQ(green, 0);
}

namespace
{
  /// A DDS file of DXT1 blocks declaring `width` x `height` pixels and a
  /// full mip chain, with one block of data: a file whose header asks for
  /// far more than it holds.
  QByteArray ddsDeclaring(uint32_t width, uint32_t height)
  {
    QByteArray header(128, '\0');
    const auto put = [&](int at, uint32_t value) { std::memcpy(header.data() + at, &value, 4); };
    std::memcpy(header.data(), "DDS ", 4);
    put(4, 124);
    // Caps, height, width, pixel format, linear size and mip count.
    put(8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000 | 0x80000);
    put(12, height);
    put(16, width);
    put(20, (width + 3) / 4 * 8);
    put(28, 32 - uint32_t(__builtin_clz(std::max(width, height))));
    put(76, 32);
    put(80, 0x4);
    std::memcpy(header.data() + 84, "DXT1", 4);
    put(108, 0x1000 | 0x400000 | 0x8);
    return header + QByteArray(8, '\x55');
  }
}

// Small files that declare huge sizes are answered at once from their
// headers: a PNG beyond the budget is refused with the reason, a JPEG is
// decoded at the eighth within it, a JPEG whose eighth is still too large
// is refused, and formats that are not offered are not supported (a DDS
// mip chain among them: an upload is never given to a DDS decoder).

TEST_F(ServerMipmapHostileImages, DeclaredSizesAndFormatsAreCheckedBeforeDecoding)
{
  auto limits = handler->limits();
  limits.maxPixels = uint64_t(2048) * 2048;
  handler->setLimits(limits);
  const QByteArray png = TestSupport::encodedImage(TestSupport::filledImage(16, 16, Qt::blue), "png");
  const QByteArray jpeg = TestSupport::encodedImage(TestSupport::filledImage(16, 16, Qt::blue), "jpg");
  EXPECT_GT(TestSupport::jpegMarkerAt(jpeg, 0xC0), 0) << "no frame header";
  const struct
  {
    const char* name;
    QByteArray bytes;
    /// Level 0's size, or the error of the asset.
    QSize size;
    std::string error;
  } cases[] = {
    {"huge.png",
     TestSupport::pngDeclaring(png, 16384, 16384),
     {},
     "error: Image of 16384 by 16384 pixels is larger than the limit of 4194304 pixels"},
    {"huge.jpg", TestSupport::jpegDeclaring(jpeg, 16000, 16000), QSize(2000, 2000), ""},
    {"beyond.jpg",
     TestSupport::jpegDeclaring(jpeg, 30000, 30000),
     {},
     "error: Image of 30000 by 30000 pixels is larger than the limit of 4194304 pixels"},
    {"icon.icns", TestSupport::icnsWithOversizedEntry(359), {}, "error: Not supported"},
    {"chain.dds", ddsDeclaring(65536, 65536), {}, "error: Not supported"},
    {"small.dds", ddsDeclaring(4, 4), {}, "error: Not supported"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const QString path = write(QString::fromLatin1(c.name), c.bytes);
    const auto start = std::chrono::steady_clock::now();
    Tandel::ServerMipmapHandler::MipmapInfo info;
    const std::string got = HostileMipmapTest::settle(handler->mipmapInfo(path, hashOf(c.name), 0), info);
    EXPECT_EQ(got, c.error);
    QString level;
    const std::string levelGot = HostileMipmapTest::settle(handler->mipmapLevel(path, hashOf(c.name), 0, 0), level);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (!c.error.empty())
    {
      EXPECT_EQ(levelGot, c.error);
      continue;
    }
    EXPECT_EQ(info.resolution, c.size);
    ASSERT_EQ(levelGot, "");
    EXPECT_EQ(QImage(level).size(), c.size);
  }
}
