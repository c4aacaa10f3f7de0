// UploadReaderFairnessTest.cpp - the upload readers shared between users with
// real reader processes: a second user is served while a first one floods
// every reader with costly PDFs, and a user past its reader time of the
// minute waits while others are served.
#include <Pdf/UploadReaderPool.hpp>

#include "TestPdf.hpp"

#include <TestSupport/HostileFiles.hpp>
#include <TestSupport/HostileUploads.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using Pdf::UploadReaderPool;

namespace
{
  using FairnessClock = std::chrono::steady_clock;
  using Kind = UploadReaderPool::FailureKind;

  /// Asks again every 20 ms while the answer is `Busy`, as the mipmap
  /// service's tasks do; gives up after `patience`.
  template <typename Ask>
  auto askUntilServed(Ask&& ask, std::chrono::milliseconds patience = std::chrono::minutes(2))
  {
    const auto until = FairnessClock::now() + patience;
    while (true)
    {
      auto answer = ask();
      if (answer || answer.error().kind != Kind::Busy || FairnessClock::now() >= until)
        return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  class UploadReaderFairnessTest : public ::testing::Test
  {
  protected:
    QString write(const QString& name, const QByteArray& bytes)
    {
      const QString path = m_dir.filePath(name);
      EXPECT_TRUE(PdfTest::writeFile(path, bytes));
      return path;
    }

    QTemporaryDir m_dir;
  };
}

// While user 1 keeps all three readers busy with PDFs that each run up to
// the processor limit, user 2's image and PDF are answered long before any
// of those ends: user 1 gives up a reader to user 2, who holds none.
TEST_F(UploadReaderFairnessTest, SecondUserIsServedWhileTheFirstFloods)
{
  UploadReaderPool::Limits limits;
  limits.workers = 3;
  limits.memoryBytes = uint64_t(512) << 20;
  limits.cpuSeconds = 6;
  limits.imageDeadline = std::chrono::minutes(5);
  limits.pdfDeadline = std::chrono::minutes(5);
  limits.userTimePerMinute = std::chrono::milliseconds(0);
  UploadReaderPool pool(limits);
  const QString lines = write(QStringLiteral("lines.pdf"), TestSupport::manyLinesPdf(1000000));
  const QString png =
    write(QStringLiteral("small.png"), TestSupport::encodedImage(TestSupport::filledImage(300, 200, Qt::red), "png"));
  const QString pdf = write(QStringLiteral("small.pdf"), PdfTest::makeFilledPdf(1));
  const UploadReaderPool::User flooder = 1;
  const UploadReaderPool::User other = 2;

  std::atomic<bool> stop{false};
  std::atomic<int> floodEnded{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 3; ++i)
  {
    flood.emplace_back([&] {
      while (!stop)
      {
        const auto answer = pool.renderPdfPage(lines, 0, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFFu, 1 << 26, flooder);
        if (answer || answer.error().kind != Kind::Busy)
          ++floodEnded;
        else // A busy pool is asked again after a pause, as a client would.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ASSERT_TRUE(TestSupport::waitUntil([&] { return pool.statistics().busy == 3; }, 60000));

  const auto start = FairnessClock::now();
  const auto image = askUntilServed([&] { return pool.decodeImage(png, 1 << 20, other); });
  const auto imageServed = FairnessClock::now();
  const int endedBeforeImage = floodEnded;
  const auto page = askUntilServed(
    [&] { return pool.renderPdfPage(pdf, 0, Geomi::SizeT<int>(200, 200), 0xFFFFFFFFu, 1 << 20, other); });
  const auto pageServed = FairnessClock::now();
  const int endedBeforePage = floodEnded;
  stop = true;
  for (auto& thread : flood)
    thread.join();

  ASSERT_TRUE(image) << image.error().text.toStdString();
  EXPECT_EQ(image->size(), QSize(300, 200));
  ASSERT_TRUE(page) << page.error().text.toStdString();
  EXPECT_EQ(page->size(), QSize(200, 100));
  const auto ms = [](FairnessClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf("second user: image after %lld ms, PDF page after %lld ms more\n",
              static_cast<long long>(ms(imageServed - start)), static_cast<long long>(ms(pageServed - imageServed)));
  // No costly PDF ended on its own meanwhile (each runs to its processor
  // limit): the second user did not wait for one.
  EXPECT_EQ(endedBeforeImage, 0);
  EXPECT_EQ(endedBeforePage, 0);
  EXPECT_LT(pageServed - start, std::chrono::seconds(limits.cpuSeconds));
  EXPECT_GE(pool.statistics().preempted, 1u);
}

// A user past its reader time of the minute is answered busy, saying why,
// while another user is served at once.
TEST_F(UploadReaderFairnessTest, UserPastItsMinuteWaitsWhileOthersAreServed)
{
  UploadReaderPool::Limits limits;
  limits.workers = 2;
  limits.memoryBytes = uint64_t(512) << 20;
  limits.cpuSeconds = 2;
  limits.imageDeadline = std::chrono::minutes(5);
  limits.pdfDeadline = std::chrono::minutes(5);
  limits.userTimePerMinute = std::chrono::milliseconds(1500);
  UploadReaderPool pool(limits);
  const QString lines = write(QStringLiteral("lines.pdf"), TestSupport::manyLinesPdf(1000000));
  const QString pdf = write(QStringLiteral("small.pdf"), PdfTest::makeFilledPdf(1));

  // Two processor seconds, at least as long on the clock.
  const auto heavy = pool.renderPdfPage(lines, 0, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFFu, 1 << 26, 1);
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().kind, Kind::Limit);

  const auto slowed = pool.measurePdfPage(pdf, 0, 1);
  ASSERT_FALSE(slowed);
  EXPECT_EQ(slowed.error().kind, Kind::Busy);
  EXPECT_EQ(slowed.error().text, QStringLiteral("This user's reader time of the last minute is used up"));
  const auto served = pool.measurePdfPage(pdf, 0, 2);
  ASSERT_TRUE(served) << served.error().text.toStdString();
  EXPECT_EQ(served->second, 1);
  // Requests of no user are counted as a user of their own.
  const auto anonymous = pool.measurePdfPage(pdf, 0);
  EXPECT_TRUE(anonymous) << anonymous.error().text.toStdString();
}
