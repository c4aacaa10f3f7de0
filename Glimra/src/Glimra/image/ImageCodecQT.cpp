#include <Glimra/image/ImageCodecQT.hpp>

#include <Glimra/image/BoundedImageReader.hpp>
#include <Glimra/image/Image.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QPixelFormat>

#include <cstring>

namespace Glimra
{
  namespace
  {
    /// Puts the file back at its position when the scope ends.
    class PositionKeeper
    {
    public:
      explicit PositionKeeper(QFile& file) : m_file(file), m_pos(file.pos()) {}
      ~PositionKeeper() { m_file.seek(m_pos); }
      PositionKeeper(const PositionKeeper&) = delete;
      PositionKeeper& operator=(const PositionKeeper&) = delete;

    private:
      QFile& m_file;
      qint64 m_pos;
    };

    struct Mapping
    {
      /// LAYOUT_UNKNOWN when the format is refused.
      PixelFormat::ChannelLayout layout = PixelFormat::LAYOUT_UNKNOWN;
      QImage::Format target = QImage::Format_Invalid;
    };

    /// Whether `f` is one of Qt's formats.
    bool isQtFormat(QImage::Format f) { return f > QImage::Format_Invalid && f < QImage::NImageFormats; }

    /// The reader's announced format, Format_Invalid when it is outside Qt's
    /// range: a handler can announce a value it never wrote (a JPEG with two
    /// frame headers), and Qt's image functions divide by zero on values
    /// outside their table. The value is range-checked as a number before it
    /// is held as the enumeration.
    QImage::Format announcedFormat(const QImageReader& reader)
    {
      const int f = int(reader.imageFormat());
      return f > int(QImage::Format_Invalid) && f < int(QImage::NImageFormats) ? QImage::Format(f)
                                                                               : QImage::Format_Invalid;
    }

    /// Whether the announced format says too little without decoding.
    bool needsDecoding(QImage::Format f)
    {
      return !isQtFormat(f) || f == QImage::Format_Mono || f == QImage::Format_MonoLSB || f == QImage::Format_Indexed8;
    }

    /// Whether an image of the announced format has alpha, learnt from Qt's
    /// table without building an image.
    bool announcesAlpha(QImage::Format f)
    {
      return isQtFormat(f) && QImage::toPixelFormat(f).alphaUsage() == QPixelFormat::UsesAlpha;
    }

    /// A reader of the file's own offered format only, so that no other
    /// plug-in of Qt sees the bytes; without an offered format the reader
    /// cannot read.
    void restrictFormat(QImageReader& reader, QFile& file)
    {
      const QByteArray format = BoundedImageReader::formatOf(file);
      reader.setFormat(format.isEmpty() || format == "svg" ? QByteArray("none") : format);
      reader.setAutoDetectImageFormat(false);
    }

    /// Decodes the reader's current image to learn its size and format, after
    /// the announced size passed the pixel budget.
    QImage decodeWithinBudget(QImageReader& reader, const QSize& announced, const char* who)
    {
      if (announced.isValid() && !Image::checkSize(announced.width(), announced.height(), 4, who))
        return {};
      return reader.read();
    }

    /// Qt's in-memory format to the library's layout and the Qt format the
    /// pixels are converted to before copying. `alpha` matters only for
    /// palette and one-bit images (whether the decoded image has alpha).
    Mapping mapFormat(QImage::Format f, bool alpha)
    {
      switch (f)
      {
      case QImage::Format_Invalid:
        return {};
      case QImage::Format_ARGB32:
      case QImage::Format_ARGB32_Premultiplied:
      case QImage::Format_ARGB8565_Premultiplied:
      case QImage::Format_ARGB6666_Premultiplied:
      case QImage::Format_ARGB8555_Premultiplied:
      case QImage::Format_ARGB4444_Premultiplied:
      case QImage::Format_RGBA8888:
      case QImage::Format_RGBA8888_Premultiplied:
      case QImage::Format_A2BGR30_Premultiplied:
      case QImage::Format_A2RGB30_Premultiplied:
      case QImage::Format_RGBA64:
      case QImage::Format_RGBA64_Premultiplied:
        return {PixelFormat::LAYOUT_RGBA, QImage::Format_ARGB32};
      case QImage::Format_Alpha8:
        return {PixelFormat::LAYOUT_ALPHA, QImage::Format_Alpha8};
      case QImage::Format_Mono:
      case QImage::Format_MonoLSB:
      case QImage::Format_Indexed8:
        return alpha ? Mapping{PixelFormat::LAYOUT_RGBA, QImage::Format_ARGB32}
                     : Mapping{PixelFormat::LAYOUT_RGB, QImage::Format_RGB32};
      default:
        return {PixelFormat::LAYOUT_RGB, QImage::Format_RGB32};
      }
    }

    /// The largest image of an ICO file by area (the earlier one on a tie),
    /// -1 when none is usable.
    int largestIcoImage(QImageReader& reader, QSize& size, QImage::Format& format, bool& alpha)
    {
      int best = -1;
      int64_t bestArea = -1;
      const int count = reader.imageCount();
      for (int i = 0; i < count; ++i)
      {
        if (!reader.jumpToImage(i))
          continue;
        QSize s = reader.size();
        QImage::Format f = announcedFormat(reader);
        bool a = announcesAlpha(f);
        if (needsDecoding(f))
        {
          const QImage decoded = decodeWithinBudget(reader, s, "ImageCodecQT::ping");
          if (decoded.isNull() || decoded.format() == QImage::Format_Invalid)
            continue;
          s = decoded.size();
          f = decoded.format();
          a = decoded.hasAlphaChannel();
        }
        const int64_t area = int64_t(s.width()) * s.height();
        if (area > bestArea)
        {
          best = i;
          bestArea = area;
          size = s;
          format = f;
          alpha = a;
        }
      }
      return best;
    }

    PixelFormat pixelFormatOf(PixelFormat::ChannelLayout layout)
    {
      return PixelFormat(layout, PixelFormat::TYPE_UBYTE, false);
    }

    /// Copies an ARGB32 image (bytes blue, green, red, alpha) into an RGBA image.
    bool copyArgb(const QImage& q, Image& image)
    {
      if (!image.allocate(q.width(), q.height(), PixelFormat::rgbaUByte(false)))
        return false;
      for (int y = 0; y < q.height(); ++y)
      {
        const uchar* s = q.constScanLine(y);
        unsigned char* d = image.line(y);
        for (int x = 0; x < q.width(); ++x, s += 4, d += 4)
        {
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
          d[3] = s[3];
        }
      }
      return true;
    }
  }

  ImageCodecQT::ImageCodecQT(const char* format) : m_format(format) {}
  ImageCodecQT::~ImageCodecQT() = default;

  QString ImageCodecQT::extensions() const { return QString::fromLatin1(m_format); }
  QString ImageCodecQT::name() const { return QStringLiteral("ImageCodecQT"); }

  bool ImageCodecQT::canRead(QFile& file)
  {
    const QByteArray format = BoundedImageReader::formatOf(file);
    return !format.isEmpty() && format != "svg";
  }

  bool ImageCodecQT::ping(ImageInfo& info, QFile& file)
  {
    PositionKeeper keep(file);
    QImageReader reader(&file);
    restrictFormat(reader, file);
    if (!reader.canRead())
    {
      Torvik::Trace::error("ImageCodecQT::ping # no valid data or the file format is not supported");
      return false;
    }
    QSize size;
    QImage::Format format = QImage::Format_Invalid;
    bool alpha = false;
    if (reader.format() == "ico")
    {
      if (largestIcoImage(reader, size, format, alpha) < 0)
        return false;
    }
    else
    {
      size = reader.size();
      format = announcedFormat(reader);
      const QImage::Format reported = format;
      alpha = announcesAlpha(format);
      if (needsDecoding(format) || size.isEmpty())
      {
        const QImage decoded = decodeWithinBudget(reader, size, "ImageCodecQT::ping");
        if (decoded.isNull())
          return false;
        if (decoded.format() == QImage::Format_Invalid)
        {
          Torvik::Trace::error("ImageCodecQT::ping # image has unsupported pixel format (%d: %dx%d)", int(reported),
                               size.width(), size.height());
          return false;
        }
        size = decoded.size();
        format = decoded.format();
        alpha = decoded.hasAlphaChannel();
      }
    }
    const Mapping m = mapFormat(format, alpha);
    if (m.layout == PixelFormat::LAYOUT_UNKNOWN)
      return false;
    info.width = size.width();
    info.height = size.height();
    info.pixelFormat = pixelFormatOf(m.layout);
    return true;
  }

  bool ImageCodecQT::read(Image& image, QFile& file)
  {
    QImageReader reader(&file);
    restrictFormat(reader, file);
    if (reader.format() == "ico")
    {
      QSize size;
      QImage::Format format = QImage::Format_Invalid;
      bool alpha = false;
      const int best = largestIcoImage(reader, size, format, alpha);
      if (best < 0 || !reader.jumpToImage(best))
        return false;
    }
    // The header's size is checked against the pixel budget before Qt
    // decodes anything (Qt's own limit is larger).
    const QSize announced = reader.size();
    if (announced.isValid() && !Image::checkSize(announced.width(), announced.height(), 4, "ImageCodecQT::read"))
      return false;
    QImage q = reader.read();
    if (q.isNull())
      return false;
    const Mapping m = mapFormat(q.format(), q.hasAlphaChannel());
    if (m.layout == PixelFormat::LAYOUT_UNKNOWN)
      return false;
    if (q.format() != m.target)
      q.convertTo(m.target);
    if (q.format() != m.target)
      return false;

    if (m.target == QImage::Format_ARGB32)
      return copyArgb(q, image);
    if (!image.allocate(q.width(), q.height(), pixelFormatOf(m.layout)))
      return false;
    for (int y = 0; y < q.height(); ++y)
    {
      const uchar* s = q.constScanLine(y);
      unsigned char* d = image.line(y);
      if (m.target == QImage::Format_Alpha8)
      {
        std::memcpy(d, s, size_t(q.width()));
        continue;
      }
      for (int x = 0; x < q.width(); ++x, s += 4, d += 3)
      {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
    }
    return true;
  }

  bool ImageCodecQT::write(const Image& image, QSaveFile& file)
  {
    const PixelFormat& f = image.pixelFormat();
    const int w = image.width();
    const int h = image.height();
    QImage q;
    if (f == PixelFormat::rgbUByte(false) || f == PixelFormat::redUByte(false) || f == PixelFormat::bgrUByte(false))
    {
      q = QImage(w, h, QImage::Format_RGB32);
      for (int y = 0; y < h; ++y)
      {
        const unsigned char* s = image.line(y);
        QRgb* d = reinterpret_cast<QRgb*>(q.scanLine(y));
        for (int x = 0; x < w; ++x)
        {
          if (f.layout() == PixelFormat::LAYOUT_RED)
            d[x] = qRgb(s[x], s[x], s[x]);
          else if (f.layout() == PixelFormat::LAYOUT_RGB)
            d[x] = qRgb(s[3 * x], s[3 * x + 1], s[3 * x + 2]);
          else
            d[x] = qRgb(s[3 * x + 2], s[3 * x + 1], s[3 * x]);
        }
      }
    }
    else if (f == PixelFormat::rgbaUByte(false) || f == PixelFormat::bgraUByte(false))
    {
      q = QImage(w, h, QImage::Format_ARGB32);
      const bool bgra = f.layout() == PixelFormat::LAYOUT_BGRA;
      for (int y = 0; y < h; ++y)
      {
        const unsigned char* s = image.line(y);
        QRgb* d = reinterpret_cast<QRgb*>(q.scanLine(y));
        for (int x = 0; x < w; ++x, s += 4)
          d[x] = bgra ? qRgba(s[2], s[1], s[0], s[3]) : qRgba(s[0], s[1], s[2], s[3]);
      }
    }
    else
    {
      Torvik::Trace::error("ImageCodecQT::write # Unsupported pixel format %s", f.toString().toUtf8().constData());
    }
    return q.save(&file, m_format.constData());
  }
}
