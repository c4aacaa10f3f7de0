// ClientServerProcessTest.cpp - the client in this process against the engine
// server program in a child process serving a folder (file mode). The
// client adds items, each batch followed by a flush; the child is killed
// (SIGKILL) while one more commit is under way, which then fails
// "Disconnected". After a restart a new client finds every item that a
// completed flush acknowledged.
#include "client/ClientEndToEndSupport.hpp"
#include "support/ServerProgramTestSupport.hpp"

#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <TestSupport/LogCapture.hpp>

using namespace ClientEndToEnd;

namespace
{
  using TandelTest::ServerProgram;

  /// Only the client runs here: the fixture's server is never started, its
  /// settings are the child's.
  class ClientServerProcessTest : public ::testing::Test
  {
  protected:
    ClientServerProcessTest()
    {
      f.settings.setDocumentTypeDirectory(writeDocumentTypes(f.dir.filePath(QStringLiteral("e2e-types"))));
      settingsFile = f.dir.filePath(QStringLiteral("server.ini"));
    }

    std::shared_ptr<ConnectionManager> newManager()
    {
      manager = std::make_shared<ConnectionManager>(nullptr, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
      manager->setElementFactory(DocumentType, itemFactory());
      return manager;
    }

    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
      return ClientTest::pump(*manager, done, timeout);
    }

    std::shared_ptr<ClientToServerConnection> connect(uint16_t port)
    {
      QUrl url;
      url.setScheme(QStringLiteral("tcp"));
      url.setHost(QStringLiteral("127.0.0.1"));
      url.setPort(port);
      auto connection = manager->openConnection(url, false, QString());
      EXPECT_TRUE(pump([&] {
        return connection->state() == ConnectionStateConnected || connection->state() == ConnectionStateFailedPermanent;
      }));
      EXPECT_EQ(connection->state(), ConnectionStateConnected) << connection->latestErrorString().toStdString();
      return connection;
    }

    /// Builds a document in batches (in node transactions or as plain
    /// edits), kills the server while one more commit waits, restarts it
    /// and checks every acknowledged item.
    void killAndRestart(bool inTransactions);

    TandelTest::ServerFixture f{TandelTest::ServerStorage::Files};
    QString settingsFile;
    std::shared_ptr<ConnectionManager> manager;
  };
} // namespace

void ClientServerProcessTest::killAndRestart(bool inTransactions)
{
  ASSERT_TRUE(f.settings.save(settingsFile));
  TestSupport::LogCapture log;
  QByteArray documentId;
  QList<QByteArray> acknowledged;
  {
    ServerProgram server(settingsFile, f.dir.filePath(QStringLiteral("server-1.log")));
    const uint16_t port = server.waitListening();
    ASSERT_NE(port, 0) << server.tail();
    newManager();
    auto client = connect(port);
    ASSERT_EQ(client->state(), ConnectionStateConnected);
    client->internal()->setReconnectDelay(20);
    client->internal()->setPermanentFailureTimeout(300);

    auto made = client->createNewDocument(QStringLiteral("Far"), QString(), DocumentType, nullptr);
    ASSERT_TRUE(pump([&] { return made.isReady(); }));
    ASSERT_TRUE(made.hasValue()) << failureText(made);
    auto document = made.value();
    documentId = document->documentInfo()->documentId();

    // Batches of items, each acknowledged by a completed flush.
    for (int batch = 0; batch < 4; ++batch)
    {
      QList<QByteArray> guids;
      std::vector<Async::Future<Async::Unit>> commits;
      std::vector<Item*> committed;
      for (int n = 0; n < 5; ++n)
      {
        auto* item = new Item();
        const QByteArray name = QByteArray("item-") + QByteArray::number(batch * 5 + n);
        item->setName(name);
        item->count = batch * 5 + n;
        item->ints.assign(std::vector<int>{batch, n});
        if (inTransactions)
        {
          // The committed element becomes the replica's node under the root
          // once the server applies it: deleting it would delete the node.
          NodeTransaction t(*document);
          t.addNode(*item, document->documentRoot());
          guids << guidOf(*document, *item);
          commits.push_back(t.commit());
          committed.push_back(item);
        }
        else
        {
          // A plain edit of the replica goes out at once.
          document->documentRoot().addAttribute(name, item);
          guids << guidOf(*document, *item);
        }
      }
      auto flushed = client->flush();
      ASSERT_TRUE(pump([&] { return flushed.isReady(); })) << server.tail();
      ASSERT_EQ(failureText(flushed), "ok");
      for (const auto& commit : commits)
        ASSERT_EQ(failureText(commit), "ok");
      for (Item* item : committed)
        ASSERT_EQ(item->host(), &document->documentRoot());
      acknowledged += guids;
    }

    // One more commit, not yet sent, when the server dies.
    auto* late = new Item();
    late->setName("late");
    Async::Future<Async::Unit> lost = Async::makeFuture();
    {
      NodeTransaction t(*document);
      t.addNode(*late, document->documentRoot());
      lost = t.commit();
    }
    delete late;
    server.kill();
    ASSERT_TRUE(pump([&] { return lost.isReady(); }));
    EXPECT_EQ(failureText(lost), "Disconnected");
    EXPECT_EQ(client->state(), ConnectionStateFailedPermanent);
    client->close();
  }

  ServerProgram again(settingsFile, f.dir.filePath(QStringLiteral("server-2.log")));
  const uint16_t port = again.waitListening();
  ASSERT_NE(port, 0) << again.tail();
  newManager();
  auto reader = connect(port);
  ASSERT_EQ(reader->state(), ConnectionStateConnected);
  auto listed = reader->requestListOfAllDocumentsFromServer();
  ASSERT_TRUE(pump([&] { return listed.isReady(); }));
  auto info = reader->documents()->findDocumentInfoById(documentId);
  ASSERT_TRUE(info) << again.tail();
  auto subscribed = reader->subscribeDocument(info, QString(), DocumentPasswordMain, true);
  ASSERT_TRUE(pump([&] { return subscribed.isReady(); }));
  ASSERT_TRUE(subscribed.hasValue()) << failureText(subscribed);
  auto document = subscribed.value();
  ASSERT_TRUE(pump([&] { return document->isComplete(); }));
  QStringList missing;
  for (int i = 0; i < acknowledged.size(); ++i)
  {
    Item* item = findByGuid(*document, acknowledged[i]);
    if (!item)
      missing << QString::fromUtf8(acknowledged[i]);
    else
      EXPECT_EQ(int(item->count), i);
  }
  EXPECT_EQ(acknowledged.size(), 20);
  EXPECT_TRUE(missing.isEmpty()) << missing.join(' ').toStdString();
  EXPECT_EQ(document->internal()->objectMap().findFirstByName("late"), nullptr);
  reader->close();
}

// Plain edits, each batch acknowledged by a flush.
TEST_F(ClientServerProcessTest, KilledMidCommitThenEveryFlushedEditIsThere) { killAndRestart(false); }

// The same with every item added by a committed node transaction.
TEST_F(ClientServerProcessTest, KilledMidCommitThenEveryFlushedTransactionIsThere) { killAndRestart(true); }
