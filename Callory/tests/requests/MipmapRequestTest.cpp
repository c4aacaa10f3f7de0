// MipmapRequestTest.cpp - mipmap information and level files over real HTTP,
// in both storage modes, of a PNG and a PDF made at test time and uploaded by
// the owner's engine client: the information's size, pages and highest level,
// each level's file served from the "system/mipmap-cache-directory" folder
// (where the request leaves it), a level above the highest refused, twenty
// concurrent requests of a new page answered by one generation, a level file
// that disappeared made again, and assets of other canvases, unverified, not
// decodable or whose store file leads out of the store refused.
#include "requests/AssetRequestSupport.hpp"

#include <Tandel/assets/ServerMipmapCache.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>
#include <Tandel/base/Settings.hpp>

#include <Async/ScopeGuard.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <unistd.h>

using namespace CalloryAssetTest;

namespace
{
  class MipmapRequestTest : public AssetRequestFixture
  {
  protected:
    static QByteArray infoPath(const QByteArray& hex, int page = -1)
    {
      return "/api/v1/mipmaps/" + hex + (page >= 0 ? "?page=" + QByteArray::number(page) : QByteArray());
    }
    static QByteArray levelPath(const QByteArray& hex, uint32_t level, int page = -1)
    {
      return "/api/v1/mipmaps/" + hex + '/' + QByteArray::number(level) +
             (page >= 0 ? "?page=" + QByteArray::number(page) : QByteArray());
    }

    Tandel::ServerMipmapHandler& mipmaps() { return *server->tandel().mipmapHandler(); }

    /// The canonical cache folder of the running server.
    QString cacheFolder() const { return QFileInfo(server->tandel().settings().mipmapCacheDir()).canonicalFilePath(); }

    /// Where the cache keeps the level file of (hash, page, level).
    QString levelFile(const QByteArray& hex, uint32_t page, uint32_t level)
    {
      return mipmaps().cache().absoluteFilename(QByteArray::fromHex(hex), page, level);
    }

    /// The information answer as (width, height, max level, pages); -1s when
    /// the answer was not a 200 with an object.
    std::tuple<int, int, int, int> info(const QByteArray& hex, int page = -1)
    {
      const HttpReply reply = getAsset(infoPath(hex, page), canvasA);
      EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
      if (reply.status != 200)
        return {-1, -1, -1, -1};
      EXPECT_EQ(reply.headers.value("cache-control"), QByteArray(ImmutableCaching));
      EXPECT_EQ(reply.headers.value("content-type"), QByteArray("application/json"));
      const QJsonObject object = reply.json().object();
      const QJsonObject resolution = object.value(QStringLiteral("resolution")).toObject();
      EXPECT_EQ(object.size(), 3) << reply.body.toStdString();
      return {resolution.value(QStringLiteral("width")).toInt(-1), resolution.value(QStringLiteral("height")).toInt(-1),
              object.value(QStringLiteral("max_level")).toInt(-1), object.value(QStringLiteral("pages")).toInt(-1)};
    }

    /// Fetches every level 0 to `maxLevel` of the page and checks it against
    /// its file in the cache folder and its expected size.
    void expectLevels(const QByteArray& hex, uint32_t page, const QSize& size, uint32_t maxLevel)
    {
      for (uint32_t level = 0; level <= maxLevel; ++level)
      {
        SCOPED_TRACE("level " + std::to_string(level));
        const HttpReply reply = getAsset(levelPath(hex, level, int(page)), canvasA);
        ASSERT_EQ(reply.status, 200) << reply.body.left(200).toStdString();
        EXPECT_EQ(reply.headers.value("cache-control"), QByteArray(ImmutableCaching));
        const QString file = levelFile(hex, page, level);
        EXPECT_TRUE(QFileInfo(file).canonicalFilePath().startsWith(cacheFolder() + QLatin1Char('/')))
          << file.toStdString();
        ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
        EXPECT_TRUE(reply.body == readFile(file));
        EXPECT_EQ(QImage::fromData(reply.body).size(), QSize(size.width() >> level, size.height() >> level));
      }
    }
  };

  TEST_P(MipmapRequestTest, PngInformationAndLevelFiles)
  {
    const QSize size(1000, 600);
    const QByteArray hex = upload(canvasA, pngBytes(size), QStringLiteral("picture.png"), ItemKind::Image);
    ASSERT_FALSE(hex.isEmpty());
    const uint32_t maxLevel = Tandel::ServerMipmapHandler::maxLevelForSize(size);
    ASSERT_GE(maxLevel, 2u);
    EXPECT_EQ(info(hex), std::make_tuple(1000, 600, int(maxLevel), 1));
    // Upper-case hexadecimal names the same asset.
    EXPECT_EQ(info(hex.toUpper()), std::make_tuple(1000, 600, int(maxLevel), 1));
    expectLevels(hex, 0, size, maxLevel);

    const HttpReply above = getAsset(levelPath(hex, maxLevel + 1), canvasA);
    EXPECT_EQ(above.status, 400);
    EXPECT_EQ(above.message(), QStringLiteral("Invalid mipmap level"));
    EXPECT_FALSE(above.headers.contains("cache-control"));
  }

  TEST_P(MipmapRequestTest, PdfPagesInformationAndLevelFiles)
  {
    const QByteArray hex =
      upload(canvasA, pdfBytes({QSizeF(842, 595), QSizeF(595, 842)}), QStringLiteral("slides.pdf"), ItemKind::Pdf);
    ASSERT_FALSE(hex.isEmpty());
    // Each page is fitted so that its longer side is the raster resolution.
    const int side = server->tandel().settings().pdfResolution();
    const int shorter = qRound(595.0 * side / 842.0);
    const uint32_t maxLevel = Tandel::ServerMipmapHandler::maxLevelForSize(QSize(side, shorter));
    EXPECT_EQ(info(hex), std::make_tuple(side, shorter, int(maxLevel), 2));
    EXPECT_EQ(info(hex, 1), std::make_tuple(shorter, side, int(maxLevel), 2));
    expectLevels(hex, 1, QSize(shorter, side), maxLevel);
    // Page 0's levels are made on their own first request.
    EXPECT_FALSE(QFileInfo::exists(levelFile(hex, 0, 0)));
    const HttpReply first = getAsset(levelPath(hex, 0, 0), canvasA);
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(QFileInfo::exists(levelFile(hex, 0, 0)));
  }

  TEST_P(MipmapRequestTest, TwentyConcurrentRequestsOfANewPageGenerateOnce)
  {
    const QByteArray hex = upload(canvasA, pngBytes(QSize(900, 700), 3), QStringLiteral("busy.png"), ItemKind::Image);
    ASSERT_FALSE(hex.isEmpty());
    const Tandel::ServerMipmapHandler::Statistics before = mipmaps().statistics();
    std::vector<std::unique_ptr<CalloryTest::PendingReply>> pending;
    for (int i = 0; i < 20; ++i)
      pending.push_back(startRequest(assetCall(levelPath(hex, uint32_t(i % 3)), canvasA)));
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& reply : pending)
        if (!reply->done())
          return false;
      return true;
    }));
    for (int i = 0; i < 20; ++i)
    {
      const HttpReply reply = pending[size_t(i)]->reply();
      EXPECT_EQ(reply.status, 200) << i << ": " << reply.body.left(200).toStdString();
      EXPECT_TRUE(reply.body == readFile(levelFile(hex, 0, uint32_t(i % 3)))) << i;
    }
    const Tandel::ServerMipmapHandler::Statistics after = mipmaps().statistics();
    EXPECT_EQ(after.scans - before.scans, 1u);
    EXPECT_EQ(after.generations - before.generations, 1u);
  }

  TEST_P(MipmapRequestTest, SmallImageHasOnlyLevelZero)
  {
    const QByteArray hex = upload(canvasA, pngBytes(QSize(120, 90), 4), QStringLiteral("small.png"), ItemKind::Image);
    ASSERT_FALSE(hex.isEmpty());
    EXPECT_EQ(info(hex), std::make_tuple(120, 90, 0, 1));
    EXPECT_EQ(getAsset(levelPath(hex, 0), canvasA).status, 200);
    const HttpReply above = getAsset(levelPath(hex, 1), canvasA);
    EXPECT_EQ(above.status, 400);
    EXPECT_EQ(above.message(), QStringLiteral("Invalid mipmap level"));
  }

  TEST_P(MipmapRequestTest, LevelFileLeftInTheCacheAndMadeAgainWhenGone)
  {
    const QByteArray hex = upload(canvasA, pngBytes(QSize(640, 480), 5), QStringLiteral("again.png"), ItemKind::Image);
    ASSERT_FALSE(hex.isEmpty());
    const QString file = levelFile(hex, 0, 1);
    EXPECT_FALSE(QFileInfo::exists(file));
    const HttpReply first = getAsset(levelPath(hex, 1), canvasA);
    ASSERT_EQ(first.status, 200);
    // The request leaves its level file in the cache folder.
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_TRUE(QFileInfo(file).canonicalFilePath().startsWith(cacheFolder() + QLatin1Char('/')));
    const uint64_t generations = mipmaps().statistics().generations;

    ASSERT_TRUE(QFile::remove(file));
    const HttpReply again = getAsset(levelPath(hex, 1), canvasA);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_TRUE(again.body == readFile(file));
    // Made again from the stored level 0 (lossy), so of the same size, not
    // necessarily of the same bytes.
    EXPECT_EQ(QImage::fromData(again.body).size(), QSize(320, 240));
    EXPECT_EQ(mipmaps().statistics().generations, generations + 1);
  }

  TEST_P(MipmapRequestTest, OtherCanvasUnverifiedAndUndecodableAreRefused)
  {
    // All uploads come before the first request: the REST core's copy of
    // canvas A is then opened with every asset in it.
    const QByteArray other = upload(canvasB, pngBytes(QSize(300, 200), 6), QStringLiteral("b.png"), ItemKind::Image);
    const QByteArray hex = upload(canvasA, pngBytes(QSize(300, 200), 7), QStringLiteral("a.png"), ItemKind::Image);
    const QByteArray junk = upload(canvasA, someBytes(5000, 8), QStringLiteral("junk.bin"));
    ASSERT_FALSE(other.isEmpty());
    ASSERT_FALSE(hex.isEmpty());
    ASSERT_FALSE(junk.isEmpty());

    for (const QByteArray& path : {infoPath(other), levelPath(other, 0)})
    {
      const HttpReply reply = getAsset(path, canvasA);
      EXPECT_EQ(reply.status, 404) << path.toStdString();
      EXPECT_EQ(reply.message(), QStringLiteral("Asset not found"));
    }
    EXPECT_EQ(getAsset(infoPath(other), canvasB).status, 200);

    storedItem(hex)->verified = false;
    const HttpReply unverified = getAsset(levelPath(hex, 0), canvasA);
    EXPECT_EQ(unverified.status, 404);
    EXPECT_EQ(unverified.message(), QStringLiteral("Asset not found"));
    storedItem(hex)->verified = true;
    EXPECT_EQ(getAsset(levelPath(hex, 0), canvasA).status, 200);

    // Neither an image nor a PDF: the client's file, 422 with the service's
    // own message.
    const HttpReply undecodable = getAsset(infoPath(junk), canvasA);
    EXPECT_EQ(undecodable.status, 422);
    EXPECT_EQ(undecodable.message(), QStringLiteral("Not supported"));
  }

  // A picture over the pixel limit of the readers answers 413 with the
  // limit's reason, its info and its levels alike.
  TEST_P(MipmapRequestTest, PictureOverThePixelLimitAnswers413)
  {
    const QByteArray hex = upload(canvasA, pngBytes(QSize(300, 200), 11), QStringLiteral("wide.png"), ItemKind::Image);
    ASSERT_FALSE(hex.isEmpty());
    const Tandel::ServerMipmapHandler::Limits before = mipmaps().limits();
    const auto restore = Async::makeGuard([&] { mipmaps().setLimits(before); });
    Tandel::ServerMipmapHandler::Limits small = before;
    small.maxPixels = 1000;
    mipmaps().setLimits(small);
    for (const QByteArray& path : {infoPath(hex), levelPath(hex, 0)})
    {
      const HttpReply reply = getAsset(path, canvasA);
      EXPECT_EQ(reply.status, 413) << path.toStdString();
      EXPECT_EQ(reply.message(), QStringLiteral("Image of 300 by 200 pixels is larger than the limit of 1000 pixels"))
        << path.toStdString();
    }
  }

  // A JPEG whose header names 65535 by 65535 pixels (the largest a JPEG can
  // name, more than its decoder reads a side): answered 413 with the size
  // and the limit, never "Not supported".
  TEST_P(MipmapRequestTest, JpegOfTheLargestSizeAnswersThePixelLimit)
  {
    QImage image(QSize(16, 16), QImage::Format_RGB32);
    image.fill(qRgb(10, 200, 30));
    QByteArray bytes;
    {
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      ASSERT_TRUE(image.save(&buffer, "JPEG"));
    }
    // The frame header (FFC0: length, precision, height, width) names the
    // largest size instead.
    const qsizetype frame = bytes.indexOf(QByteArray("\xFF\xC0", 2));
    ASSERT_GT(frame, 0);
    for (int at : {5, 6, 7, 8})
      bytes[int(frame + at)] = char(0xFF);
    const QByteArray hex = upload(canvasA, bytes, QStringLiteral("huge.jpg"), ItemKind::Image);
    ASSERT_FALSE(hex.isEmpty());
    for (const QByteArray& path : {infoPath(hex), levelPath(hex, 0)})
    {
      const HttpReply reply = getAsset(path, canvasA);
      EXPECT_EQ(reply.status, 413) << path.toStdString() << " " << reply.body.toStdString();
      EXPECT_TRUE(reply.message().contains(QStringLiteral("65535 by 65535 pixels"))) << reply.body.toStdString();
    }
  }

  // A store file that leads out of the store is neither rendered nor its
  // levels served: the source passes the same check as a download.
  TEST_P(MipmapRequestTest, SourceLeadingOutOfTheStoreIsNotRendered)
  {
    const QByteArray hex =
      upload(canvasA, pngBytes(QSize(400, 300), 9), QStringLiteral("planted.png"), ItemKind::Image);
    ASSERT_FALSE(hex.isEmpty());
    const QString stored = storedItem(hex)->filePath;
    const QString outside = server->dir.filePath(QStringLiteral("outside-picture.png"));
    {
      QFile file(outside);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(pngBytes(QSize(500, 500), 10));
    }
    ASSERT_TRUE(QFile::remove(stored));
    ASSERT_EQ(::symlink(outside.toUtf8().constData(), stored.toUtf8().constData()), 0);

    TestSupport::LogCapture log;
    const uint64_t scans = mipmaps().statistics().scans;
    for (const QByteArray& path : {infoPath(hex), levelPath(hex, 0)})
    {
      const HttpReply reply = getAsset(path, canvasA);
      EXPECT_EQ(reply.status, 404) << path.toStdString();
      EXPECT_EQ(reply.message(), QStringLiteral("Asset not found"));
    }
    EXPECT_EQ(mipmaps().statistics().scans, scans);
    EXPECT_FALSE(QFileInfo::exists(levelFile(hex, 0, 0)));
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    ASSERT_EQ(errors.size(), 2) << log.texts().join(QLatin1Char('\n')).toStdString();
    for (const QString& error : errors)
    {
      EXPECT_TRUE(error.startsWith(QStringLiteral("ServedFiles::checkedPath # "))) << error.toStdString();
      EXPECT_TRUE(error.contains(QString::fromLatin1(hex))) << error.toStdString();
      EXPECT_TRUE(error.contains(QString::fromUtf8(canvasA))) << error.toStdString();
    }
  }

  INSTANTIATE_TEST_SUITE_P(Storage, MipmapRequestTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace
