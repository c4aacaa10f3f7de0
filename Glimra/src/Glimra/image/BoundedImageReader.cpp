#include <Glimra/image/BoundedImageReader.hpp>

#include <Glimra/image/SvgDocumentPrivate.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QtEndian>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

namespace Glimra
{
  namespace
  {
    /// Reads of a device that end at the size a random-access device had
    /// when the reader began and fail once the cancel flag is set, so that
    /// a decoder that is given up on stops at its next read.
    class BoundedDevice : public QIODevice
    {
    public:
      BoundedDevice(QIODevice& inner, const std::atomic<bool>* cancel)
        : m_inner(inner), m_size(inner.isSequential() ? -1 : inner.size()), m_cancel(cancel)
      {
        open(QIODevice::ReadOnly);
        if (!inner.isSequential())
          QIODevice::seek(inner.pos());
      }
      bool isSequential() const override { return m_size < 0; }
      qint64 size() const override { return m_size < 0 ? bytesAvailable() : m_size; }
      bool seek(qint64 pos) override
      {
        return m_size >= 0 && pos <= m_size && QIODevice::seek(pos) && m_inner.seek(pos);
      }
      bool cancelled() const { return m_cancel && m_cancel->load(std::memory_order_relaxed); }

    protected:
      qint64 readData(char* data, qint64 maxSize) override
      {
        if (cancelled())
        {
          setErrorString(QStringLiteral("Decoding was cancelled"));
          return -1;
        }
        if (m_size < 0)
          return m_inner.read(data, maxSize);
        const qint64 left = m_size - m_inner.pos();
        return left <= 0 ? 0 : m_inner.read(data, std::min(maxSize, left));
      }
      qint64 writeData(const char*, qint64) override { return -1; }

    private:
      QIODevice& m_inner;
      const qint64 m_size;
      const std::atomic<bool>* m_cancel;
    };

    bool startsWith(const QByteArray& head, const char* magic, int offset = 0)
    {
      const int n = int(std::strlen(magic));
      return head.size() >= offset + n && std::memcmp(head.constData() + offset, magic, size_t(n)) == 0;
    }

    /// Whether the device holds XML whose first element is <svg> within its
    /// first 64 KiB; the position is kept (the bytes are only peeked).
    bool isSvg(QIODevice& device)
    {
      // XML starts with '<', a byte order mark or white space.
      const QByteArray head = device.peek(65536);
      if (head.isEmpty() || (head[0] != '<' && uchar(head[0]) != 0xEF && !QChar::isSpace(uchar(head[0]))))
        return false;
      QXmlStreamReader xml(head);
      while (!xml.atEnd())
      {
        if (xml.readNext() == QXmlStreamReader::StartElement)
          return xml.name().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0;
      }
      return false;
    }

    /// The size within the budget that a decode of `declared` pixels gives:
    /// the declared size, or for a JPEG the largest scale of 1/2, 1/4 or 1/8
    /// (which libjpeg decodes directly, at a fraction of the cost) within it.
    std::expected<QSize, QString> fit(const QSize& declared, const QByteArray& format, uint64_t maxPixels)
    {
      const auto pixels = [](const QSize& s) { return uint64_t(s.width()) * uint64_t(s.height()); };
      if (pixels(declared) <= maxPixels)
        return declared;
      if (format == "jpeg")
      {
        for (int scale : {2, 4, 8})
        {
          const QSize scaled((declared.width() + scale - 1) / scale, (declared.height() + scale - 1) / scale);
          if (pixels(scaled) <= maxPixels)
            return scaled;
        }
      }
      return std::unexpected(SvgDocument::tooLarge(declared.width(), declared.height(), maxPixels));
    }

    /// Opens the reader of the one format `format` (Qt's other plug-ins never
    /// see the bytes) and checks the declared size.
    std::expected<QSize, QString> declaredSize(QImageReader& reader, const QByteArray& format, uint64_t maxPixels)
    {
      reader.setFormat(format);
      reader.setAutoDetectImageFormat(false);
      if (!reader.canRead())
        return std::unexpected(QStringLiteral("Not supported"));
      const QSize size = reader.size();
      if (!size.isValid() || size.isEmpty())
        return std::unexpected(QStringLiteral("Not supported"));
      return fit(size, format, maxPixels);
    }

    QString notSupported() { return QStringLiteral("Not supported"); }

    uint32_t readLe32(const QByteArray& bytes, int at) { return qFromLittleEndian<uint32_t>(bytes.constData() + at); }

    /// The bytes at `offset` of a random-access device (fewer at its end).
    QByteArray readAt(QIODevice& device, qint64 offset, qint64 size)
    {
      if (offset < 0 || !device.seek(offset))
        return QByteArray();
      return device.read(size);
    }

    /// The size of each image of an ICO as its own header (an embedded PNG's
    /// IHDR or a BMP's information header) declares it: the directory's
    /// sizes are only hints, and Qt's reader announces them while it decodes
    /// the embedded image at its real size. Every entry is checked against
    /// the budget; the answer is the first image's, which is the one
    /// decoded. The device's position is kept.
    std::expected<QSize, QString> icoDeclaredSize(QIODevice& device, uint64_t maxPixels)
    {
      if (device.isSequential())
        return std::unexpected(notSupported());
      const qint64 start = device.pos();
      const auto restore = qScopeGuard([&] { device.seek(start); });
      const QByteArray head = readAt(device, start, 6);
      if (head.size() < 6)
        return std::unexpected(notSupported());
      const int count = qFromLittleEndian<uint16_t>(head.constData() + 4);
      if (count == 0)
        return std::unexpected(notSupported());
      QSize first;
      for (int i = 0; i < count; ++i)
      {
        const QByteArray entry = readAt(device, start + 6 + 16 * qint64(i), 16);
        if (entry.size() < 16)
          return std::unexpected(notSupported());
        const QByteArray image = readAt(device, start + qint64(readLe32(entry, 12)), 24);
        int64_t width = 0;
        int64_t height = 0;
        if (startsWith(image, "\x89PNG\r\n\x1a\n") && image.size() >= 24 && startsWith(image, "IHDR", 12))
        {
          width = qFromBigEndian<uint32_t>(image.constData() + 16);
          height = qFromBigEndian<uint32_t>(image.constData() + 20);
        }
        else if (image.size() >= 12 && readLe32(image, 0) >= 12)
        {
          // A BMP's height counts its colour and its mask rows; negative
          // means top-down.
          width = qFromLittleEndian<int32_t>(image.constData() + 4);
          height = std::abs(int64_t(qFromLittleEndian<int32_t>(image.constData() + 8))) / 2;
        }
        if (width <= 0 || height <= 0)
          return std::unexpected(notSupported());
        if (uint64_t(width) * uint64_t(height) > maxPixels)
          return std::unexpected(SvgDocument::tooLarge(width, height, maxPixels));
        if (i == 0)
          first = QSize(int(width), int(height));
      }
      return first;
    }

    /// Checks the extent of every frame of a GIF (its offset plus its size,
    /// with the logical screen) against the budget: Qt's reader announces the
    /// logical screen, which a frame's descriptor may exceed, and an
    /// animation decodes each frame in turn. The device's position is kept;
    /// a file that ends early passes here and fails in the decoder.
    std::expected<void, QString> gifFrameCheck(QIODevice& device, uint64_t maxPixels)
    {
      if (device.isSequential())
        return std::unexpected(notSupported());
      const qint64 start = device.pos();
      const auto restore = qScopeGuard([&] { device.seek(start); });
      const QByteArray screen = readAt(device, start + 6, 7);
      if (screen.size() < 7)
        return std::unexpected(notSupported());
      const int64_t screenWidth = qFromLittleEndian<uint16_t>(screen.constData());
      const int64_t screenHeight = qFromLittleEndian<uint16_t>(screen.constData() + 2);
      qint64 at = start + 13;
      if (uchar(screen[4]) & 0x80)
        at += 3 * (qint64(1) << ((uchar(screen[4]) & 7) + 1));
      // Each step moves on by at least one byte, so the walk ends with the
      // file.
      while (true)
      {
        const QByteArray block = readAt(device, at, 1);
        if (block.isEmpty() || block[0] == 0x3B)
          return {};
        if (block[0] == 0x21)
        {
          // An extension: its label, then sub-blocks up to an empty one.
          at += 2;
          for (QByteArray length = readAt(device, at, 1); !length.isEmpty() && length.at(0) != 0;
               length = readAt(device, at, 1))
            at += 1 + uchar(length[0]);
          at += 1;
          continue;
        }
        if (block[0] != 0x2C)
          return {};
        const QByteArray frame = readAt(device, at + 1, 9);
        if (frame.size() < 9)
          return {};
        const int64_t width = std::max<int64_t>(screenWidth, int64_t(qFromLittleEndian<uint16_t>(frame.constData())) +
                                                               qFromLittleEndian<uint16_t>(frame.constData() + 4));
        const int64_t height =
          std::max<int64_t>(screenHeight, int64_t(qFromLittleEndian<uint16_t>(frame.constData() + 2)) +
                                            qFromLittleEndian<uint16_t>(frame.constData() + 6));
        if (uint64_t(width) * uint64_t(height) > maxPixels)
          return std::unexpected(SvgDocument::tooLarge(width, height, maxPixels));
        // Past the descriptor, its local colour table and the code size to
        // the frame's data sub-blocks, up to an empty one.
        at += 1 + 9;
        if (uchar(frame[8]) & 0x80)
          at += 3 * (qint64(1) << ((uchar(frame[8]) & 7) + 1));
        at += 1;
        for (QByteArray length = readAt(device, at, 1); !length.isEmpty() && length.at(0) != 0;
             length = readAt(device, at, 1))
          at += 1 + uchar(length[0]);
        at += 1;
      }
    }
  }

  namespace
  {
    constexpr size_t s_maxTiffPages = 65536;

    /// Checks every page (IFD) of a TIFF against the budget: the reader may
    /// decode any of them, and only the first is announced. A page without
    /// a readable size is refused. The device's position is kept.
    std::expected<void, QString> tiffPagesCheck(QIODevice& device, uint64_t maxPixels)
    {
      if (device.isSequential())
        return std::unexpected(notSupported());
      const qint64 start = device.pos();
      const auto restore = qScopeGuard([&] { device.seek(start); });
      const QByteArray head = readAt(device, start, 8);
      if (head.size() < 8)
        return std::unexpected(notSupported());
      const bool little = head[0] == 'I';
      const auto u16 = [little](const char* p) {
        return little ? qFromLittleEndian<uint16_t>(p) : qFromBigEndian<uint16_t>(p);
      };
      const auto u32 = [little](const char* p) {
        return little ? qFromLittleEndian<uint32_t>(p) : qFromBigEndian<uint32_t>(p);
      };
      const qint64 end = device.size();
      // A chain that leaves the file or returns to a page seen before ends
      // there: the decoder cannot reach further pages either. Many pages
      // of a few bytes each are refused rather than walked.
      std::set<qint64> seen;
      for (qint64 ifd = u32(head.constData() + 4); ifd != 0;)
      {
        if (ifd < 8 || start + ifd + 2 > end || !seen.insert(ifd).second)
          return {};
        if (seen.size() > s_maxTiffPages)
          return std::unexpected(QStringLiteral("TIFF of more than %1 pages refused").arg(s_maxTiffPages));
        const QByteArray countBytes = readAt(device, start + ifd, 2);
        if (countBytes.size() < 2)
          return {};
        const int count = u16(countBytes.constData());
        const QByteArray entries = readAt(device, start + ifd + 2, 12 * qint64(count) + 4);
        if (entries.size() < 12 * count + 4)
          return {};
        int64_t width = -1;
        int64_t height = -1;
        for (int i = 0; i < count; ++i)
        {
          const char* entry = entries.constData() + 12 * i;
          const uint16_t tag = u16(entry);
          if (tag != 256 && tag != 257)
            continue;
          // The value is an integer held in the entry itself; a page whose
          // size is of another type is not read.
          const uint16_t type = u16(entry + 2);
          const int64_t value = type == 1   ? int64_t(uchar(entry[8]))
                                : type == 3 ? int64_t(u16(entry + 8))
                                : type == 4 ? int64_t(u32(entry + 8))
                                : type == 8 ? int64_t(int16_t(u16(entry + 8)))
                                : type == 9 ? int64_t(int32_t(u32(entry + 8)))
                                            : -1;
          (tag == 256 ? width : height) = value;
        }
        if (width <= 0 || height <= 0)
          return std::unexpected(notSupported());
        if (uint64_t(width) * uint64_t(height) > maxPixels)
          return std::unexpected(SvgDocument::tooLarge(width, height, maxPixels));
        ifd = u32(entries.constData() + 12 * count);
      }
      return {};
    }

    /// Checks the canvas of an extended WebP (its VP8X chunk) and every
    /// frame of an animation (its ANMF chunk, offset plus size) against the
    /// budget: the decoder allocates the canvas and each frame as declared.
    /// A simple WebP has no such chunks and is checked by its announced size.
    /// The device's position is kept.
    std::expected<void, QString> webpCanvasCheck(QIODevice& device, uint64_t maxPixels)
    {
      if (device.isSequential())
        return std::unexpected(notSupported());
      const qint64 start = device.pos();
      const auto restore = qScopeGuard([&] { device.seek(start); });
      const auto u24 = [](const QByteArray& b, int at) {
        return int64_t(uchar(b[at])) | int64_t(uchar(b[at + 1])) << 8 | int64_t(uchar(b[at + 2])) << 16;
      };
      const auto check = [&](int64_t width, int64_t height) -> std::expected<void, QString> {
        if (uint64_t(width) * uint64_t(height) > maxPixels)
          return std::unexpected(SvgDocument::tooLarge(width, height, maxPixels));
        return {};
      };
      // Each chunk moves on by at least its 8-byte header, so the walk ends
      // with the file.
      for (qint64 at = start + 12;;)
      {
        const QByteArray chunk = readAt(device, at, 8 + 16);
        if (chunk.size() < 8)
          return {};
        const qint64 size = readLe32(chunk, 4);
        if (startsWith(chunk, "VP8X") && chunk.size() >= 8 + 10)
        {
          if (auto c = check(u24(chunk, 12) + 1, u24(chunk, 15) + 1); !c)
            return c;
        }
        else if (startsWith(chunk, "ANMF") && chunk.size() >= 8 + 12)
        {
          if (auto c = check(2 * u24(chunk, 8) + u24(chunk, 14) + 1, 2 * u24(chunk, 11) + u24(chunk, 17) + 1); !c)
            return c;
        }
        // A chunk of odd size is padded to an even one.
        at += 8 + size + (size & 1);
      }
    }
  }

  namespace
  {
    /// The checks of the formats whose headers or directories do not bound
    /// what the decoder allocates.
    /// The most pixels a side of a JPEG that its decoder reads (libjpeg's
    /// JPEG_MAX_DIMENSION); its header reader refuses a larger frame without
    /// saying what it names.
    constexpr int JpegMaxSide = 65500;

    /// A JPEG whose frame header names a side beyond what the decoder reads
    /// is refused with that size, so that the answer says why. The markers
    /// before the frame are walked within the first 1 MiB (peeked: the
    /// device's position is kept); without a frame there the decoder
    /// decides.
    std::expected<void, QString> jpegFrameCheck(QIODevice& device)
    {
      const QByteArray head = device.peek(1024 * 1024);
      const auto byteAt = [&](qsizetype at) { return uchar(head[int(at)]); };
      qsizetype at = 2;
      while (at + 4 <= head.size())
      {
        if (byteAt(at) != 0xFF)
          return {};
        const uchar marker = byteAt(at + 1);
        if (marker == 0xFF)
        {
          ++at;
          continue;
        }
        // Markers without a length: restarts, TEM; an image ends at EOI.
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
        {
          at += 2;
          continue;
        }
        if (marker == 0xD9 || marker == 0xDA)
          return {};
        const int length = (byteAt(at + 2) << 8) | byteAt(at + 3);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame)
        {
          if (length < 7 || at + 9 > head.size())
            return {};
          const int height = (byteAt(at + 5) << 8) | byteAt(at + 6);
          const int width = (byteAt(at + 7) << 8) | byteAt(at + 8);
          if (height > JpegMaxSide || width > JpegMaxSide)
            return std::unexpected(
              QStringLiteral("Image of %1 by %2 pixels is larger than the limit of %3 pixels a side")
                .arg(width)
                .arg(height)
                .arg(JpegMaxSide));
          return {};
        }
        if (length < 2)
          return {};
        at += 2 + length;
      }
      return {};
    }

    std::expected<void, QString> containerCheck(QIODevice& device, const QByteArray& format, uint64_t maxPixels)
    {
      if (format == "jpeg")
        return jpegFrameCheck(device);
      if (format == "gif")
        return gifFrameCheck(device, maxPixels);
      if (format == "tiff")
        return tiffPagesCheck(device, maxPixels);
      if (format == "webp")
        return webpCanvasCheck(device, maxPixels);
      return {};
    }
  }

  QByteArray BoundedImageReader::formatOf(QIODevice& device)
  {
    const QByteArray head = device.peek(16);
    if (startsWith(head, "\x89PNG\r\n\x1a\n"))
      return "png";
    if (startsWith(head, "\xFF\xD8\xFF"))
      return "jpeg";
    if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a"))
      return "gif";
    if (startsWith(head, "RIFF") && startsWith(head, "WEBP", 8))
      return "webp";
    if (startsWith(head, "BM"))
      return "bmp";
    if (head.size() >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0)
      return "ico";
    if (startsWith(head, "II*") || startsWith(head, "MM"))
    {
      if (head.size() >= 4 && (head[0] == 'I' ? head[3] == 0 : (head[2] == 0 && head[3] == '*')))
        return "tiff";
    }
    if (isSvg(device))
      return "svg";
    return {};
  }

  bool BoundedImageReader::isQtFormatOffered(const QByteArray& format)
  {
    static const char* const offered[] = {"png", "jpeg", "jpg", "gif", "webp", "bmp", "ico", "tiff", "tif"};
    for (const char* f : offered)
      if (format == f)
        return true;
    return false;
  }

  std::expected<QSize, QString> BoundedImageReader::measure(QIODevice& source, uint64_t maxPixels)
  {
    BoundedDevice device(source, nullptr);
    const QByteArray format = formatOf(device);
    if (format.isEmpty())
      return std::unexpected(notSupported());
    if (format == "svg")
    {
      const auto safe = SvgDocument::sanitize(device, maxPixels);
      if (!safe)
        return std::unexpected(safe.error());
      const auto size = SvgDocument::size(*safe);
      if (!size)
        return std::unexpected(size.error());
      return fit(*size, format, maxPixels);
    }
    if (format == "ico")
    {
      const auto ico = icoDeclaredSize(device, maxPixels);
      if (!ico)
        return std::unexpected(ico.error());
      QImageReader reader(&device);
      if (const auto announced = declaredSize(reader, format, std::numeric_limits<uint64_t>::max()); !announced)
        return std::unexpected(announced.error());
      return *ico;
    }
    if (const auto checked = containerCheck(device, format, maxPixels); !checked)
      return std::unexpected(checked.error());
    QImageReader reader(&device);
    return declaredSize(reader, format, maxPixels);
  }

  std::expected<QImage, QString> BoundedImageReader::decode(const QString& path, uint64_t maxPixels,
                                                            const std::atomic<bool>* cancel)
  {
    return decode(path, maxPixels, cancel, Allocator());
  }

  std::expected<QImage, QString> BoundedImageReader::decode(const QString& path, uint64_t maxPixels,
                                                            const std::atomic<bool>* cancel, const Allocator& allocate)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return std::unexpected(QStringLiteral("Failed to open %1: %2").arg(path, file.errorString()));
    BoundedDevice device(file, cancel);
    const QByteArray format = formatOf(device);
    if (device.cancelled())
      return std::unexpected(QStringLiteral("Decoding was cancelled"));
    if (format.isEmpty())
      return std::unexpected(notSupported());
    if (format == "svg")
    {
      const auto safe = SvgDocument::sanitize(device, maxPixels);
      if (device.cancelled())
        return std::unexpected(QStringLiteral("Decoding was cancelled"));
      if (!safe)
        return std::unexpected(safe.error());
      return SvgDocument::render(*safe, maxPixels, cancel);
    }
    // An ICO's embedded images are checked by their own headers first; its
    // directory's size is no measure of what is decoded.
    const bool ico = format == "ico";
    if (ico)
    {
      if (const auto declared = icoDeclaredSize(device, maxPixels); !declared)
        return std::unexpected(declared.error());
    }
    if (const auto checked = containerCheck(device, format, maxPixels); !checked)
      return std::unexpected(checked.error());
    QImageReader reader(&device);
    const auto size = declaredSize(reader, format, ico ? std::numeric_limits<uint64_t>::max() : maxPixels);
    if (!size)
      return std::unexpected(size.error());
    if (!ico && *size != reader.size())
      reader.setScaledSize(*size);
    // A reader keeps an image it is given when it matches what it decodes
    // (size and format), else replaces it with one of its own.
    QImage image;
    if (allocate && !ico)
      image = allocate(*size, reader.imageFormat());
    const uchar* given = image.isNull() ? nullptr : image.constBits();
    // As `QImageReader::read()`, a failed read keeps what the decoder made;
    // a failed read into the given image (which may not have been written
    // at all) gives nothing.
    if (!reader.read(&image) && given && image.constBits() == given)
      image = QImage();
    if (device.cancelled())
      return std::unexpected(QStringLiteral("Decoding was cancelled"));
    if (image.isNull())
      return std::unexpected(QStringLiteral("Failed to decode %1: %2").arg(path, reader.errorString()));
    // A decoder that produced more than its header announced is not trusted.
    if (uint64_t(image.width()) * uint64_t(image.height()) > maxPixels)
      return std::unexpected(SvgDocument::tooLarge(image.width(), image.height(), maxPixels));
    return image;
  }
}
