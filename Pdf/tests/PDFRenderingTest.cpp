// PDFRenderingTest.cpp - pages into images: size, background, annotations,
// text, and page files that are complete or absent.
#include <Pdf/PDFManager.hpp>

#include "TestPdf.hpp"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

namespace
{
  constexpr auto RENDERING_WAIT = std::chrono::seconds(60);

  class PDFRenderingTest : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString write(const QString& name, const std::vector<PdfTest::Page>& pages)
    {
      const QString path = m_dir.filePath(name);
      EXPECT_TRUE(PdfTest::writeFile(path, PdfTest::makePdf(pages)));
      return path;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<Pdf::PDFManager> m_manager = Pdf::PDFManager::instance();
  };

  // A 200 x 100 page with a black square in its middle only.
  PdfTest::Page squarePage() { return {200, 100, {}, 0, "0 0 0 rg 90 40 20 20 re f", ""}; }

  // The background fills the image before the page is drawn over it.
  TEST_F(PDFRenderingTest, PageIsDrawnOverTheBackground)
  {
    const QString path = write(QStringLiteral("square.pdf"), {squarePage()});
    struct Row
    {
      const char* name;
      unsigned int background;
    };
    for (const Row& row :
         {Row{"transparent", 0x00000000u}, Row{"opaque white", 0xFFFFFFFFu}, Row{"half red", 0x80FF0000u}})
    {
      SCOPED_TRACE(row.name);
      auto image = m_manager->renderPageSync(path, 0, Geomi::SizeT<int>(64, 64), row.background);
      ASSERT_TRUE(image.has_value()) << image.error().toStdString();
      EXPECT_EQ(image->format(), QImage::Format_ARGB32);
      EXPECT_EQ(image->size(), QSize(64, 32));
      EXPECT_EQ(image->pixel(0, 0), row.background);
      EXPECT_EQ(image->pixel(63, 31), row.background);
      EXPECT_EQ(image->pixel(32, 16), 0xFF000000u);
    }
    QImage async = m_manager->renderPage(path, 0, Geomi::SizeT<int>(64, 64), 0xFFFFFFFF).get(RENDERING_WAIT);
    EXPECT_EQ(async.pixel(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(async.pixel(32, 16), 0xFF000000u);
  }

  // Annotations are drawn from their appearance; text in a standard font
  // renders without a display.
  TEST_F(PDFRenderingTest, AnnotationsAndTextAreDrawn)
  {
    const QString annotated =
      write(QStringLiteral("annotated.pdf"), {{200, 100, {}, 0, "", "0 0 1 rg 50 25 100 50 re f"}});
    auto image = m_manager->renderPageSync(annotated, 0, Geomi::SizeT<int>(200, 100), 0xFFFFFFFF);
    ASSERT_TRUE(image.has_value()) << image.error().toStdString();
    EXPECT_EQ(image->pixel(100, 50), 0xFF0000FFu);
    EXPECT_EQ(image->pixel(10, 10), 0xFFFFFFFFu);

    const QString text =
      write(QStringLiteral("text.pdf"), {{200, 100, {}, 0, "BT /F1 60 Tf 10 25 Td (HIHI) Tj ET", ""}});
    image = m_manager->renderPageSync(text, 0, Geomi::SizeT<int>(200, 100), 0xFFFFFFFF);
    ASSERT_TRUE(image.has_value()) << image.error().toStdString();
    int dark = 0;
    for (int y = 0; y < image->height(); ++y)
    {
      for (int x = 0; x < image->width(); ++x)
      {
        dark += qGray(image->pixel(x, y)) < 64 ? 1 : 0;
      }
    }
    // Four capitals of 60 points cover far more than a few hundred pixels
    // and far less than the page.
    EXPECT_GT(dark, 1000);
    EXPECT_LT(dark, 200 * 100 / 2);
    EXPECT_EQ(image->pixel(199, 99), 0xFFFFFFFFu);
  }

  // A target with a zero side renders nothing, without an error.
  TEST_F(PDFRenderingTest, ZeroTargetGivesNullImage)
  {
    const QString path = write(QStringLiteral("square.pdf"), {squarePage()});
    auto image = m_manager->renderPageSync(path, 0, Geomi::SizeT<int>(0, 64), 0xFFFFFFFF);
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(image->isNull());
  }

  // Page files are written whole through a temporary file: a failed write
  // leaves an earlier file untouched and reports the page, file and path.
  TEST_F(PDFRenderingTest, PageFilesAreCompleteOrUntouched)
  {
    const QString path = write(QStringLiteral("square.pdf"), {squarePage()});
    const QString png = m_dir.filePath(QStringLiteral("page.png"));
    ASSERT_EQ(PdfTest::errorOf(m_manager->renderPageToFile(path, 0, png, Geomi::SizeT<int>(64, 64), 0xFFFFFFFF)),
              QStringLiteral("<value>"));
    const QImage written(png);
    EXPECT_EQ(written.size(), QSize(64, 32));
    EXPECT_EQ(written.pixel(32, 16), 0xFF000000u);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files).size(), 2) << "no temporary file stays behind";

    // A null image, and a suffix that no writer knows (a writer that writes
    // in place has truncated the file by the time it finds out).
    struct Row
    {
      const char* name;
      const char* file;
      Geomi::SizeT<int> target;
    };
    for (const Row& row : {Row{"null image", "old.png", {0, 0}}, Row{"no writer", "old.unknownformat", {64, 64}}})
    {
      SCOPED_TRACE(row.name);
      const QString old = m_dir.filePath(QString::fromLatin1(row.file));
      ASSERT_TRUE(PdfTest::writeFile(old, "earlier bytes"));
      EXPECT_EQ(PdfTest::errorOf(m_manager->renderPageToFile(path, 0, old, row.target, 0xFFFFFFFF)),
                QStringLiteral("Could not save page 0 of %1 as %2").arg(path, old));
      QFile oldFile(old);
      ASSERT_TRUE(oldFile.open(QIODevice::ReadOnly));
      EXPECT_EQ(oldFile.readAll(), QByteArray("earlier bytes"));
    }

    const QString nowhere = m_dir.filePath(QStringLiteral("no/such/folder/page.png"));
    EXPECT_EQ(PdfTest::errorOf(m_manager->renderPageToFile(path, 0, nowhere, Geomi::SizeT<int>(64, 64), 0)),
              QStringLiteral("Could not save page 0 of %1 as %2").arg(path, nowhere));
    EXPECT_FALSE(QFile::exists(nowhere));

    EXPECT_EQ(PdfTest::errorOf(m_manager->renderPageToFile(path, 4, png, Geomi::SizeT<int>(64, 64), 0)),
              QStringLiteral("Could not open requested page 4 from %1.").arg(path));
  }
}
