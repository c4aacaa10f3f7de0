// ServerMipmapServiceTest.cpp - the engine server's mipmap service over its
// own asset store: info and levels of an image and a PDF asset, one service
// per server, and the collection of unreferenced assets taking their level
// files along.
#include "support/AssetStoreTestSupport.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/assets/ServerMipmapCache.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/HostileFiles.hpp>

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
