// CanvasImportTest.cpp - canvas imports (message 415) whose strokes the canvas
// migrations cannot read, sent by a client over an in-process transport to a
// real server in file mode with the canvas migration lists of this library.
#include "migrations/JsonStepTestSupport.hpp"
#include "support/DocumentJSONTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocument.hpp>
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
using namespace JsonStepTest;

namespace
{
  QByteArray compressedJson(const QJsonObject& object)
  {
    return qCompress(QJsonDocument(object).toJson(QJsonDocument::Compact));
  }

  // A canvas of layout 8, so that the stroke step (9) runs first, whose one
  // stroke has the given attributes.
  std::pair<QByteArray, QByteArray> strokeCanvas(const QJsonArray& strokeAttributes)
  {
    const QJsonObject metadata{{"type", "zorv-tessary"}, {"version", "8"}, {"name", "Strokes"}};
    const QJsonObject nodes{{"nodes", QJsonArray{node("root", "tessary_root", {}, ""),
                                                 node("stroke", "tessary_annotation", strokeAttributes)}},
                            {"rootNodeId", "root"}};
    return {compressedJson(metadata), compressedJson(nodes)};
  }
} // namespace

// Each unreadable stroke is answered with the migration's failure, nothing is
// registered, and the next import on the same connection is converted and
// succeeds: the connection's import queue is never left waiting.
TEST(CanvasImport, UnreadableStrokeIsAnsweredAndTheQueueMovesOn)
{
  // The installation's files (document types, SQL) come from the source tree.
  if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
  DocumentJSONTest::Server world;
  // The installation's types too, for the folder tree and the canvas.
  world.fixture.settings.setDocumentTypeDirectory(
    world.fixture.settings.documentTypeDirectories().join(QLatin1Char(';')) + QStringLiteral(";wideshare:server"));
  ASSERT_TRUE(world.start());
  auto original = world.sampleDocument();
  DocumentJSONTest::Client& client = world.addClient();
  ServerIndex* index = world.server().serverIndex();
  ASSERT_TRUE(index);
  ASSERT_TRUE(world.waitUntil([&] { return index->rootFolder() != nullptr; }));
  // The client's own home folder, where it may file canvases.
  User owner;
  owner.id = client.connection->actingUser().user.id;
  owner.fullName = QStringLiteral("Importer");
  const auto home = index->createHomeFolder(owner);
  ASSERT_TRUE(home);

  int32_t requestId = 0;
  const auto importOf = [&](const QByteArray& metadata, const QByteArray& nodes, const QList<AssetInfo>& assets = {}) {
    MessageDocumentJSONImport request;
    request.documentId = generateUuid();
    request.requestId = ++requestId;
    request.metadata = metadata;
    request.nodes = nodes;
    request.folderId = home->guid();
    request.assets = assets;
    client.send(request);
    auto answer = client.next<MessageDocumentJSONImportResponse>(MESSAGE_DOCUMENT_JSON_IMPORT_RESPONSE);
    if (answer)
    {
      EXPECT_EQ(answer->requestId, requestId);
    }
    return answer;
  };

  const QString failure = QStringLiteral("Could not convert the data: the migration of the zorv-tessary document "
                                         "failed: BundleReader::read # tried to read past the end");
  struct Row
  {
    const char* name;
    QJsonArray attributes;
  };
  const Row rows[] = {
    {"line width of 2 bytes",
     {packed("points", floatBytes({0, 0}), 1), simple("line-width", QByteArray("\x01\x02", 2))}},
    {"fewer point bytes than the size", {packed("points", floatBytes({0, 0, 1, 1}), 4), floatAttr("line-width", 2)}},
  };
  const int documentsBefore = world.server().documents()->documentCount();
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto [metadata, nodes] = strokeCanvas(row.attributes);
    const auto answer = importOf(metadata, nodes);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->message.toStdString(), failure.toStdString());
  }
  EXPECT_EQ(world.server().documents()->documentCount(), documentsBefore);

  const auto exported = world.exportOf(original);
  ASSERT_TRUE(exported);
  // As a client sends it: with the export's asset list, which shows that
  // the client holds the assets the document names.
  QList<AssetInfo> assets;
  for (const DocumentJSON::Asset& asset : exported->assets)
    assets.append(AssetInfo{asset.size, asset.hash, asset.name});
  const auto valid = importOf(exported->metadata, exported->nodes, assets);
  ASSERT_TRUE(valid);
  EXPECT_TRUE(valid->success) << valid->message.toStdString();
  EXPECT_EQ(world.server().documents()->documentCount(), documentsBefore + 1);
}
