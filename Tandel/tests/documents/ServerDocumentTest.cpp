// ServerDocumentTest.cpp - change fan-out, modified time, states and
// operators of server documents.
#include "support/DocumentTestSupport.hpp"

#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <stdexcept>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  constexpr uint32_t ServerDocumentInt = 9;

  struct ServerDocumentTestHandler : DocumentHandlerInterface
  {
    QStringList calls;
    void sendDocumentInfo(const std::shared_ptr<ServerDocument>& d) override
    {
      calls << "info " + QString::fromUtf8(d->documentId());
    }
    void sendDocumentInfoUpdate(const ServerDocument& d) override
    {
      calls << "update " + QString::fromUtf8(d.documentId());
    }
    void sendDocumentInfoList() override { calls << "list"; }
    void forgetDocument(const QByteArray& id) override { calls << "forget " + QString::fromUtf8(id); }
    void sendDocumentState(const std::shared_ptr<ServerDocument>& d) override
    {
      calls << "state " + QString::fromUtf8(toStateString(d->documentState()));
    }
  };

  struct Operator : ServerDocumentOperator
  {
    QStringList calls;
    void connectionAdded(ServerDocumentSubscriber* c) override
    {
      calls << QStringLiteral("added %1").arg(c->connectionId());
    }
    void childNodeAdded(const std::shared_ptr<ServerNode>&, const std::shared_ptr<ServerNode>& child) override
    {
      calls << "child " + QString::fromUtf8(child->guid());
    }
    void nodeDeleted(const std::shared_ptr<ServerNode>& node) override
    {
      calls << "deleted " + QString::fromUtf8(node->guid());
    }
  };
} // namespace

// The acting connection does not hear its own attribute change but does
// hear its deletion; a connection added twice counts once.
TEST(ServerDocumentFanOut, ActingConnectionAndDeletion)
{
  auto server = std::make_shared<DocServer>();
  auto doc = makeDocument(server);
  auto op = std::make_shared<Operator>();
  doc->addOperator(op);
  RecordingConnection a{1}, b{2};
  doc->addConnection(&a);
  doc->addConnection(&a);
  doc->addConnection(&b);
  EXPECT_EQ(doc->connections().size(), 2);
  EXPECT_EQ(op->calls, QStringList({"added 1", "added 2"}));

  auto item = makeNode(doc.get(), "item");
  doc->setActingConnection(&a);
  doc->rootNode()->addChildNode(item, true);
  auto count = std::make_shared<ServerAttributeSimple>(doc.get(), "count", ServerDocumentInt);
  item->addChildAttribute(count, true);
  count->setSerializedValue(encodeValue(server->registry, ServerDocumentInt, 4), 1);
  doc->rootNode()->removeChildNode(item->name());
  doc->nodeDeleted(item);
  EXPECT_EQ(a.calls, QStringList({"nodeDeleted node item"}));
  EXPECT_EQ(b.calls, QStringList({"childNodeAdded node root node item", "childAttributeAdded item count",
                                  "attributeSimpleChanged count", "nodeDeleted node item"}));
  EXPECT_EQ(op->calls.mid(2), QStringList({"child item", "deleted item"}));
  EXPECT_TRUE(doc->hasNodeBeenDeleted("item"));
}

// A connection that goes away inside a fan-out is neither called afterwards
// nor left in the list; one added inside it joins the next fan-out.
TEST(ServerDocumentFanOut, ListChangesDuringFanOut)
{
  auto server = std::make_shared<DocServer>();
  auto doc = makeDocument(server);
  RecordingConnection first{1};
  auto second = std::make_unique<RecordingConnection>(2);
  RecordingConnection late{3};
  doc->addConnection(&first);
  doc->addConnection(second.get());
  first.duringNextCall = [&] {
    second.reset();
    doc->addConnection(&late);
  };
  auto item = makeNode(doc.get(), "item");
  doc->nodeDeleted(item);
  EXPECT_EQ(doc->connections(), QList<ServerDocumentSubscriber*>({&first, &late}));
  EXPECT_TRUE(late.calls.isEmpty());
  doc->nodeDeleted(item);
  EXPECT_EQ(late.calls, QStringList({"nodeDeleted node item"}));
}

// A long fan-out asks for the memory of each subscriber ahead of its turn,
// every step once and in order; a subscriber removed during the walk (here
// some within reach of the hints and one far ahead, all deleted) gets
// neither a hint nor a call afterwards, and the others get their change once.
TEST(ServerDocumentFanOut, MemoryHintsComeAheadAndSkipRemovedSubscribers)
{
  auto server = std::make_shared<DocServer>();
  auto doc = makeDocument(server);
  constexpr int Count = 40;
  constexpr int Remover = 20;
  std::vector<std::unique_ptr<RecordingConnection>> connections;
  for (int i = 0; i < Count; ++i)
  {
    connections.push_back(std::make_unique<RecordingConnection>(uint32_t(i + 1)));
    doc->addConnection(connections.back().get());
  }
  const std::set<int> removed{Remover + 1, Remover + 2, Remover + 5, Count - 1};
  connections[Remover]->duringNextCall = [&] {
    for (int i : removed)
      connections[size_t(i)].reset();
  };
  auto item = makeNode(doc.get(), "item");
  doc->nodeDeleted(item);

  const QList<int> allSteps{1, 2, 3, 4, 5, 6};
  for (int i = 0; i < Count; ++i)
  {
    SCOPED_TRACE(i);
    if (removed.count(i))
    {
      EXPECT_FALSE(connections[size_t(i)]);
      continue;
    }
    EXPECT_EQ(connections[size_t(i)]->calls, QStringList{"nodeDeleted node item"});
    const QList<int>& steps = connections[size_t(i)]->prefetchSteps;
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()) &&
                std::adjacent_find(steps.begin(), steps.end()) == steps.end() &&
                std::all_of(steps.begin(), steps.end(), [](int step) { return step >= 1 && step <= 6; }))
      << steps.size();
    // Those far enough into the walk got every step; those that the walk
    // reaches only after the removal got none.
    if (i >= 16 && i <= Remover)
    {
      EXPECT_EQ(steps, allSteps);
    }
    if (i > Remover + 16)
    {
      EXPECT_TRUE(steps.isEmpty());
    }
  }
  EXPECT_EQ(doc->connections().size(), Count - int(removed.size()));
}

// The modified time moves at most once per resolution, and only for
// recorded changes of a document with a root; document lists hear of it.
TEST(ServerDocumentModified, ResolutionAndState)
{
  auto server = std::make_shared<DocServer>();
  auto documents = std::make_shared<ServerDocuments>(server);
  server->registryOfDocuments = documents;
  auto handler = std::make_shared<ServerDocumentTestHandler>();
  server->handlers << handler;
  auto doc = makeDocument(server);
  const Torvik::TimeStamp t0 = Torvik::TimeStamp::currentTime();
  const Torvik::TimeStamp half = Torvik::TimeStamp(Torvik::TimeStamp::FRACTIONS_PER_SECOND / 2);
  doc->setModifiedTimestamp(t0);
  doc->setModifiedTimestamp(t0 + half);
  EXPECT_EQ(doc->modifiedTimestamp(), t0);
  EXPECT_EQ(handler->calls, QStringList({"update doc"}));
  doc->setModifiedTimestamp(t0 - Torvik::TimeStamp::ticksPerSecond() - half);
  EXPECT_EQ(handler->calls.size(), 2);

  // No defined root: stored in the object, told to nobody.
  doc->setHasDefinedRootNode(false);
  doc->setModifiedTimestamp(t0 + Torvik::TimeStamp::ticksPerHour());
  EXPECT_EQ(doc->modifiedTimestamp(), t0 + Torvik::TimeStamp::ticksPerHour());
  EXPECT_EQ(handler->calls.size(), 2);
  doc->setHasDefinedRootNode(true);

  // Disabled autosave: the change reaches clients but not the time.
  RecordingConnection client{1};
  doc->addConnection(&client);
  doc->setDocumentState(DocumentStateDisabledAutosave);
  const Torvik::TimeStamp before = doc->modifiedTimestamp();
  doc->rootNode()->addChildNode(makeNode(doc.get(), "a"), true);
  EXPECT_EQ(doc->modifiedTimestamp(), before);
  EXPECT_EQ(client.calls, QStringList({"childNodeAdded node root node a"}));
}

// A state change is sent to every client's handler.
TEST(ServerDocumentState, ChangeStateAndActivity)
{
  auto server = std::make_shared<DocServer>();
  auto handler = std::make_shared<ServerDocumentTestHandler>();
  server->handlers << handler;
  auto doc = makeDocument(server);
  doc->changeDocumentState(DocumentStateArchived, DocumentStateChangeNone);
  doc->changeDocumentState(DocumentStateArchived, DocumentStateChangeNone);
  EXPECT_EQ(handler->calls, QStringList({"state archived"}));
  EXPECT_FALSE(doc->isActive());
  doc->setDocumentType("zorv-tessary");
  EXPECT_TRUE(doc->isActive());
  EXPECT_FALSE(doc->perNodePermissionChecking());
  doc->setDocumentType("client-state");
  EXPECT_TRUE(doc->perNodePermissionChecking());

  LogCapture log;
  auto orphan = ServerDocument::create(server->registry, nullptr);
  orphan->changeDocumentState(DocumentStateDisabledAutosave, DocumentStateChangeNone);
  EXPECT_EQ(orphan->documentState(), DocumentStateDisabledAutosave);
  EXPECT_TRUE(log.contains("ServerDocument::setDocumentState # No server"));
}

// Nodes know where they hang; a node outliving its document sees none.
TEST(ServerNode, AttachmentAndLifetime)
{
  auto server = std::make_shared<DocServer>();
  auto doc = makeDocument(server);
  auto child = makeNode(doc.get(), "child");
  auto detached = makeNode(doc.get(), "detached");
  doc->rootNode()->addChildNode(child, false);
  EXPECT_TRUE(child->isAttached());
  EXPECT_FALSE(detached->isAttached());
  EXPECT_TRUE(doc->rootNode()->isRootNode());
  doc->createTransientRoot();
  auto transient = makeNode(doc.get(), "t");
  doc->addClientTransientNode(transient);
  EXPECT_TRUE(transient->isTransientNode());
  EXPECT_TRUE(transient->isAttached());
  EXPECT_FALSE(transient->recordPersistentChanges());
  EXPECT_EQ(doc->nodeCount(), 2);

  // Children are ordered by name, byte-wise.
  for (const QByteArray name : {"b", "B", "ab", "a"})
  {
    auto node = std::make_shared<ServerNode>(doc.get());
    node->setName(name);
    child->addChildNode(node, false);
  }
  QList<QByteArray> names;
  for (const auto& [name, node] : child->childNodes())
    names << name;
  EXPECT_EQ(names, QList<QByteArray>({"B", "a", "ab", "b"}));

  const QByteArray oldGuid = child->guid();
  child->recreateGuidRecursive();
  EXPECT_NE(child->guid(), oldGuid);
  EXPECT_EQ(child->guid().size(), 36);

  doc.reset();
  EXPECT_EQ(detached->document(), nullptr);
}

// A scope makes a connection the acting one and gives the previous one back
// on every exit, nested scopes and a throw included; the document then again
// spares the sender of a change.
TEST(ServerDocumentActing, ScopeRestoresTheActingConnectionAfterAThrow)
{
  auto server = std::make_shared<DocServer>();
  auto doc = makeDocument(server);
  RecordingConnection sender{1};
  RecordingConnection other{2};
  doc->addConnection(&sender);
  doc->addConnection(&other);
  doc->setActingConnection(&sender);
  try
  {
    const ServerDocumentActingScope everyone(*doc, nullptr);
    EXPECT_EQ(doc->actingConnection(), nullptr);
    {
      const ServerDocumentActingScope inner(*doc, &other);
      EXPECT_EQ(doc->actingConnection(), &other);
    }
    EXPECT_EQ(doc->actingConnection(), nullptr);
    throw std::runtime_error("the work failed");
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "the work failed");
  }
  EXPECT_EQ(doc->actingConnection(), &sender);
  doc->rootNode()->addChildNode(makeNode(doc.get(), "a"), true);
  EXPECT_TRUE(sender.calls.isEmpty());
  EXPECT_EQ(other.calls, QStringList({"childNodeAdded node root node a"}));
  doc->setActingConnection(nullptr);
}
