// ClientFaultServerTest.cpp - the client against a real engine server on
// 127.0.0.1, on both stores, where faults were reported: a document made by
// the client reports complete once the server has its tree; documents made
// through the document handler or added by the server take a new name that
// survives a restart; and a flush whose changes the file store cannot write
// fails with the server's reason instead of waiting for good.
#include "client/ClientTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <Async/Future.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <TestSupport/FailureText.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <memory>
#include <string>

using namespace Tandel;
using namespace TandelTest;
using ClientTest::pump;

namespace
{
  using TestSupport::failureText;

  class FaultRoot : public Element
  {};

  class ClientFaultServerTest : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    ClientFaultServerTest() : f(GetParam())
    {
      const QString types = writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types")));
      f.settings.setDocumentTypeDirectory(types + QStringLiteral(";wideshare:server"));
    }

    void SetUp() override
    {
      ASSERT_TRUE(f.start());
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
      if (f.database)
      {
        ASSERT_EQ(f.database->exec(QStringLiteral("CREATE TABLE IF NOT EXISTS server_test_items (title text, "
                                                  "count integer) INHERITS (nodes)")),
                  QString());
      }
      auto factory = std::make_shared<ElementFactory>();
      factory->setDocumentRootType<FaultRoot>("server_test_item");
      manager->setElementFactory("server-test", factory);

      QUrl url;
      url.setScheme(QStringLiteral("tcp"));
      url.setHost(QStringLiteral("127.0.0.1"));
      url.setPort(f.port());
      client = manager->openConnection(url, false, QString());
      ASSERT_TRUE(pump(*manager, [&] { return client->state() == ConnectionStateConnected; }))
        << client->latestErrorString().toStdString();
    }

    void TearDown() override
    {
      if (client)
        client->close();
      f.processEvents();
    }

    template <typename T>
    bool wait(Async::Future<T>& future)
    {
      return pump(*manager, [&] { return future.isReady(); });
    }

    std::shared_ptr<DocumentConnection> create(const QString& name, Element* root)
    {
      auto made = client->createNewDocument(name, QString(), "server-test", root);
      EXPECT_TRUE(wait(made));
      if (!made.hasValue())
      {
        ADD_FAILURE() << failureText(made);
        return nullptr;
      }
      return made.value();
    }

    bool flushed()
    {
      auto done = client->flush();
      if (!wait(done) || !done.hasValue())
      {
        ADD_FAILURE() << failureText(done);
        return false;
      }
      return true;
    }

    ServerFixture f;
    std::shared_ptr<ConnectionManager> manager =
      std::make_shared<ConnectionManager>(nullptr, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
    std::shared_ptr<ClientToServerConnection> client;
  };
} // namespace

// A document made by this client (with the type's root or one of its own,
// over TCP and over an in-process pair) uploads its tree and then reports
// complete, once, with the server holding the root.
TEST_P(ClientFaultServerTest, UploadedDocumentReportsComplete)
{
  TestSupport::LogCapture log;
  auto tcp = client;
  auto clientEnd = Brisko::TransportManagerThreadToThread::create("fault-client");
  auto serverEnd = Brisko::TransportManagerThreadToThread::create("fault-server");
  clientEnd->setPeer(serverEnd);
  f.server->connectTransport(serverEnd);
  auto inProcess = manager->openConnection(clientEnd, true, false, QString());
  ASSERT_TRUE(pump(*manager, [&] { return inProcess->state() == ConnectionStateConnected; }))
    << inProcess->latestErrorString().toStdString();
  for (const bool ownRoot : {false, true})
    for (const bool overPair : {false, true})
    {
      SCOPED_TRACE(ownRoot ? "own root" : "type's root");
      SCOPED_TRACE(overPair ? "in-process pair" : "tcp");
      client = overPair ? inProcess : tcp;
      Element* given = ownRoot ? new FaultRoot() : nullptr;
      if (given)
        given->setName("Sheet");
      auto document = create(QString::fromUtf8(ownRoot ? "own-" : "plain-") + (overPair ? "pair" : "tcp"), given);
      ASSERT_TRUE(document);
      int completions = 0;
      const bool completeAtOnce = document->isComplete();
      document->eventAddListener("document-complete", document.get(), [&] { ++completions; });
      ASSERT_TRUE(pump(*manager, [&] { return document->isComplete(); })) << log.texts().join("\n").toStdString();
      auto flushed = client->flush();
      ASSERT_TRUE(wait(flushed));
      EXPECT_TRUE(flushed.hasValue()) << failureText(flushed);
      EXPECT_EQ(completions, completeAtOnce ? 0 : 1);
      auto stored = f.server->documents()->findDocumentById(document->documentInfo()->documentId());
      ASSERT_TRUE(stored);
      ASSERT_TRUE(stored->rootNode());
      EXPECT_EQ(stored->rootNode()->name(), ownRoot ? QByteArray("Sheet") : QByteArray("root"));
    }
  inProcess->close();
  client = tcp;
}

// A document made through the document handler takes a new name at once,
// before or after its tree reaches the store, and keeps the last one across
// a restart of the server.
TEST_P(ClientFaultServerTest, HandlerMadeDocumentRenames)
{
  TestSupport::LogCapture log;
  auto document = create(QStringLiteral("First"), nullptr);
  ASSERT_TRUE(document);
  const auto info = document->documentInfo();
  const QByteArray id = info->documentId();
  auto early = info->changeDocumentNameOnServer(QStringLiteral("Second"), QString());
  ASSERT_TRUE(wait(early));
  EXPECT_TRUE(early.hasValue()) << failureText(early);
  ASSERT_TRUE(pump(*manager, [&] { return document->isComplete(); }));
  ASSERT_TRUE(flushed());
  auto late = info->changeDocumentNameOnServer(QStringLiteral("Third"), QString());
  ASSERT_TRUE(wait(late));
  EXPECT_TRUE(late.hasValue()) << failureText(late);
  EXPECT_EQ(info->documentName(), QStringLiteral("Third"));
  ASSERT_TRUE(flushed());
  EXPECT_FALSE(log.contains(QStringLiteral("Could not find")));

  client->close();
  client.reset();
  ASSERT_TRUE(f.restart());
  auto stored = f.server->documents()->findDocumentById(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->documentName(), QStringLiteral("Third"));
}

// A document the server holds with its tree and adds to its store itself,
// renamed through a client, on either store; the name survives a restart.
TEST_P(ClientFaultServerTest, ServedDocumentRenames)
{
  TestSupport::LogCapture log;
  const QByteArray id = generateUuid();
  auto served = f.makeDocument(id, "server-test", generateUuid(), testRootType("server-test"), nullptr, "root", true);
  served->setDocumentName(QStringLiteral("Served"));
  served->setDocumentVersion(JSONStorageDocument::currentJSONVersion("server-test"));
  served->setCreatedTimestamp(Torvik::TimeStamp::currentTime());
  served->setDocumentState(DocumentStateActiveAutosave);
  ASSERT_TRUE(f.server->documents()->addDocument(served, true));
  ASSERT_TRUE(f.flushStorage());
  auto list = client->requestListOfAllDocumentsFromServer();
  ASSERT_TRUE(wait(list));
  ASSERT_TRUE(list.hasValue()) << failureText(list);
  auto info = client->documents()->findDocumentInfoById(id);
  ASSERT_TRUE(info);
  auto renamed = info->changeDocumentNameOnServer(QStringLiteral("Served B"), QString());
  ASSERT_TRUE(wait(renamed));
  EXPECT_TRUE(renamed.hasValue()) << failureText(renamed);
  EXPECT_EQ(served->documentName(), QStringLiteral("Served B"));
  ASSERT_TRUE(flushed());

  client->close();
  client.reset();
  served.reset();
  ASSERT_TRUE(f.restart());
  auto stored = f.server->documents()->findDocumentById(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->documentName(), QStringLiteral("Served B"));
}

INSTANTIATE_TEST_SUITE_P(Storage, ClientFaultServerTest,
                         ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });

// On the file store, which waits for its writes before a flush is answered:
// a flush whose changes the store cannot write fails, past the time-out,
// with the server's reason, and the connection stops with that reason.
class ClientFaultFilesTest : public ClientFaultServerTest
{
protected:
  ClientFaultFilesTest() { f.settings.setFlushDurableTimeoutMs(300); }
};

TEST_P(ClientFaultFilesTest, FlushFailsWhenTheStoreCannotWrite)
{
  TestSupport::LogCapture log;
  auto document = create(QStringLiteral("Doomed"), nullptr);
  ASSERT_TRUE(document);
  ASSERT_TRUE(pump(*manager, [&] { return document->isComplete(); }));
  // Written while the store still works. Not through a client flush: its
  // short time-out is meant for the write that cannot succeed, and a busy
  // machine may take longer over a healthy one.
  ASSERT_TRUE(f.flushStorage());

  // The document's folder becomes a plain file, so no write into it works.
  auto* store = dynamic_cast<DocumentStorageJSON*>(f.server->db().get());
  ASSERT_NE(store, nullptr);
  const QString folder =
    store->rootDir() + QLatin1Char('/') + QString::fromUtf8(document->documentInfo()->documentId());
  ASSERT_TRUE(QFileInfo(folder).isDir());
  ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral(".away")));
  QFile blocker(folder);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  auto* child = new FaultRoot();
  child->setName("late");
  {
    NodeTransaction edit(document->internal()->shared_from_this());
    edit.addNode(*child, document->documentRoot());
    auto committed = edit.commit();
    ASSERT_TRUE(wait(committed));
    EXPECT_TRUE(committed.hasValue()) << failureText(committed);
  }
  auto failed = client->flush();
  ASSERT_TRUE(wait(failed));
  // The first flush of the connection has id 0.
  const std::string reason = "Flush 0 failed: the document store could not write the changes within 300 ms";
  EXPECT_EQ(failureText(failed), reason);
  EXPECT_EQ(client->latestErrorString().toStdString(), reason);
  EXPECT_EQ(client->state(), ConnectionStateFailedPermanent);

  // Writable again, so the store can end cleanly. Its write retries make
  // the document's folder anew as soon as the blocker is gone, and may be
  // writing into it while it goes, so a folder found there in between gives
  // way to the old one until the old one is back.
  ASSERT_TRUE(QFile::remove(folder));
  EXPECT_TRUE(TestSupport::waitUntil([&] {
    if (QDir().rename(folder + QStringLiteral(".away"), folder))
      return true;
    QDir(folder).removeRecursively();
    return false;
  }))
    << "the old folder could not be put back";
}

INSTANTIATE_TEST_SUITE_P(Storage, ClientFaultFilesTest, ::testing::Values(ServerStorage::Files),
                         [](const auto& info) { return std::string(storageName(info.param)); });
