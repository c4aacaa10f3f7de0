// AssetServerTest.cpp - the engine server's asset store: made over the
// configured folder and its database, found again after a restart, the
// hashes and deletions the collection uses, and the configuration check of
// the mipmap cache.
#include "support/AssetStoreTestSupport.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

class AssetServer : public testing::TestWithParam<ServerStorage>
{};

// An upload through the server's store is verified in its table and on disk
// (its file's b3sum is the private hash); after a restart the store knows it
// without reading it; the collection's queries see it by age and delete it.
TEST_P(AssetServer, StoreRowsRestartAndCollection)
{
  ensureBackgroundWorkers();
  LogCapture log;
  ServerFixture fixture(GetParam());
  ASSERT_TRUE(fixture.start()) << log.texts().join(QLatin1Char('\n')).toStdString();
  TandelServer& server = fixture.tandel();
  EXPECT_TRUE(server.hasAssetStore());
  auto store = server.assetStorage();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->root(), fixture.settings.assetDir());

  const Content photo(QByteArray(250000, 'q') + "photo");
  store->createOrFindItem(photo.privateHash, photo.publicHash, uint64_t(photo.bytes.size()), "photo.jpg");
  {
    auto writer = store->createAssetWriterSync(photo.publicHash, 0);
    ASSERT_TRUE(writer->write(photo.bytes));
  }
  const QString path = store->item(photo.publicHash)->filePath;
  EXPECT_EQ(b3sum(path), photo.privateHash.toHex());
  const QSet<QByteArray> stored = onSqlThread(
    *store->sql(), [&] { return server.assetHashesStoredBefore(QDateTime::currentDateTimeUtc().addSecs(60)); });
  EXPECT_EQ(stored, QSet<QByteArray>{photo.publicHash});
  const QSet<QByteArray> young = onSqlThread(
    *store->sql(), [&] { return server.assetHashesStoredBefore(QDateTime::currentDateTimeUtc().addSecs(-3600)); });
  EXPECT_TRUE(young.isEmpty());
  if (GetParam() == ServerStorage::Postgres)
  {
    EXPECT_EQ(fixture.database->exec(QStringLiteral("SELECT verified FROM asset_files WHERE public_hash = '%1'")
                                       .arg(QString::fromLatin1(photo.publicHash.toHex()))),
              QStringLiteral("true"));
  }

  store.reset();
  ASSERT_TRUE(fixture.restart());
  store = fixture.tandel().assetStorage();
  auto item = store->item(photo.publicHash);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->verified);
  EXPECT_EQ(item->originalFilename, QStringLiteral("photo.jpg"));
  EXPECT_FALSE(log.contains(QStringLiteral("Verified asset")));

  // Held by this test: the collection keeps it. Released: it goes.
  fixture.tandel().deleteAssets({photo.publicHash});
  EXPECT_TRUE(store->item(photo.publicHash));
  const QString itemPath = item->filePath;
  item.reset();
  fixture.tandel().deleteAssets({photo.publicHash});
  EXPECT_FALSE(store->item(photo.publicHash));
  EXPECT_TRUE(fixture.waitUntil([&] { return !QFileInfo::exists(itemPath); }));
}

INSTANTIATE_TEST_SUITE_P(Storage, AssetServer, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const testing::TestParamInfo<ServerStorage>& info) { return storageName(info.param); });

// A mipmap cache of size 0 has no budget to count in: the server refuses to
// start with it.
TEST(AssetServerSettings, MipmapCacheSizeZeroIsRefused)
{
  LogCapture log;
  ServerFixture fixture(ServerStorage::Files);
  fixture.settings.setMipmapCacheSizeMB(0);
  EXPECT_FALSE(fixture.start());
  EXPECT_TRUE(log.contains(QStringLiteral("\"system/mipmap-cache-size\" must be at least 1 (MB)")));
}
