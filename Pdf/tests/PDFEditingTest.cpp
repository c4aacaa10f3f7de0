// PDFEditingTest.cpp - strokes drawn into stamp annotations, saved as whole
// PDF files that the checker accepts and the renderer draws.
#include <Pdf/PDFDocument.hpp>
#include <Pdf/PDFManager.hpp>
#include <Pdf/PDFPAnnotation.hpp>
#include <Pdf/PDFPage.hpp>

#include <Pdf/PDFEditingPrivate.hpp>
#include <Pdf/PDFManagerPrivate.hpp>

#include "TestPdf.hpp"

#include <Geomi/Vector2T.hpp>
#include <Torvik/formats/Color.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
  using Point = Geomi::Vector2T<float>;
  // Alpha 1 makes the stroke opaque: the content expected further down sets no graphics state for
  // it, unlike the stroke with alpha 0.5.
  const Torvik::Color RED(1.0f, 0.0f, 0.0f, 1.0f);
  constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
  constexpr float INFINITE = std::numeric_limits<float>::infinity();

  // Members go in reverse order of declaration, so the page is dropped before its document, then
  // the manager reference, and the temporary directory is removed last, when the fixture no longer
  // holds anything opened from it.
  class PDFEditingTest : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // A name used twice overwrites the earlier file. The helper returns a value, so it can only
    // use EXPECT: the ASSERT macros need a void function.
    QString write(const QString& name, const std::vector<PdfTest::Page>& pages)
    {
      const QString path = m_dir.filePath(name);
      EXPECT_TRUE(PdfTest::writeFile(path, PdfTest::makePdf(pages)));
      return path;
    }

    // Keeps the document and page in the fixture, so that a test can generate the content and save
    // after drawing. A second call replaces both. On failure the result is null, which callers
    // must assert before use.
    std::shared_ptr<Pdf::PDFPAnnotation> annotationOf(const QString& path)
    {
      m_document = m_manager->editDocument(path);
      EXPECT_TRUE(m_document);
      if (!m_document)
      {
        return {};
      }
      m_page = m_document->page(0);
      EXPECT_TRUE(m_page);
      return m_page ? m_page->createAnnotation() : nullptr;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<Pdf::PDFManager> m_manager = Pdf::PDFManager::instance();
    std::shared_ptr<Pdf::PDFDocument> m_document;
    std::shared_ptr<Pdf::PDFPage> m_page;
  };

  // Red blended over white leaves green and blue at 255 * (1 - coverage), so staying below 90
  // needs about 65 percent coverage. A faint edge pixel does not count as red.
  bool isRed(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) < 90 && qBlue(pixel) < 90; }

  // Red at one of the pixels around `at` (the stroke is 2 points wide and
  // smoothed at its edges).
  bool redNear(const QImage& image, double x, double y)
  {
    for (int dy = -1; dy <= 1; ++dy)
    {
      for (int dx = -1; dx <= 1; ++dx)
      {
        if (isRed(image.pixel(int(std::floor(x)) + dx, int(std::floor(y)) + dy)))
        {
          return true;
        }
      }
    }
    return false;
  }

  // Looks at one pixel without the tolerance of redNear. Above 240, less than about 6 percent of a
  // red stroke may show through, so even a smoothed edge fails the check.
  bool whiteAt(const QImage& image, double x, double y)
  {
    const QRgb pixel = image.pixel(int(std::floor(x)), int(std::floor(y)));
    return qRed(pixel) > 240 && qGreen(pixel) > 240 && qBlue(pixel) > 240;
  }

  TEST_F(PDFEditingTest, UnreadableFilesAndMissingPagesAnswerEmpty)
  {
    EXPECT_FALSE(m_manager->editDocument(m_dir.filePath(QStringLiteral("missing.pdf"))));
    const QString junk = m_dir.filePath(QStringLiteral("junk.pdf"));
    ASSERT_TRUE(PdfTest::writeFile(junk, "not a PDF at all\n"));
    EXPECT_FALSE(m_manager->editDocument(junk));
    // Failures leave the lock free.
    ASSERT_TRUE(Pdf::detail::pdfLock().tryLock());
    // The successful probe holds the lock itself, and it is shared by the whole process, so it
    // must be given back before the test goes on.
    Pdf::detail::pdfLock().unlock();

    // The two pages differ in size, so the checks below would notice page(1) answering with the
    // first page.
    const QString path = write(QStringLiteral("two.pdf"), {{200, 100, {}, 0, "", ""}, {300, 400, {}, 0, "", ""}});
    auto document = m_manager->editDocument(path);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->pageCount(), 2);
    EXPECT_FALSE(document->page(2));
    EXPECT_FALSE(document->page(-1));
    auto second = document->page(1);
    ASSERT_TRUE(second);
    EXPECT_FLOAT_EQ(second->size().width, 300);
    EXPECT_FLOAT_EQ(second->size().height, 400);
  }

  struct RotationRow
  {
    const char* name;
    int degrees;
    // Clockwise quarter turns modulo four: -90 counts as 270 and gives 3. The value 4 lies outside
    // 0 to 3 and marks an angle that is no multiple of 90.
    uint8_t expected;
  };

  TEST_F(PDFEditingTest, RotationIsInQuarterTurns)
  {
    const RotationRow rows[] = {
      {"none", 0, 0},
      {"quarter", 90, 1},
      {"half", 180, 2},
      {"three quarters", 270, 3},
      {"full turn", 360, 0},
      {"negative quarter", -90, 3},
      {"not a multiple of 90", 45, 4},
    };
    for (const RotationRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QString path = write(QStringLiteral("turned.pdf"), {{612, 792, {}, row.degrees, "", ""}});
      auto document = m_manager->editDocument(path);
      ASSERT_TRUE(document);
      auto page = document->page(0);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->rotation(), row.expected);
    }
  }

  struct ColorRow
  {
    const char* name;
    float component;
    int expected;
  };

  TEST(PDFEditingColorTest, ComponentsBecomeEightBits)
  {
    // The scaled value is truncated, not rounded: 0.5 * 255 = 127.5 gives 127, and -0.001 * 255 =
    // -0.255 gives 0. Whatever still lies outside 0 to 255 becomes 255, negative values too: -0.2
    // * 255 = -51 gives 255, not 0.
    const ColorRow rows[] = {
      {"one", 1.0f, 255},
      {"half", 0.5f, 127},
      {"zero", 0.0f, 0},
      {"just below zero", -0.001f, 0},
      {"negative", -0.2f, 255},
      {"above one", 1.5f, 255},
      {"not a number", NOT_A_NUMBER, 255},
      {"infinite", INFINITE, 255},
      {"minus infinite", -INFINITE, 255},
    };
    for (const ColorRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(Pdf::detail::colorComponentByte(row.component), row.expected);
    }
  }

  TEST(PDFEditingNumberTest, NumbersAreFixedWithoutTrailingZeros)
  {
    // PDF numbers have no exponent form, so 1e10 is written out in full. 127/255 = 0.49804 becomes
    // 0.498, so at most four decimals are kept, and a tiny negative value becomes 0 without a
    // minus sign.
    const std::pair<double, const char*> rows[] = {
      {0, "0"},
      {2, "2"},
      {1.5, "1.5"},
      {612, "612"},
      {-0.00001, "0"},
      {-3.25, "-3.25"},
      {127.0 / 255.0, "0.498"},
      {1e10, "10000000000"},
    };
    for (const auto& [value, expected] : rows)
    {
      SCOPED_TRACE(expected);
      EXPECT_EQ(Pdf::detail::pdfNumber(value), expected);
    }
  }

  // A stroke call out of order, or with a point or width that is not a
  // finite number, answers false.
  TEST_F(PDFEditingTest, StrokeCallsFollowTheirOrder)
  {
    const QString path = write(QStringLiteral("plain.pdf"), {{200, 100, {}, 0, "", ""}});
    auto annotation = annotationOf(path);
    ASSERT_TRUE(annotation);
    EXPECT_FALSE(annotation->lineTo(Point(1, 1)));
    EXPECT_FALSE(annotation->curveTo(Point(1, 1), Point(2, 2), Point(3, 3)));
    EXPECT_FALSE(annotation->endStroke());
    EXPECT_FALSE(annotation->beginStroke(Point(NOT_A_NUMBER, 1), RED, 2));
    EXPECT_FALSE(annotation->lineTo(Point(1, 1))) << "a refused start opens no stroke";

    EXPECT_TRUE(annotation->beginStroke(Point(10, 10), RED, 2));
    // Refused calls leave the open stroke as it was: after this second start and the two bad
    // points below, lineTo still succeeds.
    EXPECT_FALSE(annotation->beginStroke(Point(10, 10), RED, 2));
    EXPECT_FALSE(annotation->lineTo(Point(INFINITE, 1)));
    EXPECT_FALSE(annotation->curveTo(Point(1, 1), Point(2, NOT_A_NUMBER), Point(3, 3)));
    EXPECT_TRUE(annotation->lineTo(Point(20, 10)));
    EXPECT_TRUE(annotation->curveTo(Point(30, 10), Point(40, 20), Point(40, 30)));
    EXPECT_TRUE(annotation->endStroke());
    EXPECT_FALSE(annotation->endStroke());

    // A bad width differs from a bad start point: beginStroke answers false but opens the stroke
    // all the same. Each round must therefore end it, or the next beginStroke would be refused for
    // the open stroke and not for its width.
    for (float width : {-1.0f, NOT_A_NUMBER, INFINITE})
    {
      SCOPED_TRACE(width);
      EXPECT_FALSE(annotation->beginStroke(Point(10, 10), RED, width));
      EXPECT_TRUE(annotation->lineTo(Point(20, 20))) << "the stroke is open with width 1";
      EXPECT_TRUE(annotation->endStroke());
    }
    EXPECT_TRUE(m_page->generateContent());
  }

  struct StrokeRow
  {
    const char* name;
    PdfTest::Page page;
    // Rendered pixel of the user-space point (x, y).
    bool swapped;
    // The annotation's expected rectangle, in the order left, bottom, right, top. It follows the
    // media box, not the displayed size, so the turned page has 792 before 612.
    const char* rect;
  };

  // The saved copy is a whole PDF that the checker accepts; the annotation
  // covers the page in unrotated user space, and the renderer draws its
  // stroke: red on the line and the curve, white 5 points beside them.
  TEST_F(PDFEditingTest, SavedStrokeRendersRedOnItsPath)
  {
    // Both pages are displayed as 612 by 792, so the size checks and the render target are the
    // same for both rows.
    const StrokeRow rows[] = {
      {"upright letter", {612, 792, {}, 0, "", ""}, false, "0 0 612 792"},
      {"media box turned by a quarter", {792, 612, {}, 90, "", ""}, true, "0 0 792 612"},
    };
    for (const StrokeRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QString path = write(QStringLiteral("letter.pdf"), {row.page});
      auto annotation = annotationOf(path);
      ASSERT_TRUE(annotation);
      EXPECT_FLOAT_EQ(m_page->size().width, 612);
      EXPECT_FLOAT_EQ(m_page->size().height, 792);
      ASSERT_TRUE(annotation->beginStroke(Point(100, 100), RED, 2));
      ASSERT_TRUE(annotation->lineTo(Point(300, 100)));
      // The curve starts at (300, 100), so its point at t = 0.5 is x = (300 + 3 * 350 + 3 * 400 +
      // 400) / 8 = 368.75 and y = (100 + 3 * 100 + 3 * 150 + 200) / 8 = 131.25, which is probed
      // below.
      ASSERT_TRUE(annotation->curveTo(Point(350, 100), Point(400, 150), Point(400, 200)));
      ASSERT_TRUE(annotation->endStroke());
      // Red 1.5 and green -0.2 both become byte 255, written as 1. Blue 0.5 becomes 127, written
      // as 127/255 = 0.498. Alpha 0.5 also becomes 127, which names the graphics state CA127.
      ASSERT_TRUE(annotation->beginStroke(Point(50, 50), Torvik::Color(1.5f, -0.2f, 0.5f, 0.5f), 1));
      ASSERT_TRUE(annotation->lineTo(Point(60, 50)));
      ASSERT_TRUE(annotation->endStroke());
      ASSERT_TRUE(m_page->generateContent());
      std::unique_ptr<QBuffer> saved = m_document->save();
      ASSERT_TRUE(saved);
      EXPECT_TRUE(saved->isOpen());
      EXPECT_TRUE(saved->isWritable());
      // The position is left at the end, so a reader must seek to the start first. data() ignores
      // the position and gives the whole content.
      EXPECT_EQ(saved->pos(), saved->size());
      const QByteArray bytes = saved->data();
      EXPECT_TRUE(bytes.startsWith("%PDF-"));
      EXPECT_TRUE(bytes.trimmed().endsWith("%%EOF"));
      annotation.reset();
      m_page.reset();
      m_document.reset();

      const QString edited = m_dir.filePath(QStringLiteral("edited.pdf"));
      ASSERT_TRUE(PdfTest::writeFile(edited, bytes));
      const auto [code, output] = PdfTest::qpdfCheck(edited);
      EXPECT_EQ(code, 0) << output.toStdString();

      QPDF pdf;
      // QPDF reads from this memory without copying it, so the bytes must outlive the pdf object.
      // They do, being declared before it.
      pdf.processMemoryFile("edited", bytes.constData(), size_t(bytes.size()));
      QPDFObjectHandle firstPage = pdf.getAllPages().at(0);
      QPDFObjectHandle annot = firstPage.getKey("/Annots").getArrayItem(0);
      EXPECT_EQ(annot.getKey("/Subtype").getName(), "/Stamp");
      const QPDFObjectHandle::Rectangle rect = annot.getKey("/Rect").getArrayAsRectangle();
      EXPECT_EQ(QStringLiteral("%1 %2 %3 %4").arg(rect.llx).arg(rect.lly).arg(rect.urx).arg(rect.ury),
                QString::fromLatin1(row.rect));
      QPDFObjectHandle appearance = annot.getKey("/AP").getKey("/N");
      // Decodes the stream's filters, so the comparison sees the plain operators however the
      // stream was stored.
      std::shared_ptr<Buffer> content = appearance.getStreamData(qpdf_dl_all);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(content->getBuffer()), content->getSize()),
                "q\n1 0 0 RG\n2 w\n1 J\n1 j\n100 100 m\n300 100 l\n350 100 400 150 400 200 c\nS\nQ\n"
                "q\n1 1 0.498 RG\n/CA127 gs\n1 w\n1 J\n1 j\n50 50 m\n60 50 l\nS\nQ\n");
      EXPECT_DOUBLE_EQ(
        appearance.getDict().getKey("/Resources").getKey("/ExtGState").getKey("/CA127").getKey("/CA").getNumericValue(),
        0.498);

      // At the displayed size one point is one pixel, so user-space distances can be used directly
      // in the image.
      auto image = m_manager->renderPageSync(edited, 0, Geomi::SizeT<int>(612, 792), 0xFFFFFFFF);
      ASSERT_TRUE(image.has_value()) << image.error().toStdString();
      ASSERT_EQ(image->size(), QSize(612, 792));
      // Image rows run downwards. Upright, (200, 100) lands on pixel (200, 692). The clockwise
      // quarter turn moves the user-space origin to the top left corner, with x running down and y
      // to the right, so there it lands on (100, 200).
      auto pixelOf = [&](double x, double y) {
        return row.swapped ? std::pair<double, double>(y, x) : std::pair<double, double>(x, 792 - y);
      };
      auto red = [&](double x, double y) {
        auto [px, py] = pixelOf(x, y);
        return redNear(*image, px, py);
      };
      auto white = [&](double x, double y) {
        auto [px, py] = pixelOf(x, y);
        return whiteAt(*image, px, py);
      };
      EXPECT_TRUE(red(200, 100));
      // The 2 point stroke reaches 1 point to each side, which leaves 4 clear points here. A
      // stroke drawn too wide or shifted would colour one of these two pixels.
      EXPECT_TRUE(white(200, 105));
      EXPECT_TRUE(white(200, 95));
      // The curve's middle, where its tangent runs at 45 degrees.
      EXPECT_TRUE(red(368.75, 131.25));
      // 3.54 is 5 / sqrt(2): moving x and y by it in opposite directions goes 5 points at a right
      // angle to the 45 degree tangent.
      EXPECT_TRUE(white(368.75 + 3.54, 131.25 - 3.54));
      EXPECT_TRUE(white(368.75 - 3.54, 131.25 + 3.54));
      // Just short of the curve's end at (400, 200), where it runs straight up, so x is still
      // practically 400.
      EXPECT_TRUE(red(400, 200 - 1.5));
      EXPECT_TRUE(white(300, 300));
    }
  }
}
