// DocumentQuotaTest.cpp - the bounds on the documents one user creates: the
// window of the rate (with the clock given), and on a started server in both
// storage modes, over loopback sockets, canvases made in transactions of the
// folder tree: a burst beyond the rate is refused with the engine's refusal
// code and the text, the total is counted from the stored tree and so holds
// after a restart, and another user is unaffected.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/DocumentQuota.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace Tandel;
using namespace TandelTest;
using DocConnTest::NodeSyncBundle;

// The rate counts the creations of the last minute per user; the bound
// applies to what the request adds to them; the system user and the user
// of an in-process server are never bounded; 0 is no bound.
TEST(DocumentQuota, RateWindowPerUser)
{
  const auto at = [](double seconds) { return Torvik::TimeStamp(int64_t(seconds * 16777216.0)); };
  const QString refused = DocumentQuota::rateText(3);
  EXPECT_EQ(refused, QStringLiteral("Too many documents created: at most 3 per minute are allowed, try again later"));
  DocumentQuota quota;
  quota.configure(3, 0);
  struct Step
  {
    const char* name;
    int64_t user;
    double seconds;
    int pending;
    bool allowed;
  };
  const Step steps[] = {
    {"first", 1000, 0, 0, true},
    {"second", 1000, 10, 0, true},
    {"third", 1000, 20, 0, true},
    {"fourth in the minute", 1000, 30, 0, false},
    {"another user", 1001, 30, 0, true},
    {"the first has left the window", 1000, 60.5, 0, true},
    {"full again", 1000, 61, 0, false},
    {"two pending of the other user", 1001, 31, 2, false},
    {"one pending of the other user", 1001, 31, 1, true},
    {"system user", UserManager::systemUserId(), 31, 100, true},
    {"in-process server user", UserManager::internalServerUserId(), 31, 100, true},
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.name);
    const QString refusal = quota.refusal(step.user, step.pending, nullptr, at(step.seconds));
    EXPECT_EQ(refusal, step.allowed ? QString() : refused);
    if (refusal.isEmpty() && step.pending == 0)
      quota.record(step.user, at(step.seconds));
  }
  quota.configure(0, 0);
  EXPECT_EQ(quota.refusal(1000, 1000, nullptr, at(61)), QString());
}

namespace
{
  class DocumentQuotaTest : public TwoUserServerTest
  {
  protected:
    // Members, not names of the file: the test sources share units.
    static constexpr uint32_t QuotaIndexWire = 1;
    static constexpr uint32_t QuotaHomeId = 1;
    static constexpr int PerMinute = 5;
    static constexpr int Total = 8;

    DocumentQuotaTest()
    {
      f.settings.setMaxDocumentsCreatedPerMinute(PerMinute);
      f.settings.setMaxDocumentsPerUser(Total);
    }

    /// Opens the folder tree and names the peer's home folder by `QuotaHomeId`.
    void openHome(LoopbackPeer& peer)
    {
      ASSERT_NO_FATAL_FAILURE(open(peer, index().document()->documentId(), QuotaIndexWire));
      const std::shared_ptr<ServerNode> home = index().homeFolder(peer.userId);
      ASSERT_TRUE(home);
      NodeSyncBundle bind;
      bind.active(QuotaIndexWire)
        .nodeIntroduce(MESSAGE_NODE_INTRODUCE, home->guid(), QuotaHomeId, 0, home->typeName(), home->name());
      ASSERT_TRUE(peer.engine->send(2, bind.bytes()));
      ASSERT_NO_FATAL_FAILURE(roundTrip(peer, QuotaIndexWire));
      ASSERT_EQ(documentConnection(peer, QuotaIndexWire)->nodeByReadId(QuotaHomeId), home);
    }

    /// `count` new canvas entries in the peer's home folder, in one
    /// transaction; its response "<result> <code> <text>".
    std::string createCanvases(LoopbackPeer& peer, int count)
    {
      const uint64_t id = ++m_transaction;
      NodeSyncBundle bundle;
      bundle.active(QuotaIndexWire).transactionBegin(id);
      for (int i = 0; i < count; ++i)
      {
        const QByteArray guid = "quota-" + QByteArray::number(peer.userId) + "-" + QByteArray::number(++m_canvases);
        bundle.nodeIntroduce(MESSAGE_NODE_INTRODUCE, guid, 100 + m_canvases, QuotaHomeId, "canvas_document", guid);
      }
      bundle.transactionEnd(id, 1);
      EXPECT_TRUE(peer.engine->send(2, bundle.bytes()));
      const QString prefix = QStringLiteral("response %1 ").arg(id);
      EXPECT_TRUE(f.waitUntil([&] { return !peer.lines.filter(prefix).isEmpty(); }))
        << peer.lines.join('\n').toStdString();
      f.processEvents();
      return DocConnTest::responseOf(peer.lines, id).toStdString();
    }

    int64_t ownedBy(int32_t userId) const
    {
      return DocumentQuota::ownedCanvases(*index().document()->rootNode(), userId);
    }

    uint64_t m_transaction = 0;
    uint32_t m_canvases = 0;
  };
} // namespace

// A burst beyond the rate is refused whole, with code 5 and the text, and
// leaves nothing behind; another user creates meanwhile; the canvases a user
// owns count against the total, also after a restart, when only the stored
// tree knows them.
TEST_P(DocumentQuotaTest, RateAndTotalPerUser)
{
  const std::string rate = "1 5 Too many documents created: at most 5 per minute are allowed, try again later";
  const std::string total = "1 5 Too many documents: at most 8 per user are allowed";
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_NO_FATAL_FAILURE(openHome(annPeer));
  ASSERT_NO_FATAL_FAILURE(openHome(benPeer));

  EXPECT_EQ(createCanvases(annPeer, PerMinute + 1), rate);
  EXPECT_EQ(ownedBy(ann.id), 0);
  EXPECT_EQ(createCanvases(annPeer, 3), "0 0 ");
  EXPECT_EQ(createCanvases(annPeer, 2), "0 0 ");
  EXPECT_EQ(createCanvases(annPeer, 1), rate);
  EXPECT_EQ(ownedBy(ann.id), PerMinute);
  EXPECT_EQ(createCanvases(benPeer, 2), "0 0 ");
  EXPECT_EQ(ownedBy(ben.id), 2);

  // Three more of Ann's own, made by the tree itself (no rate), reach the total.
  const std::shared_ptr<ServerNode> home = index().homeFolder(ann.id);
  for (int i = 0; i < Total - PerMinute; ++i)
    ASSERT_TRUE(addCanvasEntry(f, QStringLiteral("Plan %1").arg(i), ann.id, home));
  EXPECT_EQ(ownedBy(ann.id), Total);
  EXPECT_EQ(f.tandel().documentQuota()->refusal(ann.id, 0, index().document()->rootNode().get(),
                                                Torvik::TimeStamp::currentTime() + Torvik::TimeStamp::ticksPerHour()),
            QString::fromStdString(total.substr(4)));

  annPeer.engine->close();
  benPeer.engine->close();
  ASSERT_TRUE(f.restart());
  ASSERT_TRUE(f.waitUntil([&] { return f.tandel().serverIndex() && index().document(); }));
  EXPECT_EQ(ownedBy(ann.id), Total);
  LoopbackPeer ann2;
  LoopbackPeer ben2;
  ASSERT_NO_FATAL_FAILURE(signIn(ann2, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(ben2, ben));
  ASSERT_NO_FATAL_FAILURE(openHome(ann2));
  ASSERT_NO_FATAL_FAILURE(openHome(ben2));
  // The restart forgot the rate, not what Ann owns.
  EXPECT_EQ(createCanvases(ann2, 1), total);
  EXPECT_EQ(ownedBy(ann.id), Total);
  EXPECT_EQ(createCanvases(ben2, 1), "0 0 ");
  EXPECT_EQ(ownedBy(ben.id), 3);
  ann2.engine->close();
  ben2.engine->close();
}

INSTANTIATE_TEST_SUITE_P(Storage, DocumentQuotaTest, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
