// ReplicaTest.cpp - the client replica against a recording connection link:
// what an upload sends, local transactions and their framing, the server's
// verdicts turned into exceptions, permanent failure, states and events, and
// local deletes and host changes.
#include "client/replica/ReplicaTestSupport.hpp"

using namespace Tandel;

namespace
{
  using namespace ReplicaTest;
} // namespace

// The first connected state uploads the tree: the root (20), its child under
// the root's write id (23), the child's attribute with a value (100, the
// title without one is left out), the transient root (22), then the end.
TEST(Replica, UploadIntroducesTreeHostsFirst)
{
  Fixture f;
  EXPECT_TRUE(f.replica->blockChangeTransmission());
  f.replica->setState(ConnectionStateConnected);
  const std::vector<std::string> expected = {"20 w1 h0 board board-1", "23 w2 h1 note note-1", "100 a3 h2 size",
                                             "22 w4 h0 transient_top transient_root", "222"};
  EXPECT_EQ(f.link->texts(), expected);
  EXPECT_EQ(f.replica->documentState(), DocumentConnectionInternal::WaitingForDocumentEnd);
  EXPECT_EQ(f.raised, std::vector<std::string>{"state-changed"});

  f.replica->receiveDocumentEnd();
  f.replica->receiveDocumentEnd();
  EXPECT_EQ(f.replica->documentState(), DocumentConnectionInternal::DocumentComplete);
  const std::vector<std::string> events = {"state-changed", "document-complete", "state-changed", "document-ready"};
  EXPECT_EQ(f.raised, events);
}

// Changes go out at once outside a transaction; inside one they wait for the
// commit, which frames them with begin and end (reply wanted, passwords).
TEST(Replica, CommitFramesChangesInOrder)
{
  Fixture f;
  f.connect();
  f.note->size = 6;
  EXPECT_EQ(f.link->texts(), std::vector<std::string>{"103 a3"});
  f.link->sent.clear();

  const uint64_t id = f.replica->beginTransaction();
  EXPECT_EQ(id, (uint64_t(7) << 32) + 2000000001u);
  EXPECT_EQ(f.replica->beginTransaction(), 0u);
  f.note->size = 7;
  f.note->title = QStringLiteral("hello");
  EXPECT_TRUE(f.link->sent.empty());
  auto future = f.replica->commitTransaction(id, {{"doc", QStringLiteral("secret")}});
  const std::string ids = std::to_string(id);
  const std::vector<std::string> expected = {"200 " + ids, "103 a3", "100 a5 h2 title", "201 " + ids + " r1 p1"};
  EXPECT_EQ(f.link->texts(), expected);
  EXPECT_EQ(failure(future), "not ready");
  EXPECT_EQ(f.replica->pendingCommitCount(), 1);

  auto again = f.replica->commitTransaction(id, {});
  EXPECT_EQ(failure(again), "Invalid transaction ID");

  // A transaction without changes completes at once and sends nothing.
  f.link->sent.clear();
  auto empty = f.replica->commitTransaction(f.replica->beginTransaction(), {});
  EXPECT_EQ(failure(empty), "ok");
  EXPECT_TRUE(f.link->sent.empty());

  // endTransaction wants no reply; rollback drops the changes.
  const uint64_t ended = f.replica->beginTransaction();
  f.note->size = 8;
  f.replica->endTransaction(ended);
  const std::string endedText = std::to_string(ended);
  const std::vector<std::string> endedExpected = {"200 " + endedText, "103 a3", "201 " + endedText + " r0 p0"};
  EXPECT_EQ(f.link->texts(), endedExpected);
  f.link->sent.clear();
  const uint64_t dropped = f.replica->beginTransaction();
  f.note->size = 9;
  f.replica->rollbackTransaction(dropped);
  EXPECT_TRUE(f.link->sent.empty());
  EXPECT_FALSE(f.replica->isCreatingTransaction());
}

// Each verdict of the server ends the commit's future as its result and code
// say; an unknown code is traced; a result the client does not know breaks
// the promise.
TEST(Replica, TransactionResponsesBecomeExceptions)
{
  struct Row
  {
    int32_t result, code;
    std::function<bool(const Async::ExceptionWrapper&)> isExpected;
    const char* text;
  };
  auto is = [](auto tag) {
    using E = decltype(tag);
    return [](const Async::ExceptionWrapper& e) { return e.template is<E>(); };
  };
  const Row rows[] = {
    {0, 5, nullptr, "ok"},
    {1, 0, is(std::runtime_error("")), "refused"},
    {2, 1, is(std::runtime_error("")), "refused"},
    {2, 2, is(NotFoundError("")), "refused"},
    {1, 3, is(MissingFieldError("")), "refused"},
    {1, 4, is(DuplicateError("")), "refused"},
    {2, 5, is(PermissionDeniedError("")), "refused"},
    {1, 6, is(std::invalid_argument("")), "refused"},
    {1, 7, is(std::logic_error("")), "refused"},
    {1, 9, is(std::runtime_error("")), "refused"},
    {2, -1, is(std::runtime_error("")), "refused"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(std::to_string(row.result) + "/" + std::to_string(row.code));
    Fixture f;
    f.connect();
    const uint64_t id = f.replica->beginTransaction();
    f.note->size = 11;
    auto future = f.replica->commitTransaction(id, {});
    TestSupport::LogCapture log;
    MessageTransactionResponse response;
    response.transactionId = id;
    response.result = row.result;
    response.errorCode = row.code;
    response.text = QStringLiteral("refused");
    f.replica->processTransactionResponse(response);
    ASSERT_TRUE(future.isReady());
    EXPECT_EQ(failure(future), row.text);
    if (row.isExpected)
    {
      EXPECT_TRUE(row.isExpected(future.result().exception()));
    }
    const bool unknown = uint32_t(row.code) > 7 && row.result != 0;
    const QString trace = QStringLiteral("Received unknown error code 0x%1 [refused]").arg(uint32_t(row.code), 0, 16);
    EXPECT_EQ(log.contains(Torvik::Trace::ERROR, trace), unknown);
    EXPECT_EQ(f.replica->pendingCommitCount(), 0);
  }

  Fixture f;
  f.connect();
  const uint64_t id = f.replica->beginTransaction();
  f.note->size = 12;
  auto future = f.replica->commitTransaction(id, {});
  MessageTransactionResponse odd;
  odd.transactionId = id;
  odd.result = 3;
  f.replica->processTransactionResponse(odd);
  ASSERT_TRUE(future.isReady());
  EXPECT_TRUE(future.result().exception().is<Async::BrokenPromise>());

  TestSupport::LogCapture log;
  f.replica->processTransactionResponse(odd);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                           QStringLiteral("Unexpected MessageTransactionResponse with id #%1").arg(qulonglong(id))));
}

// A permanent failure fails every commit and asset set still waiting, with
// "Disconnected"; a lost connection fails a commit "Connection lost".
TEST(Replica, PermanentFailureFailsWhatWaits)
{
  Fixture f;
  f.connect();
  std::vector<Async::Future<Async::Unit>> commits;
  for (int i = 0; i < 2; ++i)
  {
    const uint64_t id = f.replica->beginTransaction();
    f.note->size = 20 + i;
    commits.push_back(f.replica->commitTransaction(id, {}));
  }
  Attrix::AttributeAsset asset(f.note, "source");
  auto monitor = std::make_shared<AttributeMonitorSimple>(f.replica.get());
  monitor->monitor(f.replica->objectMap().findNodeMonitorById(uint64_t(f.note->id())), &asset, false);
  auto promise = std::make_shared<Async::Promise<Async::Unit>>();
  auto assetFuture = promise->getFuture();
  f.replica->setAsset(asset, QByteArray(32, 'p'), QByteArray(32, 'q'), 10, QStringLiteral("a.png"), promise);
  EXPECT_EQ(f.link->describe(*f.link->sent.back()), "800 s1 a5");

  f.replica->setState(ConnectionStateFailedPermanent);
  for (auto& commit : commits)
  {
    EXPECT_EQ(failure(commit), "Disconnected");
    EXPECT_TRUE(commit.result().exception().is<std::runtime_error>());
  }
  EXPECT_EQ(failure(assetFuture), "Disconnected");

  Fixture lost;
  lost.connect();
  const uint64_t id = lost.replica->beginTransaction();
  lost.note->size = 30;
  lost.link->alive = false;
  auto future = lost.replica->commitTransaction(id, {});
  EXPECT_EQ(failure(future), "Connection lost");
}

// Asset sets: a known public hash alone goes out as a duplicate on 3.1.0 and
// later, as a plain set before; sequences count from 1; an answer for an
// unknown sequence is reported with the next one.
TEST(Replica, AssetSetsChooseMessageBySequence)
{
  struct Row
  {
    uint32_t version;
    const char* expected;
  };
  const Row rows[] = {{30100, "806 s1 a3"}, {30000, "800 s1 a3"}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.version);
    Fixture f;
    f.link->version = row.version;
    f.replica = DocumentConnectionInternal::create(nullptr, &f.events, f.link, f.factory, nullptr);
    auto* board = new Board();
    board->setName("b");
    f.note = new Note();
    board->addAttribute("n", f.note);
    f.replica->setDocumentRoot(board);
    f.replica->setState(ConnectionStateConnected);
    auto rootMonitor = std::make_shared<NodeMonitor>(f.replica.get(), "g-root", "b");
    f.replica->objectMap().addItemByLocalId(uint64_t(board->id()), rootMonitor);
    rootMonitor->monitor(board, true);
    Attrix::AttributeAsset asset(f.note, "source");
    auto monitor = std::make_shared<AttributeMonitorSimple>(f.replica.get());
    monitor->monitor(f.replica->objectMap().findNodeMonitorById(uint64_t(f.note->id())), &asset, false);
    f.link->sent.clear();
    auto first = std::make_shared<Async::Promise<Async::Unit>>();
    f.replica->setAsset(asset, QByteArray(), QByteArray(32, 'q'), 10, QStringLiteral("a.png"), first);
    ASSERT_EQ(f.link->sent.size(), 2u);
    EXPECT_EQ(f.link->describe(*f.link->sent[0]), "101 a3 h2 source");
    EXPECT_EQ(f.link->describe(*f.link->sent[1]), row.expected);
    auto second = std::make_shared<Async::Promise<Async::Unit>>();
    auto secondFuture = second->getFuture();
    f.replica->setAsset(asset, QByteArray(32, 'p'), QByteArray(), 10, QStringLiteral("a.png"), second);
    EXPECT_EQ(f.link->describe(*f.link->sent.back()), "800 s2 a3");

    TestSupport::LogCapture log;
    MessageAssetSetResponse response;
    response.requestId = 7;
    f.replica->processAssetSetResponse(response);
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Unexpected MessageAssetSetResponse with seq #7 (next: #3)"));
    response.requestId = 2;
    response.status = 0;
    f.replica->processAssetSetResponse(response);
    EXPECT_EQ(failure(secondFuture), "ok");
  }
}

// States: connected without a root throws and changes nothing; errors added
// before the first connection are raised after its state change.
TEST(Replica, StatesAndQueuedErrors)
{
  Fixture f;
  auto empty = DocumentConnectionInternal::create(nullptr, &f.events, f.link, f.factory, nullptr);
  EXPECT_THROW(empty->setState(ConnectionStateConnected), std::invalid_argument);
  EXPECT_EQ(empty->connectionState(), ConnectionStateConnecting);
  EXPECT_TRUE(f.raised.empty());

  f.replica->addErrorMessage(QStringLiteral("first"), Torvik::Trace::WARNING);
  f.replica->addErrorMessage(QStringLiteral("second"), Torvik::Trace::ERROR);
  EXPECT_TRUE(f.raised.empty());
  f.replica->setState(ConnectionStateConnected);
  const std::vector<std::string> expected = {"state-changed", "error-message first 2", "error-message second 3"};
  EXPECT_EQ(f.raised, expected);
  f.replica->addErrorMessage(QStringLiteral("third"), Torvik::Trace::WARNING);
  EXPECT_EQ(f.raised.back(), "error-message third 2");

  // Before the first connected state only failures are followed.
  auto follower = DocumentConnectionInternal::create(nullptr, &f.events, f.link, f.factory, nullptr);
  f.link->linkState = ConnectionStateHandshake;
  follower->connectionStateChanged();
  EXPECT_EQ(follower->connectionState(), ConnectionStateConnecting);
  f.link->linkState = ConnectionStateFailedTemporary;
  follower->connectionStateChanged();
  EXPECT_EQ(follower->connectionState(), ConnectionStateFailedTemporary);
}

// Local deletes and moves: a deleted note goes out by guid and is remembered
// as deleted; a move names the new host's write id; the root deleted from
// outside is reported and forgotten, so no pointer to it dangles.
TEST(Replica, LocalDeleteMoveAndRootGuard)
{
  Fixture f;
  f.connect();
  auto* other = new Note();
  f.replica->documentRoot()->addAttribute("note-2", other);
  // The new child is introduced at once, under the next write id (the board
  // has w1, the first note w2 with its size a3, the transient root w4).
  ASSERT_FALSE(f.link->sent.empty());
  EXPECT_EQ(f.link->describe(*f.link->sent.front()), "23 w5 h1 note note-2");
  f.link->sent.clear();

  other->addAttribute("inner", f.note);
  EXPECT_EQ(f.link->texts(), std::vector<std::string>{"24 h5 w2"});
  f.link->sent.clear();

  const QByteArray guid = f.replica->objectMap().findNodeMonitorById(uint64_t(f.note->id()))->guid();
  delete f.note;
  EXPECT_EQ(f.link->texts(), std::vector<std::string>{"26 0"});
  EXPECT_TRUE(f.replica->hasNodeBeenDeleted(guid));
  EXPECT_EQ(f.replica->objectMap().findElementByGuidKey(guid), nullptr);

  TestSupport::LogCapture log;
  delete f.replica->documentRoot();
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Must not delete the root node or transient root outside"));
  EXPECT_EQ(f.replica->documentRoot(), nullptr);
}

namespace
{
  class Drawing : public Element
  {
  public:
    Attrix::AttributeVectorContainer<int> ints{this, "ints"};
    Attrix::AttributeVectorContainer<Geomi::Vector2T<float>> points{this, "points"};
    Attrix::AttributeVectorContainer<int64_t> stamps{this, "stamps"};
    Attrix::AttributeVectorContainer<float> widths{this, "widths"};
    Attrix::AttributeVectorContainer<Torvik::ColorPMA> colours{this, "colours"};
  };
} // namespace

// Vectors of the five element types go out whole at the upload, with their
// type codes and raw element bytes; local element edits then go out one by
// one, a replacement as the whole new content.
TEST(Replica, VectorsTravelElementByElement)
{
  Fixture f;
  f.factory->registerElementType<Drawing>("drawing");
  auto* drawing = new Drawing();
  drawing->ints.assign(std::vector<int>{1, 2});
  drawing->points.assign(std::vector<Geomi::Vector2T<float>>{{1.0f, 2.0f}});
  drawing->stamps.assign(std::vector<int64_t>{-1});
  drawing->widths.assign(std::vector<float>{0.5f});
  drawing->colours.assign(std::vector<Torvik::ColorPMA>{Torvik::ColorPMA(1.0f, 0.0f, 0.0f, 1.0f)});
  f.replica->documentRoot()->addAttribute("drawing-1", drawing);
  f.replica->setState(ConnectionStateConnected);
  std::vector<std::string> sent = f.link->texts();
  // The board w1, the note w2 and its size a3, then the drawing w4 and its
  // five vectors in the drawing's attribute order.
  const std::vector<std::string> uploaded = {
    "23 w4 h1 drawing drawing-1",
    "106 a5 h4 ints c2 t1000009 0100000002000000",
    "106 a6 h4 points c1 t1000011 0000803f00000040",
    "106 a7 h4 stamps c1 t100000b ffffffffffffffff",
    "106 a8 h4 widths c1 t1000003 0000003f",
    "106 a9 h4 colours c1 t1000030 0000803f00000000000000000000803f",
  };
  ASSERT_GE(sent.size(), 3 + uploaded.size());
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.begin() + 3 + long(uploaded.size())), uploaded);
  f.replica->receiveDocumentEnd();
  f.link->sent.clear();

  drawing->ints.insert(1, 7);
  drawing->ints.change(0, 9);
  drawing->ints.erase(2);
  drawing->ints.assign(std::vector<int>{4});
  const std::vector<std::string> edits = {"108 a5 i1 07000000", "109 a5 i0 09000000", "111 a5 i2",
                                          "110 a5 c1 04000000"};
  EXPECT_EQ(f.link->texts(), edits);
}

// The server's element operations change the vector without sending
// anything back; out-of-range indexes warn and change nothing; points count
// as equal within 2^-23.
TEST(Replica, VectorsReceiveWithoutEcho)
{
  Fixture f;
  f.factory->registerElementType<Drawing>("drawing");
  auto* drawing = new Drawing();
  f.replica->documentRoot()->addAttribute("drawing-1", drawing);
  f.connect();
  auto container = [&](Attrix::Attribute& a) {
    return f.replica->objectMap()
      .findAttributeMonitorById(uint64_t(reinterpret_cast<uintptr_t>(&a)))
      ->asVectorContainer();
  };
  auto bytes = [](auto value) { return QByteArray(reinterpret_cast<const char*>(&value), int(sizeof(value))); };
  AttributeMonitorVectorContainer* ints = container(drawing->ints);
  ASSERT_NE(ints, nullptr);
  int events = 0;
  drawing->points.eventListenerList().addListener(Attrix::AttributeEvent::Mask(Attrix::AttributeEvent::ELEMENT_CHANGED),
                                                  [&](Attrix::AttributeEvent) { ++events; });

  ints->receiveElementInsert(0, bytes(3));
  ints->receiveElementInsert(1, bytes(4));
  ints->receiveElementChange(0, bytes(5));
  ints->receiveElementErase(1);
  EXPECT_EQ(drawing->ints.value(), std::vector<int>{5});
  {
    TestSupport::LogCapture log;
    ints->receiveElementInsert(3, bytes(6));
    ints->receiveElementChange(1, bytes(6));
    ints->receiveElementErase(1);
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "receiveElementInsert # invalid index 3, vector size: 1"));
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "receiveElementChange # invalid index 1, vector size: 1"));
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "receiveElementErase # invalid index 1, vector size: 1"));
  }
  EXPECT_EQ(drawing->ints.value(), std::vector<int>{5});
  ints->receiveVectorChange(bytes(int64_t(0x0000000200000001)), 2);
  EXPECT_EQ(drawing->ints.value(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(ints->wholeContentReceived());

  AttributeMonitorVectorContainer* points = container(drawing->points);
  points->receiveVectorChange(bytes(Geomi::Vector2T<float>{1.0f, 1.0f}), 1);
  points->receiveElementChange(0, bytes(Geomi::Vector2T<float>{1.0f + 1e-8f, 1.0f}));
  EXPECT_EQ(events, 0);
  points->receiveElementChange(0, bytes(Geomi::Vector2T<float>{1.0f + 1e-6f, 1.0f}));
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(f.link->sent.empty()) << f.link->texts().front();
}

// Locks: the first lock sends one lock message and later ones only renew the
// time; an expired lock (time-out 2 s) is released with an unlock message,
// a younger one kept; a lock without a write id while not connected sends
// nothing and stays unlocked.
TEST(Replica, LocksExpireAndAreSentOnce)
{
  Fixture f;
  f.connect();
  f.replica->setLockTimeout(2.0f);
  const Torvik::TimeStamp start = Torvik::TimeStamp::currentTime();
  f.replica->setLock(f.note->size, true, start);
  f.replica->setLock(f.note->size, true, start);
  EXPECT_EQ(f.link->texts(), std::vector<std::string>{"104 a3 c7"});
  EXPECT_EQ(f.replica->lockStatus(f.note->size), int(AttributeMonitor::LockRequested));
  EXPECT_EQ(f.replica->lockedAttributeCount(), 1u);

  auto later = [&](double seconds) {
    Torvik::TimeStamp t = start;
    t.value() += int64_t(seconds * double(1 << 24));
    return t;
  };
  f.replica->releaseOldLocks(later(1.9));
  EXPECT_EQ(f.replica->lockedAttributeCount(), 1u);
  f.replica->releaseOldLocks(later(2.0));
  EXPECT_EQ(f.replica->lockedAttributeCount(), 0u);
  EXPECT_EQ(f.link->texts(), (std::vector<std::string>{"104 a3 c7", "105 a3"}));
  EXPECT_EQ(f.replica->lockStatus(f.note->size), int(AttributeMonitor::Unlocked));

  // Not connected: the title has no write id and cannot be introduced.
  Fixture offline;
  auto nodeMonitor = std::make_shared<NodeMonitor>(offline.replica.get(), "g", "note-1");
  offline.replica->objectMap().addItemByLocalId(uint64_t(offline.note->id()), nodeMonitor);
  nodeMonitor->monitor(offline.note, false);
  offline.replica->setLock(offline.note->title, true, start);
  EXPECT_EQ(offline.replica->lockStatus(offline.note->title), int(AttributeMonitor::Unlocked));
  EXPECT_TRUE(offline.link->sent.empty());
}

// A second full download keeps the transient tree, forgets every other
// monitor and its attributes, deletes the root's children without telling
// the server, and forgets the deleted guids.
TEST(Replica, NewDownloadKeepsTransientTree)
{
  Fixture f;
  f.connect();
  auto* mine = new Note();
  f.replica->setMyTransientNode(mine);
  f.replica->addDeletedNodeId("gone");
  const uint64_t noteId = uint64_t(f.note->id());
  const uint64_t sizeKey = uint64_t(reinterpret_cast<uintptr_t>(&f.note->size));
  ASSERT_TRUE(f.replica->objectMap().findNodeMonitorById(noteId));
  ASSERT_TRUE(f.replica->objectMap().findAttributeMonitorById(sizeKey));
  f.link->sent.clear();
  f.raised.clear();

  f.replica->receiveDocumentBegin();
  EXPECT_EQ(f.replica->documentState(), DocumentConnectionInternal::WaitingForDocumentEnd);
  EXPECT_EQ(f.replica->objectMap().findNodeMonitorById(noteId), nullptr);
  EXPECT_EQ(f.replica->objectMap().findAttributeMonitorById(sizeKey), nullptr);
  EXPECT_EQ(f.replica->objectMap().findNodeMonitorById(uint64_t(f.replica->documentRoot()->id())), nullptr);
  EXPECT_EQ(f.replica->documentRoot()->attribute("note-1"), nullptr);
  EXPECT_NE(f.replica->objectMap().findNodeMonitorById(uint64_t(mine->id())), nullptr);
  EXPECT_EQ(f.replica->myTransientNode(), mine);
  EXPECT_FALSE(f.replica->hasNodeBeenDeleted("gone"));
  EXPECT_TRUE(f.link->sent.empty()) << f.link->texts().front();
  EXPECT_EQ(DocumentConnectionInternal::peerConnectionId(mine), 7u);
}

// Transient node names carry the connection id as a signed decimal number.
TEST(Replica, PeerConnectionIds)
{
  struct Row
  {
    const char* name;
    uint32_t id;
  };
  const Row rows[] = {{"client_transient_root_42", 42},
                      {"client_transient_root_", 0},
                      {"other_42", 0},
                      {"client_transient_root_-1", 0xffffffffu}};
  for (const Row& row : rows)
  {
    Element element;
    element.setName(row.name);
    EXPECT_EQ(DocumentConnectionInternal::peerConnectionId(&element), row.id) << row.name;
  }
  for (uint32_t id : {0u, 7u, 0x80000000u, 0xffffffffu})
  {
    Element element;
    element.setName(DocumentConnectionInternal::clientTransientNodeName(id));
    EXPECT_EQ(DocumentConnectionInternal::peerConnectionId(&element), id);
  }
  EXPECT_EQ(DocumentConnectionInternal::peerConnectionId(nullptr), 0u);
}
