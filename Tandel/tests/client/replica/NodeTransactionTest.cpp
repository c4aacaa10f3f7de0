// NodeTransactionTest.cpp - local edit transactions: what they send, the
// refusals kept as the first failure, rollback and released write ids, and
// fields over their wire limits refused when the edit is made.
#include <Tandel/client/replica/NodeTransaction.hpp>

#include "client/replica/ReplicaTestSupport.hpp"

#include <gtest/gtest.h>

using namespace ReplicaTest;

// The refusals of the constructor, each kept for the commit.
TEST(NodeTransaction, RefusedOpenings)
{
  Fixture f;
  {
    NodeTransaction none(std::shared_ptr<DocumentConnectionInternal>{});
    auto future = none.commit();
    EXPECT_EQ(failure(future), "Null document");
  }
  {
    // Not yet connected: the upload is pending.
    NodeTransaction early(f.replica);
    auto future = early.commit();
    EXPECT_EQ(failure(future), "Connection is not writable");
  }
  f.connect();
  NodeTransaction first(f.replica);
  EXPECT_TRUE(first.errorText().isEmpty());
  const uint32_t next = f.replica->objectMap().nextWriteId();
  {
    NodeTransaction second(f.replica);
    auto future = second.commit();
    EXPECT_EQ(failure(future), "There is already a transaction in progress");
  }
  EXPECT_TRUE(f.replica->isCreatingTransaction());
  EXPECT_EQ(f.replica->objectMap().nextWriteId(), next);
  first.setAttributeValue(f.note->size, 42);
  auto future = first.commit();
  EXPECT_EQ(f.link->texts().size(), 3u);
}

// An edit with every kind of operation goes out as one transaction, in the
// order of the operations; the server's success completes the commit.
TEST(NodeTransaction, EditGoesOutAsOneTransaction)
{
  Fixture f;
  f.factory->registerElementType<Note>("note");
  f.connect();
  auto* board = f.replica->documentRoot();
  Note* added = nullptr;
  Async::Future<Async::Unit> future = Async::makeFuture();
  uint64_t id = 0;
  {
    NodeTransaction t(f.replica);
    id = uint64_t(7) << 32 | 2000000001u;
    // Made without a host: the server learns the parent from the message.
    added = new Note();
    added->setName("note-2");
    added->size = 3;
    t.addNode(*added, *board);
    t.setAttributeValue(f.note->size, 9);
    t.reparentNode(*f.note, nullptr);
    t.deleteNode(*f.note);
    t.useDocumentPassword("doc", QStringLiteral("one"));
    t.useDocumentPasswords({{"doc", QStringLiteral("two")}, {"other", QStringLiteral("three")}});
    EXPECT_TRUE(t.errorText().isEmpty()) << t.errorText().toStdString();
    EXPECT_TRUE(f.link->sent.empty());
    future = t.commit();
  }
  const std::string ids = std::to_string(id);
  const std::vector<std::string> expected = {
    "200 " + ids, "23 w5 h1 note note-2", "100 a6 h5 size", "103 a3", "24 h0 w2", "26 0", "201 " + ids + " r1 p2"};
  EXPECT_EQ(f.link->texts(), expected);
  auto* end = dynamic_cast<MessageTransactionEnd*>(f.link->sent.back().get());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->passwords.value("doc"), QStringLiteral("one"));
  // The local value is the server's to change.
  EXPECT_EQ(int(f.note->size), 5);

  MessageTransactionResponse response;
  response.transactionId = id;
  response.result = 0;
  f.replica->processTransactionResponse(response);
  EXPECT_EQ(failure(future), "ok");
  delete added;
}

// After the first failure nothing more is recorded; the commit fails with
// that text, and the write ids handed out meanwhile are released.
TEST(NodeTransaction, FirstFailureWinsAndReleasesWriteIds)
{
  Fixture f;
  f.connect();
  Note stranger;
  Note* added = new Note();
  added->setName("note-2");
  const uint32_t first = f.replica->objectMap().nextWriteId();
  {
    NodeTransaction t(f.replica);
    t.addNode(*added, *f.replica->documentRoot());
    auto item = f.replica->objectMap().findNodeEntryByInt64Id(uint64_t(added->id()));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->writeId, first);
    t.deleteNode(stranger);
    t.setAttributeValue(f.note->size, 9);
    t.setAttributeValue(stranger.size, 9);
    auto future = t.commit();
    EXPECT_EQ(failure(future), "Internal error: NodeMonitor not found");
    EXPECT_EQ(item->writeId, 0u);
    EXPECT_EQ(f.replica->objectMap().findNodeEntryByWriteId(first), nullptr);
  }
  // The destructor rolled the local transaction back: nothing went out.
  EXPECT_TRUE(f.link->sent.empty());
  EXPECT_FALSE(f.replica->isCreatingTransaction());
  delete added;

  struct Row
  {
    std::function<void(NodeTransaction&, Fixture&)> edit;
    const char* text;
  };
  const Row rows[] = {
    {[](NodeTransaction& t, Fixture& fx) { t.setAttributeValue(fx.note->size, 1); }, "ok-pending"},
    {[](NodeTransaction& t, Fixture& fx) { t.setVectorAttributeValue(fx.note->size, std::vector<int>{1}); },
     "Internal error: AttributeMonitorVectorContainer not found"},
    {[](NodeTransaction& t, Fixture&) {
       Attrix::AttributeT<int> loose(nullptr, "loose");
       t.setAttributeValue(loose, 1);
     },
     "Internal error: AttributeMonitor not found, NodeTransaction has wrong documentConnection?"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    Fixture g;
    g.connect();
    NodeTransaction t(g.replica);
    row.edit(t, g);
    auto future = t.commit();
    EXPECT_EQ(failure(future) == "not ready" ? std::string("ok-pending") : failure(future), row.text);
  }
}

// Fields over their wire limits fail the edit when it is made, so a commit
// never succeeds without them: names of 128 bytes go, 129 do not; document
// keys and passwords of 100 bytes go, 101 do not.
TEST(NodeTransaction, FieldLimitsCheckedWhenBuilding)
{
  struct Row
  {
    int nameSize, passwordSize;
    const char* text;
  };
  const Row rows[] = {
    {128, 100, "not ready"}, {129, 100, "Failed to add node"}, {10, 101, "Document password is too long"}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(std::to_string(row.nameSize) + "/" + std::to_string(row.passwordSize));
    Fixture f;
    f.connect();
    auto* added = new Note();
    added->setName(QByteArray(row.nameSize, 'n'));
    NodeTransaction t(f.replica);
    t.addNode(*added, *f.replica->documentRoot());
    t.useDocumentPassword("doc", QString(row.passwordSize, QLatin1Char('p')));
    auto future = t.commit();
    EXPECT_EQ(failure(future), row.text);
    EXPECT_EQ(f.link->sent.empty(), std::string(row.text) != "not ready");
    delete added;
  }
}
