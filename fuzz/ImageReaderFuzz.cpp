// ImageReaderFuzz.cpp - libFuzzer target over the image readers of stored
// bytes and uploads: the bwimg, DDS or TGA reader, the Qt-backed formats or
// SVG (FUZZ_SUFFIX picks which by the file suffix; content sniffing may still
// pick another codec). Each input is written to a file, pinged and read as an
// image; DDS inputs also have their first levels read; the Qt-backed and SVG
// targets also measure and decode it through the bounded reader of uploads.
// A reader must never read or write outside its buffers and never allocate
// beyond the pixel budget set here.
#include "FuzzSupport.hpp"

#include <Glimra/image/BoundedImageReader.hpp>
#include <Glimra/image/CompressedImage.hpp>
#include <Glimra/image/Image.hpp>

#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtGui/QImage>

#include <string_view>

namespace
{
  QString s_path;
  constexpr uint64_t s_budget = uint64_t(2048) * 2048;
  // The targets whose inputs are uploads also go through the bounded reader.
  constexpr bool s_upload = std::string_view(FUZZ_SUFFIX) == "png" || std::string_view(FUZZ_SUFFIX) == "svg";

  void readBounded()
  {
    QFile file(s_path);
    if (file.open(QIODevice::ReadOnly))
      (void)Glimra::BoundedImageReader::measure(file, s_budget);
    const auto decoded = Glimra::BoundedImageReader::decode(s_path, s_budget);
    if (decoded && uint64_t(decoded->width()) * uint64_t(decoded->height()) > s_budget)
      ZorvFuzz::finding(FUZZ_TARGET, QStringLiteral("decoded beyond the pixel budget"));
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  // 2048 x 2048: at most 64 MiB for the largest pixel format a header can name.
  Glimra::Image::setPixelBudget(s_budget);
  s_path = ZorvFuzz::scratchFolder() + QStringLiteral("/input.") + QString::fromLatin1(FUZZ_SUFFIX);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (!ZorvFuzz::writeFile(s_path, ZorvFuzz::bytesOf(data, size)))
    ZorvFuzz::finding(FUZZ_TARGET, QStringLiteral("cannot write the input file"));
  Glimra::ImageInfo info;
  (void)Glimra::Image::ping(s_path, info);
  Glimra::Image image;
  if (image.read(s_path) && !image.isEmpty())
  {
    // Every row the reader claims must be there.
    const int row = image.width() * image.pixelFormat().bytesPerPixel();
    volatile unsigned sum = 0; // keeps the reads from being optimised away
    for (int y = 0; y < image.height(); ++y)
      sum = sum + image.line(y)[row - 1];
  }
  if (s_upload)
    readBounded();
  Glimra::CompressedImage level;
  for (int i = 0; i < 3; ++i)
    if (level.read(s_path, i) && level.datasize() > 0)
      (void)level.readAlpha(level.width() - 1, level.height() - 1);
  return 0;
}
