// UploadReaderPoolTest.cpp - uploaded files read in reader processes: the
// answers of valid and refused files, PDFs that pass the memory or the
// processor limit ending their reader (which is replaced, while this process
// does not grow), and a request that meets a busy pool.
#include <Pdf/UploadReaderPool.hpp>

#include "TestPdf.hpp"

#include <TestSupport/HostileFiles.hpp>
#include <TestSupport/HostileUploads.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <TestSupport/PeakResident.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using Pdf::UploadReaderPool;

namespace
{
  using Kind = UploadReaderPool::FailureKind;


  class UploadReaderPoolTest : public ::testing::Test
  {
  protected:
    QString write(const QString& name, const QByteArray& bytes)
    {
      const QString path = m_dir.filePath(name);
      EXPECT_TRUE(PdfTest::writeFile(path, bytes));
      return path;
    }

    static UploadReaderPool::Limits tight()
    {
      UploadReaderPool::Limits limits;
      limits.workers = 2;
      limits.memoryBytes = uint64_t(256) << 20;
      limits.cpuSeconds = 2;
      // The processor limit ends the heavy files; the time limit stays far
      // off, so that a loaded machine does not decide the answers.
      limits.imageDeadline = std::chrono::minutes(5);
      limits.pdfDeadline = std::chrono::minutes(5);
      return limits;
    }

    QTemporaryDir m_dir;
  };
}

// The program is found where the build puts the server's programs.
TEST_F(UploadReaderPoolTest, ProgramIsFoundBesideTheTests)
{
  const QString program = UploadReaderPool::programPath();
  ASSERT_FALSE(program.isEmpty());
  EXPECT_EQ(QFileInfo(program).fileName(), QStringLiteral("zorv-upload-reader"));
  EXPECT_TRUE(QFileInfo(program).isExecutable());
}

// Valid files give their sizes, pages and pixels; refused files give the
// reader's reason, without any reader lost.
TEST_F(UploadReaderPoolTest, AnswersOfValidAndRefusedFiles)
{
  UploadReaderPool pool(tight());
  QImage pattern(64, 32, QImage::Format_ARGB32);
  pattern.fill(qRgba(10, 200, 30, 255));
  pattern.setPixel(3, 5, qRgba(250, 1, 2, 128));
  const QString png = write(QStringLiteral("pattern.png"), TestSupport::encodedImage(pattern, "png"));
  const QString pdf = write(QStringLiteral("pages.pdf"), PdfTest::makeFilledPdf(3, 200, 100));
  const QString text = write(QStringLiteral("notes.txt"), "These are notes.\n");
  const QString cyclic = write(QStringLiteral("cyclic.pdf"), TestSupport::selfKidPdf());

  const auto measured = pool.measureImage(png, 1 << 20);
  ASSERT_TRUE(measured) << measured.error().text.toStdString();
  EXPECT_EQ(*measured, QSize(64, 32));
  const auto decoded = pool.decodeImage(png, 1 << 20);
  ASSERT_TRUE(decoded) << decoded.error().text.toStdString();
  EXPECT_EQ(decoded->convertToFormat(QImage::Format_ARGB32), pattern);

  const auto page = pool.measurePdfPage(pdf, 2);
  ASSERT_TRUE(page) << page.error().text.toStdString();
  EXPECT_EQ(page->first.width, 200.0f);
  EXPECT_EQ(page->first.height, 100.0f);
  EXPECT_EQ(page->second, 3);
  const auto rendered = pool.renderPdfPage(pdf, 0, Geomi::SizeT<int>(100, 100), 0xFFFFFFFFu, 1 << 20);
  ASSERT_TRUE(rendered) << rendered.error().text.toStdString();
  EXPECT_EQ(rendered->size(), QSize(100, 50));
  EXPECT_EQ(rendered->pixel(50, 25), qRgb(0, 0, 0));

  const struct
  {
    const char* name;
    std::expected<QSize, UploadReaderPool::Failure> result;
    QString text;
  } refusals[] = {
    {"text as image", pool.measureImage(text, 1 << 20), QStringLiteral("Not supported")},
    {"image above the budget", pool.measureImage(png, 100),
     QStringLiteral("Image of 64 by 32 pixels is larger than the limit of 100 pixels")},
  };
  for (const auto& row : refusals)
  {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.result);
    EXPECT_EQ(row.result.error().kind, Kind::Refused);
    EXPECT_EQ(row.result.error().text, row.text);
  }
  const auto refusedPdf = pool.measurePdfPage(cyclic, 0);
  ASSERT_FALSE(refusedPdf);
  EXPECT_EQ(refusedPdf.error().kind, Kind::Refused);
  EXPECT_EQ(refusedPdf.error().text,
            QStringLiteral("Could not open document %1: its page tree reaches node 2 0 twice.").arg(cyclic));
  const auto missingPage = pool.measurePdfPage(pdf, 3);
  ASSERT_FALSE(missingPage);
  EXPECT_EQ(missingPage.error().text, QStringLiteral("Could not open requested page 3 from %1.").arg(pdf));
  EXPECT_EQ(pool.statistics().lost, 0u);
  EXPECT_LE(pool.statistics().started, 2u);
}

// Each heavy PDF ends its own reader at the limit it passes, and its answer
// names that limit; a new reader then reads a valid PDF, and this process
// never held the heavy work.
TEST_F(UploadReaderPoolTest, ReaderAtItsLimitIsKilledAndReplaced)
{
  UploadReaderPool pool(tight());
  const QString nesting = write(QStringLiteral("nesting.pdf"), TestSupport::formNestingPdf(24));
  const QString lines = write(QStringLiteral("lines.pdf"), TestSupport::manyLinesPdf(1000000));
  const QString valid = write(QStringLiteral("valid.pdf"), PdfTest::makeFilledPdf(1));
  const auto target = Geomi::SizeT<int>(2048, 2048);

  TestSupport::resetPeakResident();
  const uint64_t before = TestSupport::peakResidentBytes();
  const struct
  {
    const char* name;
    QString path;
    QStringList texts;
  } rows[] = {
    // The engine's memory grows by drawing; which limit it meets first
    // depends on the machine's speed.
    {"form nesting",
     nesting,
     {QStringLiteral("This PDF needs more memory than the server allows for one page (256 MB)."),
      QStringLiteral("This PDF needs more processor time than the server allows for one page (2 s).")}},
    {"a million lines",
     lines,
     {QStringLiteral("This PDF needs more processor time than the server allows for one page (2 s)."),
      QStringLiteral("This PDF needs more memory than the server allows for one page (256 MB).")}},
  };
  uint64_t lost = 0;
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto rendered = pool.renderPdfPage(row.path, 0, target, 0xFFFFFFFFu, uint64_t(1) << 26);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().kind, Kind::Limit);
    EXPECT_TRUE(row.texts.contains(rendered.error().text)) << rendered.error().text.toStdString();
    EXPECT_EQ(pool.statistics().lost, ++lost);
    const auto next = pool.renderPdfPage(valid, 0, Geomi::SizeT<int>(200, 200), 0xFFFFFFFFu, 1 << 20);
    ASSERT_TRUE(next) << next.error().text.toStdString();
    EXPECT_EQ(next->size(), QSize(200, 100));
  }
  // The work happened elsewhere: this process held no page of it. (The
  // kernel's count may read a little lower than the first reading.)
  const uint64_t peak = TestSupport::peakResidentBytes();
  EXPECT_LT(peak > before ? peak - before : 0, uint64_t(64) << 20);
  EXPECT_GE(pool.statistics().started, 2u);
}

// With every reader busy a request fails at once as busy, says nothing of
// its file, and succeeds when asked again once a reader is free.
TEST_F(UploadReaderPoolTest, BusyPoolAnswersBusyAndLaterServes)
{
  auto limits = tight();
  limits.workers = 1;
  UploadReaderPool pool(limits);
  const QString lines = write(QStringLiteral("lines.pdf"), TestSupport::manyLinesPdf(1000000));
  const QString valid = write(QStringLiteral("valid.pdf"), PdfTest::makeFilledPdf(1));

  std::atomic<bool> heavyDone{false};
  std::thread heavy([&] {
    // It may itself meet the reader busy with a request of the loop below.
    while (true)
    {
      const auto answer = pool.renderPdfPage(lines, 0, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFFu, uint64_t(1) << 26);
      if (answer || answer.error().kind != Kind::Busy)
        break;
      std::this_thread::yield();
    }
    heavyDone = true;
  });
  // The heavy request holds the one reader for about two processor seconds;
  // a request made meanwhile finds it busy.
  std::optional<UploadReaderPool::Failure> busy;
  while (!heavyDone && !busy)
  {
    const auto answer = pool.measurePdfPage(valid, 0);
    if (!answer && answer.error().kind == Kind::Busy)
      busy = answer.error();
    std::this_thread::yield();
  }
  heavy.join();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->text, QStringLiteral("Every upload reader is busy"));
  const auto again = pool.measurePdfPage(valid, 0);
  ASSERT_TRUE(again) << again.error().text.toStdString();
  EXPECT_EQ(again->second, 1);
}

// The default limits fit ordinary uploads: an 8000 x 6000 photograph and
// every page of a 36-page document at the mipmap service's 2048 pixels.
TEST_F(UploadReaderPoolTest, DefaultLimitsReadOrdinaryFiles)
{
  UploadReaderPool pool{UploadReaderPool::Limits()};
  QString photo;
  {
    QImage image(8000, 6000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
    {
      QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x)
        line[x] = qRgb(x % 251, y % 241, (x + y) % 239);
    }
    photo = write(QStringLiteral("photo.jpg"), TestSupport::encodedImage(image, "jpeg"));
  }
  const auto decoded = pool.decodeImage(photo, uint64_t(1) << 26);
  ASSERT_TRUE(decoded) << decoded.error().text.toStdString();
  EXPECT_EQ(decoded->size(), QSize(8000, 6000));

  const QString manual = write(QStringLiteral("manual.pdf"), PdfTest::makeFilledPdf(36, 612, 792));
  for (int page = 0; page < 36; ++page)
  {
    const auto rendered = pool.renderPdfPage(manual, page, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFFu, 1 << 26);
    ASSERT_TRUE(rendered) << page << ": " << rendered.error().text.toStdString();
    EXPECT_EQ(rendered->size(), QSize(1583, 2048)) << page;
  }
  EXPECT_EQ(pool.statistics().lost, 0u);
}
