// DocumentJSONRequestsTest.cpp - the export (413/414) and import (415/416)
// requests of the document stream, sent by a client over a real transport
// to a real server in file mode.
#include "support/DocumentJSONTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace DocumentJSONTest;

namespace
{
  // Fixture around one running server. The two helpers each send one request and wait for its
  // response, so a test reads as a plain sequence of calls; whatever a test creates lives until
  // its world goes.
  class DocumentJSONRequests : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // The cap has to be in the settings before the server starts. 32 << 20 is 33554432, the
      // figure that the zip bomb's refusal must quote, and half of what that row inflates to.
      world.fixture.settings.setValue(QStringLiteral("document-import/max-uncompressed-bytes"),
                                      QString::number(32 << 20));
      // A fatal failure in SetUp keeps the test body from running, so no test works on a server
      // that did not start.
      ASSERT_TRUE(world.start());
    }

    // Sends the request and blocks for the next export response. An empty optional means that no
    // answer came; callers must assert on it before they read it. The type says which of the
    // document's passwords the given one is checked against.
    std::optional<MessageDocumentJSONResponse> exportOf(DocumentJSONTest::Client& client, const QByteArray& id,
                                                        const QString& password,
                                                        DocumentPasswordType type = DocumentPasswordMain)
    {
      MessageDocumentJSONRequest request;
      request.documentId = id;
      request.password = password;
      request.passwordType = type;
      // Counted up before use, so the first request is number 1. The number is compared with the
      // answer's, which shows up a late answer to an earlier request.
      request.requestId = ++lastRequest;
      client.send(request);
      auto answer = client.next<MessageDocumentJSONResponse>(MESSAGE_DOCUMENT_JSON_RESPONSE);
      // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so
      // cannot stand in a function that returns one. A missing answer is left to the caller to
      // report.
      if (answer)
      {
        EXPECT_EQ(answer->requestId, lastRequest);
      }
      return answer;
    }

    // The import side of the same exchange. The id is the one the new document shall get, chosen
    // by the client; the texts go out as given, already compressed, so that tests can pass damaged
    // ones. Kind and folder keep their defaults.
    std::optional<MessageDocumentJSONImportResponse> importOf(DocumentJSONTest::Client& client, const QByteArray& id,
                                                              const QByteArray& metadata, const QByteArray& nodes,
                                                              const QList<AssetInfo>& assets = {})
    {
      MessageDocumentJSONImport request;
      request.documentId = id;
      request.requestId = ++lastRequest;
      request.metadata = metadata;
      request.nodes = nodes;
      request.assets = assets;
      client.send(request);
      auto answer = client.next<MessageDocumentJSONImportResponse>(MESSAGE_DOCUMENT_JSON_IMPORT_RESPONSE);
      if (answer)
      {
        EXPECT_EQ(answer->requestId, lastRequest);
      }
      return answer;
    }

    Server world;
    // One counter for exports and imports and for all clients of a test, so no two requests sent
    // through the helpers share a number.
    int32_t lastRequest = 0;
  };

  // Gives the form in which both texts travel: compact JSON through qCompress, which puts the
  // uncompressed length in front of the zlib data.
  QByteArray documentJSONRequestsCompressedJson(const QJsonObject& object)
  {
    return qCompress(QJsonDocument(object).toJson(QJsonDocument::Compact));
  }

  // One entry of the flat node list. The id serves as the name too; the tree exists only through
  // parentId, and the root is the entry with an empty parent and the type test_root.
  QJsonObject documentJSONRequestsNodeObject(const QByteArray& id, const QByteArray& parent,
                                             const char* type = "test_item")
  {
    return QJsonObject{{"id", QString::fromUtf8(id)},
                       {"parentId", QString::fromUtf8(parent)},
                       {"type", QLatin1String(type)},
                       {"name", QString::fromUtf8(id)},
                       {"attributes", QJsonArray()}};
  }

  // Builds a root with depth nodes below it, each the child of the one before: depth 3 gives r,
  // n1, n2, n3, four entries in all. The list is flat, so the JSON itself stays shallow however
  // deep the tree gets, and only a check of the tree's depth can refuse it.
  QJsonObject documentJSONRequestsChain(int depth)
  {
    QJsonArray nodes{documentJSONRequestsNodeObject("r", "", "test_root")};
    QByteArray parent = "r";
    for (int i = 1; i <= depth; ++i)
    {
      const QByteArray id = "n" + QByteArray::number(i);
      nodes.append(documentJSONRequestsNodeObject(id, parent));
      parent = id;
    }
    return QJsonObject{{"nodes", nodes}, {"rootNodeId", "r"}};
  }
} // namespace

// Export then import: the copy has the requested id, the original's name,
// password record and tree with every node under a new id; the asset the
// store has not received yet is asked for; the copy is stored (it comes
// back whole after a restart).
TEST_F(DocumentJSONRequests, ExportThenImportMakesAStoredCopy)
{
  auto original = world.sampleDocument();
  DocumentJSONTest::Client& client = world.addClient();
  const auto exported = exportOf(client, original->documentId(), QString::fromLatin1(SamplePassword));
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->kind, MessageDocumentJSONResponse::KindDelivered) << exported->message.toStdString();
  EXPECT_TRUE(exported->documentId.isEmpty());
  EXPECT_TRUE(exported->message.isEmpty());
  // Fatal, since the next line reads the first element.
  ASSERT_EQ(exported->assets.size(), 1);
  EXPECT_EQ(exported->assets[0].hash, world.storedPrivate);

  // A fresh id, because the original is still registered under its own and an import to a taken id
  // is refused.
  const QByteArray copyId = generateUuid();
  const auto imported = importOf(client, copyId, exported->metadata, exported->nodes, exported->assets);
  ASSERT_TRUE(imported);
  ASSERT_TRUE(imported->success) << imported->message.toStdString();
  EXPECT_TRUE(imported->message.isEmpty());
  // The whole map is compared, so an asset asked for without need fails the test as much as one
  // forgotten.
  EXPECT_EQ(imported->missingAssets, (QHash<QByteArray, uint64_t>{{world.storedPrivate, 0}}));

  const auto copy = world.server().documents()->findDocumentById(copyId);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->documentName(), original->documentName());
  // Compared by hash, so a copy that has the right name but lost or changed its password record
  // fails here.
  EXPECT_EQ(copy->passwords().password(DocumentPasswordMain).hash(),
            original->passwords().password(DocumentPasswordMain).hash());
  EXPECT_GT(copy->createdTimestamp().value(), 0);
  ASSERT_TRUE(copy->rootNode());
  expectSameShape(*original->rootNode(), *copy->rootNode());
  // Each id of the copy is looked up in the full list of the original's, not just at the same
  // position, so an id reused for some other node is found too.
  const QList<QByteArray> originalIds = guidsOf(*original->rootNode());
  for (const QByteArray& id : guidsOf(*copy->rootNode()))
    EXPECT_FALSE(originalIds.contains(id)) << id.toStdString();

  // The ids and the tree are taken before the restart, as the documents must be looked up anew
  // after it. The shared pointer keeps the original's root alive for the comparison.
  const QList<QByteArray> copyIds = guidsOf(*copy->rootNode());
  std::shared_ptr<ServerNode> expectedTree = original->rootNode();
  ASSERT_TRUE(world.restart());
  const auto reloaded = world.server().documents()->findDocumentById(copyId);
  ASSERT_TRUE(reloaded);
  const auto again = world.exportOf(reloaded);
  ASSERT_TRUE(again);
  ASSERT_TRUE(reloaded->rootNode());
  expectSameShape(*expectedTree, *reloaded->rootNode());
  // Both lists are sorted because only the set of ids matters, not the order in which the reloaded
  // tree yields them. A load that gave out new ids would pass the comparison of shapes and fail
  // here.
  QList<QByteArray> reloadedIds = guidsOf(*reloaded->rootNode());
  std::sort(reloadedIds.begin(), reloadedIds.end());
  QList<QByteArray> sortedCopyIds = copyIds;
  std::sort(sortedCopyIds.begin(), sortedCopyIds.end());
  EXPECT_EQ(reloadedIds, sortedCopyIds);
}

// The export's answers: a missing document, a wrong password (logged), any
// password for a document without a main password, the access password
// where there is one.
TEST_F(DocumentJSONRequests, ExportChecksTheDocumentAndItsPassword)
{
  // Must exist before the requests are sent, to hold the line that the last check looks for.
  TandelTest::LogCapture log;
  auto guarded = world.sampleDocument();
  ServerDocumentPassword access;
  access.setPassword(QStringLiteral("access-secret"));
  // Set directly on the server's document, next to its main password, so that one document can be
  // asked for with either type.
  guarded->passwords().setPassword(access, DocumentPasswordAccess);
  auto open = world.sampleDocument();
  // A default-constructed password record in the main slot is what makes this document one without
  // a main password.
  open->passwords().setPassword(ServerDocumentPassword(), DocumentPasswordMain);
  DocumentJSONTest::Client& client = world.addClient();

  struct Row
  {
    const char* name;
    QByteArray id;
    QString password;
    DocumentPasswordType type;
    MessageDocumentJSONResponse::Kind kind;
    QString text;
  };
  // The same text, access-secret, is refused as the main password and accepted as the access
  // password: the type in the request picks the record, and one password does not stand in for the
  // other.
  const Row rows[] = {
    {"missing document", "no-such-document", QString(), DocumentPasswordMain,
     MessageDocumentJSONResponse::KindMissingOrDenied, QStringLiteral("Missing document no-such-document")},
    {"wrong password", guarded->documentId(), QStringLiteral("guess"), DocumentPasswordMain,
     MessageDocumentJSONResponse::KindInvalidPassword, QStringLiteral("Invalid password")},
    {"access password as main", guarded->documentId(), QStringLiteral("access-secret"), DocumentPasswordMain,
     MessageDocumentJSONResponse::KindInvalidPassword, QStringLiteral("Invalid password")},
    {"access password", guarded->documentId(), QStringLiteral("access-secret"), DocumentPasswordAccess,
     MessageDocumentJSONResponse::KindDelivered, QString()},
    {"no main password", open->documentId(), QStringLiteral("anything"), DocumentPasswordMain,
     MessageDocumentJSONResponse::KindDelivered, QString()},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto answer = exportOf(client, row.id, row.password, row.type);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, row.kind);
    EXPECT_EQ(answer->message, row.text);
    EXPECT_TRUE(answer->documentId.isEmpty());
    // Nodes are there exactly when the export was delivered. For the wrong password the right side
    // is true, so the nodes must be empty: a refusal may not carry content.
    EXPECT_EQ(answer->nodes.isEmpty(), row.kind != MessageDocumentJSONResponse::KindDelivered);
  }
  EXPECT_TRUE(log.contains(QStringLiteral("ServerDocumentHandler::processDocumentJSONRequest # Invalid password")));
}

// Imports that cannot become a document are refused with a clear answer,
// nothing is registered, and the connection goes on serving: hostile texts
// (a zip bomb past the cap, a parent cycle, a 100,000-deep chain, broken
// JSON), an id that is taken, an id of another form.
TEST_F(DocumentJSONRequests, ImportRefusesWhatCannotBecomeADocument)
{
  auto original = world.sampleDocument();
  DocumentJSONTest::Client& client = world.addClient();
  const auto exported = exportOf(client, original->documentId(), QString::fromLatin1(SamplePassword));
  ASSERT_TRUE(exported);
  // Metadata from a real export, so that the rows with damaged nodes can fail for their nodes
  // only.
  const QByteArray metadata = exported->metadata;
  // a names b as its parent and b names a, so neither leads up to r. The refusal names a, the
  // first of the two in the list.
  const QJsonArray cycle{documentJSONRequestsNodeObject("r", "", "test_root"), documentJSONRequestsNodeObject("a", "b"),
                         documentJSONRequestsNodeObject("b", "a")};
  // Taken after the sample document was made, so any rise by the end comes from an import that was
  // refused yet left something registered.
  const int documentsBefore = world.server().documents()->documentCount();

  struct Row
  {
    const char* name;
    QByteArray id;
    QByteArray metadata;
    QByteArray nodes;
    QString text;
  };
  // Each row has one fault. The bomb is 64 MiB of spaces, twice the cap, yet tiny when compressed.
  // The chain's text is roughly 9 MB, well under the cap, so it gets as far as the depth check.
  // The last two rows send intact texts, which leaves only the id to refuse.
  const Row rows[] = {
    {"zip bomb", generateUuid(), metadata, qCompress(QByteArray(64 << 20, ' '), 9),
     QStringLiteral("Could not convert the data: the nodes are larger than 33554432 bytes uncompressed")},
    {"parent cycle", generateUuid(), metadata,
     documentJSONRequestsCompressedJson(QJsonObject{{"nodes", cycle}, {"rootNodeId", "r"}}),
     QStringLiteral("Could not convert the data: the parents of node a form a cycle")},
    {"100,000-deep chain", generateUuid(), metadata,
     documentJSONRequestsCompressedJson(documentJSONRequestsChain(100000)),
     QStringLiteral("Could not convert the data: the node tree is deeper than 1000 levels")},
    {"broken JSON", generateUuid(), metadata, qCompress("{\"nodes\":[{"),
     QStringLiteral("Could not convert the data: the nodes are not valid JSON (unterminated object)")},
    {"id in use", original->documentId(), metadata, exported->nodes, QStringLiteral("Importing failed")},
    {"id of another form", "../outside", metadata, exported->nodes,
     QStringLiteral("Importing failed: invalid document id")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // With the export's asset list, as a client sends it: the stored asset
    // that the nodes name is then bound by its private hash.
    const auto answer = importOf(client, row.id, row.metadata, row.nodes, exported->assets);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->message, row.text);
    // A refused import must not make the client upload assets for a document that does not exist.
    EXPECT_TRUE(answer->missingAssets.isEmpty());
  }
  EXPECT_EQ(world.server().documents()->documentCount(), documentsBefore);
  // Refusals are ordinary answers. A control message is what the client sees when its connection
  // is stopped, as the test of the unknown kind relies on.
  EXPECT_EQ(client.controlMessages, 0);
  // The connection still answers.
  const auto later = exportOf(client, original->documentId(), QString::fromLatin1(SamplePassword));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kind, MessageDocumentJSONResponse::KindDelivered);
}

// The right to file a canvas in the target folder is checked before the
// texts are converted: a canvas with broken nodes is refused for the right
// (or the missing folder) where the user lacks it, and for its form only
// where the user may file it; other types need no folder right.
TEST(DocumentJSONImportRights, CanvasFolderRightComesBeforeTheConversion)
{
  // Not the fixture's server: that one is already started when a test body begins, and the
  // document types have to be set before the start.
  Server world;
  // The installation's types too, for the folder tree.
  world.fixture.settings.setDocumentTypeDirectory(
    world.fixture.settings.documentTypeDirectories().join(QLatin1Char(';')) + QStringLiteral(";wideshare:server"));
  ASSERT_TRUE(world.start());
  DocumentJSONTest::Client& client = world.addClient();
  ServerIndex* index = world.server().serverIndex();
  ASSERT_TRUE(index);
  // The root folder is not certain to be there as soon as start returns, and the home folder below
  // needs the tree.
  ASSERT_TRUE(world.waitUntil([&] { return index->rootFolder() != nullptr; }));
  User owner;
  // The id of the user behind this connection, so that the home folder belongs to the one who
  // sends the imports. With another id the third row would not test an own folder.
  owner.id = client.connection->actingUser().user.id;
  owner.fullName = QStringLiteral("Importer");
  const auto home = index->createHomeFolder(owner);
  ASSERT_TRUE(home);
  const QByteArray canvas =
    documentJSONRequestsCompressedJson(QJsonObject{{"type", "zorv-tessary"}, {"name", "Imported"}});
  const QByteArray other = documentJSONRequestsCompressedJson(QJsonObject{{"type", "node-test"}, {"name", "Imported"}});
  // The same broken nodes go into every row, so the answer tells which check came first: a folder
  // error means that the nodes were not reached, the JSON error that the folder check was passed
  // or not needed.
  const QByteArray brokenNodes = qCompress("{\"nodes\":[{");
  const QString brokenText =
    QStringLiteral("Could not convert the data: the nodes are not valid JSON (unterminated object)");
  const int documentsBefore = world.server().documents()->documentCount();

  struct Row
  {
    const char* name;
    QByteArray metadata;
    QByteArray folderId;
    QString text;
  };
  // An empty folder id stands for the root. The first and last rows differ only in the document
  // type, the first and third only in the folder, so each pair isolates one condition.
  const Row rows[] = {
    {"canvas into the root", canvas, {}, QStringLiteral("Permission denied")},
    {"canvas into a missing folder", canvas, "no-such-folder", QStringLiteral("Failed to find folder no-such-folder")},
    {"canvas into the own home folder", canvas, home->guid(), brokenText},
    {"other type into the root", other, {}, brokenText},
  };
  int32_t requestId = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    MessageDocumentJSONImport request;
    request.documentId = generateUuid();
    request.requestId = ++requestId;
    request.metadata = row.metadata;
    request.nodes = brokenNodes;
    request.folderId = row.folderId;
    client.send(request);
    const auto answer = client.next<MessageDocumentJSONImportResponse>(MESSAGE_DOCUMENT_JSON_IMPORT_RESPONSE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->requestId, requestId);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->message.toStdString(), row.text.toStdString());
  }
  // Even the rows that pass the folder check end in a refusal, so the count must not move.
  EXPECT_EQ(world.server().documents()->documentCount(), documentsBefore);
}

// An import whose kind is none of the three is refused by the reader: that
// one connection is stopped, the server and its other clients go on.
TEST_F(DocumentJSONRequests, ImportOfAnUnknownKindStopsOnlyItsConnection)
{
  auto original = world.sampleDocument();
  DocumentJSONTest::Client& hostile = world.addClient();
  DocumentJSONTest::Client& other = world.addClient();
  MessageDocumentJSONImport request;
  request.documentId = generateUuid();
  // The cast puts a value on the wire that the enum does not name; everything else the test sets
  // is well formed, so the kind alone is at fault.
  request.kind = MessageDocumentJSONResponse::Kind(7);
  request.requestId = 1;
  hostile.send(request);
  // No response will come that could be waited for, so the test waits for the control message.
  // Only after it does the check for no answers mean something.
  ASSERT_TRUE(world.waitUntil([&] { return hostile.controlMessages > 0; }));
  EXPECT_TRUE(hostile.answers.isEmpty());
  // Sent by the second client, connected before the bad message went out, so its answer shows that
  // an existing connection survived and not just that new ones are accepted.
  const auto answer = exportOf(other, original->documentId(), QString::fromLatin1(SamplePassword));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, MessageDocumentJSONResponse::KindDelivered);
}
