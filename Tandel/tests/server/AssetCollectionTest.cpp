// AssetCollectionTest.cpp - the engine server's housekeeping on PostgreSQL
// with a real asset store: an asset that no document references any more is
// deleted (file and row) once its grace period has passed, a referenced one
// stays, and node rows outside every document's tree are swept at start.
#include "support/AssetTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <Attrix/AttributeAsset.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <chrono>

using namespace Tandel;
using TandelTest::ServerFixture;
using TandelTest::ServerStorage;

namespace
{} // namespace

class AssetCollectionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    AssetTest::useAssetTypes(fixture);
    ASSERT_TRUE(fixture.start());
    ASSERT_TRUE(fixture.waitUntil([&] { return fixture.tandel().isReady(); }));
  }

  /// Imports bytes into the server's store; the public hash, empty on failure.
  QByteArray import(const QByteArray& bytes, const QString& name)
  {
    auto imported = fixture.tandel().assetStorage()->importData(bytes, name);
    if (!fixture.settle(imported) || !imported.hasValue() || !imported.value())
      return {};
    const QByteArray hash = imported.value()->publicHash;
    return fixture.waitUntil([&] { return fixture.tandel().assetStorage()->item(hash)->verified.load(); })
             ? hash
             : QByteArray();
  }

  std::shared_ptr<ServerDocument> storeDocument(const QByteArray& id, const QByteArray& publicHash)
  {
    return AssetTest::storeDocument(fixture, id, publicHash);
  }

  QString rowCount(const QByteArray& publicHash) const
  {
    return fixture.database->exec(QStringLiteral("SELECT count(*) FROM asset_files WHERE public_hash = '%1'")
                                    .arg(QString::fromLatin1(publicHash.toHex())));
  }

  ServerFixture fixture{ServerStorage::Postgres};
};

// Once its grace period has passed, the asset no document refers to goes
// with its file and row; the referenced one keeps all three.
TEST_F(AssetCollectionTest, UnreferencedAssetGoesAfterTheGracePeriod)
{
  const QByteArray kept = import(QByteArray(70000, 'k'), QStringLiteral("kept.png"));
  const QByteArray dropped = import(QByteArray(50000, 'd'), QStringLiteral("dropped.png"));
  ASSERT_EQ(kept.size(), 32);
  ASSERT_EQ(dropped.size(), 32);
  auto store = fixture.tandel().assetStorage();
  const QString keptPath = store->item(kept)->filePath;
  const QString droppedPath = store->item(dropped)->filePath;
  ASSERT_TRUE(QFile::exists(droppedPath));
  auto document = storeDocument("gc-doc", kept);
  ASSERT_TRUE(fixture.flushStorage());
  ASSERT_TRUE(fixture.waitUntil([&] { return rowCount(dropped) == QStringLiteral("1"); }));

  // Within the grace period nothing goes.
  fixture.processEvents(20);
  EXPECT_TRUE(store->item(dropped));

  auto psql = std::dynamic_pointer_cast<DocumentStoragePSQL>(fixture.tandel().db());
  ASSERT_TRUE(psql);
  psql->setAssetGracePeriod(std::chrono::seconds(0));
  ASSERT_TRUE(
    fixture.waitUntil([&] { return !store->item(dropped) && !QFile::exists(droppedPath); }, std::chrono::seconds(60)));
  ASSERT_TRUE(fixture.waitUntil([&] { return rowCount(dropped) == QStringLiteral("0"); }));
  EXPECT_TRUE(store->item(kept));
  EXPECT_TRUE(QFile::exists(keptPath));
  EXPECT_EQ(rowCount(kept), QStringLiteral("1"));
}

// Node rows that hang below no document's root are deleted when the server
// starts; the document's own nodes stay.
TEST_F(AssetCollectionTest, UnreferencedNodesAreSweptAtStart)
{
  auto document = storeDocument("nodes-doc", QByteArray());
  ASSERT_TRUE(fixture.flushStorage());
  for (const char* sql : {"INSERT INTO test_items (id, type, document_id, host_node_id) "
                          "VALUES ('orphan', 'test_item', 'nodes-doc', 'nowhere')",
                          "INSERT INTO test_items (id, type, document_id, host_node_id) "
                          "VALUES ('orphan-child', 'test_item', 'nodes-doc', 'orphan')"})
    ASSERT_EQ(fixture.database->exec(QString::fromLatin1(sql)), QString()) << sql;
  document.reset();
  TestSupport::LogCapture log;
  ASSERT_TRUE(fixture.restart());
  ASSERT_TRUE(fixture.waitUntil([&] {
    return fixture.database->exec(QStringLiteral("SELECT count(*) FROM nodes WHERE id LIKE 'orphan%'")) ==
           QStringLiteral("0");
  }));
  EXPECT_EQ(fixture.database->exec(QStringLiteral("SELECT string_agg(id, ',' ORDER BY id) FROM nodes")),
            QStringLiteral("nodes-doc-item,nodes-doc-root"));
  EXPECT_TRUE(
    log.contains(QStringLiteral("DocumentStoragePSQL::deleteUnreferencedNodes # Deleted 2 unreferenced nodes")));
}
