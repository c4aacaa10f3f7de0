// WebpWriter.cpp: the rows of an image handed to libwebp's encoder, the
// encoded bytes written to the file as they come.
#include <Glimra/image/WebpWriter.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtGui/QColorSpace>
#include <QtGui/QImage>

#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

namespace Glimra
{
  namespace
  {
    struct PictureGuard
    {
      WebPPicture* picture;
      ~PictureGuard() { WebPPictureFree(picture); }
    };

    /// libwebp's writer callback: appends to the file, 1 on success.
    int writeToFile(const uint8_t* data, size_t size, const WebPPicture* picture)
    {
      auto* file = static_cast<std::FILE*>(picture->custom_ptr);
      return size == 0 || std::fwrite(data, 1, size, file) == size ? 1 : 0;
    }

    /// Loads the rows into `picture` as YUV without an intermediate copy
    /// where the layout is one libwebp reads (Qt's 32-bit formats are BGRA
    /// in memory on a little-endian machine); other formats are converted to
    /// one of those first.
    bool importRows(const QImage& image, WebPPicture& picture)
    {
      const auto* bits = image.constBits();
      const int stride = int(image.bytesPerLine());
      static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "Qt's 32-bit pixels are read as BGRA bytes");
      switch (image.format())
      {
      case QImage::Format_RGB32:
        return WebPPictureImportBGRX(&picture, bits, stride) != 0;
      case QImage::Format_ARGB32:
        return WebPPictureImportBGRA(&picture, bits, stride) != 0;
      case QImage::Format_RGBX8888:
        return WebPPictureImportRGBX(&picture, bits, stride) != 0;
      case QImage::Format_RGBA8888:
        return WebPPictureImportRGBA(&picture, bits, stride) != 0;
      case QImage::Format_RGB888:
        return WebPPictureImportRGB(&picture, bits, stride) != 0;
      default:
        break;
      }
      // Qt's writer works on straight-alpha RGBA or on RGB: the same values.
      const QImage converted =
        image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
      if (converted.isNull())
        return false;
      return importRows(converted, picture);
    }

    /// The encoded image in memory, with the image's ICC profile added as
    /// an "ICCP" chunk (WebP's extended format), written to `file`.
    bool writeWithProfile(const WebPConfig& config, WebPPicture& picture, const QByteArray& profile, std::FILE* file)
    {
      WebPMemoryWriter memory;
      WebPMemoryWriterInit(&memory);
      const std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> clear(&memory, WebPMemoryWriterClear);
      picture.writer = WebPMemoryWrite;
      picture.custom_ptr = &memory;
      if (!WebPEncode(&config, &picture))
        return false;
      WebPMux* mux = WebPMuxNew();
      if (!mux)
        return false;
      const std::unique_ptr<WebPMux, void (*)(WebPMux*)> muxGuard(mux, WebPMuxDelete);
      const WebPData encoded = {memory.mem, memory.size};
      const WebPData chunk = {reinterpret_cast<const uint8_t*>(profile.constData()), size_t(profile.size())};
      if (WebPMuxSetImage(mux, &encoded, 0) != WEBP_MUX_OK || WebPMuxSetChunk(mux, "ICCP", &chunk, 0) != WEBP_MUX_OK)
        return false;
      WebPData assembled;
      WebPDataInit(&assembled);
      if (WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK)
        return false;
      const bool written = std::fwrite(assembled.bytes, 1, assembled.size, file) == assembled.size;
      WebPDataClear(&assembled);
      return written;
    }
  }

  bool WebpWriter::write(const QImage& image, const QString& path, int quality, Coder coder)
  {
    QImage shared = image;
    return writeRows(shared, false, path, quality, coder);
  }

  bool WebpWriter::write(QImage&& image, const QString& path, int quality, Coder coder)
  {
    QImage taken = std::move(image);
    return writeRows(taken, true, path, quality, coder);
  }

  bool WebpWriter::writeRows(QImage& image, bool release, const QString& path, int quality, Coder coder)
  {
    if (image.isNull() || image.width() > WEBP_MAX_DIMENSION || image.height() > WEBP_MAX_DIMENSION || quality < 0 ||
        quality >= 100)
      return false;
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
      return false;
    config.quality = float(quality);
    // Qt's writer codes the alpha plane at the picture's quality (libwebp's
    // default is 100); with it, transparent rows give Qt's bytes too.
    config.alpha_quality = quality;
    picture.width = image.width();
    picture.height = image.height();
    // YUV at once where the rows allow it: the encoder would convert an ARGB
    // picture to it anyway, keeping both.
    picture.use_argb = 0;
    const PictureGuard guard{&picture};
    if (!importRows(image, picture))
    {
      Torvik::Trace::warning("WebpWriter::write # could not take the %d x %d pixels of %s", image.width(),
                             image.height(), qUtf8Printable(path));
      return false;
    }
    // The coder keeps every token of the image until it writes the file
    // (about seven bytes a pixel for a detailed photograph); in the
    // low-memory mode it codes in two passes instead, keeping none, at about
    // twice the time and with other bytes. Rows with transparency keep the
    // tokens whatever is asked: they are coded as Qt's writer codes them.
    config.low_memory = coder == Coder::LowMemory && !WebPPictureHasTransparency(&picture) ? 1 : 0;
    const QByteArray profile = image.colorSpace().isValid() ? image.colorSpace().iccProfile() : QByteArray();
    // The picture holds the rows now.
    if (release)
      image = QImage();
    const QByteArray name = QFile::encodeName(path);
    std::FILE* file = std::fopen(name.constData(), "wbe");
    if (!file)
      return false;
    bool written = false;
    if (profile.isEmpty())
    {
      picture.writer = writeToFile;
      picture.custom_ptr = file;
      written = WebPEncode(&config, &picture) != 0;
    }
    else
    {
      written = writeWithProfile(config, picture, profile, file);
    }
    written = std::fclose(file) == 0 && written;
    if (!written)
    {
      Torvik::Trace::warning("WebpWriter::write # could not write %s (libwebp error %d)", qUtf8Printable(path),
                             int(picture.error_code));
      std::remove(name.constData());
    }
    return written;
  }
}
