// PDFStructureCheckTest.cpp - the page tree check before the engine: the
// verdicts on a table of trees, hostile trees failing every query at once,
// failed documents keeping no memory, and the bounded calls giving up on a
// held lock or an overrunning call.
#include <Pdf/PDFManager.hpp>
#include <Pdf/PDFStructureCheck.hpp>

#include <Pdf/PDFManagerPrivate.hpp>

#include "TestPdf.hpp"

#include <TestSupport/HostileFiles.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

namespace
{
  const QByteArray s_catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const QByteArray s_page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>";

  using TestSupport::pageChainPdf;
  using TestSupport::pdfOfObjects;
  using TestSupport::selfKidPdf;

  struct TreeRow
  {
    const char* name;
    QByteArray bytes;
    Pdf::PDFStructureCheck::Verdict verdict;
    const char* reason;
  };

  TEST(PDFStructureCheck, VerdictsOnPageTrees)
  {
    using Verdict = Pdf::PDFStructureCheck::Verdict;
    const TreeRow rows[] = {
      {"valid tree", PdfTest::makeFilledPdf(3), Verdict::Accepted, ""},
      {"one page", pdfOfObjects({s_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", s_page}), Verdict::Accepted,
       ""},
      {"a page listed twice", pdfOfObjects({s_catalog, "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 >>", s_page}),
       Verdict::Accepted, ""},
      {"chain of 200", pageChainPdf(200), Verdict::Accepted, ""},
      {"self-kid", selfKidPdf(), Verdict::Refused, "its page tree reaches node 2 0 twice"},
      {"two-node cycle",
       pdfOfObjects(
         {s_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"}),
       Verdict::Refused, "its page tree reaches node 2 0 twice"},
      {"shared interior node",
       pdfOfObjects({s_catalog, "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 >>",
                     "<< /Type /Pages /Kids [4 0 R] /Count 1 >>", s_page}),
       Verdict::Refused, "its page tree reaches node 3 0 twice"},
      {"chain of 2000", pageChainPdf(2000), Verdict::Refused, "its page tree is deeper than 256 levels"},
      {"chain of 300", pageChainPdf(300), Verdict::Refused, "its page tree is deeper than 256 levels"},
      {"huge /Count", pdfOfObjects({s_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 2000000000 >>", s_page}),
       Verdict::Refused, "its page tree counts 2000000000 pages but holds 1"},
      {"/Count above the pages", pdfOfObjects({s_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 2 >>", s_page}),
       Verdict::Refused, "its page tree counts 2 pages but holds 1"},
      {"no page tree", pdfOfObjects({"<< /Type /Catalog >>"}), Verdict::Unreadable, "the document has no page tree"},
      {"text", "These are notes, not a PDF document.\n", Verdict::Unreadable, nullptr},
      {"empty", QByteArray(), Verdict::Unreadable, nullptr},
    };
    for (const TreeRow& row : rows)
    {
      const auto result = Pdf::PDFStructureCheck::check(row.bytes.constData(), size_t(row.bytes.size()));
      EXPECT_EQ(result.verdict, row.verdict) << row.name << ": " << result.reason;
      if (row.reason)
      {
        EXPECT_EQ(result.reason, row.reason) << row.name;
      }
      else
      {
        EXPECT_FALSE(result.reason.empty()) << row.name;
      }
    }

    // A tree of 4 pages under 2 interior nodes with a node bound of 5 entries.
    const QByteArray wide = pdfOfObjects({s_catalog, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 4 >>",
                                          "<< /Type /Pages /Kids [5 0 R 5 0 R] /Count 2 >>",
                                          "<< /Type /Pages /Kids [5 0 R 5 0 R] /Count 2 >>", s_page});
    Pdf::PDFStructureCheck::Limits limits;
    EXPECT_EQ(Pdf::PDFStructureCheck::check(wide.constData(), size_t(wide.size()), limits).verdict, Verdict::Accepted);
    limits.maxNodes = 5;
    const auto bounded = Pdf::PDFStructureCheck::check(wide.constData(), size_t(wide.size()), limits);
    EXPECT_EQ(bounded.verdict, Verdict::Refused);
    EXPECT_EQ(bounded.reason, "its page tree has more than 5 entries");
  }

  class PDFHostileTreeTest : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString write(const char* name, const QByteArray& bytes)
    {
      const QString path = m_dir.filePath(QString::fromLatin1(name));
      EXPECT_TRUE(PdfTest::writeFile(path, bytes));
      return path;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<Pdf::PDFManager> m_manager = Pdf::PDFManager::instance();
  };

  /// Runs `work` on a thread of its own and waits at most 10 s for it; a
  /// call that hangs is left behind (it cannot be ended) and the test fails.
  bool answersWithin10s(std::function<void()> work)
  {
    struct Done
    {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([done, work = std::move(work)] {
      work();
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    return done->cv.wait_for(lock, std::chrono::seconds(10), [&] { return done->done; });
  }

  // The engine spins without end on these trees, with the global lock held;
  // every entry point now fails at once with the check's reason, and a valid
  // document is measured afterwards.
  TEST_F(PDFHostileTreeTest, CyclicAndDeepTreesFailEveryQueryAtOnce)
  {
    const struct
    {
      const char* name;
      QByteArray bytes;
      const char* reason;
    } rows[] = {
      {"self.pdf", selfKidPdf(), "its page tree reaches node 2 0 twice"},
      {"chain.pdf", pageChainPdf(2000), "its page tree is deeper than 256 levels"},
    };
    const QString valid = write("valid.pdf", PdfTest::makeFilledPdf(2, 300, 150));
    for (const auto& row : rows)
    {
      const QString path = write(row.name, row.bytes);
      const QString expected =
        QStringLiteral("Could not open document %1: %2.").arg(path, QString::fromLatin1(row.reason));
      std::expected<std::pair<Geomi::SizeT<float>, int>, QString> size;
      ASSERT_TRUE(answersWithin10s([&, manager = m_manager] { size = manager->pageSizeSync(path, 0); }))
        << row.name << ": pageSizeSync hangs";
      ASSERT_FALSE(size) << row.name;
      EXPECT_EQ(size.error(), expected);
      const auto render = m_manager->renderPageSync(path, 0, Geomi::SizeT<int>(64, 64), 0xFFFFFFFFu);
      ASSERT_FALSE(render) << row.name;
      EXPECT_EQ(render.error(), expected);
      EXPECT_EQ(PdfTest::errorOf(m_manager->queryPageCount(path)), expected);
      const auto bounded = m_manager->pageSizeWithin(path, 0, std::chrono::seconds(10));
      ASSERT_FALSE(bounded) << row.name;
      EXPECT_EQ(bounded.error(), expected);

      const auto measured = m_manager->pageSizeWithin(valid, 1, std::chrono::seconds(10));
      ASSERT_TRUE(measured) << measured.error().toStdString();
      EXPECT_EQ(measured->first, Geomi::SizeT<float>(300, 150));
      EXPECT_EQ(measured->second, 2);
    }
  }

  // Each load that fails inside the engine keeps about 1.5 KB for good; the
  // documents that would fail there (unreadable ones, or a /Count above the
  // pages) no longer reach it, so a stream of them keeps nothing.
  TEST_F(PDFHostileTreeTest, FailedDocumentsKeepNoMemory)
  {
    const QString junk = write("junk.pdf", "%PDF-1.4\nnothing but words\n");
    const QString counted =
      write("counted.pdf", pdfOfObjects({s_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 5 >>", s_page}));
    auto failAll = [&](int rounds) {
      for (int i = 0; i < rounds; ++i)
      {
        ASSERT_FALSE(m_manager->pageSizeSync(junk, 0));
        ASSERT_FALSE(m_manager->pageSizeSync(counted, 0));
      }
    };
    failAll(20); // first-use allocations of Qt, the engine and the parser
    const size_t before = mallinfo2().uordblks;
    failAll(1000);
    const ptrdiff_t growth = ptrdiff_t(mallinfo2().uordblks) - ptrdiff_t(before);
    // 2,000 failures at 1.5 KB each would be 3 MB.
    EXPECT_LT(growth, 200 * 1024) << "heap grew by " << growth << " bytes";
  }

  // The bounded calls give up on a lock that stays taken, and on work that
  // overruns, within their limit; the overrunning work ends on its own.
  TEST_F(PDFHostileTreeTest, BoundedCallsGiveUpAtTheirLimit)
  {
    const QString valid = write("valid.pdf", PdfTest::makeFilledPdf(1, 200, 100));
    {
      Torvik::Guard held(Pdf::detail::pdfLock());
      const auto busy = m_manager->pageSizeWithin(valid, 0, std::chrono::milliseconds(100));
      ASSERT_FALSE(busy);
      EXPECT_EQ(busy.error(),
                QStringLiteral("The PDF engine was busy for longer than 100 ms; %1 was not read.").arg(valid));
      const auto render =
        m_manager->renderPageWithin(valid, 0, Geomi::SizeT<int>(20, 10), 0xFFFFFFFFu, std::chrono::milliseconds(100));
      ASSERT_FALSE(render);
      EXPECT_EQ(render.error(), busy.error());
    }
    const auto image =
      m_manager->renderPageWithin(valid, 0, Geomi::SizeT<int>(20, 10), 0xFFFFFFFFu, std::chrono::seconds(10));
    ASSERT_TRUE(image) << image.error().toStdString();
    EXPECT_EQ(image->size(), QSize(20, 10));

    // Work that does not end until released stands for an engine call that
    // spins: the caller gets its failure, the work keeps the lock meanwhile.
    auto release = std::make_shared<std::binary_semaphore>(0);
    const auto overrun =
      Pdf::detail::runWithin(valid, std::chrono::milliseconds(100), [release] { release->acquire(); });
    ASSERT_TRUE(overrun);
    EXPECT_EQ(*overrun, QStringLiteral("Reading %1 took longer than 100 ms.").arg(valid));
    EXPECT_FALSE(Pdf::detail::pdfLock().tryLock());
    release->release();
    EXPECT_TRUE(TestSupport::waitUntil([] {
      if (!Pdf::detail::pdfLock().tryLock())
        return false;
      Pdf::detail::pdfLock().unlock();
      return true;
    }));
    EXPECT_TRUE(m_manager->pageSizeWithin(valid, 0, std::chrono::seconds(10)));
  }
}
