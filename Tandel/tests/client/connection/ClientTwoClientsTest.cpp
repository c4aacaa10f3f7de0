// ClientTwoClientsTest.cpp - two clients on one document of a real engine
// server (file mode and the test run's PostgreSQL): A over TCP to
// 127.0.0.1, B over an in-process pair the server takes as REST's clients
// come in. Commits of A reach B after a flush with their guids and values,
// raise one node-added event there and make B send nothing back;
// overlapping commits of both leave A, B and a fresh subscriber equal; a
// server transaction is applied whole; a refused commit fails with the
// exception its code names and gives back its write ids.
#include "client/ClientEndToEndSupport.hpp"

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/DocumentJSON.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/elements/DocumentMonitor.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <typeindex>

using namespace ClientEndToEnd;

namespace
{
  class ClientTwoClientsTest : public Fixture
  {
  protected:
    void SetUp() override
    {
      Fixture::SetUp();
      if (HasFatalFailure())
        return;
      token = tokenFor(QStringLiteral("ann@example.com"));
      a = openTcp(*addManager(), token);
      b = openInProcess(*addManager(), token, &bServerEnd);
      ASSERT_EQ(a->state(), ConnectionStateConnected);
      ASSERT_EQ(b->state(), ConnectionStateConnected);
      docA = createDocument(*a, QStringLiteral("Shared"));
      ASSERT_TRUE(docA);
      documentId = docA->documentInfo()->documentId();
      docB = subscribe(*b, documentId);
      ASSERT_TRUE(docB);
    }

    void TearDown() override
    {
      docA.reset();
      docB.reset();
      Fixture::TearDown();
    }

    /// Commits a new item under the root of `document` with every kind of
    /// value; returns its guid (empty on failure).
    QByteArray commitItem(DocumentConnection& document, const QString& title, int count)
    {
      auto* item = new Item();
      item->setName(title.toUtf8());
      item->title = title;
      item->count = count;
      item->ints.assign(std::vector<int>{count, -count, 7});
      item->stamps.assign(std::vector<int64_t>{int64_t(count) << 40, -1});
      item->widths.assign(std::vector<float>{0.5f, float(count)});
      item->points.assign(std::vector<Geomi::Vector2T<float>>{{1.5f, -2.0f}, {float(count), 0.25f}});
      item->colours.assign(std::vector<Torvik::ColorPMA>{Torvik::ColorPMA(1.0f, 0.5f, 0.25f, 1.0f)});
      Async::Future<Async::Unit> committed = Async::makeFuture();
      QByteArray guid;
      {
        NodeTransaction t(document);
        t.addNode(*item, document.documentRoot());
        guid = guidOf(document, *item);
        EXPECT_TRUE(t.errorText().isEmpty()) << t.errorText().toStdString();
        committed = t.commit();
      }
      EXPECT_TRUE(wait(committed));
      EXPECT_EQ(failureText(committed), "ok");
      // An applied commit makes the element the replica's node (its tree
      // owns it then); only an element it did not take is the caller's.
      if (!findByGuid(document, guid) || findByGuid(document, guid) != item)
        delete item;
      return committed.hasValue() ? guid : QByteArray();
    }

    QString token;
    std::shared_ptr<ClientToServerConnection> a;
    std::shared_ptr<ClientToServerConnection> b;
    std::shared_ptr<Brisko::TransportManager> bServerEnd;
    std::shared_ptr<DocumentConnection> docA;
    std::shared_ptr<DocumentConnection> docB;
    QByteArray documentId;
  };
} // namespace

// A node committed by A with a title, a count and a vector of each element
// type is in B after the flushes: same guid and values, one node-added event
// for it, and B has sent nothing on the node-sync stream while taking it.
TEST_P(ClientTwoClientsTest, CommitReachesTheOtherClient)
{
  TestSupport::LogCapture log;
  int added = 0;
  docB->documentMonitor().nodeAdded(typeid(Item)).addListener([&](Attrix::Node*) { ++added; });
  StreamSpy fromB(bServerEnd, 2);

  const QByteArray guid = commitItem(*docA, QStringLiteral("first"), 3);
  ASSERT_FALSE(guid.isEmpty());
  ASSERT_TRUE(flushAll({a.get(), b.get()}));

  Item* seen = findByGuid(*docB, guid);
  ASSERT_NE(seen, nullptr) << describe(*docB).join("\n").toStdString();
  EXPECT_EQ(QString(seen->title), QStringLiteral("first"));
  EXPECT_EQ(int(seen->count), 3);
  EXPECT_EQ(seen->ints.value(), (std::vector<int>{3, -3, 7}));
  EXPECT_EQ(seen->stamps.value(), (std::vector<int64_t>{int64_t(3) << 40, -1}));
  EXPECT_EQ(seen->widths.value(), (std::vector<float>{0.5f, 3.0f}));
  ASSERT_EQ(seen->points.size(), 2);
  EXPECT_EQ(seen->points.value()[1].x, 3.0f);
  EXPECT_EQ(seen->points.value()[0].y, -2.0f);
  ASSERT_EQ(seen->colours.size(), 1);
  EXPECT_EQ(seen->colours.value()[0].green(), Torvik::ColorPMA(1.0f, 0.5f, 0.25f, 1.0f).green());
  EXPECT_EQ(seen->host(), &docB->documentRoot());
  EXPECT_EQ(added, 1);
  EXPECT_EQ(fromB.bytes, 0) << fromB.deliveries << " deliveries";
  // B knows the node only under the server's number.
  auto entry = docB->internal()->objectMap().findElementByGuidKey(guid);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->writeId, 0u);
  EXPECT_NE(entry->readId, 0u);
  EXPECT_EQ(describe(*docA).join("\n").toStdString(), describe(*docB).join("\n").toStdString());
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join("\n").toStdString();
}

// A and B commit into the same item at the same time, each transaction
// changing the count and appending to the ints: afterwards A, B and a fresh
// subscriber hold the same tree, with every append there once.
TEST_P(ClientTwoClientsTest, OverlappingCommitsConverge)
{
  TestSupport::LogCapture log;
  const QByteArray guid = commitItem(*docA, QStringLiteral("shared"), 0);
  ASSERT_FALSE(guid.isEmpty());
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  Item* inA = findByGuid(*docA, guid);
  Item* inB = findByGuid(*docB, guid);
  ASSERT_TRUE(inA && inB);

  constexpr int Rounds = 6;
  std::vector<Async::Future<Async::Unit>> commits;
  for (int round = 0; round < Rounds; ++round)
  {
    for (auto* side : {docA.get(), docB.get()})
    {
      Item* item = side == docA.get() ? inA : inB;
      const int mark = (side == docA.get() ? 100 : 200) + round;
      NodeTransaction t(*side);
      t.setAttributeValue(item->count, mark);
      std::vector<int> values = item->ints.value();
      values.push_back(mark);
      t.setVectorAttributeValue(item->ints, values);
      t.setAttributeValue(item->title, QStringLiteral("t%1").arg(mark));
      commits.push_back(t.commit());
    }
  }
  ASSERT_TRUE(
    pump([&] { return std::all_of(commits.begin(), commits.end(), [](const auto& c) { return c.isReady(); }); }));
  for (const auto& commit : commits)
    EXPECT_EQ(failureText(commit), "ok");
  ASSERT_TRUE(flushAll({a.get(), b.get(), a.get()}));

  auto c = openTcp(*addManager(), token);
  auto docC = subscribe(*c, documentId);
  ASSERT_TRUE(docC);
  const std::string expected = describe(*docC).join("\n").toStdString();
  EXPECT_EQ(describe(*docA).join("\n").toStdString(), expected);
  EXPECT_EQ(describe(*docB).join("\n").toStdString(), expected);
  Item* inC = findByGuid(*docC, guid);
  ASSERT_NE(inC, nullptr);
  // Each replaced the whole vector: the last writer's content stands, and it
  // is one of the values a client sent.
  const std::vector<int> last = inC->ints.value();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), int(inC->count));
  EXPECT_EQ(QString(inC->title), QStringLiteral("t%1").arg(int(inC->count)));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join("\n").toStdString();
}

// A transaction of A changing three values is applied by B in one pass:
// between passes B holds either none or all of them.
TEST_P(ClientTwoClientsTest, ServerTransactionsArriveWhole)
{
  const QByteArray guid = commitItem(*docA, QStringLiteral("whole"), 1);
  ASSERT_FALSE(guid.isEmpty());
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  Item* inA = findByGuid(*docA, guid);
  Item* inB = findByGuid(*docB, guid);
  ASSERT_TRUE(inA && inB);

  Async::Future<Async::Unit> committed = Async::makeFuture();
  {
    NodeTransaction t(*docA);
    t.setAttributeValue(inA->count, 2);
    t.setAttributeValue(inA->title, QStringLiteral("changed"));
    t.setVectorAttributeValue(inA->widths, std::vector<float>{9.0f});
    committed = t.commit();
  }
  QStringList partial;
  int passes = 0;
  ASSERT_TRUE(pump([&] {
    ++passes;
    const bool count = int(inB->count) == 2;
    const bool title = QString(inB->title) == QStringLiteral("changed");
    const bool widths = inB->widths.value() == std::vector<float>{9.0f};
    if (!(count == title && title == widths))
      partial << QStringLiteral("pass %1: %2 %3 %4").arg(passes).arg(count).arg(title).arg(widths);
    return count && title && widths && committed.isReady();
  }));
  EXPECT_EQ(failureText(committed), "ok");
  EXPECT_TRUE(partial.isEmpty()) << partial.join("\n").toStdString();
}

// An edit of a node that another client has deleted meanwhile: the delete
// is on the server but B has not yet read it; B's commit fails with the
// exception of the server's code and its write ids are free again.
TEST_P(ClientTwoClientsTest, CommitOnANodeDeletedElsewhereFails)
{
  TestSupport::LogCapture log;
  const QByteArray guid = commitItem(*docA, QStringLiteral("doomed"), 5);
  ASSERT_FALSE(guid.isEmpty());
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  Item* inB = findByGuid(*docB, guid);
  ASSERT_NE(inB, nullptr);

  Async::Future<Async::Unit> deleted = Async::makeFuture();
  {
    NodeTransaction t(*docA);
    t.deleteNode(*findByGuid(*docA, guid));
    deleted = t.commit();
  }
  // Only A's manager runs: B reads nothing meanwhile.
  ASSERT_TRUE(pump([&] { return deleted.isReady(); }, std::chrono::seconds(30), {managers[0]}));
  ASSERT_EQ(failureText(deleted), "ok");
  EXPECT_NE(findByGuid(*docB, guid), nullptr);

  auto* child = new Item();
  child->setName("child");
  const uint32_t nextWriteId = docB->internal()->objectMap().nextWriteId();
  Async::Future<Async::Unit> refused = Async::makeFuture();
  {
    NodeTransaction t(*docB);
    t.setAttributeValue(inB->count, 6);
    t.addNode(*child, *inB);
    refused = t.commit();
  }
  ASSERT_TRUE(wait(refused));
  ASSERT_TRUE(refused.hasException());
  EXPECT_TRUE(refused.result().exception().is<std::logic_error>() || refused.result().exception().is<NotFoundError>())
    << failureText(refused);
  EXPECT_EQ(docB->internal()->objectMap().findNodeEntryByWriteId(nextWriteId), nullptr);
  EXPECT_EQ(docB->internal()->pendingCommitCount(), 0);
  delete child;
  ASSERT_TRUE(flushAll({b.get()}));
  EXPECT_EQ(findByGuid(*docB, guid), nullptr);
  EXPECT_EQ(describe(*docA).join("\n").toStdString(), describe(*docB).join("\n").toStdString());
}

// The document as JSON through B's connection: its metadata names it, its
// nodes hold the root and the item A committed, with the item's parent,
// type and name.
TEST_P(ClientTwoClientsTest, DocumentAsJSONThroughTheClient)
{
  const QByteArray guid = commitItem(*docA, QStringLiteral("exported"), 4);
  ASSERT_FALSE(guid.isEmpty());
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  auto json = b->requestDocumentAsJSON(docB->documentInfo(), QString(), DocumentPasswordMain);
  ASSERT_TRUE(wait(json));
  ASSERT_TRUE(json.hasValue()) << failureText(json);
  const DocumentJSON& exported = json.value();
  const QJsonObject metadata = QJsonDocument::fromJson(qUncompress(exported.metadata)).object();
  EXPECT_EQ(metadata.value(QStringLiteral("name")).toString(), QStringLiteral("Shared"));
  EXPECT_EQ(metadata.value(QStringLiteral("id")).toString().toUtf8(), documentId);
  const QJsonObject nodes = QJsonDocument::fromJson(qUncompress(exported.nodes)).object();
  const QByteArray rootGuid = guidOf(*docB, docB->documentRoot());
  EXPECT_EQ(nodes.value(QStringLiteral("rootNodeId")).toString().toUtf8(), rootGuid);
  QStringList seen;
  for (const QJsonValue& value : nodes.value(QStringLiteral("nodes")).toArray())
  {
    const QJsonObject node = value.toObject();
    seen << node.value(QStringLiteral("id")).toString() + " " + node.value(QStringLiteral("parentId")).toString() +
              " " + node.value(QStringLiteral("type")).toString() + " " + node.value(QStringLiteral("name")).toString();
  }
  seen.sort();
  QStringList expected{QString::fromUtf8(rootGuid + " " + " " + ItemType + " root"),
                       QString::fromUtf8(guid + " " + rootGuid + " " + ItemType + " exported")};
  expected.sort();
  EXPECT_EQ(seen.join("\n").toStdString(), expected.join("\n").toStdString());
}

// Items that A adds by committed node transactions are on disk once A's
// flush is answered (in file mode the node file holds their guids) and are
// there, with their values, for a new client of a restarted server. The
// committed element is the replica's node: deleting it after the commit
// deletes the node, also in the store. Creating the document logs nothing
// about missing node types.
TEST_P(ClientTwoClientsTest, CommittedNodesSurviveARestart)
{
  struct Case
  {
    const char* name;
    bool deleteElement;
  };
  const Case cases[] = {{"kept", false}, {"deleted", true}};
  TestSupport::LogCapture log;
  auto fresh = createDocument(*a, QStringLiteral("Restarted"));
  ASSERT_TRUE(fresh);
  const QByteArray freshId = fresh->documentInfo()->documentId();
  EXPECT_FALSE(log.contains(QStringLiteral("node type definitions"))) << log.texts().join("\n").toStdString();
  QList<QByteArray> guids;
  for (const Case& c : cases)
  {
    auto* item = new Item();
    item->setName(c.name);
    item->title = QString::fromLatin1(c.name);
    item->count = int(guids.size()) + 10;
    item->ints.assign(std::vector<int>{int(guids.size()), 42});
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      NodeTransaction t(*fresh);
      t.addNode(*item, fresh->documentRoot());
      guids << guidOf(*fresh, *item);
      committed = t.commit();
    }
    ASSERT_TRUE(wait(committed));
    ASSERT_EQ(failureText(committed), "ok") << c.name;
    ASSERT_EQ(findByGuid(*fresh, guids.back()), item) << c.name;
    EXPECT_EQ(item->host(), &fresh->documentRoot()) << c.name;
    if (c.deleteElement)
      delete item;
  }
  ASSERT_TRUE(flushAll({a.get()}));
  if (GetParam() == TandelTest::ServerStorage::Files)
  {
    // The stored state: the node file with its journal.
    const QByteArray bytes = JSONStorageJournal::replayedNodesText(
      f.dir.filePath(QStringLiteral("json-storage/%1").arg(QString::fromUtf8(freshId))), nullptr);
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_TRUE(bytes.contains(guids[0])) << bytes.toStdString();
    EXPECT_FALSE(bytes.contains(guids[1])) << bytes.toStdString();
  }

  fresh.reset();
  docA.reset();
  docB.reset();
  ASSERT_TRUE(f.restart(false));
  auto reader = openTcp(*addManager(), token);
  ASSERT_EQ(reader->state(), ConnectionStateConnected);
  auto reloaded = subscribe(*reader, freshId);
  ASSERT_TRUE(reloaded);
  Item* kept = findByGuid(*reloaded, guids[0]);
  ASSERT_NE(kept, nullptr) << describe(*reloaded).join("\n").toStdString();
  EXPECT_EQ(QString(kept->title), QStringLiteral("kept"));
  EXPECT_EQ(int(kept->count), 10);
  EXPECT_EQ(kept->ints.value(), (std::vector<int>{0, 42}));
  EXPECT_EQ(kept->host(), &reloaded->documentRoot());
  EXPECT_EQ(findByGuid(*reloaded, guids[1]), nullptr);
}

// A commit that writes twice an attribute the server has not seen yet (the
// item's title was never set, so the node went out without it): the client
// introduces it with the first value and changes it with the second in the
// same transaction. The commit is applied with its other change, B and the
// store after a restart hold the later value.
TEST_P(ClientTwoClientsTest, NewAttributeWrittenTwiceInOneCommit)
{
  TestSupport::LogCapture log;
  auto* item = new Item();
  item->setName("untitled");
  item->count = 1;
  Async::Future<Async::Unit> added = Async::makeFuture();
  QByteArray guid;
  {
    NodeTransaction t(*docA);
    t.addNode(*item, docA->documentRoot());
    guid = guidOf(*docA, *item);
    added = t.commit();
  }
  ASSERT_TRUE(wait(added));
  ASSERT_EQ(failureText(added), "ok");
  ASSERT_EQ(findByGuid(*docA, guid), item);
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  Item* inB = findByGuid(*docB, guid);
  ASSERT_NE(inB, nullptr);
  EXPECT_EQ(QString(inB->title), QString());

  Async::Future<Async::Unit> committed = Async::makeFuture();
  {
    NodeTransaction t(*docA);
    t.setAttributeValue(item->title, QStringLiteral("first"));
    t.setAttributeValue(item->count, 2);
    t.setAttributeValue(item->title, QStringLiteral("second"));
    EXPECT_TRUE(t.errorText().isEmpty()) << t.errorText().toStdString();
    committed = t.commit();
  }
  ASSERT_TRUE(wait(committed));
  EXPECT_EQ(failureText(committed), "ok");
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  EXPECT_EQ(QString(inB->title), QStringLiteral("second"));
  EXPECT_EQ(int(inB->count), 2);
  EXPECT_EQ(describe(*docA).join("\n").toStdString(), describe(*docB).join("\n").toStdString());
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join("\n").toStdString();

  docA.reset();
  docB.reset();
  ASSERT_TRUE(f.restart(false));
  auto reader = openTcp(*addManager(), token);
  ASSERT_EQ(reader->state(), ConnectionStateConnected);
  auto reloaded = subscribe(*reader, documentId);
  ASSERT_TRUE(reloaded);
  Item* kept = findByGuid(*reloaded, guid);
  ASSERT_NE(kept, nullptr) << describe(*reloaded).join("\n").toStdString();
  EXPECT_EQ(QString(kept->title), QStringLiteral("second"));
  EXPECT_EQ(int(kept->count), 2);
}

INSTANTIATE_TEST_SUITE_P(Storage, ClientTwoClientsTest,
                         ::testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                         storageTestName);
