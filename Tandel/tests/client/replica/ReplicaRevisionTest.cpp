// ReplicaRevisionTest.cpp - the replica's change count: every action the
// client understands moves it when received (each kind with an empty message,
// whatever it does to the trees), a received action marks the replica as
// applying while it runs, and every kind of local change moves it too (values,
// vectors, children added, moved and deleted, transaction steps, states).
#include <Tandel/client/connection/ClientNodeSyncHandler.hpp>
#include <Tandel/client/replica/ClientActionsSync.hpp>
#include <Tandel/client/replica/ClientNodeSyncAction.hpp>

#include "client/replica/ReplicaTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ReplicaTest;

namespace
{
  class ReplicaRevisionDrawing : public Element
  {
  public:
    Attrix::AttributeVectorContainer<int> ints{this, "ints"};
  };

  /// The fixture's replica, connected, with a drawing beside the note.
  struct Connected
  {
    Connected()
    {
      f.factory->registerElementType<ReplicaRevisionDrawing>("drawing");
      drawing = new ReplicaRevisionDrawing();
      drawing->ints.assign(std::vector<int>{1, 2});
      f.replica->documentRoot()->addAttribute("drawing-1", drawing);
      f.connect();
    }

    Fixture f;
    ReplicaRevisionDrawing* drawing = nullptr;
  };
} // namespace

// Each action the client registers, received with an empty message, moves the
// revision and leaves the replica not applying, also when the action fails;
// the actions that are not addressed to a document are counted by the
// connection's handler instead (ClientNodeSyncHandler), and are named here so
// that a new one is seen.
TEST(ReplicaRevision, EveryReceivedActionKindCounts)
{
  ClientNodeSyncActionFactory factory;
  registerClientNodeSyncActions(factory);
  std::vector<uint32_t> onHandler;
  bool documentEndSeen = false;
  for (uint32_t type = 0; type < 4096; ++type)
  {
    std::unique_ptr<ClientNodeSyncAction> made = factory.create(type);
    if (!made)
      continue;
    documentEndSeen = documentEndSeen || type == MESSAGE_DOCUMENT_END;
    if (made->performOnDocument == 0)
    {
      onHandler.push_back(type);
      continue;
    }
    SCOPED_TRACE("message type " + std::to_string(type));
    Connected c;
    const uint64_t before = c.f.replica->revision();
    TestSupport::LogCapture log;
    try
    {
      c.f.replica->receiveAction(std::shared_ptr<ClientNodeSyncAction>(std::move(made)));
    }
    catch (const std::exception&)
    {
      // An empty message may be refused; it counts all the same.
    }
    EXPECT_GT(c.f.replica->revision(), before);
    EXPECT_FALSE(c.f.replica->isApplying());
  }
  EXPECT_TRUE(documentEndSeen);
  EXPECT_EQ(onHandler, (std::vector<uint32_t>{MESSAGE_DOCUMENT_CONNECTION_ACTIVE, MESSAGE_ASSET_DOWNLOAD_RESPONSE}));
}

// While a received action runs, the replica reports that it is applying, so
// that nothing built from a half-applied change is kept; the document-ready
// event of a received document end sees it.
TEST(ReplicaRevision, ReceivedActionsMarkTheReplicaApplying)
{
  Fixture f;
  f.replica->setState(ConnectionStateConnected);
  std::vector<bool> applyingAtReady;
  f.events.eventAddListener("document-ready", &f.events, [&] { applyingAtReady.push_back(f.replica->isApplying()); });
  EXPECT_FALSE(f.replica->isApplying());
  ClientNodeSyncActionFactory factory;
  registerClientNodeSyncActions(factory);
  f.replica->receiveAction(std::shared_ptr<ClientNodeSyncAction>(factory.create(MESSAGE_DOCUMENT_END)));
  EXPECT_EQ(applyingAtReady, std::vector<bool>{true});
  EXPECT_FALSE(f.replica->isApplying());
}

// Every kind of local change moves the revision: a value, each vector
// operation, a child added, moved and deleted, each step of a local
// transaction, and a state change. Over-counting is allowed; missing one is
// not.
TEST(ReplicaRevision, EveryLocalChangeCounts)
{
  struct Row
  {
    const char* name;
    std::function<void(Connected&)> change;
  };
  const Row rows[] = {
    {"value", [](Connected& c) { c.f.note->title = QStringLiteral("changed"); }},
    {"value not transmitted while uploading",
     [](Connected& c) {
       c.f.replica->setState(ConnectionStateConnecting);
       const uint64_t before = c.f.replica->revision();
       c.f.note->size = 77;
       EXPECT_GT(c.f.replica->revision(), before);
     }},
    {"vector insert", [](Connected& c) { c.drawing->ints.insert(0, 5); }},
    {"vector change", [](Connected& c) { c.drawing->ints.change(0, 5); }},
    {"vector erase", [](Connected& c) { c.drawing->ints.erase(0); }},
    {"vector replace", [](Connected& c) { c.drawing->ints.assign(std::vector<int>{9}); }},
    {"child added", [](Connected& c) { c.f.note->addAttribute("inner", new Note()); }},
    {"child moved", [](Connected& c) { c.drawing->addAttribute("moved", c.f.note); }},
    {"child deleted", [](Connected& c) { delete c.f.note; }},
    {"transaction begin", [](Connected& c) { (void)c.f.replica->beginTransaction(); }},
    {"transaction end",
     [](Connected& c) {
       const uint64_t id = c.f.replica->beginTransaction();
       const uint64_t before = c.f.replica->revision();
       c.f.replica->endTransaction(id);
       EXPECT_GT(c.f.replica->revision(), before);
     }},
    {"transaction rollback",
     [](Connected& c) {
       const uint64_t id = c.f.replica->beginTransaction();
       const uint64_t before = c.f.replica->revision();
       c.f.replica->rollbackTransaction(id);
       EXPECT_GT(c.f.replica->revision(), before);
     }},
    {"transaction commit",
     [](Connected& c) {
       const uint64_t id = c.f.replica->beginTransaction();
       c.f.note->title = QStringLiteral("in a transaction");
       const uint64_t before = c.f.replica->revision();
       (void)c.f.replica->commitTransaction(id, {});
       EXPECT_GT(c.f.replica->revision(), before);
     }},
    {"state", [](Connected& c) { c.f.replica->setState(ConnectionStateFailedTemporary); }},
    {"close", [](Connected& c) { c.f.replica->close(); }},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Connected c;
    const uint64_t before = c.f.replica->revision();
    row.change(c);
    EXPECT_GT(c.f.replica->revision(), before);
    EXPECT_FALSE(c.f.replica->isApplying());
  }
}
