// UploadReaderRowsTest.cpp - the memory files that carry an upload reader's
// image rows to the server: the server maps only a file sealed against every
// change and of exactly the size the answer gives, the mapping goes with the
// image, and decoded and rendered images arrive with the pixels of an
// in-process decode.
#include <Pdf/UploadReaderPool.hpp>
#include <Pdf/UploadReaderProtocol.hpp>

#include "TestPdf.hpp"

#include <Glimra/image/BoundedImageReader.hpp>
#include <TestSupport/HostileFiles.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

using Pdf::UploadReaderPool;
namespace detail = Pdf::detail;

namespace
{
  /// Mappings of the rows' memory files in this process.
  int rowMappings()
  {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
      return -1;
    return int(maps.readAll().count("memfd:upload-rows"));
  }

  /// A memory file of `bytes` bytes filled with `fill`, sealed with `seals`.
  int memoryFile(size_t bytes, char fill, int seals)
  {
    const int file = ::memfd_create("upload-rows", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    std::string data(bytes, fill);
    if (file < 0 || ::write(file, data.data(), data.size()) != ssize_t(data.size()) ||
        (seals != 0 && ::fcntl(file, F_ADD_SEALS, seals) != 0))
      ADD_FAILURE() << "no memory file: " << std::strerror(errno);
    return file;
  }

  constexpr int s_allSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;
}

// A rows file written by the reader maps on the other side with its
// pixels, read-only, and the mapping goes with the image, which then calls
// back so that the reader may write the file again.
TEST(UploadReaderRows, SealedRowsMapWithTheirPixels)
{
  EXPECT_EQ(detail::rowStride(QImage::Format_RGB888, 33), 100u);
  detail::RowsFile rows = detail::createRowsFile(detail::rowsBytes(33, 7, QImage::Format_RGB888, 100));
  ASSERT_NE(rows.address, nullptr);
  ASSERT_GE(rows.file, 0);
  EXPECT_EQ(rows.length, 700u);
  QImage written(rows.address, 33, 7, 100, QImage::Format_RGB888);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 33; ++x)
      written.setPixel(x, y, qRgb(x * 7, y * 30, 200));
  const QImage expected = written.copy();
  EXPECT_NE(::ftruncate(rows.file, 100), 0) << "the file can still shrink";

  const int before = rowMappings();
  int released = 0;
  {
    QImage mapped = detail::mapSharedRows(rows.file, 33, 7, 100, QImage::Format_RGB888, [&] { ++released; });
    ASSERT_FALSE(mapped.isNull());
    EXPECT_EQ(mapped, expected);
    EXPECT_EQ(rowMappings(), before + 1);
    // The rows are read-only here: a change goes to a copy of its own.
    QImage changed = mapped;
    changed.setPixel(0, 0, qRgb(1, 2, 3));
    EXPECT_EQ(changed.pixel(0, 0), qRgb(1, 2, 3));
    EXPECT_EQ(mapped.pixel(0, 0), expected.pixel(0, 0));
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(rowMappings(), before) << "the mapping outlived its image";
  detail::destroyRowsFile(rows);
  EXPECT_EQ(rows.file, -1);
}

// A file that may still grow or shrink, is not a memory file, or is not of
// exactly the size of the answer's rows is not mapped.
TEST(UploadReaderRows, OnlyExactSealedMemoryFilesAreMapped)
{
  QTemporaryDir dir;
  const QString diskPath = dir.filePath(QStringLiteral("rows"));
  {
    QFile disk(diskPath);
    ASSERT_TRUE(disk.open(QIODevice::WriteOnly));
    disk.write(QByteArray(64 * 4, 'x'));
  }
  const int width = 16;
  const int height = 4;
  const size_t exact = size_t(width) * 4 * size_t(height);
  const struct
  {
    const char* name;
    int file;
    int width;
    uint64_t bytesPerLine;
    QImage::Format format;
  } cases[] = {
    {"not sealed", memoryFile(exact, 'a', 0), width, 64, QImage::Format_ARGB32},
    {"may still shrink", memoryFile(exact, 'a', F_SEAL_GROW | F_SEAL_SEAL), width, 64, QImage::Format_ARGB32},
    {"may still grow", memoryFile(exact, 'a', F_SEAL_SHRINK | F_SEAL_SEAL), width, 64, QImage::Format_ARGB32},
    {"seals may still change", memoryFile(exact, 'a', F_SEAL_SHRINK | F_SEAL_GROW), width, 64, QImage::Format_ARGB32},
    {"shorter than the rows", memoryFile(exact - 1, 'a', s_allSeals), width, 64, QImage::Format_ARGB32},
    {"longer than the rows", memoryFile(exact + 4096, 'a', s_allSeals), width, 64, QImage::Format_ARGB32},
    {"stride not the image's", memoryFile(exact + 4 * size_t(height), 'a', s_allSeals), width, 68,
     QImage::Format_ARGB32},
    {"format not sent", memoryFile(exact, 'a', s_allSeals), width, 64, QImage::Format_Indexed8},
    {"file on disk", ::open(QFile::encodeName(diskPath).constData(), O_RDONLY | O_CLOEXEC), width, 64,
     QImage::Format_ARGB32},
    {"no file", -1, width, 64, QImage::Format_ARGB32},
  };
  const int before = rowMappings();
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(detail::mapSharedRows(c.file, c.width, height, c.bytesPerLine, c.format).isNull());
    if (c.file >= 0)
      ::close(c.file);
  }
  EXPECT_EQ(rowMappings(), before);
  // The exact, sealed file is the one that maps.
  const int good = memoryFile(exact, 'a', s_allSeals);
  EXPECT_FALSE(detail::mapSharedRows(good, width, height, 64, QImage::Format_ARGB32).isNull());
  ::close(good);
}

// Images of every kind a reader answers arrive with the pixels of a decode
// in this process, in the reader's memory file, mapped here while the image
// lives and for the reader's next image afterwards (one mapping, which goes
// with the pool): JPEG and PNG (decoded into the file), a palette and a
// 1-bit PNG (converted first), and a rendered PDF page.
TEST(UploadReaderRows, DecodedAndRenderedImagesArriveInMemoryFiles)
{
  QTemporaryDir dir;
  const int before = rowMappings();
  auto pool = std::make_unique<UploadReaderPool>(UploadReaderPool::Limits());
  QImage colour(301, 97, QImage::Format_ARGB32);
  for (int y = 0; y < colour.height(); ++y)
    for (int x = 0; x < colour.width(); ++x)
      colour.setPixel(x, y, qRgba(x % 256, (y * 3) % 256, (x + y) % 256, 255 - (x % 200)));
  const struct
  {
    const char* name;
    QImage image;
    const char* format;
  } cases[] = {
    {"photo.jpg", colour.convertToFormat(QImage::Format_RGB32), "jpeg"},
    {"grey.jpg", colour.convertToFormat(QImage::Format_Grayscale8), "jpeg"},
    {"alpha.png", colour, "png"},
    {"opaque.png", colour.convertToFormat(QImage::Format_RGB32), "png"},
    {"palette.png", colour.convertToFormat(QImage::Format_Indexed8), "png"},
    {"mono.png", colour.convertToFormat(QImage::Format_Mono), "png"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    ASSERT_TRUE(PdfTest::writeFile(path, TestSupport::encodedImage(c.image, c.format)));
    const auto local = Glimra::BoundedImageReader::decode(path, 1 << 20);
    ASSERT_TRUE(local);
    const auto decoded = pool->decodeImage(path, 1 << 20);
    ASSERT_TRUE(decoded) << decoded.error().text.toStdString();
    EXPECT_EQ(rowMappings(), before + 1);
    EXPECT_EQ(decoded->size(), local->size());
    EXPECT_TRUE(detail::isRowFormat(decoded->format()));
    EXPECT_EQ(decoded->convertToFormat(QImage::Format_ARGB32), local->convertToFormat(QImage::Format_ARGB32));
  }
  EXPECT_EQ(rowMappings(), before + 1);

  const QString pdf = dir.filePath(QStringLiteral("pages.pdf"));
  ASSERT_TRUE(PdfTest::writeFile(pdf, PdfTest::makeFilledPdf(2, 200, 100)));
  {
    const auto rendered = pool->renderPdfPage(pdf, 1, Geomi::SizeT<int>(300, 300), 0xFFFFFFFFu, 1 << 20);
    ASSERT_TRUE(rendered) << rendered.error().text.toStdString();
    EXPECT_EQ(rendered->size(), QSize(300, 150));
    EXPECT_EQ(rendered->format(), QImage::Format_ARGB32);
    EXPECT_EQ(rendered->pixel(150, 75), qRgb(0, 0, 0));
    EXPECT_EQ(rowMappings(), before + 1);
  }
  EXPECT_EQ(rowMappings(), before + 1);
  EXPECT_EQ(pool->statistics().lost, 0u);
  pool.reset();
  EXPECT_EQ(rowMappings(), before);
}

// The mapping of a dropped image serves the next image over the same file,
// with the pixels written since; an image over the file while another is
// held gets a mapping of its own, one mapping at a time is kept, another
// file or the end of the last holder lets it go, and a large one is not kept.
TEST(UploadReaderRows, DroppedMappingServesTheNextImageOfItsFile)
{
  const int before = rowMappings();
  const int width = 16;
  const int height = 4;
  detail::RowsFile rows = detail::createRowsFile(detail::rowsBytes(width, height, QImage::Format_ARGB32, 64));
  detail::RowsFile other = detail::createRowsFile(detail::rowsBytes(width, height, QImage::Format_ARGB32, 64));
  ASSERT_NE(rows.address, nullptr);
  ASSERT_NE(other.address, nullptr);
  const auto paint = [&](detail::RowsFile& file, QRgb colour) {
    QImage(file.address, width, height, 64, QImage::Format_ARGB32).fill(colour);
  };
  auto kept = detail::makeRowsMappings();
  int released = 0;
  const auto map = [&](detail::RowsFile& file) {
    // A descriptor of its own, as each answer brings one.
    const int descriptor = ::dup(file.file);
    QImage image =
      detail::mapSharedRows(descriptor, width, height, 64, QImage::Format_ARGB32, [&] { ++released; }, kept);
    ::close(descriptor);
    return image;
  };

  paint(rows, 0xFF102030);
  const uchar* first = nullptr;
  {
    const QImage image = map(rows);
    ASSERT_FALSE(image.isNull());
    first = image.constBits();
    EXPECT_EQ(image.pixel(5, 2), 0xFF102030u);
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(rowMappings(), before + 3) << "two files, and the kept mapping";

  paint(rows, 0xFF405060);
  {
    const QImage again = map(rows);
    EXPECT_EQ(again.constBits(), first);
    EXPECT_EQ(again.pixel(5, 2), 0xFF405060u);
    const QImage besides = map(rows);
    ASSERT_FALSE(besides.isNull());
    EXPECT_NE(besides.constBits(), first);
    EXPECT_EQ(besides.pixel(5, 2), 0xFF405060u);
    EXPECT_EQ(rowMappings(), before + 4);
  }
  EXPECT_EQ(released, 3);
  EXPECT_EQ(rowMappings(), before + 3) << "one of the two mappings is kept";

  paint(other, 0xFF708090);
  {
    const QImage image = map(other);
    EXPECT_EQ(image.pixel(5, 2), 0xFF708090u);
    EXPECT_EQ(rowMappings(), before + 3) << "the kept mapping of the first file went";
  }
  EXPECT_EQ(rowMappings(), before + 3);
  kept.reset();
  EXPECT_EQ(rowMappings(), before + 2);

  // Larger than the bound: unmapped with its image.
  kept = detail::makeRowsMappings();
  const int wide = 4097;
  const uint64_t stride = detail::rowStride(QImage::Format_ARGB32, wide);
  detail::RowsFile large = detail::createRowsFile(detail::rowsBytes(wide, 4096, QImage::Format_ARGB32, stride));
  ASSERT_GT(large.length, detail::s_keptRowsMappingBytes);
  {
    const QImage image = detail::mapSharedRows(large.file, wide, 4096, stride, QImage::Format_ARGB32, {}, kept);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(rowMappings(), before + 4);
  }
  EXPECT_EQ(rowMappings(), before + 3);
  detail::destroyRowsFile(large);
  detail::destroyRowsFile(other);
  detail::destroyRowsFile(rows);
  EXPECT_EQ(rowMappings(), before);
}

// The reader writes a rows file again only after the server has dropped the
// image over it: images that are kept keep their pixels while later images
// of the same size arrive, and a dropped image's file serves the next one.
TEST(UploadReaderRows, KeptImagesKeepTheirPixels)
{
  QTemporaryDir dir;
  UploadReaderPool pool{UploadReaderPool::Limits()};
  const auto file = [&](const char* name, QRgb colour) {
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = dir.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(PdfTest::writeFile(path, TestSupport::encodedImage(image, "png")));
    return path;
  };
  const QString red = file("red.png", qRgb(255, 0, 0));
  const QString green = file("green.png", qRgb(0, 255, 0));
  const QString blue = file("blue.png", qRgb(0, 0, 255));
  auto first = pool.decodeImage(red, 1 << 20);
  ASSERT_TRUE(first);
  auto second = pool.decodeImage(green, 1 << 20);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->pixel(320, 240), qRgb(255, 0, 0));
  EXPECT_EQ(second->pixel(320, 240), qRgb(0, 255, 0));
  first = std::unexpected(UploadReaderPool::Failure{});
  for (int round = 0; round < 3; ++round)
  {
    auto third = pool.decodeImage(round % 2 ? red : blue, 1 << 20);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->pixel(639, 479), round % 2 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
    EXPECT_EQ(second->pixel(0, 0), qRgb(0, 255, 0)) << round;
    EXPECT_EQ(second->pixel(639, 479), qRgb(0, 255, 0)) << round;
  }
  EXPECT_EQ(pool.statistics().lost, 0u);
}
