// ServerMipmapServiceTest.cpp - the engine server's mipmap service over its
// own asset store: info and levels of an image and a PDF asset, one service
// per server, the collection of unreferenced assets taking their level files
// along, and the service made by the server's start in both storage modes.
#include "support/AssetStoreTestSupport.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/assets/ServerMipmapCache.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/HostileFiles.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QImage>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

TEST(ServerMipmapService, ImageAndPdfAssetsOfTheStore)
{
  ensureBackgroundWorkers();
  LogCapture log;
  ServerFixture fixture(ServerStorage::Files);
  // The readers of the files take their count and limits from the settings.
  fixture.settings.setMipmapReaders(2);
  fixture.settings.setMipmapReaderMemoryMB(768);
  fixture.settings.setMipmapReaderCpuSeconds(7);
  fixture.settings.setMipmapReaderWaitSeconds(9);
  fixture.settings.setMipmapReaderUserSecondsPerMinute(11);
  fixture.settings.setMipmapLevelMemoryMB(300);
  ASSERT_TRUE(fixture.start()) << log.texts().join(QLatin1Char('\n')).toStdString();
  TandelServer& server = fixture.tandel();
  auto store = server.assetStorage();
  ASSERT_TRUE(store);

  const struct
  {
    const char* name;
    Content content;
    QSize size;
    uint32_t maxLevel;
  } cases[] = {
    {"photo.png",
     Content(TestSupport::encodedImage(TestSupport::filledImage(640, 480, Qt::darkGreen), "png")),
     {640, 480},
     3},
    {"slides.pdf", Content(TestSupport::landscapePdf()), {2048, 1447}, 4},
  };
  auto handler = server.mipmapHandler();
  ASSERT_TRUE(handler);
  EXPECT_EQ(server.mipmapHandler(), handler);
  const ServerMipmapHandler::Limits limits = handler->limits();
  EXPECT_EQ(limits.readers, 2);
  EXPECT_EQ(limits.readerMemoryBytes, uint64_t(768) << 20);
  EXPECT_EQ(limits.readerCpuSeconds, 7u);
  EXPECT_EQ(limits.queueWait, std::chrono::seconds(9));
  EXPECT_EQ(limits.readerTimePerUserMinute, std::chrono::seconds(11));
  EXPECT_EQ(limits.levelMemoryBytes, uint64_t(300) << 20);
  QStringList files;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    store->createOrFindItem(c.content.privateHash, c.content.publicHash, uint64_t(c.content.bytes.size()),
                            QString::fromLatin1(c.name));
    {
      auto writer = store->createAssetWriterSync(c.content.publicHash, 0);
      ASSERT_TRUE(writer->write(c.content.bytes));
    }
    const QString path = store->item(c.content.publicHash)->filePath;
    const auto info = await(handler->mipmapInfo(path, c.content.publicHash, 0));
    EXPECT_EQ(info.resolution, c.size);
    EXPECT_EQ(info.maxLevel, c.maxLevel);
    EXPECT_EQ(info.pages, 1u);
    const QString top = await(handler->mipmapLevel(path, c.content.publicHash, 0, c.maxLevel));
    EXPECT_TRUE(top.startsWith(fixture.settings.mipmapCacheDir())) << top.toStdString();
    EXPECT_EQ(QImage(top).size(), QSize(c.size.width() >> c.maxLevel, c.size.height() >> c.maxLevel));
    files << top;
  }

  // Unreferenced and collected: the level files go with the assets.
  for (const auto& c : cases)
    server.deleteAssets({c.content.publicHash});
  for (const QString& file : std::as_const(files))
    EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
  EXPECT_EQ(handler->cache().count(), 0);
}

namespace
{
  class ServerMipmapStart : public testing::TestWithParam<ServerStorage>
  {};
} // namespace

// The service is made by the server's start, in both storage modes: before
// any request its cache has dropped the level files of hashes the store does
// not hold, and kept (and indexed) those of the stored assets, which the
// store's start-up pass loads in the background while the start runs.
TEST_P(ServerMipmapStart, MadeAtTheStartKeepingTheLevelsOfStoredAssets)
{
  ensureBackgroundWorkers();
  LogCapture log;
  ServerFixture fixture(GetParam());
  ASSERT_TRUE(fixture.start()) << log.texts().join(QLatin1Char('\n')).toStdString();
  ASSERT_TRUE(fixture.waitUntil([&] { return fixture.tandel().isReady(); }));
  auto store = fixture.tandel().assetStorage();
  ASSERT_TRUE(store);
  const Content content(TestSupport::encodedImage(TestSupport::filledImage(640, 480, Qt::darkBlue), "png"));
  store->createOrFindItem(content.privateHash, content.publicHash, uint64_t(content.bytes.size()),
                          QStringLiteral("kept.png"));
  {
    auto writer = store->createAssetWriterSync(content.publicHash, 0);
    ASSERT_TRUE(writer->write(content.bytes));
  }
  ASSERT_TRUE(store->item(content.publicHash)->verified.load());
  QString kept;
  QString stale;
  {
    auto handler = fixture.tandel().mipmapHandler();
    ASSERT_TRUE(handler);
    kept = await(handler->mipmapLevel(store->item(content.publicHash)->filePath, content.publicHash, 0, 1));
    // A level file of an asset the store does not hold (deleted while the
    // server was down).
    stale = handler->cache().absoluteFilename(QByteArray(32, '\x5a'), 0, 0);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(stale).absolutePath()));
    QFile file(stale);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content.bytes);
  }
  store.reset();
  ASSERT_TRUE(QFileInfo::exists(kept));

  ASSERT_TRUE(fixture.restart()) << log.texts().join(QLatin1Char('\n')).toStdString();
  EXPECT_FALSE(QFileInfo::exists(stale));
  EXPECT_TRUE(QFileInfo::exists(kept));
  auto handler = fixture.tandel().mipmapHandler();
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->cache().get(content.publicHash, 0, 1), kept);
  const QString path = fixture.tandel().assetStorage()->item(content.publicHash)->filePath;
  EXPECT_EQ(await(handler->mipmapLevel(path, content.publicHash, 0, 1)), kept);
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerMipmapStart, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const testing::TestParamInfo<ServerStorage>& info) { return storageName(info.param); });
