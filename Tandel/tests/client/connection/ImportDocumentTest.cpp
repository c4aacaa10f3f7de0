// ImportDocumentTest.cpp - a document with assets moves between two real
// engine servers on 127.0.0.1, one storing JSON files and one on the test
// run's PostgreSQL cluster: exported from the first (its assets partly in
// the client's store already), imported into the second over an in-process
// pair and over TCP. The copy is equal node for node and asset for asset
// (by b3sum), has a new id and the given name, keeps the password keys only
// on the in-process connection, and only what the second server lacks is
// uploaded, from where its copy ends.
#include "client/ClientTestSupport.hpp"
#include "support/AssetStoreTestSupport.hpp"
#include "support/AssetTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/client/archive/ExportFile.hpp>
#include <Tandel/client/archive/ExportProgress.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Future.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>
#include <TestSupport/FailureText.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace Tandel;
using ClientTest::pump;

namespace
{
  class ImportTestRoot : public Element
  {};
  class ImportTestItem : public Element
  {};

  enum class Transport
  {
    InProcess,
    Tcp,
  };

  QByteArray importContent(int size, int seed)
  {
    QByteArray data(size, '\0');
    uint32_t state = 0x2545f491u ^ uint32_t(seed);
    for (int i = 0; i < size; ++i)
    {
      state = state * 1664525u + 1013904223u;
      data[i] = char(state >> 24);
    }
    return data;
  }

  using TestSupport::failureText;

  /// Counts the bytes that arrive on one stream of a transport end and
  /// hands them on to the receiver that was there.
  class StreamBytes : public Brisko::TransportReceiver
  {
  public:
    StreamBytes(std::shared_ptr<Brisko::TransportManager> transport, int stream)
      : m_transport(std::move(transport)), m_stream(stream), m_next(m_transport->receiver(stream))
    {
      m_transport->setReceiver(stream, this);
    }
    ~StreamBytes() override
    {
      if (m_transport->receiver(m_stream) == this)
        m_transport->setReceiver(m_stream, m_next);
    }
    StreamBytes(const StreamBytes&) = delete;
    StreamBytes& operator=(const StreamBytes&) = delete;

    void receiveData(int stream, const QByteArray& data) override
    {
      bytes += data.size();
      if (m_next)
        m_next->receiveData(stream, data);
    }

    int64_t bytes = 0;

  private:
    std::shared_ptr<Brisko::TransportManager> m_transport;
    int m_stream;
    Brisko::TransportReceiver* m_next;
  };

  /// A document's nodes as sorted lines: each node by the names on its way
  /// from the root, its type and its attributes; ids differ between copies
  /// by design and are left out.
  QStringList describeNodes(const QByteArray& compressedNodes)
  {
    const QJsonObject object = ExportFile::byteArrayToJsonObject(compressedNodes);
    std::map<QString, QJsonObject> byId;
    for (const QJsonValue& value : object.value(QStringLiteral("nodes")).toArray())
      byId[value.toObject().value(QStringLiteral("id")).toString()] = value.toObject();
    QStringList lines;
    for (const auto& [id, node] : byId)
    {
      QStringList path;
      QJsonObject at = node;
      for (int depth = 0; depth < 100; ++depth)
      {
        path.prepend(at.value(QStringLiteral("name")).toString());
        const auto parent = byId.find(at.value(QStringLiteral("parentId")).toString());
        if (parent == byId.end())
          break;
        at = parent->second;
      }
      QStringList attributes;
      for (const QJsonValue& attribute : node.value(QStringLiteral("attributes")).toArray())
      {
        QJsonObject record = attribute.toObject();
        attributes << QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
      }
      attributes.sort();
      lines << path.join(QLatin1Char('/')) + QStringLiteral(" ") + node.value(QStringLiteral("type")).toString() +
                 QStringLiteral(" ") + attributes.join(QLatin1Char(','));
    }
    lines.sort();
    return lines;
  }

  class ImportDocumentTest : public ::testing::TestWithParam<Transport>
  {
  protected:
    void SetUp() override
    {
      TandelTest::ensureBackgroundWorkers();
      source.useNodeTestTypes();
      AssetTest::useAssetTypes(target);
      for (TandelTest::ServerFixture* fixture : {&source, &target})
      {
        // Subscriptions need the folder tree of the installation's types.
        fixture->settings.setDocumentTypeDirectory(fixture->settings.documentTypeDirectories().join(QLatin1Char(';')) +
                                                   QStringLiteral(";wideshare:server"));
        ASSERT_TRUE(fixture->start());
        ASSERT_TRUE(fixture->waitUntil([&] { return fixture->tandel().isReady(); }));
      }
      clientStore = AssetStorage::create(clientDir.path(), nullptr);
      manager = std::make_shared<ConnectionManager>(clientStore, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
      auto factory = std::make_shared<ElementFactory>();
      factory->setDocumentRootType<ImportTestRoot>("test_root");
      factory->registerElementType<ImportTestItem>("test_item");
      manager->setElementFactory("node-test", factory);
      // The export fetches what the client's store lacks; the asset nodes of
      // the open document fetch nothing.
      manager->setSyncAssetData(false);
    }

    void TearDown() override
    {
      spies.clear();
      for (auto& connection : opened)
        connection->close();
      opened.clear();
      source.processEvents();
      target.processEvents();
    }

    template <typename T>
    bool wait(const Async::Future<T>& future, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
      return pump(*manager, [&] { return future.isReady(); }, timeout);
    }

    QString token(TandelTest::ServerFixture& fixture)
    {
      UserFields fields;
      fields.fullName = QStringLiteral("Import User");
      fields.email = QStringLiteral("import-%1@example.com").arg(++users);
      auto created = fixture.tandel().userManager()->createUser(fields);
      EXPECT_TRUE(fixture.settle(created));
      const User user = std::move(created).value();
      auto listed = fixture.tandel().userManager()->listUsers();
      EXPECT_TRUE(fixture.settle(listed));
      fixture.processEvents();
      auto made =
        fixture.tandel().authHandler()->createApiToken(QStringLiteral("client"), user, ActingUser(user, "127.0.0.1"));
      EXPECT_TRUE(fixture.settle(made));
      return std::move(made).value().plainToken;
    }

    /// A connection to the server over the test's transport; with
    /// `serverStreamNine`, the bytes the server receives on the asset
    /// stream are counted there (in-process only).
    std::shared_ptr<ClientToServerConnection> connect(TandelTest::ServerFixture& fixture, Transport transport,
                                                      StreamBytes** serverStreamNine = nullptr)
    {
      std::shared_ptr<ClientToServerConnection> connection;
      std::shared_ptr<Brisko::TransportManager> serverSide;
      if (transport == Transport::Tcp)
      {
        QUrl url;
        url.setScheme(QStringLiteral("tcp"));
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(fixture.port());
        connection = manager->openConnection(url, false, token(fixture));
      }
      else
      {
        auto clientEnd = Brisko::TransportManagerThreadToThread::create("import-client");
        auto serverEnd = Brisko::TransportManagerThreadToThread::create("import-server");
        clientEnd->setPeer(serverEnd);
        fixture.tandel().connectTransport(serverEnd);
        connection = manager->openConnection(clientEnd, true, false, token(fixture));
        serverSide = serverEnd;
      }
      opened.push_back(connection);
      EXPECT_TRUE(pump(*manager, [&] { return connection->state() == ConnectionStateConnected; }))
        << connection->latestErrorString().toStdString();
      // The server's own receiver of the stream is in place once connected.
      if (serverStreamNine && serverSide)
      {
        spies.push_back(std::make_unique<StreamBytes>(serverSide, 9));
        *serverStreamNine = spies.back().get();
      }
      return connection;
    }

    std::shared_ptr<DocumentInfo> listed(ClientToServerConnection& connection, const QByteArray& id)
    {
      auto list = connection.requestListOfAllDocumentsFromServer();
      EXPECT_TRUE(wait(list));
      auto info = connection.documents()->findDocumentInfoById(id);
      EXPECT_TRUE(info) << id.constData();
      return info;
    }

    /// A stored "node-test" document on the source whose items name the
    /// assets, each asset in the source's store.
    QByteArray storeSourceDocument(const std::vector<QByteArray>& assets)
    {
      const QByteArray id = generateUuid();
      auto document = source.makeDocument(id, "node-test", id + "-root", "test_root", nullptr, "root");
      document->setDocumentName(QStringLiteral("Original"));
      std::vector<std::shared_ptr<ServerNode>> items;
      for (size_t i = 0; i < assets.size(); ++i)
      {
        auto item = std::make_shared<ServerNode>(document.get());
        item->setGuid(id + "-item-" + QByteArray::number(qulonglong(i)));
        item->setName("item-" + QByteArray::number(qulonglong(i)));
        item->setTypeName("test_item");
        document->rootNode()->addChildNode(item, true);
        Attrix::AttributeAsset empty;
        item->addChildAttribute(ServerAttributeSimple::createAttr(document.get(), "picture", empty), true);
        items.push_back(item);
      }
      source.tandel().documents()->addDocument(document, false);
      document->addToStorage(source.tandel().db());
      for (size_t i = 0; i < assets.size(); ++i)
      {
        auto stored = TandelTest::await(
          source.tandel().assetStorage()->importData(assets[i], QStringLiteral("asset-%1.bin").arg(i)));
        EXPECT_TRUE(stored && stored->verified.load());
        // Set as a client's change sets it, so that the document's asset
        // list follows it.
        Attrix::AttributeAsset value;
        value = QString::fromLatin1(stored->publicHash.toHex());
        items[i]->childAttribute("picture")->asSimpleAttribute()->setValueFromAttr(value, 0);
      }
      EXPECT_TRUE(source.flushStorage());
      return id;
    }

    /// The first `bytes` of the content in the store, as an interrupted
    /// transfer leaves them.
    static void storePart(AssetStorage& store, const TandelTest::Content& asset, qsizetype bytes)
    {
      auto item = store.createOrFindItem(asset.privateHash, asset.publicHash, uint64_t(asset.bytes.size()),
                                         QStringLiteral("part.bin"));
      ASSERT_TRUE(item);
      auto writer = store.createAssetWriterSync(asset.publicHash, 0);
      ASSERT_TRUE(writer->write(asset.bytes.left(bytes)));
      writer.reset();
      ASSERT_EQ(item->receivedSize.load(), uint64_t(bytes));
      ASSERT_FALSE(item->verified.load());
    }

    static DocumentJSON serverJSON(TandelTest::ServerFixture& fixture, const QByteArray& id)
    {
      auto document = fixture.tandel().documents()->findDocumentById(id);
      EXPECT_TRUE(document) << id.constData();
      if (!document)
        return {};
      bool done = false;
      DocumentJSON json;
      document->requestDocumentJSON(fixture.tandel().mainThreadExecutor(), [&](const DocumentJSON& delivered) {
        json = delivered;
        done = true;
      });
      EXPECT_TRUE(fixture.waitUntil([&] { return done; }));
      return json;
    }

    static uint64_t sent(ClientToServerConnection& connection, MessageType type)
    {
      const auto& counts = connection.internal()->statistics()->sentCounts();
      const auto it = counts.find(type);
      return it == counts.end() ? 0 : it->second;
    }

    TandelTest::ServerFixture source{TandelTest::ServerStorage::Files};
    TandelTest::ServerFixture target{TandelTest::ServerStorage::Postgres};
    QTemporaryDir clientDir;
    QTemporaryDir outDir;
    std::shared_ptr<AssetStorage> clientStore;
    std::shared_ptr<ConnectionManager> manager;
    std::vector<std::unique_ptr<StreamBytes>> spies;
    std::vector<std::shared_ptr<ClientToServerConnection>> opened;
    int users = 0;
  };
} // namespace

// Three assets: one complete in the client's store, one half there, one
// missing. The export fetches the rest and shares its progress with a
// second request for the same path (one 413). The archive, given password
// keys, is imported into the PostgreSQL server, which already holds the
// first asset whole and the start of the second: the copy's nodes equal the
// original's, every asset file equals the source's by b3sum, only the second
// (from where the target's copy ends) and the third are uploaded, the id is
// new, the name the given one, and the password keys stay only when the
// connection is the in-process one.
TEST_P(ImportDocumentTest, DocumentMovesBetweenServers)
{
  const Transport transport = GetParam();
  const TandelTest::Content whole(importContent(300 * 1024 + 3, 1));
  const TandelTest::Content half(importContent(1536 * 1024 + 11, 2));
  const TandelTest::Content missing(importContent(2 * 1024 * 1024 + 7, 3));
  const QByteArray sourceId = storeSourceDocument({whole.bytes, half.bytes, missing.bytes});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(TandelTest::await(clientStore->importData(whole.bytes, QStringLiteral("whole.bin"))));
  storePart(*clientStore, half, half.bytes.size() / 3);
  ASSERT_FALSE(HasFailure());

  // Export from the file-mode server.
  auto exporter = connect(source, transport);
  auto info = listed(*exporter, sourceId);
  ASSERT_TRUE(info);
  // The open document lets this client fetch the document's assets.
  auto open = exporter->subscribeDocument(info, QString(), DocumentPasswordMain, true);
  ASSERT_TRUE(wait(open));
  ASSERT_EQ(failureText(open), "ok");
  const QString archivePath = outDir.filePath(QStringLiteral("moved.archive"));
  const uint64_t requestsBefore = sent(*exporter, MESSAGE_DOCUMENT_JSON_REQUEST);
  auto progress = exporter->exportDocument(info, archivePath, QString(), DocumentPasswordMain, true);
  auto again = exporter->exportDocument(info, archivePath, QString(), DocumentPasswordMain, true);
  EXPECT_EQ(again, progress);
  ASSERT_TRUE(pump(*manager, [&] { return progress->finished(); }, std::chrono::seconds(60)));
  ASSERT_EQ(progress->status(), ExportProgress::State::Success) << progress->message().toStdString();
  EXPECT_EQ(sent(*exporter, MESSAGE_DOCUMENT_JSON_REQUEST) - requestsBefore, 1u);
  for (const auto* asset : {&whole, &half, &missing})
  {
    auto item = clientStore->item(asset->publicHash);
    ASSERT_TRUE(item && item->verified.load());
    EXPECT_EQ(TandelTest::b3sum(item->filePath), asset->privateHash.toHex());
  }

  // The archive again, with password keys in its metadata.
  ExportFile exported;
  ASSERT_TRUE(exported.read(archivePath, clientStore));
  const DocumentJSON original = exported.documentJSON();
  ASSERT_EQ(original.assets.size(), 3u);
  QJsonObject metadata = ExportFile::byteArrayToJsonObject(original.metadata);
  EXPECT_EQ(metadata.value(QStringLiteral("id")).toString(), QString::fromLatin1(sourceId));
  const QString hash = QStringLiteral("$2b$04$WqGAtz8VpLn0U/4c7cWfJe3yOjMYS2tXOQ8Q4TIv6Ms3V8DwQGfJ2");
  metadata.insert(QStringLiteral("main_password_scheme"), QStringLiteral("bcrypt"));
  metadata.insert(QStringLiteral("main_password_salt"), QStringLiteral("$2b$04$WqGAtz8VpLn0U/4c7cWfJe"));
  metadata.insert(QStringLiteral("main_password_hash"), hash);
  DocumentJSON withPassword = original;
  withPassword.metadata = ExportFile::jsonObjectToByteArray(metadata);
  const QString passwordPath = outDir.filePath(QStringLiteral("password.archive"));
  ExportFile rewritten;
  ASSERT_TRUE(rewritten.write(passwordPath, withPassword, clientStore, true));

  // The target holds the first asset whole and the start of the second.
  ASSERT_TRUE(TandelTest::await(target.tandel().assetStorage()->importData(whole.bytes, QStringLiteral("whole.bin"))));
  const qsizetype targetPart = half.bytes.size() / 2;
  storePart(*target.tandel().assetStorage(), half, targetPart);
  ASSERT_FALSE(HasFailure());

  StreamBytes* assetBytes = nullptr;
  auto importer = connect(target, transport, &assetBytes);
  QSet<QByteArray> uploaded;
  auto listening = std::make_shared<int>(0);
  importer->onUpload.addListener(std::weak_ptr<void>(listening), [&](QByteArray id, bool started) {
    if (started)
      uploaded.insert(id);
  });
  auto imported = importer->importDocument(passwordPath, QByteArray(), QStringLiteral("Moved copy"), false);
  ASSERT_TRUE(wait(imported));
  ASSERT_EQ(failureText(imported), "ok");
  const QByteArray newId = imported.value();
  EXPECT_NE(newId, sourceId);
  EXPECT_EQ(newId.size(), 36);
  EXPECT_EQ(uploaded, (QSet<QByteArray>{half.publicHash, missing.publicHash}));

  auto targetStore = target.tandel().assetStorage();
  ASSERT_TRUE(pump(
    *manager,
    [&] {
      for (const auto* asset : {&whole, &half, &missing})
      {
        auto item = targetStore->item(asset->publicHash);
        if (!item || !item->verified.load())
          return false;
      }
      return true;
    },
    std::chrono::seconds(60)));
  for (const auto* asset : {&whole, &half, &missing})
    EXPECT_EQ(TandelTest::b3sum(targetStore->item(asset->publicHash)->filePath),
              TandelTest::b3sum(source.tandel().assetStorage()->item(asset->publicHash)->filePath));
  if (assetBytes)
  {
    // The tail of the second asset and the whole third, plus the chunks'
    // own fields, and nothing of the first.
    const int64_t needed = int64_t(half.bytes.size() - targetPart) + int64_t(missing.bytes.size());
    EXPECT_GE(assetBytes->bytes, needed);
    EXPECT_LT(assetBytes->bytes, needed + 64 * 1024);
  }

  auto copy = target.tandel().documents()->findDocumentById(newId);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->documentName(), QStringLiteral("Moved copy"));
  const DocumentJSON copied = serverJSON(target, newId);
  const DocumentJSON first = serverJSON(source, sourceId);
  EXPECT_EQ(describeNodes(copied.nodes), describeNodes(first.nodes));
  EXPECT_FALSE(describeNodes(copied.nodes).isEmpty());
  QStringList copiedAssets;
  for (const auto& asset : copied.assets)
    copiedAssets << QString::fromLatin1(asset.hash.toHex());
  copiedAssets.sort();
  QStringList firstAssets;
  for (const auto& asset : first.assets)
    firstAssets << QString::fromLatin1(asset.hash.toHex());
  firstAssets.sort();
  EXPECT_EQ(copiedAssets, firstAssets);
  const QJsonObject copiedMetadata = ExportFile::byteArrayToJsonObject(copied.metadata);
  EXPECT_EQ(copiedMetadata.value(QStringLiteral("id")).toString(), QString::fromLatin1(newId));
  if (transport == Transport::InProcess)
    EXPECT_EQ(copy->passwords().password(DocumentPasswordMain).hash(), hash.toUtf8());
  else
    EXPECT_TRUE(copy->passwords().password(DocumentPasswordMain).hash().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Transports, ImportDocumentTest, ::testing::Values(Transport::InProcess, Transport::Tcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::InProcess ? "InProcess" : "Tcp";
                         });
