/*
 * Turns one image file into a DDS file of DXT levels within a single task run. doTask reads the
 * source, settles the format, converts the pixels to RGBA, compresses level after level into one
 * buffer and hands that buffer to the DDS writer. Every smaller level is made from the one before
 * it, not from the source. A listener hears the outcome once and has to be set before the task is
 * scheduled, as nothing locks it. Errors before compression go through fail with empty image
 * information, while a failed write is reported with the full information.
 */
#include <Glimra/mipmap/MipMapGenerator.hpp>

#include <Glimra/image/CompressedImage.hpp>
#include <Glimra/image/ImageCodecDDS.hpp>

#include <Torvik/log/Trace.hpp>

#include <squish.h>

namespace Glimra
{
  MipMapGenerator::MipMapGenerator(const QString& source, const QString& target)
    : MipMapGenerator(source, target, PixelFormat())
  {
  }

  MipMapGenerator::MipMapGenerator(const QString& source, const QString& target, const PixelFormat& format)
    : Torvik::Task(defaultPriority()), m_source(source), m_target(target), m_format(format)
  {
  }

  MipMapGenerator::~MipMapGenerator() = default;

  void MipMapGenerator::setListener(Listener listener) { m_listener = std::move(listener); }

  PixelFormat MipMapGenerator::chooseMipmapFormat(const Image& image)
  {
    if (image.pixelFormat().numChannels() == 4)
      return PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT3, false);
    return PixelFormat(PixelFormat::COMPRESSED_RGB_DXT1, false);
  }

  void MipMapGenerator::fail(const ImageInfo& info)
  {
    setFinished();
    if (m_listener)
      m_listener(false, info);
  }

  void MipMapGenerator::doTask()
  {
    // A default-constructed format means that none was requested and passes; an explicit
    // uncompressed one is refused before the source is read.
    if (m_format != PixelFormat() && m_format.compression() == PixelFormat::COMPRESSION_NONE)
    {
      Torvik::Trace::error("MipMapGenerator::doTask # non-DXT -formats aren't supported");
      fail(ImageInfo());
      return;
    }
    Image image;
    if (!image.read(m_source, false))
    {
      Torvik::Trace::error("MipMapGenerator::doTask # Failed to open %s", m_source.toUtf8().constData());
      fail(ImageInfo());
      return;
    }
    // Chosen before the conversion below, after which the image has four channels in any case and
    // DXT3 would be picked for opaque sources too.
    const PixelFormat format = m_format == PixelFormat() ? chooseMipmapFormat(image) : m_format;
    const PixelFormat sourceFormat = image.pixelFormat();
    if (!image.setPixelFormat(PixelFormat::rgbaUByte(false)))
    {
      Torvik::Trace::error("MipMapGenerator::doTask # Failed to convert the source image (%s) to RGBA pixel format",
                           sourceFormat.toString().toUtf8().constData());
      fail(ImageInfo());
      return;
    }
    const PixelFormat::Compression c = format.compression();
    switch (c)
    {
    case PixelFormat::COMPRESSED_RGB_DXT1:
    case PixelFormat::COMPRESSED_RGBA_DXT1:
      m_flags = squish::kDxt1;
      break;
    case PixelFormat::COMPRESSED_RGBA_DXT3:
      m_flags = squish::kDxt3;
      break;
    case PixelFormat::COMPRESSED_RGBA_DXT5:
      m_flags = squish::kDxt5;
      break;
    default:
      m_flags = 0;
      break;
    }
    // Range fit is squish's fast method; cluster fit gives better colours but takes much longer.
    m_flags |= squish::kColourRangeFit;

    int levels = 0;
    int64_t total = 0;
    // Counts halvings until both sides fit into one 4 by 4 block: a 64 by 16 source gives 64x16,
    // 32x8, 16x4, 8x2 and 4x1, five levels.
    for (int64_t w = image.width(), h = image.height();; w /= 2, h /= 2)
    {
      total += CompressedImage::levelSize(w, h, c);
      ++levels;
      if (w <= 4 && h <= 4)
        break;
    }
    m_buffer.assign(size_t(total), 0);
    m_writePos = 0;

    // Kept for the DDS header and the listener, because the next line moves the image away.
    const QSize size0 = image.size();
    Image level = std::move(image);
    for (;;)
    {
      squish::CompressImage(level.data(), level.width(), level.height(), m_buffer.data() + m_writePos, m_flags);
      m_writePos += size_t(CompressedImage::levelSize(level.width(), level.height(), c));
      if (level.width() <= 4 && level.height() <= 4)
        break;
      Image smaller;
      smaller.minify(level, std::max(1, level.width() / 2), std::max(1, level.height() / 2));
      level = std::move(smaller);
    }

    const bool ok = ImageCodecDDS::writeMipmaps(m_target, c, size0, levels, m_buffer);
    if (m_listener)
    {
      ImageInfo info;
      info.width = size0.width();
      info.height = size0.height();
      info.mipmaps = levels;
      info.pixelFormat = format;
      m_listener(ok, info);
    }
    setFinished();
  }
}
