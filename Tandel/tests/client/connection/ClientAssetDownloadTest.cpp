// ClientAssetDownloadTest.cpp - asset downloads of client connections against
// a real engine server on PostgreSQL over 127.0.0.1: a subscribed document's
// asset node fetches its file into the client's store; two connections of
// one process fetch one asset once, with one process-wide start and end; a
// connection that fails for good fails its pending requests "Disconnected"
// and leaves no count behind; a destroyed connection lowers the count.
#include "client/ClientTestSupport.hpp"
#include "support/AssetStoreTestSupport.hpp"
#include "support/AssetTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/archive/ExportFile.hpp>
#include <Tandel/client/archive/ExportProgress.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/connection/ExportDocument.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/elements/AssetContainer.hpp>
#include <Tandel/elements/AssetNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Future.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace Tandel;
using ClientTest::pump;

namespace
{
  class TestRoot : public Element
  {};
  class TestItem : public Element
  {};

  QByteArray content(int size, int seed)
  {
    QByteArray data(size, '\0');
    uint32_t state = 0x9e3779b9u ^ uint32_t(seed);
    for (int i = 0; i < size; ++i)
    {
      state = state * 1664525u + 1013904223u;
      data[i] = char(state >> 24);
    }
    return data;
  }

  class ClientAssetDownloadTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      TandelTest::ensureBackgroundWorkers();
      AssetTest::useAssetTypes(f);
      // Subscriptions need the folder tree of the installation's types.
      f.settings.setDocumentTypeDirectory(f.settings.documentTypeDirectories().join(QLatin1Char(';')) +
                                          QStringLiteral(";wideshare:server"));
      ASSERT_TRUE(f.start());
      ASSERT_TRUE(f.waitUntil([&] { return f.tandel().isReady(); }));
      clientStore = AssetStorage::create(clientDir.path(), nullptr);
      manager = std::make_shared<ConnectionManager>(clientStore, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
      auto factory = std::make_shared<ElementFactory>();
      factory->setDocumentRootType<TestRoot>("test_root");
      factory->registerElementType<TestItem>("test_item");
      manager->setElementFactory("node-test", factory);
      ClientToServerConnection::onAnyDownload.addListener(
        std::weak_ptr<void>(listening), [this](QByteArray id, bool on) { anyDownloads.push_back({id, on}); });
    }

    void TearDown() override
    {
      for (auto& connection : opened)
        connection->close();
      opened.clear();
      f.processEvents();
    }

    /// An asset in the server's store and a stored document whose item
    /// names it.
    QByteArray serveAsset(const QByteArray& documentId, const QByteArray& bytes)
    {
      auto item = std::move(f.tandel().assetStorage()->importData(bytes, QStringLiteral("photo.bin"))).get();
      EXPECT_TRUE(item);
      // The value is set as a client's change sets it, so that the
      // document's asset list follows it.
      auto document = AssetTest::storeDocument(f, documentId);
      Attrix::AttributeAsset value;
      value = QString::fromLatin1(item->publicHash.toHex());
      AssetTest::pictureOf(*document)->asSimpleAttribute()->setValueFromAttr(value, 0);
      EXPECT_TRUE(f.flushStorage());
      return item->publicHash;
    }

    QString token()
    {
      UserFields fields;
      fields.fullName = QStringLiteral("Asset User");
      fields.email = QStringLiteral("asset-%1@example.com").arg(++users);
      auto created = f.tandel().userManager()->createUser(fields);
      EXPECT_TRUE(f.settle(created));
      const User user = std::move(created).value();
      auto listed = f.tandel().userManager()->listUsers();
      EXPECT_TRUE(f.settle(listed));
      f.processEvents();
      auto made =
        f.tandel().authHandler()->createApiToken(QStringLiteral("client"), user, ActingUser(user, "127.0.0.1"));
      EXPECT_TRUE(f.settle(made));
      return std::move(made).value().plainToken;
    }

    std::shared_ptr<ClientToServerConnection> connect()
    {
      QUrl url;
      url.setScheme(QStringLiteral("tcp"));
      url.setHost(QStringLiteral("127.0.0.1"));
      url.setPort(f.port());
      auto connection = manager->openConnection(url, false, QString());
      opened.push_back(connection);
      EXPECT_TRUE(pump(*manager, [&] { return connection->state() == ConnectionStateConnected; }));
      return connection;
    }

    std::shared_ptr<DocumentConnection> subscribe(ClientToServerConnection& connection, const QByteArray& id)
    {
      auto list = connection.requestListOfAllDocumentsFromServer();
      EXPECT_TRUE(pump(*manager, [&] { return list.isReady(); }));
      auto info = connection.documents()->findDocumentInfoById(id);
      EXPECT_TRUE(info) << id.constData();
      if (!info)
        return nullptr;
      auto subscribed = connection.subscribeDocument(info, QString(), DocumentPasswordMain, true);
      EXPECT_TRUE(pump(*manager, [&] { return subscribed.isReady(); }));
      if (!subscribed.hasValue())
      {
        ADD_FAILURE() << (subscribed.isReady() ? subscribed.result().exception().what() : "not ready");
        return nullptr;
      }
      return std::move(subscribed).value();
    }

    static std::string dump(DocumentConnection& document)
    {
      std::string out = " transient:";
      for (const auto& [name, attribute] : document.transientRoot().attributes())
      {
        out += " " + name.toStdString();
        if (auto* node = dynamic_cast<Attrix::Node*>(attribute))
          for (const auto& [child, value] : node->attributes())
            out += " [" + child.toStdString() + "]";
      }
      out += " root:";
      for (const auto& [name, attribute] : document.documentRoot().attributes())
        out += " " + name.toStdString();
      return out;
    }

    static AssetNode* assetNode(DocumentConnection& document, const QByteArray& publicHash)
    {
      auto* container = dynamic_cast<AssetContainer*>(document.transientRoot().attribute("assets"));
      return container ? container->assetNode(publicHash) : nullptr;
    }

    TandelTest::ServerFixture f{TandelTest::ServerStorage::Postgres};
    QTemporaryDir clientDir;
    std::shared_ptr<AssetStorage> clientStore;
    std::shared_ptr<ConnectionManager> manager;
    std::vector<std::shared_ptr<ClientToServerConnection>> opened;
    std::shared_ptr<int> listening = std::make_shared<int>(0);
    std::vector<std::pair<QByteArray, bool>> anyDownloads;
    int users = 0;
  };
} // namespace

// Two connections of one process open the same document: its asset node
// finds the file on the server and not in the client's store, one download
// fetches it (one process-wide start, one end), and both nodes end Ready
// with the file equal to the server's by b3sum.
TEST_F(ClientAssetDownloadTest, TwoConnectionsFetchOneAssetOnce)
{
  const QByteArray bytes = content(3 * 1024 * 1024 + 17, 1);
  const QByteArray hash = serveAsset("shared-doc", bytes);
  auto first = connect();
  auto second = connect();
  auto a = subscribe(*first, "shared-doc");
  auto b = subscribe(*second, "shared-doc");
  ASSERT_TRUE(a && b);
  AssetNode* nodeA = nullptr;
  AssetNode* nodeB = nullptr;
  ASSERT_TRUE(pump(*manager,
                   [&] {
                     nodeA = assetNode(*a, hash);
                     nodeB = assetNode(*b, hash);
                     return nodeA && nodeB && nodeA->clientState() == AssetNode::ClientState::Ready &&
                            nodeB->clientState() == AssetNode::ClientState::Ready;
                   }))
    << (nodeA ? AssetNode::clientStateStr(int32_t(nodeA->clientState())).toStdString() : "no node") << dump(*a);
  EXPECT_EQ(nodeA->progress(), AssetNode::Progress(bytes.size(), bytes.size()));
  auto item = clientStore->item(hash);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->verified.load());
  EXPECT_EQ(TandelTest::b3sum(item->filePath), TandelTest::b3sum(f.tandel().assetStorage()->item(hash)->filePath));
  EXPECT_EQ(anyDownloads, (std::vector<std::pair<QByteArray, bool>>{{hash, true}, {hash, false}}));
  EXPECT_FALSE(ClientToServerConnection::isAnyDownloading(hash));
  EXPECT_TRUE(first->downloads().isEmpty());
  EXPECT_TRUE(second->downloads().isEmpty());
}

// Requests the server never answers in time: a permanent failure fails
// them "Disconnected" and releases the assets for the process; a destroyed
// connection lowers the count too. Unknown hashes are refused with the
// server's text.
TEST_F(ClientAssetDownloadTest, FailuresReleaseTheProcessWideCount)
{
  auto connection = connect();
  const QByteArray unknown(32, '\x5a');
  auto refused = connection->downloadAsset(unknown, 0, 0.0f);
  EXPECT_TRUE(connection->isDownloading(unknown));
  EXPECT_TRUE(ClientToServerConnection::isAnyDownloading(unknown));
  ASSERT_TRUE(pump(*manager, [&] { return refused.isReady(); }));
  ASSERT_TRUE(refused.hasException());
  EXPECT_EQ(refused.result().exception().what(), std::string("Permission denied"));
  EXPECT_FALSE(connection->isDownloading(unknown));
  EXPECT_FALSE(ClientToServerConnection::isAnyDownloading(unknown));

  // Neither request leaves the process before its connection ends.
  auto other = connect();
  const QByteArray pending(32, '\x11');
  auto cut = connection->downloadAsset(pending, 0, 0.0f);
  auto alsoCut = other->downloadAsset(pending, 0, 0.0f);
  connection->internal()->close();
  ASSERT_TRUE(cut.isReady());
  EXPECT_EQ(cut.result().exception().what(), std::string("Disconnected"));
  EXPECT_TRUE(ClientToServerConnection::isAnyDownloading(pending));
  EXPECT_TRUE(connection->downloads().isEmpty());

  // The other connection goes away while its request is open.
  opened.pop_back();
  std::weak_ptr<ClientToServerConnection> gone = other;
  other.reset();
  // Work the connection queued before (its handshake's last steps) may hold
  // it until the loop has run once more.
  EXPECT_TRUE(pump(*manager, [&] { return gone.expired(); }));
  ASSERT_TRUE(pump(*manager, [&] { return !ClientToServerConnection::isAnyDownloading(pending); }));
  const std::vector<std::pair<QByteArray, bool>> expected = {
    {unknown, true}, {unknown, false}, {pending, true}, {pending, false}};
  EXPECT_EQ(anyDownloads, expected);
}

// A connection with full reconnection fails for good while it downloads:
// the asset is released for the process at once, and once the connection is
// back, the asset node of the document opened again fetches the rest; the
// file ends equal to the server's and nothing stays counted.
TEST_F(ClientAssetDownloadTest, FullReconnectionFetchesAgain)
{
  TestSupport::LogCapture log;
  const QByteArray bytes = content(48 * 1024 * 1024, 2);
  const QByteArray hash = serveAsset("again-doc", bytes);
  QUrl url;
  url.setScheme(QStringLiteral("tcp"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(f.port());
  auto connection = manager->openConnection(url, true, QString());
  opened.push_back(connection);
  ASSERT_TRUE(pump(*manager, [&] { return connection->state() == ConnectionStateConnected; }));
  auto document = subscribe(*connection, "again-doc");
  ASSERT_TRUE(document);
  ASSERT_TRUE(pump(*manager, [&] {
    auto item = clientStore->item(hash);
    return item && item->receivedSize.load() > 0 && connection->isDownloading(hash);
  }));
  ASSERT_FALSE(clientStore->item(hash)->verified.load());
  ClientToServerConnectionInternal* firstInternal = connection->internal();
  connection->internal()->stopAfterError(QStringLiteral("cut by the test"));
  EXPECT_FALSE(ClientToServerConnection::isAnyDownloading(hash));
  EXPECT_TRUE(connection->downloads().isEmpty());

  ASSERT_TRUE(pump(*manager, [&] {
    return connection->state() == ConnectionStateConnected && connection->internal() != firstInternal;
  }));
  document.reset();
  auto again = subscribe(*connection, "again-doc");
  ASSERT_TRUE(again);
  AssetNode* node = nullptr;
  ASSERT_TRUE(pump(
    *manager,
    [&] {
      node = assetNode(*again, hash);
      return node && node->clientState() == AssetNode::ClientState::Ready;
    },
    std::chrono::seconds(60)))
    << (node ? AssetNode::clientStateStr(int32_t(node->clientState())).toStdString() : "");
  auto item = clientStore->item(hash);
  EXPECT_TRUE(item->verified.load());
  EXPECT_EQ(TandelTest::b3sum(item->filePath), TandelTest::b3sum(f.tandel().assetStorage()->item(hash)->filePath));
  EXPECT_FALSE(ClientToServerConnection::isAnyDownloading(hash));
  QStringList seen;
  for (const auto& [id, on] : anyDownloads)
    seen << QStringLiteral("%1 %2").arg(id == hash ? "asset" : "other", on ? "start" : "end");
  EXPECT_EQ(seen.join(", ").toStdString(), "asset start, asset end, asset start, asset end");
}

// A document with an asset that the client's store lacks is exported: the
// asset is fetched first, the archive read back holds the document and a
// file equal to the server's; a second request for the same document and
// path while the first runs shares its progress. Too little space fails
// with "export_failed_no_space" and writes nothing, and the failed request
// is forgotten: the next one starts afresh and succeeds.
TEST_F(ClientAssetDownloadTest, ExportsADocumentWithItsAssets)
{
  const QByteArray bytes = content(2 * 1024 * 1024 + 5, 3);
  const QByteArray hash = serveAsset("export-doc", bytes);
  // The document is open (so the server lets this client fetch its
  // assets), but its asset node fetches nothing: the export does.
  manager->setSyncAssetData(false);
  auto connection = connect();
  auto open = subscribe(*connection, "export-doc");
  ASSERT_TRUE(open);
  auto info = connection->documents()->findDocumentInfoById("export-doc");
  ASSERT_TRUE(info);
  ASSERT_FALSE(clientStore->item(hash) && clientStore->item(hash)->verified.load());
  QTemporaryDir out;
  const QString path = out.filePath(QStringLiteral("export.archive"));

  ExportDocument::setFreeSpaceProbe([](const QString&) { return int64_t(1000); });
  auto cramped = ExportDocument::start(connection, info, QString(), DocumentPasswordMain, path, true);
  ASSERT_TRUE(pump(*manager, [&] { return cramped->finished(); })) << int(cramped->status());
  ExportDocument::setFreeSpaceProbe({});
  EXPECT_EQ(cramped->status(), ExportProgress::State::FailedNoSpace);
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_EQ(ExportDocument::running(), 0);

  auto progress = ExportDocument::start(connection, info, QString(), DocumentPasswordMain, path, true);
  EXPECT_NE(progress, cramped);
  auto shared = ExportDocument::start(connection, info, QString(), DocumentPasswordMain, path, true);
  EXPECT_EQ(shared, progress);
  ASSERT_TRUE(pump(*manager, [&] { return progress->finished(); }));
  EXPECT_EQ(progress->status(), ExportProgress::State::Success) << progress->message().toStdString();
  EXPECT_EQ(progress->message(), QStringLiteral("Export complete"));
  EXPECT_EQ(ExportDocument::running(), 0);

  QTemporaryDir readBack;
  auto fresh = AssetStorage::create(readBack.path(), nullptr);
  ExportFile file;
  ASSERT_TRUE(file.read(path, fresh));
  ASSERT_EQ(file.documentJSON().assets.size(), 1u);
  auto item = fresh->item(hash);
  ASSERT_TRUE(item);
  EXPECT_EQ(TandelTest::b3sum(item->filePath), TandelTest::b3sum(f.tandel().assetStorage()->item(hash)->filePath));
  EXPECT_FALSE(file.documentJSON().nodes.isEmpty());
}
