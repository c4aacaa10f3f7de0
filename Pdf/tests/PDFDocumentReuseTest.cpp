// PDFDocumentReuseTest.cpp - the kept document of page after page: the same
// pixels as a document loaded for each page, and never a page of bytes that
// the file no longer holds.
#include <Pdf/PDFManager.hpp>

#include <Pdf/PDFManagerPrivate.hpp>
#include <Pdf/UploadReaderPool.hpp>

#include "TestPdf.hpp"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

namespace
{
  // `count` letter-sized pages of text in Helvetica and filled and stroked
  // shapes whose colour is `colour` ("r g b", one digit after the point
  // each, so that every colour gives a file of the same size).
  QByteArray textDocument(int count, const QByteArray& colour)
  {
    std::vector<PdfTest::Page> pages;
    for (int i = 0; i < count; ++i)
    {
      QByteArray content = "BT /F1 " + QByteArray::number(9 + i) + " Tf 14 TL 72 740 Td\n";
      for (int line = 0; line < 12; ++line)
      {
        content += "(Page " + QByteArray::number(i) + ", line " + QByteArray::number(line) + " in Helvetica.) '\n";
      }
      content += "ET\n" + colour + " rg 72 100 " + QByteArray::number(100 + 10 * i) + " 80 re f\n";
      content += "0 0 0 RG 2 w 72 60 m 540 " + QByteArray::number(90 + 7 * i) + " l S\n";
      pages.push_back({612, 792, {}, 0, content, ""});
    }
    return PdfTest::makePdf(pages);
  }

  // Turns reuse on for one test and off again (which lets go of the kept
  // document), whatever the test's end.
  class ReuseOn
  {
  public:
    ReuseOn() { Pdf::detail::setDocumentReuse(true); }
    ~ReuseOn() { Pdf::detail::setDocumentReuse(false); }
  };

  class PDFDocumentReuseTest : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString write(const QString& name, const QByteArray& bytes)
    {
      const QString path = m_dir.filePath(name);
      EXPECT_TRUE(PdfTest::writeFile(path, bytes));
      return path;
    }

    QImage render(const QString& path, int page)
    {
      auto image = m_manager->renderPageSync(path, page, Geomi::SizeT<int>(600, 600), 0xFFFFFFFF);
      EXPECT_TRUE(image.has_value()) << page << ": " << (image ? std::string() : image.error().toStdString());
      return image ? image->copy() : QImage();
    }

    QTemporaryDir m_dir;
    std::shared_ptr<Pdf::PDFManager> m_manager = Pdf::PDFManager::instance();
  };
}

// Page after page of one kept document, in an order that comes back to
// pages already drawn, gives the pixels of a document loaded for each page.
TEST_F(PDFDocumentReuseTest, KeptDocumentDrawsTheSamePixels)
{
  const QString path = write(QStringLiteral("text.pdf"), textDocument(5, "0.2 0.4 0.6"));
  const int order[] = {0, 1, 2, 3, 4, 2, 0};
  std::vector<QImage> fresh;
  for (const int page : order)
    fresh.push_back(render(path, page));
  ReuseOn reuse;
  for (size_t i = 0; i < std::size(order); ++i)
  {
    SCOPED_TRACE(order[i]);
    const QImage kept = render(path, order[i]);
    ASSERT_EQ(kept.size(), QSize(464, 600));
    EXPECT_EQ(kept, fresh[i]);
  }
  // The page count and sizes come from the kept document too.
  const auto measured = m_manager->pageSizeSync(path, 4);
  ASSERT_TRUE(measured) << measured.error().toStdString();
  EXPECT_EQ(measured->second, 5);
  EXPECT_EQ(measured->first.width, 612.0f);
}

// The kept document is used only for the very bytes it was loaded from: a
// file rewritten with bytes of the same size, another file, a file that is
// gone and a file that is no document are each read anew.
TEST_F(PDFDocumentReuseTest, ChangedOrOtherFilesAreReadAnew)
{
  const QByteArray blue = textDocument(2, "0.1 0.2 0.9");
  const QByteArray red = textDocument(2, "0.9 0.2 0.1");
  ASSERT_EQ(blue.size(), red.size());
  const QString path = write(QStringLiteral("doc.pdf"), blue);
  const QString other = write(QStringLiteral("other.pdf"), red);
  const QImage bluePage = render(path, 1);
  const QImage redPage = render(other, 1);
  ASSERT_NE(bluePage, redPage);

  ReuseOn reuse;
  EXPECT_EQ(render(path, 1), bluePage);
  ASSERT_TRUE(PdfTest::writeFile(path, red));
  EXPECT_EQ(render(path, 1), redPage);
  ASSERT_TRUE(PdfTest::writeFile(path, blue));
  EXPECT_EQ(render(path, 1), bluePage);
  EXPECT_EQ(render(other, 1), redPage);
  EXPECT_EQ(render(path, 1), bluePage);

  // A longer file that starts with the kept bytes is another document.
  ASSERT_TRUE(PdfTest::writeFile(path, blue + "\n% more\n"));
  EXPECT_EQ(render(path, 1), bluePage);
  ASSERT_TRUE(PdfTest::writeFile(path, red + "\n% more\n"));
  EXPECT_EQ(render(path, 1), redPage);

  ASSERT_TRUE(QFile::remove(path));
  auto gone = m_manager->renderPageSync(path, 1, Geomi::SizeT<int>(600, 600), 0xFFFFFFFF);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().startsWith(QStringLiteral("Could not open document %1: ").arg(path)))
    << gone.error().toStdString();

  EXPECT_EQ(render(other, 1), redPage);
  ASSERT_TRUE(PdfTest::writeFile(other, QByteArray(red.size(), 'x')));
  auto text = m_manager->renderPageSync(other, 1, Geomi::SizeT<int>(600, 600), 0xFFFFFFFF);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), QStringLiteral("Could not open document %1 [1].").arg(other));
}

// The upload reader keeps the document between requests: every page of a
// document through it matches this process's render, and a file rewritten
// between two requests gives the new file's page.
TEST_F(PDFDocumentReuseTest, ReaderRendersTheBytesOfEachRequest)
{
  const QByteArray blue = textDocument(4, "0.1 0.2 0.9");
  const QByteArray red = textDocument(4, "0.9 0.2 0.1");
  const QString path = write(QStringLiteral("upload.pdf"), blue);
  const QString redPath = write(QStringLiteral("red.pdf"), red);
  std::vector<QImage> bluePages;
  for (int page = 0; page < 4; ++page)
    bluePages.push_back(render(path, page));
  const QImage redPage = render(redPath, 2);

  Pdf::UploadReaderPool::Limits limits;
  limits.workers = 1;
  Pdf::UploadReaderPool pool(limits);
  const auto renderInReader = [&](int page) {
    auto image = pool.renderPdfPage(path, page, Geomi::SizeT<int>(600, 600), 0xFFFFFFFFu, 1 << 24);
    EXPECT_TRUE(image.has_value()) << page << ": " << (image ? std::string() : image.error().text.toStdString());
    return image ? image->convertToFormat(QImage::Format_ARGB32) : QImage();
  };
  for (int page = 0; page < 4; ++page)
  {
    SCOPED_TRACE(page);
    EXPECT_EQ(renderInReader(page), bluePages[size_t(page)]);
  }
  ASSERT_TRUE(PdfTest::writeFile(path, red));
  EXPECT_EQ(renderInReader(2), redPage);
  ASSERT_TRUE(PdfTest::writeFile(path, blue));
  EXPECT_EQ(renderInReader(2), bluePages[2]);
  EXPECT_EQ(pool.statistics().started, 1u);
}
