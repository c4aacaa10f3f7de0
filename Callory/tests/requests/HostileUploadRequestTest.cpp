// HostileUploadRequestTest.cpp - PDFs built to exhaust their reader (a page
// of forms nested 24 deep, each drawing the one below twice, and a page
// drawing a million lines) uploaded and asked for over real HTTP: their
// answers name the limit their reader met, the server does not grow, other
// uploads get their levels meanwhile, and a request that finds every reader
// busy is answered 503 and succeeds when asked again.
#include "requests/AssetRequestSupport.hpp"

#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <TestSupport/HostileUploads.hpp>
#include <TestSupport/PeakResident.hpp>

#include <QtCore/QDir>
#include <QtCore/QJsonObject>

#include <unistd.h>

using namespace CalloryAssetTest;

namespace
{

  /// The most processor time (in clock ticks) that a reader process of this
  /// process has used so far.
  long busiestReaderTicks()
  {
    long busiest = 0;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
    {
      QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
      if (!stat.open(QIODevice::ReadOnly))
        continue;
      const QByteArray text = stat.readAll();
      if (!text.contains("(zorv-upload-rea"))
        continue;
      // After "pid (comm) ": state, ppid, ... utime is the 12th, stime the 13th.
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      if (fields.size() > 12 && fields[1] == self)
        busiest = std::max(busiest, fields[11].toLong() + fields[12].toLong());
    }
    return busiest;
  }

  const QStringList s_limitTexts{
    QStringLiteral("Failed to generate preview of the asset: This PDF needs more memory than the server allows for "
                   "one page (256 MB)."),
    QStringLiteral("Failed to generate preview of the asset: This PDF needs more processor time than the server "
                   "allows for one page (2 s)."),
  };

  class HostileUploadRequestTest : public AssetRequestFixture
  {
  protected:
    static QByteArray infoPath(const QByteArray& hex) { return "/api/v1/mipmaps/" + hex; }
    static QByteArray levelPath(const QByteArray& hex, uint32_t level)
    {
      return "/api/v1/mipmaps/" + hex + '/' + QByteArray::number(level);
    }

    Tandel::ServerMipmapHandler& mipmaps() { return *server->tandel().mipmapHandler(); }

    void setReaders(int readers, std::chrono::milliseconds queueWait)
    {
      auto limits = mipmaps().limits();
      limits.readers = readers;
      limits.readerMemoryBytes = uint64_t(256) << 20;
      limits.readerCpuSeconds = 2;
      limits.queueWait = queueWait;
      // Only the processor and memory limits decide, however loaded the
      // machine is.
      limits.pdfTime = std::chrono::minutes(4);
      limits.decodeTime = std::chrono::minutes(4);
      mipmaps().setLimits(limits);
    }

    /// Waits for every pending reply (at most two minutes each).
    bool allDone(const std::vector<std::unique_ptr<CalloryTest::PendingReply>>& pending)
    {
      return waitUntil(
        [&] {
          for (const auto& reply : pending)
            if (!reply->done())
              return false;
          return true;
        },
        std::chrono::minutes(2));
    }
  };

  // The hostile PDFs fail with their limit while a valid PDF and PNG of the
  // same moment get their levels, and the server's own memory stays where
  // it was.
  TEST_P(HostileUploadRequestTest, HostilePdfsMeetTheirLimitsWhileOtherUploadsAreServed)
  {
    const QByteArray nesting =
      upload(canvasA, TestSupport::formNestingPdf(24), QStringLiteral("nesting.pdf"), ItemKind::Pdf);
    const QByteArray lines =
      upload(canvasA, TestSupport::manyLinesPdf(1000000), QStringLiteral("lines.pdf"), ItemKind::Pdf);
    const QByteArray pdf = upload(canvasA, pdfBytes({QSizeF(842, 595)}), QStringLiteral("valid.pdf"), ItemKind::Pdf);
    const QByteArray png = upload(canvasA, pngBytes(QSize(800, 600), 2), QStringLiteral("valid.png"), ItemKind::Image);
    ASSERT_FALSE(nesting.isEmpty() || lines.isEmpty() || pdf.isEmpty() || png.isEmpty());
    setReaders(3, std::chrono::minutes(2));

    TestSupport::resetPeakResident();
    const uint64_t before = TestSupport::peakResidentBytes();
    std::vector<std::unique_ptr<CalloryTest::PendingReply>> hostile;
    hostile.push_back(startRequest(assetCall(levelPath(nesting, 0), canvasA), std::chrono::minutes(2)));
    hostile.push_back(startRequest(assetCall(levelPath(lines, 0), canvasA), std::chrono::minutes(2)));
    std::vector<std::unique_ptr<CalloryTest::PendingReply>> valid;
    valid.push_back(startRequest(assetCall(levelPath(pdf, 0), canvasA), std::chrono::minutes(2)));
    valid.push_back(startRequest(assetCall(levelPath(png, 0), canvasA), std::chrono::minutes(2)));
    ASSERT_TRUE(allDone(valid));
    const QSize sizes[] = {QSize(2048, 1447), QSize(800, 600)};
    for (size_t i = 0; i < valid.size(); ++i)
    {
      const HttpReply reply = valid[i]->reply();
      ASSERT_EQ(reply.status, 200) << reply.body.left(300).toStdString();
      EXPECT_EQ(QImage::fromData(reply.body).size(), sizes[i]);
    }
    ASSERT_TRUE(allDone(hostile));
    for (const auto& pending : hostile)
    {
      // Over a limit of the readers: the client's file, 413 with the limit.
      const HttpReply reply = pending->reply();
      EXPECT_EQ(reply.status, 413);
      EXPECT_TRUE(s_limitTexts.contains(reply.message())) << reply.body.toStdString();
    }
    // The hostile work ran in the readers, never in this process.
    EXPECT_LT(TestSupport::peakResidentBytes() - before, uint64_t(200) << 20);

    // The file's own failure is kept: asked again, it answers the same at
    // once, without a reader.
    const HttpReply again = getAsset(levelPath(lines, 0), canvasA);
    EXPECT_EQ(again.status, 413);
    EXPECT_EQ(again.message(), hostile[1]->reply().message());
  }

  // With the one reader busy past the queue wait, a request is answered 503
  // "try again" with the seconds to wait in Retry-After and keeps nothing:
  // asked again once the reader is free, it succeeds.
  TEST_P(HostileUploadRequestTest, BusyReadersAnswer503AndTheFileIsReadLater)
  {
    const QByteArray lines =
      upload(canvasA, TestSupport::manyLinesPdf(1000000), QStringLiteral("lines.pdf"), ItemKind::Pdf);
    const QByteArray png = upload(canvasA, pngBytes(QSize(640, 480), 9), QStringLiteral("later.png"), ItemKind::Image);
    ASSERT_FALSE(lines.isEmpty() || png.isEmpty());
    setReaders(1, std::chrono::milliseconds(200));

    std::vector<std::unique_ptr<CalloryTest::PendingReply>> heavy;
    heavy.push_back(startRequest(assetCall(levelPath(lines, 0), canvasA), std::chrono::minutes(2)));
    // The heavy page holds the reader once it has drawn for a while.
    ASSERT_TRUE(waitUntil([] { return busiestReaderTicks() >= sysconf(_SC_CLK_TCK) / 4; }, std::chrono::minutes(1)));
    const HttpReply busy = getAsset(infoPath(png), canvasA);
    EXPECT_EQ(busy.status, 503) << busy.body.toStdString();
    EXPECT_EQ(busy.message(), QStringLiteral("The server is busy reading other files; try again shortly."));
    EXPECT_EQ(busy.headers.value("retry-after"), QByteArray("5"));

    ASSERT_TRUE(allDone(heavy));
    EXPECT_TRUE(s_limitTexts.contains(heavy[0]->reply().message())) << heavy[0]->reply().body.toStdString();
    const HttpReply info = getAsset(infoPath(png), canvasA);
    ASSERT_EQ(info.status, 200) << info.body.toStdString();
    const QJsonObject resolution = info.json().object().value(QStringLiteral("resolution")).toObject();
    EXPECT_EQ(resolution.value(QStringLiteral("width")).toInt(), 640);
    EXPECT_EQ(resolution.value(QStringLiteral("height")).toInt(), 480);
    const HttpReply level = getAsset(levelPath(png, 0), canvasA);
    EXPECT_EQ(level.status, 200) << level.body.left(300).toStdString();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, HostileUploadRequestTest, testing::Values(TandelTest::ServerStorage::Files),
                           CalloryTest::storageParamName);
} // namespace
