// ServerMipmapHandlerTest.cpp - the mipmap service on images and PDF pages
// made at test time: the info and level requests, level sizes and formats
// (checked with webpinfo), and files that are broken or hostile, whose
// failures are remembered for a while.
#include "assets/ServerMipmapHandlerTestSupport.hpp"

#include <TestSupport/HostileFiles.hpp>

#include <QtCore/QFileInfo>

namespace ServerMipmapHandlerTests
{
  TEST(ServerMipmapHandler, MaxLevelForSize)
  {
    const struct
    {
      QSize size;
      uint32_t level;
    } cases[] = {
      {{1000, 800}, 3},  {{128, 128}, 0},     {{129, 129}, 1}, {{129, 1}, 0}, {{4000, 2}, 1},
      {{1447, 2048}, 4}, {{20000, 10000}, 8}, {{1, 1}, 0},     {{-1, -1}, 0}, {{256, 3}, 1},
    };
    for (const auto& c : cases)
      EXPECT_EQ(ServerMipmapHandler::maxLevelForSize(c.size), c.level) << c.size.width() << "x" << c.size.height();
  }

  // Images of several formats: the info, the format and size of every level,
  // and webp levels that webpinfo accepts at the expected size.
  TEST_F(MipmapHandlerTest, ImageLevels)
  {
    struct Case
    {
      const char* name;
      QImage image;
      const char* format;
      /// Expected formats of the levels, level 0 first; "copy" is a byte copy
      /// of the source.
      std::vector<QByteArray> levels;
      uint32_t page = 0;
    };
    const std::vector<Case> cases = {
      {"photo.png", pattern(1000, 800), "png", {"webp", "webp", "webp", "webp"}},
      {"photo.jpg", pattern(1000, 800), "jpg", {"webp", "webp", "webp", "webp"}},
      {"thin.png", pattern(129, 1), "png", {"webp"}},
      {"flat.png", pattern(4000, 2), "png", {"webp", "webp"}},
      {"already.webp", pattern(300, 200), "webp", {"copy", "webp", "webp"}},
      {"wide.png", pattern(16384, 100), "png", {"copy", "webp", "webp", "webp", "webp", "webp", "webp"}},
      {"wide.bmp", pattern(16384, 100), "bmp", {"jpeg", "webp", "webp", "webp", "webp", "webp", "webp"}},
      {"wide-alpha.tif",
       pattern(16384, 100, QImage::Format_ARGB32),
       "tif",
       {"png", "webp", "webp", "webp", "webp", "webp", "webp"}},
      // An image asked for as page 2 is measured as one page and gets files
      // of its own under page index 2.
      {"page2.png", pattern(300, 300), "png", {"webp", "webp", "webp"}, 2},
    };
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      const QString source = saveImage(QString::fromLatin1(c.name), c.image, c.format);
      const QByteArray hash = hashOf(QString::fromLatin1(c.name));
      const auto measured = info(source, hash, c.page);
      ASSERT_TRUE(measured.value) << measured.error;
      EXPECT_EQ(measured.value->resolution, c.image.size());
      EXPECT_EQ(measured.value->pages, 1u);
      ASSERT_EQ(measured.value->maxLevel + 1, c.levels.size());

      const auto top = level(source, hash, 0, c.page);
      ASSERT_TRUE(top.value) << top.error;
      EXPECT_EQ(*top.value, handler->cache().absoluteFilename(hash, c.page, 0));
      EXPECT_FALSE(QFileInfo::exists(*top.value + ".part"));
      for (uint32_t i = 0; i < c.levels.size(); ++i)
      {
        SCOPED_TRACE(i);
        const auto got = level(source, hash, i, c.page);
        ASSERT_TRUE(got.value) << got.error;
        const QSize expected(c.image.width() >> i, c.image.height() >> i);
        if (c.levels[i] == "copy")
        {
          EXPECT_EQ(readAll(*got.value), readAll(source));
          continue;
        }
        const auto [format, size] = probe(*got.value);
        EXPECT_EQ(format, c.levels[i]);
        EXPECT_EQ(size, expected);
        if (format == "webp")
        {
          EXPECT_EQ(webpinfo(*got.value), expected);
        }
      }
      const auto above = level(source, hash, uint32_t(c.levels.size()), c.page);
      EXPECT_EQ(above.kind, "invalid_argument");
      EXPECT_EQ(above.error, "Invalid mipmap level");
      if (c.page != 0)
      {
        EXPECT_FALSE(QFileInfo::exists(handler->cache().absoluteFilename(hash, 0, 0)));
      }
    }
    EXPECT_EQ(handler->statistics().scans, cases.size());
    EXPECT_EQ(handler->statistics().generations, cases.size());
  }

  // PDF pages fitted into the 2048-pixel square: an upright A4 page, the same
  // file turned with qpdf, a page of another size, and an encrypted copy that
  // opens without a password.
  TEST_F(MipmapHandlerTest, PdfLevels)
  {
    const QString plain = file(QStringLiteral("plain.pdf"));
    writePdf(plain, {QSizeF(595, 842), QSizeF(400, 200)});
    const QString turned = file(QStringLiteral("turned.pdf"));
    ASSERT_TRUE(run(QStringLiteral("/usr/bin/qpdf"), {QStringLiteral("--rotate=+90"), plain, turned}));
    const QString locked = file(QStringLiteral("locked.pdf"));
    ASSERT_TRUE(run(QStringLiteral("/usr/bin/qpdf"), {QStringLiteral("--encrypt"), QString(), QStringLiteral("owner"),
                                                      QStringLiteral("256"), QStringLiteral("--"), plain, locked}));
    const struct
    {
      QString path;
      uint32_t page;
      QSize size;
      uint32_t maxLevel;
    } cases[] = {
      {plain, 0, {1447, 2048}, 4},
      {plain, 1, {2048, 1024}, 4},
      {turned, 0, {2048, 1447}, 4},
      {locked, 0, {1447, 2048}, 4},
    };
    for (const auto& c : cases)
    {
      SCOPED_TRACE(QStringLiteral("%1 page %2").arg(QFileInfo(c.path).fileName()).arg(c.page).toStdString());
      const QByteArray hash = hashOf(c.path);
      const auto measured = info(c.path, hash, c.page);
      ASSERT_TRUE(measured.value) << measured.error;
      EXPECT_EQ(measured.value->resolution, c.size);
      EXPECT_EQ(measured.value->pages, 2u);
      EXPECT_EQ(measured.value->maxLevel, c.maxLevel);
      for (uint32_t i = 0; i <= c.maxLevel; ++i)
      {
        const auto got = level(c.path, hash, i, c.page);
        ASSERT_TRUE(got.value) << got.error;
        const QSize expected(c.size.width() >> i, c.size.height() >> i);
        EXPECT_EQ(webpinfo(*got.value), expected) << "level " << i;
        EXPECT_FALSE(QFileInfo::exists(*got.value + ".part"));
      }
      // The rendering is on white: the page's corner is opaque white.
      const QImage top(handler->cache().absoluteFilename(hash, c.page, 0));
      EXPECT_EQ(top.pixel(top.width() - 1, top.height() - 1), 0xFFFFFFFFu);
    }
  }

  // Files that are not what their names say, truncated and hostile files: the
  // asset fails with its message, the failure is remembered, and the service
  // goes on serving other assets.
  TEST_F(MipmapHandlerTest, BrokenAndHostileFiles)
  {
    const QString plain = file(QStringLiteral("plain.pdf"));
    writePdf(plain, {QSizeF(595, 842)});
    const QByteArray pdf = readAll(plain);
    QByteArray png;
    {
      const QString p = saveImage(QStringLiteral("ok.png"), pattern(1000, 800), "png");
      png = readAll(p);
    }
    // A PNG header of 100,000 by 100,000 pixels (its checksum mended): far
    // beyond the pixel limit.
    const QByteArray huge = TestSupport::pngDeclaring(png, 100000, 100000);

    const struct
    {
      const char* name;
      QByteArray bytes;
      uint32_t page;
      /// Error of the info request (empty: the scan succeeds).
      std::string infoError;
      /// Start of the error of a level-0 request.
      std::string levelError;
    } cases[] = {
      {"text.pdf", "This is only text, not a document.\n", 0, "Not supported", "Not supported"},
      {"empty.png", "", 0, "Not supported", "Not supported"},
      {"beyond.pdf", pdf, 1, "Not supported", "Not supported"},
      {"cut.pdf", pdf.left(pdf.size() / 3), 0, "Not supported", "Not supported"},
      {"huge.png", huge, 0, "Image of 100000 by 100000 pixels is larger than the limit of 67108864 pixels",
       "Image of 100000 by 100000 pixels"},
      {"cut.png", png.left(png.size() / 2), 0, "", "Failed to generate preview of the asset: Failed to decode "},
    };
    for (const auto& c : cases)
    {
      SCOPED_TRACE(c.name);
      const QString path = file(QString::fromLatin1(c.name));
      {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
      }
      const QByteArray hash = hashOf(path);
      const auto measured = info(path, hash, c.page);
      if (c.infoError.empty())
      {
        EXPECT_TRUE(measured.value) << measured.error;
      }
      else
      {
        EXPECT_EQ(measured.kind, "runtime_error");
        EXPECT_EQ(measured.error, c.infoError);
      }
      const auto got = level(path, hash, 0, c.page);
      EXPECT_EQ(got.kind, "runtime_error");
      EXPECT_EQ(got.error.substr(0, c.levelError.size()), c.levelError) << got.error;
      // Remembered: asked again, the same text without a new scan.
      const uint64_t scans = handler->statistics().scans;
      const auto again = level(path, hash, 0, c.page);
      EXPECT_EQ(again.error, got.error);
      EXPECT_EQ(handler->statistics().scans, scans);
      EXPECT_FALSE(QFileInfo::exists(handler->cache().absoluteFilename(hash, c.page, 0)));
    }
    // Still serving.
    const QString ok = file(QStringLiteral("ok.png"));
    const auto fine = level(ok, hashOf(ok), 3);
    ASSERT_TRUE(fine.value) << fine.error;
    EXPECT_EQ(webpinfo(*fine.value), QSize(125, 100));
  }

  // A remembered failure is forgotten after the configured time: with no
  // memory at all the next request scans again (and succeeds once the file is
  // mended).
  TEST_F(MipmapHandlerTest, FailuresAreForgottenAfterTheirTime)
  {
    const QString path = file(QStringLiteral("later.png"));
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("not yet an image");
    }
    const QByteArray hash = hashOf(path);
    EXPECT_EQ(info(path, hash).error, "Not supported");
    EXPECT_EQ(info(path, hash).error, "Not supported");
    EXPECT_EQ(handler->statistics().scans, 1u);

    QFile::remove(path);
    saveImage(QStringLiteral("later.png"), pattern(300, 200), "png");
    auto limits = handler->limits();
    limits.failureMemory = std::chrono::milliseconds(0);
    handler->setLimits(limits);
    const auto measured = info(path, hash);
    ASSERT_TRUE(measured.value) << measured.error;
    EXPECT_EQ(measured.value->resolution, QSize(300, 200));
    EXPECT_EQ(handler->statistics().scans, 2u);
  }
} // namespace ServerMipmapHandlerTests
