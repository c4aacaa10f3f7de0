// DurableFlushTest.cpp - file mode when the disk refuses or is slow: a flush
// answer waits until the changes it covers are written and synced, the old
// files stay whole while nothing can be written, a document that cannot be
// stored is not created, the held flush is answered once space returns; a node file that
// cannot be read fails the subscription; a guest login goes on when its
// last-login time cannot be recorded.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/fs/FileReplacePrivate.hpp>

#include <Async/Future.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <semaphore>

using namespace Tandel;
using DocConnTest::NodeSyncBundle;
using DocHandlerTest::Client;
using Torvik::FileReplace::Step;

namespace
{
  QByteArray readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
  }

  class DurableFlushTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      fixture = std::make_unique<TandelTest::ServerFixture>(TandelTest::ServerStorage::Files);
      fixture->settings.setDocumentTypeDirectory(
        TandelTest::writeTestDocumentTypes(fixture->dir.filePath(QStringLiteral("types"))) +
        QStringLiteral(";wideshare:server"));
      ASSERT_TRUE(fixture->start());
      ASSERT_TRUE(fixture->server->serverIndex());
      auto ready = fixture->server->serverIndex()->whenReady();
      ASSERT_TRUE(fixture->settle(ready));
    }

    void TearDown() override
    {
      Torvik::FileReplace::setFaultForTests(nullptr);
      JSONStorageJournal::setFaultForTests(nullptr);
    }

    QString folderOf(const QByteArray& documentId) const
    {
      return QDir(fixture->settings.jsonStorageRootDir()).filePath(QString::fromUtf8(documentId));
    }

    /// Creates a document under `wire` with a root and the nodes `names`;
    /// the answer of the creation.
    static std::optional<MessageDocumentNewResponse> create(Client& client, uint32_t wire, const QByteArray& id)
    {
      return client.createAndWait(id, wire, QStringLiteral("Durable"), "server-test");
    }

    static bool flushAnswered(Client& client, uint32_t id, int timeoutMs)
    {
      return DocHandlerTest::waitUntil([&] { return client.flushAnswers.contains(id); }, timeoutMs);
    }

    /// A stored document "d-root" with the child "d-a", flushed.
    QByteArray storedDocument(Client& client)
    {
      const QByteArray id = generateUuid();
      const auto created = create(client, 1, id);
      EXPECT_TRUE(created && created->result == 1);
      client.send(NodeSyncBundle()
                    .active(1)
                    .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, "d-root", 1, 0, "server_test_item", "")
                    .nodeIntroduce(MESSAGE_NODE_INTRODUCE, "d-a", 2, 1, "server_test_item", "a")
                    .bytes(),
                  2);
      client.send(RawEngine::flush(1), 10);
      EXPECT_TRUE(flushAnswered(client, 1, 20000));
      return id;
    }

    std::unique_ptr<TandelTest::ServerFixture> fixture;
  };
} // namespace

// The answer of a flush means the stored files (the node file with its
// journal) hold the changes before it.
TEST_F(DurableFlushTest, AnswerMeansTheNodeFileHoldsTheChanges)
{
  Client client(fixture->server);
  ASSERT_TRUE(client.connect());
  const QByteArray id = storedDocument(client);
  const auto stored = [&] { return JSONStorageJournal::replayedNodesText(folderOf(id), nullptr); };
  EXPECT_TRUE(stored().contains("\"d-a\""));

  client.send(
    NodeSyncBundle().active(1).nodeIntroduce(MESSAGE_NODE_INTRODUCE, "d-b", 3, 1, "server_test_item", "b").bytes(), 2);
  client.send(RawEngine::flush(2), 10);
  ASSERT_TRUE(flushAnswered(client, 2, 20000));
  EXPECT_TRUE(stored().contains("\"d-b\""));
}

// The answer of a flush after a change to an otherwise idle server still
// waits for the journal's write and its sync: while the append is held, no
// answer; once it is let go, the answer comes with the change on disk.
TEST_F(DurableFlushTest, AnswerWaitsForTheJournalAppend)
{
  Client client(fixture->server);
  ASSERT_TRUE(client.connect());
  const QByteArray id = storedDocument(client);
  const QString journal = JSONStorageJournal::path(folderOf(id));
  struct Hold
  {
    std::atomic<bool> entered{false};
    std::binary_semaphore open{0};
  };
  auto hold = std::make_shared<Hold>();
  JSONStorageJournal::setFaultForTests([hold, journal](const QString& path) {
    if (path == journal && !hold->entered.exchange(true))
      (void)hold->open.try_acquire_for(std::chrono::seconds(30));
    return 0;
  });
  client.send(
    NodeSyncBundle().active(1).nodeIntroduce(MESSAGE_NODE_INTRODUCE, "d-held", 3, 1, "server_test_item", "h").bytes(),
    2);
  client.send(RawEngine::flush(2), 10);
  ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return hold->entered.load(); }, 20000));
  EXPECT_FALSE(flushAnswered(client, 2, 500));
  EXPECT_FALSE(readFile(journal).contains("\"d-held\""));
  hold->open.release();
  ASSERT_TRUE(flushAnswered(client, 2, 20000));
  EXPECT_TRUE(readFile(journal).contains("\"d-held\""));
  EXPECT_TRUE(JSONStorageJournal::replayedNodesText(folderOf(id), nullptr).contains("\"d-held\""));
}

// A full disk, first where neither the journal takes a record nor the
// temporary file can be made, then where the temporary file's writes fail:
// the flush is held, the files stay byte-equal, no temporary file stays, a
// new document is refused; once space returns the held flush is answered
// and the change is in the node file, written whole (the journal cut).
TEST_F(DurableFlushTest, FullDiskHoldsTheFlushAndRefusesCreation)
{
  Client client(fixture->server);
  ASSERT_TRUE(client.connect());
  const QByteArray id = storedDocument(client);
  const QDir folder(folderOf(id));
  const QString nodesPath = folder.filePath(QStringLiteral("document-nodes.json"));
  const QString infoPath = folder.filePath(QStringLiteral("document-info.json"));
  const QByteArray nodes = readFile(nodesPath);
  const QByteArray info = readFile(infoPath);
  const QStringList files = folder.entryList(QDir::Files);

  std::atomic<int> failedStep{int(Step::Create)};
  std::atomic<int> refusals{0};
  Torvik::FileReplace::setFaultForTests([&](Step step, const QString&) {
    if (int(step) != failedStep.load())
      return 0;
    ++refusals;
    return ENOSPC;
  });
  std::atomic<int> journalRefusals{0};
  JSONStorageJournal::setFaultForTests([&](const QString&) {
    ++journalRefusals;
    return ENOSPC;
  });

  TestSupport::LogCapture log;
  client.send(NodeSyncBundle()
                .active(1)
                .nodeIntroduce(MESSAGE_NODE_INTRODUCE, "d-late", 3, 1, "server_test_item", "late")
                .bytes(),
              2);
  client.send(RawEngine::flush(2), 10);
  EXPECT_FALSE(flushAnswered(client, 2, 700));
  EXPECT_GE(journalRefusals.load(), 1);
  EXPECT_GT(refusals.load(), 0);

  // A creation whose files cannot be written is refused and leaves nothing.
  const QByteArray refusedId = generateUuid();
  const auto refused = create(client, 2, refusedId);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, 2);
  EXPECT_EQ(refused->message, QStringLiteral("The document could not be stored"));
  EXPECT_FALSE(fixture->server->documents()->findDocumentById(refusedId));
  EXPECT_FALSE(QFileInfo::exists(folderOf(refusedId)));

  // Now the temporary file is made, but its writes fail.
  failedStep = int(Step::Write);
  const int before = refusals.load();
  EXPECT_TRUE(DocHandlerTest::waitUntil([&] { return refusals.load() > before; }, 5000));
  EXPECT_FALSE(client.flushAnswers.contains(2));

  EXPECT_EQ(readFile(nodesPath), nodes);
  EXPECT_EQ(readFile(infoPath), info);
  // A retry may be half-way, its temporary file not yet removed again; none
  // stays.
  const auto onlyTheFiles = [&] { return folder.entryList(QDir::Files) == files; };
  EXPECT_TRUE(DocHandlerTest::waitUntil(onlyTheFiles, 5000)) << folder.entryList(QDir::Files).join(' ').toStdString();
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("Could not save ") + QString::fromUtf8(id)));

  // Space returns: the held flush is answered, with the change on disk, and
  // the connection stayed open.
  Torvik::FileReplace::setFaultForTests(nullptr);
  JSONStorageJournal::setFaultForTests(nullptr);
  ASSERT_TRUE(flushAnswered(client, 2, 15000));
  EXPECT_TRUE(readFile(nodesPath).contains("\"d-late\""));
  const QStringList wholeFiles{QStringLiteral("document-info.json"), QStringLiteral("document-nodes.json")};
  EXPECT_TRUE(DocHandlerTest::waitUntil([&] { return folder.entryList(QDir::Files) == wholeFiles; }, 5000))
    << folder.entryList(QDir::Files).join(' ').toStdString();
  EXPECT_TRUE(client.connection());
}

// A node file that cannot be read: the subscriber gets a failure with the
// reason, not a subscription that never delivers.
TEST_F(DurableFlushTest, UnreadableNodeFileFailsTheSubscription)
{
  QByteArray id;
  {
    Client writer(fixture->server);
    ASSERT_TRUE(writer.connect());
    id = storedDocument(writer);
  }
  ASSERT_TRUE(fixture->restart());
  QFile nodes(QDir(folderOf(id)).filePath(QStringLiteral("document-nodes.json")));
  ASSERT_TRUE(nodes.open(QIODevice::WriteOnly | QIODevice::Truncate));
  nodes.write("{\"nodes\": [ cut off");
  nodes.close();

  Client reader(fixture->server);
  ASSERT_TRUE(reader.connect());
  auto answer = reader.subscribeAndWait(id, 7);
  ASSERT_TRUE(answer);
  if (answer->result == MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED)
    answer = reader.waitFor<MessageDocumentSubscribeResponse>(MESSAGE_DOCUMENT_SUBSCRIBE_RESPONSE);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->documentId, id);
  EXPECT_EQ(answer->result, MessageDocumentSubscribeResponse::RESULT_SERVER_FAILURE);
  EXPECT_EQ(answer->message, QStringLiteral("The stored node file could not be read"));
  const auto document = fixture->server->documents()->findDocumentById(id);
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->connections().empty());
  EXPECT_FALSE(reader.waitForNodeSyncLine(QStringLiteral("doc-end"), 300));
}

// The guest's last-login time cannot be written: the login goes on, logged.
TEST_F(DurableFlushTest, GuestLoginGoesOnWithoutItsLastLoginTime)
{
  const std::shared_ptr<SqlConnection> sql = fixture->server->sqlConnection();
  ASSERT_TRUE(sql);
  SqlConnection* raw = sql.get();
  auto refused = Async::via(raw, [raw] {
    QSqlQuery query(raw->db());
    return query.exec(QStringLiteral("CREATE TRIGGER refuse_last_login BEFORE UPDATE OF last_login ON users "
                                     "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END"));
  });
  ASSERT_TRUE(fixture->settle(refused));
  ASSERT_TRUE(std::move(refused).get());

  TestSupport::LogCapture log;
  EXPECT_TRUE(fixture->addTcpClient());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("AuthHandler::connectAsGuest # Could not record the "
                                                                "last login of the guest")));
}

// At start the store removes the temporary files that a killed save left
// (logged), and only those.
TEST_F(DurableFlushTest, StartRemovesStaleTemporaryFiles)
{
  QByteArray id;
  {
    Client writer(fixture->server);
    ASSERT_TRUE(writer.connect());
    id = storedDocument(writer);
  }
  const QDir folder(folderOf(id));
  const QDir root(fixture->settings.jsonStorageRootDir());
  const QStringList stale{folder.filePath(QStringLiteral("document-nodes.json.brimwork_tmp.aB3dE6gH")),
                          root.filePath(QStringLiteral("users.db.brimwork_tmp.00000000"))};
  const QStringList kept{folder.filePath(QStringLiteral("notes.brimwork_tmp.keep")),
                         folder.filePath(QStringLiteral("document-nodes.json.brimwork_tmp.short"))};
  for (const QString& path : stale + kept)
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("partial");
  }

  TestSupport::LogCapture log;
  ASSERT_TRUE(fixture->restart());
  ASSERT_TRUE(fixture->flushStorage());
  for (const QString& path : stale)
  {
    EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, QStringLiteral("Removed %1 (7 bytes)").arg(path)));
  }
  for (const QString& path : kept)
    EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
  // The document itself is untouched and loads.
  Client reader(fixture->server);
  ASSERT_TRUE(reader.connect());
  const auto answer = reader.subscribeAndWait(id, 7);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED);
  EXPECT_TRUE(reader.waitForNodeSyncLine(QStringLiteral("doc-end")));
}

// A creation killed after its metadata file but before its node file: the
// next start says so once and removes that folder; the start after it says
// nothing. A folder that holds more than the metadata stays.
TEST_F(DurableFlushTest, StartClearsTheFolderOfAnUnfinishedCreation)
{
  QByteArray id;
  {
    Client writer(fixture->server);
    ASSERT_TRUE(writer.connect());
    id = storedDocument(writer);
  }
  const QByteArray info = readFile(QDir(folderOf(id)).filePath(QStringLiteral("document-info.json")));
  ASSERT_TRUE(info.contains(id));
  const auto plant = [&](const QByteArray& other, bool withMore) {
    QDir().mkpath(folderOf(other));
    QFile file(QDir(folderOf(other)).filePath(QStringLiteral("document-info.json")));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(info).replace(id, other));
    file.close();
    if (withMore)
    {
      QFile more(QDir(folderOf(other)).filePath(QStringLiteral("notes.txt")));
      EXPECT_TRUE(more.open(QIODevice::WriteOnly));
      more.write("kept");
    }
  };
  const QByteArray unfinished = generateUuid();
  const QByteArray odd = generateUuid();
  plant(unfinished, false);
  plant(odd, true);
  {
    TestSupport::LogCapture log;
    ASSERT_TRUE(fixture->restart());
    EXPECT_FALSE(QFileInfo::exists(folderOf(unfinished)))
      << QDir(folderOf(unfinished))
           .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
           .join(' ')
           .toStdString();
    EXPECT_TRUE(QFileInfo::exists(folderOf(odd)));
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING)
                .filter(QStringLiteral("Document %1 has no node data (its creation did not finish): removed")
                          .arg(QString::fromUtf8(unfinished)))
                .size(),
              1)
      << log.texts().join('\n').toStdString();
  }
  TestSupport::LogCapture log;
  ASSERT_TRUE(fixture->restart());
  EXPECT_FALSE(log.contains(Torvik::Trace::WARNING, QString::fromUtf8(unfinished)));
  QDir(folderOf(odd)).removeRecursively();
}
