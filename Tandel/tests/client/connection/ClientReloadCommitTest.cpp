// ClientReloadCommitTest.cpp - a native client's commit while the server
// reloads a demo document from its store (the restore of the saved state),
// on a real engine server in file mode and on the test run's PostgreSQL: the
// commit that reaches the server during the reload, and the one made to
// the old copy while the loaded tree is on its way to the client, are
// refused and the committing client sees the failure; both clients and the
// server hold the restored tree afterwards, and a commit after the reload is
// applied, saved and still there after a restart of the server. A commit
// under a parent another client deleted meanwhile is refused too.
#include "client/ClientEndToEndSupport.hpp"

#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/ServerTransaction.hpp>

#include <memory>
#include <regex>
#include <string>

namespace ClientReloadCommitTestDetail
{
  using namespace ClientEndToEnd;

  class ClientReloadCommitTest : public Fixture
  {
  protected:
    void SetUp() override
    {
      Fixture::SetUp();
      if (HasFatalFailure())
        return;
      const QString token = tokenFor(QStringLiteral("demo@example.com"));
      a = openTcp(*addManager(), token);
      b = openInProcess(*addManager(), token);
      ASSERT_EQ(a->state(), ConnectionStateConnected);
      ASSERT_EQ(b->state(), ConnectionStateConnected);
      docA = createDocument(*a, QStringLiteral("Demo"));
      ASSERT_TRUE(docA);
      documentId = docA->documentInfo()->documentId();
      docB = subscribe(*b, documentId);
      ASSERT_TRUE(docB);
    }

    void TearDown() override
    {
      ServerTransaction::setRules(nullptr);
      docA.reset();
      docB.reset();
      Fixture::TearDown();
    }

    /// Starts committing a new item named `title` under the root of
    /// `document`; the commit's answer. The replica owns the item once the
    /// commit is applied; a refused one stays the caller's (`made`).
    static Async::Future<Async::Unit> startCommit(DocumentConnection& document, const QString& title,
                                                  std::unique_ptr<Item>* made = nullptr)
    {
      auto* item = new Item();
      if (made)
        made->reset(item);
      item->setName(title.toUtf8());
      item->title = title;
      NodeTransaction t(document);
      t.addNode(*item, document.documentRoot());
      EXPECT_TRUE(t.errorText().isEmpty()) << t.errorText().toStdString();
      return t.commit();
    }

    /// Commits a new item and expects it applied.
    void commit(DocumentConnection& document, const QString& title)
    {
      auto committed = startCommit(document, title);
      ASSERT_TRUE(wait(committed));
      EXPECT_EQ(failureText(committed), "ok") << title.toStdString();
    }

    /// "kept" is committed, the document goes into demo mode and is saved,
    /// then "dropped" is committed: a restore brings back "kept" alone.
    void keepSaveAndDrop()
    {
      ASSERT_NO_FATAL_FAILURE(commit(*docA, QStringLiteral("kept")));
      const auto info = docA->documentInfo();
      auto demo = info->disableAutoSave(QString(), DocumentPasswordMain);
      ASSERT_TRUE(wait(demo));
      ASSERT_EQ(failureText(demo), "ok");
      auto saved = info->saveDocumentToPersistentStorage(QString(), DocumentPasswordMain);
      ASSERT_TRUE(wait(saved));
      ASSERT_EQ(failureText(saved), "ok");
      ASSERT_NO_FATAL_FAILURE(commit(*docA, QStringLiteral("dropped")));
    }

    /// The server and both copies hold `names` below the root (the copies
    /// once they have read what is on its way to them), and the copies agree.
    void expectAllHold(const ServerDocument& document, const QStringList& names)
    {
      EXPECT_EQ(serverNames(document), names);
      EXPECT_TRUE(pump([&] { return replicaNames(*docA) == names && replicaNames(*docB) == names; }));
      EXPECT_EQ(replicaNames(*docA), names);
      EXPECT_EQ(replicaNames(*docB), names);
      EXPECT_EQ(describe(*docA).join("\n").toStdString(), describe(*docB).join("\n").toStdString());
    }

    /// The names of the nodes below the server's root, sorted.
    static QStringList serverNames(const ServerDocument& document)
    {
      QStringList names;
      if (!document.rootNode())
        return {QStringLiteral("<no root>")};
      for (const auto& child : document.rootNode()->childNodes())
        names << QString::fromUtf8(child.second->name());
      names.sort();
      return names;
    }

    /// The names of the items below a replica's root, sorted.
    static QStringList replicaNames(DocumentConnection& document)
    {
      QStringList names;
      for (const auto& [name, attribute] : document.documentRoot().attributes())
      {
        if (dynamic_cast<const Item*>(attribute))
          names << QString::fromUtf8(name);
      }
      names.sort();
      return names;
    }

    std::shared_ptr<ServerDocument> serverDocument() const
    {
      return f.server->documents()->findDocumentById(documentId);
    }

    std::shared_ptr<ClientToServerConnection> a;
    std::shared_ptr<ClientToServerConnection> b;
    std::shared_ptr<DocumentConnection> docA;
    std::shared_ptr<DocumentConnection> docB;
    QByteArray documentId;
  };

  // The restore of a demo document starts in the event-loop turn in which
  // the server takes A's commit, before the commit is applied (the store
  // reads on its own thread, so the reload is still running when it is).
  TEST_P(ClientReloadCommitTest, CommitDuringRestoreIsRefused)
  {
    ASSERT_NO_FATAL_FAILURE(keepSaveAndDrop());
    const auto info = docA->documentInfo();
    const auto document = serverDocument();
    ASSERT_TRUE(document);
    ASSERT_EQ(document->documentState(), DocumentStateDisabledAutosave);
    ASSERT_EQ(serverNames(*document), (QStringList{"dropped", "kept"}));

    int restores = 0;
    bool loadingAtCommit = false;
    ServerTransaction::setRules([&](ServerDocumentConnection&, ServerTransactionState&) {
      if (restores++ > 0)
        return;
      document->loadFromStorage(f.server->db());
      loadingAtCommit = document->dataBaseLoadingInProgress();
    });
    std::unique_ptr<Item> refused;
    auto during = startCommit(*docA, QStringLiteral("during"), &refused);
    ASSERT_TRUE(wait(during));
    ServerTransaction::setRules(nullptr);
    EXPECT_EQ(restores, 1);
    EXPECT_TRUE(loadingAtCommit);
    EXPECT_EQ(failureText(during), "The document is being reloaded from its store; the change was not applied");
    if (failureText(during) == "ok")
      (void)refused.release(); // applied after all: the replica owns it

    ASSERT_TRUE(pump([&] { return !document->dataBaseLoadingInProgress(); }));
    ASSERT_TRUE(flushAll({a.get(), b.get()}));
    const QStringList restored{"kept"};
    expectAllHold(*document, restored);

    // Once the reload is done, commits are applied again, reach the other
    // client and are stored by the next save.
    ASSERT_NO_FATAL_FAILURE(commit(*docA, QStringLiteral("after")));
    ASSERT_TRUE(flushAll({a.get(), b.get()}));
    const QStringList later{"after", "kept"};
    expectAllHold(*document, later);
    auto savedAgain = info->saveDocumentToPersistentStorage(QString(), DocumentPasswordMain);
    ASSERT_TRUE(wait(savedAgain));
    ASSERT_EQ(failureText(savedAgain), "ok");

    docA.reset();
    docB.reset();
    a->close();
    b->close();
    a.reset();
    b.reset();
    opened.clear();
    ASSERT_TRUE(f.restart());
    const auto reopened = serverDocument();
    ASSERT_TRUE(reopened);
    reopened->ensureLoading();
    ASSERT_TRUE(f.waitUntil([&] { return !reopened->dataBaseLoadingInProgress() && reopened->rootNode(); }));
    EXPECT_EQ(serverNames(*reopened), later);
  }

  // The reload ends and the loaded tree is on its way to A, which commits
  // into its old copy before that copy is replaced: the commit names ids of
  // the replaced tree and is refused, and A, B and the server end with the
  // restored tree. A's messages are only read while its connection manager
  // updates, which it does not while the server reloads.
  TEST_P(ClientReloadCommitTest, CommitToTheReplacedCopyIsRefused)
  {
    ASSERT_NO_FATAL_FAILURE(keepSaveAndDrop());
    ASSERT_TRUE(flushAll({a.get(), b.get()}));
    const auto document = serverDocument();
    ASSERT_TRUE(document);

    document->loadFromStorage(f.server->db());
    ASSERT_TRUE(pump([&] { return !document->dataBaseLoadingInProgress(); }, std::chrono::seconds(30), {managers[1]}));
    const QStringList restored{"kept"};
    ASSERT_EQ(serverNames(*document), restored);
    // B has taken the loaded tree; A still holds its old copy.
    ASSERT_TRUE(pump([&] { return replicaNames(*docB) == restored; }, std::chrono::seconds(30), {managers[1]}));
    ASSERT_EQ(replicaNames(*docA), (QStringList{"dropped", "kept"}));
    std::unique_ptr<Item> refused;
    auto crossing = startCommit(*docA, QStringLiteral("crossing"), &refused);
    ASSERT_TRUE(wait(crossing));
    EXPECT_EQ(failureText(crossing),
              "The document was reloaded from its store; the change was not applied (Parent node 1 not found)");
    if (failureText(crossing) == "ok")
      (void)refused.release(); // applied after all: the replica owns it

    ASSERT_TRUE(flushAll({a.get(), b.get()}));
    expectAllHold(*document, restored);

    ASSERT_NO_FATAL_FAILURE(commit(*docA, QStringLiteral("after")));
    ASSERT_TRUE(flushAll({a.get(), b.get()}));
    const QStringList later{"after", "kept"};
    expectAllHold(*document, later);
  }

  // B deletes an item while A, which has not read the deletion yet, commits
  // a new item under it: the parent is gone on the server, so the commit is
  // refused instead of making a node outside the document and answering it
  // as applied; afterwards both copies and the server agree.
  TEST_P(ClientReloadCommitTest, CommitUnderAParentDeletedMeanwhileIsRefused)
  {
    ASSERT_NO_FATAL_FAILURE(commit(*docA, QStringLiteral("kept")));
    ASSERT_NO_FATAL_FAILURE(commit(*docA, QStringLiteral("parent")));
    ASSERT_TRUE(flushAll({a.get(), b.get()}));
    const auto document = serverDocument();
    ASSERT_TRUE(document);
    Item* parentInB = dynamic_cast<Item*>(docB->findFirstElementByName("parent"));
    Item* parentInA = dynamic_cast<Item*>(docA->findFirstElementByName("parent"));
    ASSERT_TRUE(parentInA && parentInB);

    Async::Future<Async::Unit> deleted = Async::makeFuture();
    {
      NodeTransaction t(*docB);
      t.deleteNode(*parentInB);
      deleted = t.commit();
    }
    ASSERT_TRUE(pump([&] { return deleted.isReady(); }, std::chrono::seconds(30), {managers[1]}));
    ASSERT_EQ(failureText(deleted), "ok");
    const QStringList remaining{"kept"};
    ASSERT_EQ(serverNames(*document), remaining);
    // A has not read the deletion.
    ASSERT_EQ(docA->findFirstElementByName("parent"), parentInA);

    // Refused, so the item stays the test's.
    auto child = std::make_unique<Item>();
    child->setName("child");
    child->title = QStringLiteral("child");
    QByteArray childGuid;
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      NodeTransaction t(*docA);
      t.addNode(*child, *parentInA);
      childGuid = guidOf(*docA, *child);
      committed = t.commit();
    }
    ASSERT_TRUE(wait(committed));
    const std::string refusal = failureText(committed);
    if (refusal == "ok")
      (void)child.release(); // applied after all: the replica owns it
    EXPECT_TRUE(std::regex_match(refusal, std::regex("Parent node [0-9]+ not found"))) << refusal;

    ASSERT_TRUE(flushAll({a.get(), b.get()}));
    EXPECT_EQ(serverNames(*document), remaining);
    ASSERT_FALSE(childGuid.isEmpty());
    EXPECT_EQ(document->findNodeByGuid(childGuid), nullptr);
    EXPECT_TRUE(pump([&] { return replicaNames(*docA) == remaining; }));
    EXPECT_EQ(replicaNames(*docB), remaining);
    EXPECT_EQ(describe(*docA).join("\n").toStdString(), describe(*docB).join("\n").toStdString());
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ClientReloadCommitTest,
                           ::testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                           storageTestName);
} // namespace ClientReloadCommitTestDetail
