// Pdf/PDFEditing.cpp - stroke editing: stamp annotations whose appearance
// stream holds stroked paths, written as PDF objects and saved to memory.
//
// Each annotation owns one appearance form (/AP /N) that collects its
// strokes; a stroke is a path of m, l and c operators closed by S, with the
// colour set by RG and, for an alpha below 1, an ExtGState with /CA. The
// renderer draws an annotation from its appearance, so the page's own
// content stream stays as it was.
#include <Pdf/PDFDocument.hpp>
#include <Pdf/PDFPAnnotation.hpp>
#include <Pdf/PDFPage.hpp>

#include <Pdf/PDFEditingPrivate.hpp>
#include <Pdf/PDFManagerPrivate.hpp>

#include <Geomi/Vector2T.hpp>
#include <Torvik/formats/Color.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace Pdf
{
  PDFDocument::~PDFDocument() = default;
  PDFPage::~PDFPage() = default;
  PDFPAnnotation::~PDFPAnnotation() = default;

  namespace
  {
    bool isFinite(const Geomi::Vector2T<float>& point) { return std::isfinite(point.x) && std::isfinite(point.y); }

    // The largest and smallest corners of a box, whatever order they were
    // written in.
    struct Box
    {
      double left = 0;
      double bottom = 0;
      double right = 0;
      double top = 0;
    };

    Box boxOf(QPDFObjectHandle array)
    {
      if (!array.isRectangle())
      {
        return {};
      }
      const QPDFObjectHandle::Rectangle r = array.getArrayAsRectangle();
      return {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx), std::max(r.lly, r.ury)};
    }

    class PDFPAnnotationImpl : public PDFPAnnotation
    {
    public:
      PDFPAnnotationImpl(QPDFObjectHandle annotation, QPDFObjectHandle appearance)
        : m_annotation(std::move(annotation)), m_appearance(std::move(appearance))
      {
      }

      ~PDFPAnnotationImpl() override
      {
        Torvik::Guard guard(detail::pdfLock());
        m_appearance = QPDFObjectHandle();
        m_annotation = QPDFObjectHandle();
      }

      bool beginStroke(const Geomi::Vector2T<float>& start, const Torvik::Color& color, float width) override
      {
        if (m_stroking || !isFinite(start))
        {
          return false;
        }
        Torvik::Guard guard(detail::pdfLock());
        m_stroking = true;
        m_stroke = "q\n";
        const int red = detail::colorComponentByte(color.red());
        const int green = detail::colorComponentByte(color.green());
        const int blue = detail::colorComponentByte(color.blue());
        const int alpha = detail::colorComponentByte(color.alpha());
        m_stroke += detail::pdfNumber(red / 255.0) + ' ' + detail::pdfNumber(green / 255.0) + ' ' +
                    detail::pdfNumber(blue / 255.0) + " RG\n";
        if (alpha < 255)
        {
          m_stroke += '/' + opacityState(alpha) + " gs\n";
        }
        const bool widthValid = std::isfinite(width) && width >= 0;
        m_stroke += detail::pdfNumber(widthValid ? width : 1.0) + " w\n1 J\n1 j\n";
        m_stroke += detail::pdfNumber(start.x) + ' ' + detail::pdfNumber(start.y) + " m\n";
        return widthValid;
      }

      bool lineTo(const Geomi::Vector2T<float>& point) override
      {
        if (!m_stroking || !isFinite(point))
        {
          return false;
        }
        Torvik::Guard guard(detail::pdfLock());
        m_stroke += detail::pdfNumber(point.x) + ' ' + detail::pdfNumber(point.y) + " l\n";
        return true;
      }

      bool curveTo(const Geomi::Vector2T<float>& control1, const Geomi::Vector2T<float>& control2,
                   const Geomi::Vector2T<float>& end) override
      {
        if (!m_stroking || !isFinite(control1) || !isFinite(control2) || !isFinite(end))
        {
          return false;
        }
        Torvik::Guard guard(detail::pdfLock());
        m_stroke += detail::pdfNumber(control1.x) + ' ' + detail::pdfNumber(control1.y) + ' ' +
                    detail::pdfNumber(control2.x) + ' ' + detail::pdfNumber(control2.y) + ' ' +
                    detail::pdfNumber(end.x) + ' ' + detail::pdfNumber(end.y) + " c\n";
        return true;
      }

      bool endStroke() override
      {
        if (!m_stroking)
        {
          return false;
        }
        Torvik::Guard guard(detail::pdfLock());
        m_stroking = false;
        m_content += m_stroke + "S\nQ\n";
        m_stroke.clear();
        try
        {
          m_appearance.replaceStreamData(m_content, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
          return true;
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::error("PDFPAnnotation::endStroke # %s", e.what());
          return false;
        }
      }

    private:
      // The name of an ExtGState in the appearance's resources with stroke
      // opacity alpha / 255, added on first use.
      std::string opacityState(int alpha)
      {
        const std::string name = "CA" + std::to_string(alpha);
        QPDFObjectHandle resources = m_appearance.getDict().getKey("/Resources");
        QPDFObjectHandle states = resources.getKey("/ExtGState");
        if (!states.isDictionary())
        {
          states = QPDFObjectHandle::newDictionary();
          resources.replaceKey("/ExtGState", states);
        }
        if (!states.hasKey('/' + name))
        {
          QPDFObjectHandle state = QPDFObjectHandle::newDictionary();
          state.replaceKey("/Type", QPDFObjectHandle::newName("/ExtGState"));
          state.replaceKey("/CA", QPDFObjectHandle::newReal(alpha / 255.0, 4));
          states.replaceKey('/' + name, state);
        }
        return name;
      }

      QPDFObjectHandle m_annotation;
      QPDFObjectHandle m_appearance;
      // Content of the closed strokes, then of the open one.
      std::string m_content;
      std::string m_stroke;
      bool m_stroking = false;
    };

    class PDFPageImpl : public PDFPage
    {
    public:
      PDFPageImpl(QPDF& pdf, QPDFObjectHandle page) : m_pdf(pdf), m_page(std::move(page)) {}

      ~PDFPageImpl() override
      {
        Torvik::Guard guard(detail::pdfLock());
        m_page = QPDFPageObjectHelper(QPDFObjectHandle());
      }

      Geomi::SizeT<float> size() override
      {
        Torvik::Guard guard(detail::pdfLock());
        return displayedSize();
      }

      uint8_t rotation() override
      {
        Torvik::Guard guard(detail::pdfLock());
        return quarterTurns();
      }

      std::shared_ptr<PDFPAnnotation> createAnnotation() override
      {
        Torvik::Guard guard(detail::pdfLock());
        try
        {
          const Geomi::SizeT<float> size = displayedSize();
          const uint8_t turns = quarterTurns();
          const bool sideways = turns == 1 || turns == 3;
          const double right = sideways ? size.height : size.width;
          const double top = sideways ? size.width : size.height;
          QPDFObjectHandle rect = QPDFObjectHandle::newFromRectangle(QPDFObjectHandle::Rectangle(0, 0, right, top));

          QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
          QPDFObjectHandle appearance = QPDFObjectHandle::newStream(&m_pdf, std::string());
          QPDFObjectHandle form = appearance.getDict();
          form.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
          form.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
          form.replaceKey("/BBox", rect);
          form.replaceKey("/Resources", resources);

          QPDFObjectHandle states = QPDFObjectHandle::newDictionary();
          states.replaceKey("/N", appearance);
          QPDFObjectHandle annotation = QPDFObjectHandle::newDictionary();
          annotation.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
          annotation.replaceKey("/Subtype", QPDFObjectHandle::newName("/Stamp"));
          annotation.replaceKey("/Rect", rect);
          // Printable.
          annotation.replaceKey("/F", QPDFObjectHandle::newInteger(4));
          annotation.replaceKey("/AP", states);
          annotation.replaceKey("/P", m_page.getObjectHandle());
          annotation = m_pdf.makeIndirectObject(annotation);

          QPDFObjectHandle page = m_page.getObjectHandle();
          QPDFObjectHandle annots = page.getKey("/Annots");
          if (!annots.isArray())
          {
            annots = QPDFObjectHandle::newArray();
            page.replaceKey("/Annots", annots);
          }
          annots.appendItem(annotation);
          return std::make_shared<PDFPAnnotationImpl>(annotation, appearance);
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::error("PDFPage::createAnnotation # %s", e.what());
          return {};
        }
      }

      // Annotations are objects of the document from the moment they are
      // made, so there is nothing left to bring up to date.
      bool generateContent() override { return true; }

    private:
      // The engine's measure: the crop box (the media box when there is
      // none) within the media box, with the sides swapped for a quarter
      // turn. Called with the lock held.
      Geomi::SizeT<float> displayedSize()
      {
        const Box media = boxOf(m_page.getMediaBox());
        Box crop = boxOf(m_page.getCropBox(false, false));
        crop.left = std::max(crop.left, media.left);
        crop.bottom = std::max(crop.bottom, media.bottom);
        crop.right = std::min(crop.right, media.right);
        crop.top = std::min(crop.top, media.top);
        const float width = float(std::max(0.0, crop.right - crop.left));
        const float height = float(std::max(0.0, crop.top - crop.bottom));
        const uint8_t turns = quarterTurns();
        if (turns == 1 || turns == 3)
        {
          return Geomi::SizeT<float>(height, width);
        }
        return Geomi::SizeT<float>(width, height);
      }

      // The inherited /Rotate as clockwise quarter turns; 4 for a turn that
      // is no multiple of 90 degrees. Called with the lock held.
      uint8_t quarterTurns()
      {
        QPDFObjectHandle rotate = m_page.getAttribute("/Rotate", false);
        if (rotate.isNull())
        {
          return 0;
        }
        if (!rotate.isInteger())
        {
          return 4;
        }
        const long long degrees = rotate.getIntValue();
        if (degrees % 90 != 0)
        {
          return 4;
        }
        return uint8_t(((degrees / 90) % 4 + 4) % 4);
      }

      QPDF& m_pdf;
      QPDFPageObjectHelper m_page;
    };

    class PDFDocumentImpl : public PDFDocument
    {
    public:
      PDFDocumentImpl(std::unique_ptr<QPDF>&& pdf, std::shared_ptr<PDFManager>&& manager)
        : m_pdf(std::move(pdf)), m_manager(std::move(manager))
      {
      }

      ~PDFDocumentImpl() override
      {
        {
          Torvik::Guard guard(detail::pdfLock());
          m_pdf.reset();
        }
        // The manager reference goes after the lock is released.
        m_manager.reset();
      }

      int pageCount() override
      {
        Torvik::Guard guard(detail::pdfLock());
        return int(m_pdf->getAllPages().size());
      }

      std::shared_ptr<PDFPage> page(int index) override
      {
        Torvik::Guard guard(detail::pdfLock());
        const std::vector<QPDFObjectHandle>& pages = m_pdf->getAllPages();
        if (index < 0 || size_t(index) >= pages.size())
        {
          return {};
        }
        return std::make_shared<PDFPageImpl>(*m_pdf, pages[size_t(index)]);
      }

      std::unique_ptr<QBuffer> save() override
      {
        Torvik::Guard guard(detail::pdfLock());
        try
        {
          QPDFWriter writer(*m_pdf);
          writer.setOutputMemory();
          writer.write();
          std::shared_ptr<Buffer> bytes = writer.getBufferSharedPointer();
          auto buffer = std::make_unique<QBuffer>();
          buffer->setData(reinterpret_cast<const char*>(bytes->getBuffer()), int(bytes->getSize()));
          if (!buffer->open(QIODevice::ReadWrite) || !buffer->seek(buffer->size()))
          {
            return {};
          }
          return buffer;
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::error("PDFDocument::save # %s", e.what());
          return {};
        }
      }

    private:
      std::unique_ptr<QPDF> m_pdf;
      std::shared_ptr<PDFManager> m_manager;
    };
  }

  std::shared_ptr<PDFDocument> PDFManager::editDocument(const QString& path)
  {
    std::shared_ptr<PDFManager> manager = weakInstance().lock();
    std::unique_ptr<QPDF> pdf;
    {
      Torvik::Guard guard(detail::pdfLock());
      try
      {
        pdf = std::make_unique<QPDF>();
        pdf->setSuppressWarnings(true);
        pdf->processFile(QFile::encodeName(path).constData());
        // Reads the page tree now, so that a broken one fails here.
        pdf->getAllPages();
      }
      catch (const std::exception&)
      {
        pdf.reset();
      }
    }
    if (!pdf)
    {
      return {};
    }
    return std::make_shared<PDFDocumentImpl>(std::move(pdf), std::move(manager));
  }
}

namespace Pdf::detail
{
  int colorComponentByte(float component)
  {
    // Truncated toward zero; a negative or undefined result wraps to a large
    // number in the unsigned reading and is limited to 255, like a result
    // above 255. Written as explicit rules, since the conversion of a
    // negative float to an unsigned type is undefined.
    const float scaled = std::trunc(component * 255.0f);
    if (!(scaled >= 0.0f) || scaled >= 255.0f)
    {
      return 255;
    }
    return int(scaled);
  }

  std::string pdfNumber(double value)
  {
    // Fixed notation (PDF has no exponents), at most four decimals, no
    // trailing zeros; "-0" is written as "0".
    std::string text = QByteArray::number(value, 'f', 4).toStdString();
    if (text.find('.') != std::string::npos)
    {
      while (text.back() == '0')
      {
        text.pop_back();
      }
      if (text.back() == '.')
      {
        text.pop_back();
      }
    }
    if (text == "-0")
    {
      text = "0";
    }
    return text;
  }
}
