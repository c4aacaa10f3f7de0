// WebpWriterTest.cpp - WebP files written with libwebp from an image's rows:
// the bytes Qt's writer gives for the same image and quality, refusals that
// leave no file, and the memory that a large image costs while it is
// encoded.
#include <Glimra/image/WebpWriter.hpp>

#include <TestSupport/PeakResident.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QColorSpace>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using Glimra::WebpWriter;

namespace
{
  /// A pattern that changes in both directions, so that the encoder has
  /// work on every block.
  QImage pattern(int width, int height, QImage::Format format)
  {
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
    {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < width; ++x)
        line[x] = qRgba((x * 7) % 256, (y * 5) % 256, (x * y) % 253, x < width / 3 ? 0 : (x + y) % 256);
    }
    return image.convertToFormat(format);
  }

  QByteArray qtWebp(const QImage& image, int quality)
  {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "webp", quality));
    return buffer.data();
  }

  QByteArray readAll(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
}

// Every format the mipmap levels come in gives the bytes of Qt's writer:
// the decoded levels of uploads (RGB32, ARGB32 with and without
// transparency, grey, palette), rendered PDF pages (ARGB32, opaque), and an
// image with an ICC profile.
TEST(WebpWriter, WritesTheBytesOfQtsWriter)
{
  QTemporaryDir dir;
  QImage withProfile = pattern(120, 80, QImage::Format_RGB32);
  withProfile.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
  QImage opaqueArgb = pattern(333, 211, QImage::Format_RGB32).convertToFormat(QImage::Format_ARGB32);
  const struct
  {
    const char* name;
    QImage image;
    int quality;
  } cases[] = {
    {"rgb32", pattern(333, 211, QImage::Format_RGB32), 85},
    {"argb32 with transparency", pattern(257, 129, QImage::Format_ARGB32), 85},
    {"argb32 opaque", opaqueArgb, 85},
    {"premultiplied", pattern(64, 48, QImage::Format_ARGB32_Premultiplied), 85},
    {"grey", pattern(101, 77, QImage::Format_Grayscale8), 85},
    {"rgb888", pattern(90, 60, QImage::Format_RGB888), 85},
    {"palette", pattern(40, 40, QImage::Format_RGB32).convertToFormat(QImage::Format_Indexed8), 85},
    {"icc profile", withProfile, 85},
    {"low quality", pattern(128, 128, QImage::Format_RGB32), 10},
    {"one pixel", pattern(1, 1, QImage::Format_RGB32), 85},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    ASSERT_TRUE(WebpWriter::write(c.image, path, c.quality));
    const QByteArray written = readAll(path);
    EXPECT_TRUE(written.startsWith("RIFF"));
    EXPECT_EQ(written, qtWebp(c.image, c.quality));
    QImageReader reader(path);
    EXPECT_EQ(reader.format(), "webp");
    EXPECT_EQ(reader.read().size(), c.image.size());
  }
}

// What cannot be written as lossy WebP is refused, and no file is left.
TEST(WebpWriter, RefusalsLeaveNoFile)
{
  QTemporaryDir dir;
  const QImage small = pattern(16, 16, QImage::Format_RGB32);
  const struct
  {
    const char* name;
    QImage image;
    int quality;
    QString path;
  } cases[] = {
    {"null image", QImage(), 85, dir.filePath("null")},
    {"wider than 16383", QImage(16384, 1, QImage::Format_RGB32), 85, dir.filePath("wide")},
    {"higher than 16383", QImage(1, 16384, QImage::Format_RGB32), 85, dir.filePath("high")},
    {"quality 100", small, 100, dir.filePath("lossless")},
    {"negative quality", small, -1, dir.filePath("negative")},
    {"folder missing", small, 85, dir.filePath("missing/file")},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WebpWriter::write(c.image, c.path, c.quality));
    EXPECT_FALSE(QFile::exists(c.path));
  }
}

// A large level costs a fraction of its own size while it is encoded in
// the low-memory mode (libwebp's YUV picture and no token buffer); Qt's
// writer costs several times the image, in copies of it. The file decodes
// to the pixels of Qt's file within the noise of lossy coding.
TEST(WebpWriter, LargeImagesCostLessThanTheirSize)
{
  QTemporaryDir dir;
  const QImage image = pattern(5000, 3600, QImage::Format_RGB32);
  const uint64_t imageBytes = uint64_t(image.sizeInBytes());
  TestSupport::resetPeakResident();
  const uint64_t before = TestSupport::peakResidentBytes();
  ASSERT_GT(before, 0u) << "no peak resident size here";
  ASSERT_TRUE(WebpWriter::write(image, dir.filePath("large"), 85, WebpWriter::Coder::LowMemory));
  [[maybe_unused]] const uint64_t cost = TestSupport::peakResidentBytes() - before;
  // The YUV picture alone is three eighths of the image; Qt's writer costs
  // about four times the image.
  // Not under the thread checker: its allocator keeps caches and shadow
  // memory for every thread that touches a buffer.
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(cost, imageBytes * 3 / 4) << "the encoding cost " << (cost >> 20) << " MB beside an image of "
                                      << (imageBytes >> 20) << " MB";
#endif

  ASSERT_TRUE(image.save(dir.filePath("qt"), "webp", 85));
  // Mean absolute difference per channel from the image, of each decode.
  const auto error = [&](const QString& file) {
    const QImage decoded = QImage(file).convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(decoded.size(), image.size());
    if (decoded.size() != image.size())
      return 255.0;
    uint64_t difference = 0;
    for (int y = 0; y < image.height(); y += 7)
    {
      const auto* a = reinterpret_cast<const QRgb*>(decoded.constScanLine(y));
      const auto* b = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x)
        difference += uint64_t(std::abs(qRed(a[x]) - qRed(b[x])) + std::abs(qGreen(a[x]) - qGreen(b[x])) +
                               std::abs(qBlue(a[x]) - qBlue(b[x])));
    }
    return double(difference) / (3.0 * double(image.width()) * double((image.height() + 6) / 7));
  };
  const double mine = error(dir.filePath("large"));
  const double qt = error(dir.filePath("qt"));
  EXPECT_LE(mine, qt * 1.05 + 0.1) << "error " << mine << " beside Qt's " << qt;
  const qint64 mineBytes = QFile(dir.filePath("large")).size();
  const qint64 qtBytes = QFile(dir.filePath("qt")).size();
  EXPECT_LT(std::abs(mineBytes - qtBytes), qtBytes / 20) << mineBytes << " bytes beside " << qtBytes;
}

// Transparent rows go to libwebp as they are: no copy of the image in
// 32-bit RGBA and none in libwebp's ARGB form, which Qt's writer makes
// (the alpha plane's coder costs both the same), for the same bytes.
TEST(WebpWriter, TransparentRowsAreNotCopied)
{
  QTemporaryDir dir;
  const QImage image = pattern(3000, 2000, QImage::Format_ARGB32);
  const uint64_t imageBytes = uint64_t(image.sizeInBytes());
  const auto cost = [](const std::function<bool()>& write) {
    TestSupport::resetPeakResident();
    const uint64_t before = TestSupport::peakResidentBytes();
    EXPECT_TRUE(write());
    const uint64_t after = TestSupport::peakResidentBytes();
    return after > before ? after - before : 0;
  };
  const uint64_t mine = cost([&] { return WebpWriter::write(image, dir.filePath("mine"), 85); });
  const uint64_t qt = cost([&] { return image.save(dir.filePath("qt"), "webp", 85); });
  EXPECT_EQ(readAll(dir.filePath("mine")), readAll(dir.filePath("qt")));
  // The checkers' own bookkeeping (the address checker's quarantine of
  // freed blocks) is in the resident size too.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  ASSERT_GT(TestSupport::peakResidentBytes(), 0u) << "no peak resident size here";
  EXPECT_LT(mine + imageBytes / 2, qt) << "mine " << (mine >> 20) << " MB, Qt's " << (qt >> 20) << " MB for "
                                       << (imageBytes >> 20) << " MB of rows";
#endif
}
