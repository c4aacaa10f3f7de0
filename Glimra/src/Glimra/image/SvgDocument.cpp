/*
 * Turns an SVG document from a device into pixels in two stages. sanitize copies the XML token by
 * token into a Safe, dropping or refusing what the copy may not hold, and size and render then
 * load that copy into Qt's renderer. Both take a Safe, so sanitize has to run first. Failures come
 * back as message strings in std::expected, and each call builds its own renderer, so nothing is
 * shared between calls.
 */
#include <Glimra/image/SvgDocumentPrivate.hpp>

#include <Glimra/image/BoundedImageReader.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QIODevice>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QXmlStreamWriter>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <algorithm>

namespace Glimra
{
  namespace
  {
    /// Deeper documents are refused before Qt's renderer, which recurses
    /// per element, sees them.
    constexpr int s_maxDepth = 256;
    /// Pixels painted per band of rows between two looks at the cancel flag.
    constexpr int64_t s_bandPixels = int64_t(1) << 22;

    // Expects a name without its prefix, as localName returns it. A match sets Safe::hasText,
    // which makes render insist on a GUI application.
    bool isTextElement(QStringView n)
    {
      return n == QLatin1String("text") || n == QLatin1String("tspan") || n == QLatin1String("textPath") ||
             n == QLatin1String("textArea") || n == QLatin1String("tref");
    }

    /// The local part of a qualified name ("xlink:href" -> "href").
    QStringView localName(QStringView qualified)
    {
      const qsizetype colon = qualified.lastIndexOf(QLatin1Char(':'));
      return colon < 0 ? qualified : qualified.mid(colon + 1);
    }

    /// The declared pixels of an embedded image (a "data:" reference, read
    /// as Qt's renderer reads it: the text after the last "base64,"), or -1
    /// when the bytes are of no offered raster format or declare no size.
    int64_t embeddedPixels(QStringView href)
    {
      if (!href.startsWith(QLatin1String("data")))
        return -1;
      // Seven is the length of "base64,": in "data:image/png;base64,iVBO" the decoded part starts
      // at "iVBO".
      const qsizetype at = href.lastIndexOf(QLatin1String("base64,"));
      if (at < 0)
        return -1;
      QByteArray bytes = QByteArray::fromBase64(href.mid(at + 7).toLatin1());
      QBuffer buffer(&bytes);
      if (!buffer.open(QIODevice::ReadOnly))
        return -1;
      const QByteArray format = BoundedImageReader::formatOf(buffer);
      // An embedded SVG would bring in a second document whose references sanitize has not looked
      // at.
      if (format.isEmpty() || format == "svg")
        return -1;
      QImageReader reader(&buffer, format);
      // The reader is held to the format found above and does not choose another one from the
      // content.
      reader.setAutoDetectImageFormat(false);
      const QSize size = reader.size();
      if (!size.isValid() || size.isEmpty())
        return -1;
      // Widened before multiplying, since the product of two int sides can exceed an int.
      return int64_t(size.width()) * size.height();
    }

    QString refused(const QString& reason) { return QStringLiteral("SVG document refused: ") + reason; }
  }

  namespace SvgDocument
  {
    QString tooLarge(int64_t width, int64_t height, uint64_t maxPixels)
    {
      return QStringLiteral("Image of %1 by %2 pixels is larger than the limit of %3 pixels")
        .arg(width)
        .arg(height)
        .arg(maxPixels);
    }

    // Only the tokens written to `out` survive. The reader and the writer advance together, so
    // every start element written is matched by its end element, and a refusal abandons the
    // partial copy.
    std::expected<Safe, QString> sanitize(QIODevice& device, uint64_t maxPixels)
    {
      Safe safe;
      QXmlStreamReader xml(&device);
      // Namespace declarations stay ordinary attributes, so that they are
      // copied as they are.
      xml.setNamespaceProcessing(false);
      QXmlStreamWriter out(&safe.document);
      int depth = 0;
      uint64_t embedded = 0;
      while (!xml.atEnd())
      {
        switch (xml.readNext())
        {
        case QXmlStreamReader::StartDocument:
          out.writeStartDocument();
          break;
        case QXmlStreamReader::EndDocument:
          out.writeEndDocument();
          break;
        case QXmlStreamReader::DTD:
          // A document type without entities is accepted but not copied.
          if (!xml.entityDeclarations().isEmpty())
            return std::unexpected(refused(QStringLiteral("it declares entities")));
          break;
        // Only references the reader could not resolve arrive here; predefined ones such as &amp;
        // come as characters and are escaped again on writing.
        case QXmlStreamReader::EntityReference:
          return std::unexpected(refused(QStringLiteral("it refers to an entity")));
        case QXmlStreamReader::StartElement:
        {
          // Depth counts the open elements, the root being 1, so 256 levels pass and the 257th is
          // refused.
          if (++depth > s_maxDepth)
            return std::unexpected(refused(QStringLiteral("elements nest deeper than %1").arg(s_maxDepth)));
          const QStringView name = localName(xml.qualifiedName());
          safe.hasText = safe.hasText || isTextElement(name);
          out.writeStartElement(xml.qualifiedName().toString());
          for (const QXmlStreamAttribute& a : xml.attributes())
          {
            // Comparing the local part catches "href" and "xlink:href" alike, whatever the prefix
            // is. A rejected reference loses only this attribute; the element and its other
            // attributes stay.
            if (localName(a.qualifiedName()) == QLatin1String("href") && !a.value().startsWith(QLatin1Char('#')))
            {
              // Only an image may embed pixels, and only within the budget.
              if (name != QLatin1String("image"))
                continue;
              const int64_t pixels = embeddedPixels(a.value());
              // What is left of the budget is compared, which avoids overflow in a sum. With a
              // limit of 100 and 70 used, an image of 40 pixels loses its reference, and a later
              // one of 20 is still kept.
              if (pixels < 0 || uint64_t(pixels) > maxPixels - std::min(embedded, maxPixels))
                continue;
              embedded += uint64_t(pixels);
            }
            out.writeAttribute(a.qualifiedName().toString(), a.value().toString());
          }
          break;
        }
        case QXmlStreamReader::EndElement:
          --depth;
          out.writeEndElement();
          break;
        case QXmlStreamReader::Characters:
          out.writeCharacters(xml.text().toString());
          break;
        case QXmlStreamReader::NoToken:
        case QXmlStreamReader::Invalid:
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::ProcessingInstruction:
          break;
        }
      }
      // atEnd() is also true after a parse error, so the loop ends the same way for malformed and
      // complete input, and only this check tells them apart.
      if (xml.hasError())
        return std::unexpected(refused(xml.errorString()));
      return safe;
    }

    std::expected<QSize, QString> size(const Safe& svg)
    {
      QSvgRenderer renderer;
      if (!renderer.load(svg.document) || !renderer.isValid())
        return std::unexpected(QStringLiteral("Not a valid SVG document"));
      if (renderer.defaultSize().isEmpty())
        return std::unexpected(QStringLiteral("The SVG document has no size"));
      return renderer.defaultSize();
    }

    // Size, text and pixel limit are checked before the image is allocated, so a refused document
    // costs no pixel memory.
    std::expected<QImage, QString> render(const Safe& svg, uint64_t maxPixels, const std::atomic<bool>* cancel)
    {
      QSvgRenderer renderer;
      if (!renderer.load(svg.document) || !renderer.isValid())
        return std::unexpected(QStringLiteral("Not a valid SVG document"));
      const QSize size = renderer.defaultSize();
      if (size.isEmpty())
        return std::unexpected(QStringLiteral("The SVG document has no size"));
      // Qt's text layout needs the font database of a GUI application.
      if (svg.hasText && !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return std::unexpected(QStringLiteral("Cannot render text without a GUI application"));
      // The empty check above leaves both sides positive, so the casts keep their values and the
      // product fits 64 bits.
      if (uint64_t(size.width()) * uint64_t(size.height()) > maxPixels)
        return std::unexpected(tooLarge(size.width(), size.height(), maxPixels));
      QImage q(size, QImage::Format_ARGB32);
      if (q.isNull())
        return std::unexpected(QStringLiteral("No memory for a %1 by %2 image").arg(size.width()).arg(size.height()));
      // A new QImage has uninitialised pixels; zero is fully transparent in ARGB32.
      q.fill(0);
      // Every band is the whole document clipped to its rows, which paint as
      // they would in one pass.
      const int band = int(std::max<int64_t>(1, s_bandPixels / size.width()));
      // At a width of 1000 a band has 4194304 / 1000 = 4194 rows, so 10000 rows take three passes,
      // the last one clipped by the image's edge. Very wide images still advance by one row.
      for (int y = 0; y < size.height(); y += band)
      {
        // Checked before the first band too, so a flag that is already set stops the work before
        // any painting. Relaxed order is enough because no other data is read on the strength of
        // the flag.
        if (cancel && cancel->load(std::memory_order_relaxed))
          return std::unexpected(QStringLiteral("Decoding was cancelled"));
        // The painter lives for one band: each starts with fresh state and clip, and none is still
        // active on the image when it is returned.
        QPainter painter(&q);
        painter.setClipRect(0, y, size.width(), band);
        renderer.render(&painter);
      }
      return q;
    }
  }

}
