// IndexChangeRightsTest.cpp - the rights a client's change of the folder tree
// needs: every change that a missing right refuses, with the one warning it
// logs, asked of the document connection of a user who holds no right on
// another user's home folder, on a started server.
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Asks the document connection's isAllowed directly for decisions on the index document, without
  // sending the changes as messages. The fixture signs Ben in and opens the index on his
  // connection, then gives Ann and Ben one canvas and one folder each in their home folders. Both
  // tests walk a table whose rows hold a name and a deferred isAllowed call, and run each call
  // under its own log capture. One test expects false and a single exact warning, the other
  // expects true and no warning or error.
  constexpr uint32_t IndexChangeRightsIndexWire = 1;
  // attribute() gives this one type to whatever name it is asked for, so the type never tells one
  // row from another.
  constexpr uint32_t TextType = 35;

  class IndexChangeRightsTest : public TwoUserServerTest
  {
  protected:
    // The order matters: Ben must be signed in before he opens the index, and his document
    // connection is looked up only after that open.
    void SetUp() override
    {
      // A fatal assertion inside a helper returns from that helper only. The wrapper makes SetUp
      // stop as well, instead of going on with a server or peer that is not ready.
      ASSERT_NO_FATAL_FAILURE(TwoUserServerTest::SetUp());
      ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
      ASSERT_NO_FATAL_FAILURE(open(benPeer, index().document()->documentId(), IndexChangeRightsIndexWire));
      connection = documentConnection(benPeer, IndexChangeRightsIndexWire);
      ASSERT_TRUE(connection);
      // Both homes are checked before anything is placed in them, because addFolder dereferences
      // its parent without a test.
      annHome = index().homeFolder(ann.id);
      benHome = index().homeFolder(ben.id);
      ASSERT_TRUE(annHome && benHome);
      annCanvas = addCanvasEntry(f, QStringLiteral("Ann's plan"), ann.id, annHome);
      benCanvas = addCanvasEntry(f, QStringLiteral("Ben's plan"), ben.id, benHome);
      ASSERT_TRUE(annCanvas && benCanvas);
      annFolder = addFolder(annHome, QStringLiteral("Ann's notes"), ann.id);
      benFolder = addFolder(benHome, QStringLiteral("Ben's notes"), ben.id);
    }

    // The connection goes before the server that owns what it listens to.
    void TearDown() override
    {
      connection.reset();
      TwoUserServerTest::TearDown();
    }

    // Puts the folder straight into the server's tree, bypassing the connection under test, so
    // Ben's missing rights don't hinder the setup in Ann's home. The parent must not be null.
    std::shared_ptr<ServerNode> addFolder(const std::shared_ptr<ServerNode>& parent, const QString& title,
                                          int32_t owner)
    {
      auto folder = ServerIndex::makeFolderNode(*index().document(), QByteArray(), title, owner);
      parent->addChildNode(folder, true);
      return folder;
    }

    /// A new node of the type, not yet in the tree, as a client introduces it.
    std::shared_ptr<ServerNode> newNode(const QByteArray& type) const
    {
      auto node = std::make_shared<ServerNode>(index().document().get());
      node->setTypeName(type);
      // Guid and name derive from the type: "canvas_document" gives "new-canvas_document". Two
      // nodes of one type would share a guid, which is harmless here because the rows never add
      // them to the tree.
      node->setGuid("new-" + type);
      node->setName("new-" + type);
      return node;
    }

    // The attribute is not attached to a node. The node it would belong to goes to isAllowed as a
    // separate argument, so one helper serves folders and canvases.
    std::shared_ptr<ServerAttribute> attribute(const QByteArray& name) const
    {
      return std::make_shared<ServerAttributeSimple>(index().document().get(), name, TextType);
    }

    /// "User <id> (<name>) doesn't have permission to <rest>", as Ben.
    QString refusal(const QString& rest) const
    {
      // The id is filled in first, then name and rest together in one pass, so a "%1" inside
      // either text is not replaced again. With id 5, name "Ben" and rest "update canvas" the
      // result is "User 5 (Ben) doesn't have permission to update canvas".
      return QStringLiteral("User %1 (%2) doesn't have permission to %3").arg(ben.id).arg(ben.fullName, rest);
    }

    static QString guid(const std::shared_ptr<ServerNode>& node) { return QString::fromUtf8(node->guid()); }

    // Held from SetUp until TearDown; the tests work through a plain reference to it.
    std::shared_ptr<ServerDocumentConnection> connection;
    // The nodes come in pairs: Ann's are the ones Ben has no right on, Ben's are their
    // counterparts that he owns.
    std::shared_ptr<ServerNode> annHome;
    std::shared_ptr<ServerNode> benHome;
    std::shared_ptr<ServerNode> annCanvas;
    std::shared_ptr<ServerNode> benCanvas;
    std::shared_ptr<ServerNode> annFolder;
    std::shared_ptr<ServerNode> benFolder;
  };
} // namespace

// Each refused change answers false and logs exactly its own warning; a move
// whose first right is missing is refused before its second is asked.
TEST_P(IndexChangeRightsTest, EachMissingRightRefusesWithItsWarning)
{
  struct Row
  {
    const char* name;
    // Kept as a call rather than a result, so that isAllowed runs inside the loop, after the row's
    // log capture has begun.
    std::function<bool()> change;
    QString warning;
  };
  ServerDocumentConnection& dc = *connection;
  // For a move the second node is the destination. Ann's canvas is refused as such, with no folder
  // in the text; Ben's canvas passes that step and is refused for the destination, so its warning
  // names both guids. Unlocking shares the wording of locking. Changing "owner" is refused even on
  // Ben's own canvas.
  const Row rows[] = {
    {"rename a folder",
     [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute("folder-name"), annFolder); },
     refusal(QStringLiteral("rename a canvas folder %1").arg(guid(annFolder)))},
    {"rename a canvas",
     [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute("canvas-name"), annCanvas); },
     refusal(QStringLiteral("update canvas"))},
    {"introduce a canvas preview",
     [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE, attribute("preview"), annCanvas); },
     refusal(QStringLiteral("update canvas"))},
    {"set a canvas's main password",
     [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID, attribute("initial-main-password"), annCanvas); },
     refusal(QStringLiteral("update canvas"))},
    {"change link sharing",
     [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute("link-permission"), annCanvas); },
     refusal(QStringLiteral("update canvas link sharing settings"))},
    {"change another attribute",
     [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute("owner"), benCanvas); },
     refusal(QStringLiteral("modify canvas_document/owner"))},
    {"lock a canvas preview", [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_LOCK, attribute("preview"), annCanvas); },
     refusal(QStringLiteral("lock canvas_document/preview"))},
    {"unlock a canvas preview", [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_UNLOCK, attribute("preview"), annCanvas); },
     refusal(QStringLiteral("lock canvas_document/preview"))},
    {"set a canvas preview asset", [&] { return dc.isAllowed(MESSAGE_ASSET_SET, attribute("preview"), annCanvas); },
     refusal(QStringLiteral("update canvas preview"))},
    {"create a canvas", [&] { return dc.isAllowed(MESSAGE_NODE_INTRODUCE, newNode("canvas_document"), annHome); },
     refusal(QStringLiteral("create a canvas in folder %1").arg(guid(annHome)))},
    {"create a folder", [&] { return dc.isAllowed(MESSAGE_NODE_INTRODUCE, newNode("server_index_folder"), annHome); },
     refusal(QStringLiteral("create a folder in folder %1").arg(guid(annHome)))},
    {"move another's canvas", [&] { return dc.isAllowed(MESSAGE_NODE_HOST_CHANGE, annCanvas, annHome); },
     refusal(QStringLiteral("move the canvas node %1").arg(guid(annCanvas)))},
    {"move a canvas into another's folder", [&] { return dc.isAllowed(MESSAGE_NODE_HOST_CHANGE, benCanvas, annHome); },
     refusal(QStringLiteral("move the canvas node %1 to folder %2").arg(guid(benCanvas), guid(annHome)))},
    {"move another's folder", [&] { return dc.isAllowed(MESSAGE_NODE_HOST_CHANGE, annFolder, annHome); },
     refusal(QStringLiteral("move the folder %1").arg(guid(annFolder)))},
    {"move a folder into another's folder", [&] { return dc.isAllowed(MESSAGE_NODE_HOST_CHANGE, benFolder, annHome); },
     refusal(QStringLiteral("move folder Ben's notes (%1) to folder %2 (%3)")
               .arg(guid(benFolder), ann.fullName, guid(annHome)))},
    {"delete another's canvas", [&] { return dc.isAllowed(MESSAGE_NODE_DELETE_BY_GUID, annCanvas, nullptr); },
     refusal(QStringLiteral("delete canvas node %1").arg(guid(annCanvas)))},
    {"delete another's folder", [&] { return dc.isAllowed(MESSAGE_NODE_DELETE_BY_GUID, annFolder, nullptr); },
     refusal(QStringLiteral("delete folder %1").arg(guid(annFolder)))},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row keeps the warnings of earlier rows out of the comparison.
    LogCapture log;
    EXPECT_FALSE(row.change());
    // Comparing with a one-item list checks the number as well as the text: a second warning fails
    // the row.
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING), QStringList{row.warning});
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join('\n').toStdString();
  }
}

// The same changes on what the user owns pass without a word, and a node
// introduced under a folder that is not in the tree yet needs no right.
TEST_P(IndexChangeRightsTest, HeldRightsPass)
{
  struct Row
  {
    const char* name;
    std::function<bool()> change;
  };
  ServerDocumentConnection& dc = *connection;
  // Ann owns the loose folder, so Ben's row can't pass through ownership. It is never handed to
  // addChildNode, which keeps it outside the tree.
  const auto detached = ServerIndex::makeFolderNode(*index().document(), QByteArray(), QStringLiteral("loose"), ann.id);
  // The moves stay within Ben's own folders; the folder's destination is the home it already lies
  // in.
  const Row rows[] = {
    {"rename a folder",
     [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute("folder-name"), benFolder); }},
    {"rename a canvas",
     [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute("canvas-name"), benCanvas); }},
    {"change link sharing",
     [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute("link-permission"), benCanvas); }},
    {"lock a canvas preview", [&] { return dc.isAllowed(MESSAGE_ATTRIBUTE_LOCK, attribute("preview"), benCanvas); }},
    {"set a canvas preview asset", [&] { return dc.isAllowed(MESSAGE_ASSET_SET, attribute("preview"), benCanvas); }},
    {"create a canvas", [&] { return dc.isAllowed(MESSAGE_NODE_INTRODUCE, newNode("canvas_document"), benHome); }},
    {"create a folder under a loose folder",
     [&] { return dc.isAllowed(MESSAGE_NODE_INTRODUCE, newNode("server_index_folder"), detached); }},
    {"move a canvas", [&] { return dc.isAllowed(MESSAGE_NODE_HOST_CHANGE, benCanvas, benFolder); }},
    {"move a folder", [&] { return dc.isAllowed(MESSAGE_NODE_HOST_CHANGE, benFolder, benHome); }},
    {"delete a canvas", [&] { return dc.isAllowed(MESSAGE_NODE_DELETE_BY_GUID, benCanvas, nullptr); }},
    {"delete a folder", [&] { return dc.isAllowed(MESSAGE_NODE_DELETE_BY_GUID, benFolder, nullptr); }},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    LogCapture log;
    EXPECT_TRUE(row.change());
    // The answer alone is not enough: a change that is allowed but still logs a warning fails
    // here.
    EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).isEmpty()) << log.texts().join('\n').toStdString();
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join('\n').toStdString();
  }
}

// The value-parameterized tests run only for the values listed here, so each runs once, on file
// storage. The lambda turns the storage mode into the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Storage, IndexChangeRightsTest, ::testing::Values(ServerStorage::Files),
                         [](const auto& info) { return std::string(storageName(info.param)); });
