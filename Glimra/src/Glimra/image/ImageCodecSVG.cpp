/*
 * Turns an SVG document into an 8-bit RGBA image. canRead parses only as far as the root element,
 * while ping and read first run the file through SvgDocument::sanitize and take the size and the
 * rendering from that result, not from the file. Each of them puts the file position back after
 * parsing.
 */
#include <Glimra/image/ImageCodecSVG.hpp>

#include <Glimra/image/Image.hpp>
#include <Glimra/image/SvgDocumentPrivate.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QString>
#include <QtCore/QXmlStreamReader>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>

namespace Glimra
{
  namespace
  {
    /// Puts the file back at its position when the scope ends.
    class SvgPositionKeeper
    {
    public:
      // Holds a reference, so the file must outlive the keeper. Copying is deleted, since a second
      // destructor would move the file once more.
      explicit SvgPositionKeeper(QFile& file) : m_file(file), m_pos(file.pos()) {}
      ~SvgPositionKeeper() { m_file.seek(m_pos); }
      SvgPositionKeeper(const SvgPositionKeeper&) = delete;
      SvgPositionKeeper& operator=(const SvgPositionKeeper&) = delete;

    private:
      QFile& m_file;
      qint64 m_pos;
    };

    /// Copies an ARGB32 image (bytes blue, green, red, alpha) into an RGBA image.
    bool svgCopyArgb(const QImage& q, Image& image)
    {
      // The target must be allocated first, as line(y) below writes into its buffer. The pixels
      // are taken as four bytes each, without checking q's format.
      if (!image.allocate(q.width(), q.height(), PixelFormat::rgbaUByte(false)))
        return false;
      for (int y = 0; y < q.height(); ++y)
      {
        const uchar* s = q.constScanLine(y);
        unsigned char* d = image.line(y);
        for (int x = 0; x < q.width(); ++x, s += 4, d += 4)
        {
          // Swaps red and blue: the bytes 10 20 30 255 become 30 20 10 255.
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
          d[3] = s[3];
        }
      }
      return true;
    }
  }

  ImageCodecSVG::ImageCodecSVG() = default;
  ImageCodecSVG::~ImageCodecSVG() = default;

  QString ImageCodecSVG::extensions() const { return QStringLiteral("svg"); }
  QString ImageCodecSVG::name() const { return QStringLiteral("svg"); }

  bool ImageCodecSVG::canRead(QFile& file)
  {
    SvgPositionKeeper keep(file);
    QXmlStreamReader xml(&file);
    // Declarations, comments and a DTD before the root are passed over; malformed XML ends the
    // search with Invalid.
    while (!xml.atEnd())
    {
      const QXmlStreamReader::TokenType t = xml.readNext();
      if (t == QXmlStreamReader::Invalid)
        return false;
      if (t == QXmlStreamReader::StartElement)
        return xml.name().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0;
    }
    return false;
  }

  bool ImageCodecSVG::ping(ImageInfo& info, QFile& file)
  {
    SvgPositionKeeper keep(file);
    const auto safe = SvgDocument::sanitize(file, Image::pixelBudget());
    if (!safe)
      return false;
    const auto size = SvgDocument::size(*safe);
    if (!size)
      return false;
    info.width = size->width();
    info.height = size->height();
    info.pixelFormat = PixelFormat::rgbaUByte(false);
    return true;
  }

  bool ImageCodecSVG::read(Image& image, QFile& file)
  {
    // Declared outside the block so that the result outlives the keeper, which restores the
    // position before rendering starts.
    std::expected<SvgDocument::Safe, QString> safe;
    {
      SvgPositionKeeper keep(file);
      safe = SvgDocument::sanitize(file, Image::pixelBudget());
    }
    if (!safe)
    {
      Torvik::Trace::error("ImageCodecSVG::read # %s", safe.error().toUtf8().constData());
      return false;
    }
    // qobject_cast yields null for a null instance too, so a process without any application
    // object is treated like one without a GUI. Documents without text go on.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && safe->hasText)
    {
      Torvik::Trace::error("ImageCodecSVG::read # cannot render text without a GUI application");
      return false;
    }
    const auto size = SvgDocument::size(*safe);
    // Checked at 4 bytes per pixel before render, so an oversized document is refused without
    // being drawn.
    if (!size || !Image::checkSize(size->width(), size->height(), 4, "ImageCodecSVG::read"))
      return false;
    const auto rendered = SvgDocument::render(*safe, Image::pixelBudget(), nullptr);
    if (!rendered)
    {
      Torvik::Trace::error("ImageCodecSVG::read # %s", rendered.error().toUtf8().constData());
      return false;
    }
    return svgCopyArgb(*rendered, image);
  }

  bool ImageCodecSVG::write(const Image&, QSaveFile&) { return false; }
}
