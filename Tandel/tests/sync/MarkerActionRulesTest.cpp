// MarkerActionRulesTest.cpp - the rules for new marker-card actions, checked
// once over a whole transaction on the server's action map, on a started
// server in both storage modes with Ann signed in over a loopback socket:
// every action needs a code, a scheme and a target; the scheme is one of two;
// the target is a document of the server that Ann may edit; the code is not
// one of an action already in the map (the new actions are not compared with
// each other, and a code freed in the same transaction is free). A refused
// transaction leaves the map as it was.
#include "support/DocConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/SyncTestSupport.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <Wendrel/WireTypeIds.hpp>

#include <gtest/gtest.h>

#include <QtCore/QtEndian>

#include <optional>

using namespace Tandel;
using namespace TandelTest;
using DocConnTest::NodeSyncBundle;

namespace
{
  constexpr uint32_t MapWire = 1;
  constexpr uint32_t RootReadId = 1;

  /// One new action: the attributes a client introduces with it (a missing
  /// one is left out).
  struct NewAction
  {
    QByteArray guid;
    std::optional<int64_t> code;
    std::optional<QString> scheme;
    std::optional<QByteArray> target;
  };

  class MarkerActionRulesTest : public TwoUserServerTest
  {
  protected:
    MarkerActionRulesTest()
    {
      // The installation defines no marker-card actions; the test's types do.
      addTypeFile(QStringLiteral("quillon-action.sql"),
                  "CREATE TABLE quillon_action_maps (\n) INHERITS (nodes);\n"
                  "CREATE TABLE quillon_actions (\n  code bigint,\n  scheme text,\n  target text\n"
                  ") INHERITS (nodes);\n");
    }

    void SetUp() override
    {
      ASSERT_NO_FATAL_FAILURE(TwoUserServerTest::SetUp());
      for (const auto& document : f.server->documents()->documentList())
      {
        if (document->documentType() == "quillon-action")
          map = document;
      }
      ASSERT_TRUE(map && map->rootNode()) << "the server made no action map";
      annCanvas = entryFor(QStringLiteral("Ann's board"), ann);
      benCanvas = entryFor(QStringLiteral("Ben's board"), ben);
      existing = DocConnTest::addNode(map->rootNode(), "existing", "quillon_action");
      existing->setInt64AttributeValue("code", 7);
      existing->setStringAttributeValue("scheme", QStringLiteral("open_canvas"));
      existing->setStringAttributeValue("target", QString::fromUtf8(annCanvas));

      ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
      ASSERT_NO_FATAL_FAILURE(open(annPeer, map->documentId(), MapWire));
      NodeSyncBundle bind;
      bind.active(MapWire).nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, map->rootNode()->guid(), RootReadId, 0,
                                         map->rootNode()->typeName(), "");
      ASSERT_TRUE(annPeer.engine->send(2, bind.bytes()));
      ASSERT_NO_FATAL_FAILURE(roundTrip(annPeer, MapWire));
    }

    /// A canvas of `owner`'s home folder; its document id.
    QByteArray entryFor(const QString& name, const User& owner)
    {
      auto canvas = addCanvas(name);
      auto made = index().createCanvasDocument(canvas, ActingUser(owner, "127.0.0.1"),
                                               index().homeFolder(owner.id)->guid(), ServerIndex::SkipPermissionCheck);
      EXPECT_TRUE(made.hasValue());
      return canvas->documentId();
    }

    static NodeSyncBundle& simpleIntroduce(NodeSyncBundle& bundle, uint32_t id, uint32_t host, uint32_t type,
                                           const QByteArray& name, const QByteArray& value)
    {
      return bundle.word(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE).word(id).word(host).word(type).text(name).text(value);
    }

    /// Sends the actions (and the deletions) as one validated transaction;
    /// answers the response "result code text".
    QString run(const std::vector<NewAction>& actions, const QList<QByteArray>& deletions = {})
    {
      const uint64_t id = ++m_transaction;
      NodeSyncBundle bundle;
      bundle.active(MapWire).transactionBegin(id);
      for (const QByteArray& guid : deletions)
        bundle.deleteByGuid(guid);
      for (const NewAction& action : actions)
      {
        const uint32_t node = m_nextReadId++;
        bundle.nodeIntroduce(MESSAGE_NODE_INTRODUCE, action.guid, node, RootReadId, "quillon_action", action.guid);
        if (action.code)
        {
          QByteArray code(8, '\0');
          qToLittleEndian<qint64>(*action.code, code.data());
          simpleIntroduce(bundle, m_nextReadId++, node, Wendrel::WireTypeId::Int64, "code", code);
        }
        if (action.scheme)
          simpleIntroduce(bundle, m_nextReadId++, node, Wendrel::WireTypeId::Text, "scheme",
                          SyncTest::textBytes(*action.scheme));
        if (action.target)
          simpleIntroduce(bundle, m_nextReadId++, node, Wendrel::WireTypeId::Text, "target",
                          SyncTest::textBytes(QString::fromUtf8(*action.target)));
      }
      bundle.transactionEnd(id, 1);
      EXPECT_TRUE(annPeer.engine->send(2, bundle.bytes()));
      const QString prefix = QStringLiteral("response %1 ").arg(id);
      EXPECT_TRUE(f.waitUntil([&] { return annPeer.count(prefix) > 0; })) << annPeer.lines.join('\n').toStdString();
      f.processEvents();
      return DocConnTest::responseOf(annPeer.lines, id);
    }

    /// The map's actions: "name code scheme", in name order.
    QStringList actions() const
    {
      QStringList out;
      for (const auto& [name, child] : map->rootNode()->childNodes())
        out << QString::fromUtf8(name) + QLatin1Char(' ') +
                 QString::number(child->int64AttributeValue("code").value_or(-1)) + QLatin1Char(' ') +
                 child->stringAttributeValue("scheme").value_or(QStringLiteral("<none>"));
      return out;
    }

    std::shared_ptr<ServerDocument> map;
    std::shared_ptr<ServerNode> existing;
    QByteArray annCanvas, benCanvas;

  private:
    uint32_t m_nextReadId = 10;
    uint64_t m_transaction = 300;
  };
} // namespace

// Each refused transaction answers its code and text and adds nothing.
TEST_P(MarkerActionRulesTest, RefusedActionsChangeNothing)
{
  const QString canvas = QStringLiteral("open_canvas");
  struct Row
  {
    const char* name;
    std::vector<NewAction> actions;
    const char* response;
  };
  const Row rows[] = {
    {"no code", {{"a1", std::nullopt, canvas, annCanvas}}, "1 3 quillon_action is missing a required field"},
    {"no scheme", {{"a1", 1, std::nullopt, annCanvas}}, "1 3 quillon_action is missing a required field"},
    {"no target", {{"a1", 1, canvas, std::nullopt}}, "1 3 quillon_action is missing a required field"},
    {"another scheme", {{"a1", 1, QStringLiteral("open_url"), annCanvas}}, "1 6 Invalid scheme for quillon_action"},
    {"scheme in another case",
     {{"a1", 1, QStringLiteral("Open_Canvas"), annCanvas}},
     "1 6 Invalid scheme for quillon_action"},
    {"unknown target",
     {{"a1", 1, canvas, QByteArray("no-such-document")}},
     "1 2 Target document for quillon_action not found"},
    {"code of an existing action", {{"a1", 7, canvas, annCanvas}}, "1 4 quillon_action code already in use"},
    {"target Ann may not edit", {{"a1", 1, canvas, benCanvas}}, "1 5 Permission denied"},
    {"a good action, then a bad one",
     {{"a1", 1, canvas, annCanvas}, {"a2", 2, QStringLiteral("open_folder"), annCanvas}},
     "1 6 Invalid scheme for quillon_action"},
  };
  const QStringList before = actions();
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.actions), QString::fromLatin1(row.response));
    EXPECT_EQ(actions(), before);
  }
}

// The new actions are compared only with the map's: two of them may share a
// new code, both schemes are accepted, and the code of an action deleted in
// the same transaction is free again.
TEST_P(MarkerActionRulesTest, AcceptedActionsJoinTheMap)
{
  EXPECT_EQ(run({{"a1", 8, QStringLiteral("open_canvas"), annCanvas},
                 {"a2", 8, QStringLiteral("open_personal_folder"), annCanvas}}),
            QStringLiteral("0 0 "));
  EXPECT_EQ(actions(), (QStringList{QStringLiteral("a1 8 open_canvas"), QStringLiteral("a2 8 open_personal_folder"),
                                    QStringLiteral("existing 7 open_canvas")}));
  EXPECT_EQ(run({{"a3", 7, QStringLiteral("open_canvas"), annCanvas}}, {existing->guid()}), QStringLiteral("0 0 "));
  EXPECT_EQ(actions(), (QStringList{QStringLiteral("a1 8 open_canvas"), QStringLiteral("a2 8 open_personal_folder"),
                                    QStringLiteral("a3 7 open_canvas")}));
}

INSTANTIATE_TEST_SUITE_P(Storage, MarkerActionRulesTest,
                         ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
