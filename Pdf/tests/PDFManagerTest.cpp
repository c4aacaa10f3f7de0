// PDFManagerTest.cpp - opening and measuring documents, the texts of every
// failure, the global lock and the manager's life cycle.
#include <Pdf/PDFManager.hpp>

#include <Pdf/PDFManagerPrivate.hpp>

#include "TestPdf.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

namespace
{
  class PDFManagerTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      m_threePages = m_dir.filePath(QStringLiteral("three.pdf"));
      ASSERT_TRUE(PdfTest::writeFile(m_threePages, PdfTest::makeFilledPdf(3, 200, 100)));
      m_junk = m_dir.filePath(QStringLiteral("notes.pdf"));
      ASSERT_TRUE(PdfTest::writeFile(m_junk, "These are notes, not a PDF document.\n"));
      m_missing = m_dir.filePath(QStringLiteral("missing.pdf"));
    }

    QTemporaryDir m_dir;
    QString m_threePages;
    QString m_junk;
    QString m_missing;
    std::shared_ptr<Pdf::PDFManager> m_manager = Pdf::PDFManager::instance();
  };

  struct ErrorRow
  {
    const char* name;
    // Which file: 0 missing, 1 junk, 2 three pages.
    int file;
    int page;
    QString expected;
  };

  // Every way a document or page fails, with the same text from the blocking
  // calls (no throw) and as the exception of the asynchronous ones.
  TEST_F(PDFManagerTest, FailuresGiveTheirTextsFromEveryEntryPoint)
  {
    const QString files[] = {m_missing, m_junk, m_threePages};
    const ErrorRow rows[] = {
      {"missing file", 0, 0, QStringLiteral("Could not open document %1: No such file or directory.").arg(m_missing)},
      {"text file named .pdf", 1, 0, QStringLiteral("Could not open document %1 [1].").arg(m_junk)},
      {"page 7 of 3", 2, 7, QStringLiteral("Could not open requested page 7 from %1.").arg(m_threePages)},
      {"page equal to the count", 2, 3, QStringLiteral("Could not open requested page 3 from %1.").arg(m_threePages)},
      {"negative page", 2, -1, QStringLiteral("Could not open requested page -1 from %1.").arg(m_threePages)},
    };
    for (const ErrorRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QString& path = files[row.file];
      std::expected<std::pair<Geomi::SizeT<float>, int>, QString> size;
      ASSERT_NO_THROW(size = m_manager->pageSizeSync(path, row.page));
      ASSERT_FALSE(size.has_value());
      EXPECT_EQ(size.error(), row.expected);

      std::expected<QImage, QString> image;
      ASSERT_NO_THROW(image = m_manager->renderPageSync(path, row.page, Geomi::SizeT<int>(64, 64), 0xFFFFFFFF));
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), row.expected);

      EXPECT_EQ(PdfTest::errorOf(m_manager->getPageSize(path, row.page)), row.expected);
      EXPECT_EQ(PdfTest::errorOf(m_manager->renderPage(path, row.page, Geomi::SizeT<int>(64, 64), 0)), row.expected);
      if (row.file != 2)
      {
        EXPECT_EQ(PdfTest::errorOf(m_manager->queryPageCount(path)), row.expected);
      }
    }
  }

  struct SizeRow
  {
    const char* name;
    PdfTest::Page page;
    float width;
    float height;
  };

  // Sizes as the page is displayed: the crop box within the media box, the
  // sides swapped by a quarter turn, and the page count with them.
  TEST_F(PDFManagerTest, PageSizesFollowCropBoxAndRotation)
  {
    const SizeRow rows[] = {
      {"plain", {200, 100, {}, 0, "", ""}, 200, 100},
      {"letter turned by a quarter", {612, 792, {}, 90, "", ""}, 792, 612},
      {"turned by a half", {612, 792, {}, 180, "", ""}, 612, 792},
      {"crop box", {600, 400, "100 50 400 350", 0, "", ""}, 300, 300},
      {"crop box beyond the media box", {300, 200, "-50 -50 200 500", 0, "", ""}, 200, 200},
    };
    for (const SizeRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QString path = m_dir.filePath(QStringLiteral("sized.pdf"));
      ASSERT_TRUE(PdfTest::writeFile(path, PdfTest::makePdf({row.page, row.page})));
      auto size = m_manager->pageSizeSync(path, 1);
      ASSERT_TRUE(size.has_value()) << size.error().toStdString();
      EXPECT_FLOAT_EQ(size->first.width, row.width);
      EXPECT_FLOAT_EQ(size->first.height, row.height);
      EXPECT_EQ(size->second, 2);

      auto future = m_manager->getPageSize(path, 0);
      ASSERT_EQ(PdfTest::errorOf(std::move(future)), QStringLiteral("<value>"));
      EXPECT_EQ(m_manager->queryPageCount(path).get(std::chrono::seconds(60)), 2);
    }
    const Geomi::SizeT<float> first = m_manager->getPageSize(m_threePages, 2).get(std::chrono::seconds(60));
    EXPECT_FLOAT_EQ(first.width, 200);
    EXPECT_FLOAT_EQ(first.height, 100);
  }

  struct FitRow
  {
    const char* name;
    Geomi::SizeT<float> page;
    Geomi::SizeT<int> target;
    Geomi::SizeT<int> expected;
  };

  TEST(PDFFitPageSizeTest, FitsIntoTheTargetKeepingTheAspect)
  {
    const FitRow rows[] = {
      {"wide page, width-bound", {200, 100}, {64, 64}, {64, 32}},
      {"tall page, height-bound", {100, 200}, {64, 64}, {32, 64}},
      {"height-bound in a wide box", {300, 200}, {300, 100}, {150, 100}},
      {"rounds 3.33 down", {3, 2}, {5, 5}, {5, 3}},
      {"height-bound width 4.5 rounds up", {3, 2}, {100, 3}, {5, 3}},
      {"width-bound height 4.5 rounds up", {2, 3}, {3, 100}, {3, 5}},
      {"exact fit", {612, 792}, {612, 792}, {612, 792}},
      {"width 0 gives the target", {0, 100}, {40, 30}, {40, 30}},
      {"height 0 gives the target", {100, 0}, {40, 30}, {40, 30}},
      {"negative width keeps the page's own size", {-1, -1}, {40, 30}, {-1, -1}},
      {"zero target", {200, 100}, {0, 0}, {0, 0}},
      {"beyond int saturates", {-1e30f, 5}, {10, 10}, {std::numeric_limits<int>::min(), 5}},
    };
    for (const FitRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      const Geomi::SizeT<int> size = Pdf::detail::fitPageSize(row.page, row.target);
      EXPECT_EQ(size.width, row.expected.width);
      EXPECT_EQ(size.height, row.expected.height);
    }
  }

  // Background tasks give way while anybody holds the lock, and blocking
  // calls wait for it: both complete right after it is released.
  TEST_F(PDFManagerTest, LockHolderKeepsBackgroundTasksAndBlockingCallsWaiting)
  {
    Torvik::Mutex& lock = Pdf::detail::pdfLock();
    lock.lock();
    auto size = m_manager->getPageSize(m_threePages, 1);
    std::future<bool> blocking = std::async(std::launch::async, [this] {
      return m_manager->renderPageSync(m_threePages, 0, Geomi::SizeT<int>(20, 10), 0xFFFFFFFF).has_value();
    });
    // Neither may finish however long the lock is held; a quarter second
    // gives the scheduler many rounds of trying.
    EXPECT_FALSE(TestSupport::waitUntil([&] { return size.isReady(); }, 250));
    EXPECT_EQ(blocking.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    lock.unlock();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return size.isReady(); }));
    ASSERT_TRUE(size.hasValue());
    EXPECT_FLOAT_EQ(size.value().width, 200);
    EXPECT_TRUE(blocking.get());
  }

  // The manager is held only by its users: the weak reference is empty with
  // no holder, and the next `instance` makes a fresh manager.
  TEST(PDFManagerLifeTest, LivesWhileHeld)
  {
    // Tasks of earlier tests may still be ending and drop their references.
    ASSERT_TRUE(TestSupport::waitUntil([] { return Pdf::PDFManager::weakInstance().expired(); }));
    {
      std::shared_ptr<Pdf::PDFManager> first = Pdf::PDFManager::instance();
      EXPECT_EQ(Pdf::PDFManager::weakInstance().lock(), first);
      EXPECT_EQ(Pdf::PDFManager::instance(), first);
      EXPECT_FALSE(first->defaultCachePath().isEmpty());
      EXPECT_TRUE(first->defaultCachePath().endsWith(QStringLiteral("/pdfs")));
    }
    EXPECT_TRUE(Pdf::PDFManager::weakInstance().expired());
    std::shared_ptr<Pdf::PDFManager> again = Pdf::PDFManager::instance();
    EXPECT_FALSE(Pdf::PDFManager::weakInstance().expired());
  }

  // A page image above the pixel budget fails instead of being allocated.
  TEST_F(PDFManagerTest, PixelBudgetRefusesLargerPages)
  {
    const int64_t budget = Pdf::PDFManager::pixelBudget();
    struct Restore
    {
      int64_t value;
      ~Restore() { Pdf::PDFManager::setPixelBudget(value); }
    } restore{budget};
    Pdf::PDFManager::setPixelBudget(64 * 32);
    auto fits = m_manager->renderPageSync(m_threePages, 0, Geomi::SizeT<int>(64, 64), 0xFFFFFFFF);
    ASSERT_TRUE(fits.has_value()) << fits.error().toStdString();
    EXPECT_EQ(fits->size(), QSize(64, 32));
    const QString expected =
      QStringLiteral("Page 0 of %1 would be 66x33 pixels, more than the limit of 2048.").arg(m_threePages);
    auto large = m_manager->renderPageSync(m_threePages, 0, Geomi::SizeT<int>(66, 66), 0xFFFFFFFF);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), expected);
    EXPECT_EQ(PdfTest::errorOf(m_manager->renderPage(m_threePages, 0, Geomi::SizeT<int>(66, 66), 0)), expected);
  }
}
