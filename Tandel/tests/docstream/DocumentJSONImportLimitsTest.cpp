// DocumentJSONImportLimitsTest.cpp - imported texts from hostile peers:
// repeated keys and zero bytes refused before anything is built, counts
// checked while the text is inflated, the server-wide bound on inflated
// bytes, and a connection's imports converted one at a time.
#include "support/DocumentJSONTestSupport.hpp"
#include "support/NodeTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/docstream/DocumentJSONImport.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/EngineMessagesFlush.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Wendrel/BundleCore.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  const char* const MetadataText = R"({"id":"3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c","type":"node-test",)"
                                   R"("name":"imported","version":"0","state":"active_autosave","size":"0"})";

  QByteArray node(const QByteArray& id, const QByteArray& parent, const QByteArray& name,
                  const char* type = "test_item")
  {
    return R"({"id":")" + id + R"(","parentId":")" + parent + R"(","type":")" + type + R"(","name":")" + name +
           R"(","attributes":[]})";
  }

  const QByteArray Root = node("r", "", "r", "test_root");

  QByteArray nodesText(const QByteArray& nodes) { return R"({"rootNodeId":"r","nodes":[)" + nodes + "]}"; }

  class DocumentJSONImportChecks : public ::testing::Test
  {
  protected:
    void SetUp() override { types.addDocumentType("node-test", engineTestNodeTypes()); }

    std::expected<DocumentJSONImport::Result, QString> convert(const QByteArray& metadata, const QByteArray& nodes)
    {
      return DocumentJSONImport::convert(qCompress(metadata), qCompress(nodes), types, limits);
    }

    LogCapture log;
    ServerDocumentTypes types;
    DocumentJSONImport::Limits limits;
  };
} // namespace

// Texts that Qt's parser would leak on (a key repeated after an array or an
// object value), zero bytes that the stores would cut ids and names at, and
// nesting past the scan's bound are refused with the reason; the same texts
// without the fault import.
TEST_F(DocumentJSONImportChecks, RefusesRepeatedKeysAndZeroBytes)
{
  struct Row
  {
    const char* name;
    QByteArray metadata;
    QByteArray nodes;
    QString error;
  };
  const QByteArray deep = QByteArray(600, '[') + QByteArray(600, ']');
  const Row rows[] = {
    {"fine", MetadataText, nodesText(Root + "," + node("a", "r", "a")), QString()},
    {"key repeated after an array", MetadataText,
     nodesText(Root + R"(,{"id":"a","parentId":"r","type":"test_item","name":"a","attributes":[],"attributes":[]})"),
     QStringLiteral("the nodes are refused: a key repeats in one object (at byte 180)")},
    {"key repeated in the metadata", QByteArray(MetadataText).replace(R"("size":"0")", R"("size":{},"size":"0")"),
     nodesText(Root), QStringLiteral("the metadata are refused: a key repeats in one object (at byte 137)")},
    {"nesting", MetadataText, R"({"rootNodeId":"r","deep":)" + deep + R"(,"nodes":[)" + Root + "]}",
     QStringLiteral("the nodes are refused: nested deeper than 512 levels")},
    {"zero byte in a name", MetadataText, nodesText(Root + "," + node("a", "r", R"(x\u0000a)")),
     QStringLiteral("a node's name holds a zero byte")},
    {"zero byte in an id", MetadataText, nodesText(Root + "," + node(R"(a\u0000)", "r", "a")),
     QStringLiteral("a node's id holds a zero byte")},
    {"zero byte in a parent id", MetadataText,
     nodesText(Root + "," + node("a", "r", "a") + "," + node("b", R"(a\u0000b)", "b")),
     QStringLiteral("a node's parentId holds a zero byte")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto result = convert(row.metadata, row.nodes);
    if (row.error.isEmpty())
    {
      ASSERT_TRUE(result) << result.error().toStdString();
      EXPECT_EQ(result->document->nodeCount(), 2);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
}

// The node count is checked while the text comes out of the inflater: a
// small compressed text of millions of nodes is refused after the first
// step past the limit, not after all of it is inflated and parsed. The bytes
// held inflated show where it stopped.
TEST_F(DocumentJSONImportChecks, StopsInflatingAtTheNodeLimit)
{
  limits.maxNodes = 1000;
  QByteArray nodes = Root;
  const QByteArray one = "," + node("x", "r", "x");
  nodes.reserve(Root.size() + one.size() * 200'000);
  for (int i = 0; i < 200'000; ++i)
    nodes += one;
  const QByteArray compressed = qCompress(nodesText(nodes), 9);
  ASSERT_GT(qUncompress(compressed).size(), 8 << 20);
  ASSERT_LT(compressed.size(), 1 << 20);

  DocumentJSONImport::resetPeakInflatingBytes();
  const auto result = DocumentJSONImport::convert(qCompress(MetadataText), compressed, types, limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), QStringLiteral("the document has more than 1000 nodes"));
  // 1000 nodes are about 80 KB: the inflater stopped within a step or two
  // of its 64 KiB buffer, far from the 14 MB of the whole text.
  EXPECT_LT(DocumentJSONImport::peakInflatingBytes(), 1 << 20);
  EXPECT_EQ(DocumentJSONImport::inflatingBytes(), 0);
}

// A conversion that would pass the server-wide bound on inflated bytes is
// refused as busy, and gives back what it held.
TEST_F(DocumentJSONImportChecks, ServerWideBoundOnInflatedBytes)
{
  QByteArray nodes = Root;
  for (int i = 0; i < 5000; ++i)
    nodes += "," + node("n" + QByteArray::number(i), "r", "n" + QByteArray::number(i));
  limits.maxInflatingBytes = 128 * 1024;
  const auto refused = convert(MetadataText, nodesText(nodes));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            QStringLiteral("the nodes cannot be uncompressed now: the server is busy with other imports"));
  EXPECT_EQ(DocumentJSONImport::inflatingBytes(), 0);
  limits.maxInflatingBytes = 4 << 20;
  const auto accepted = convert(MetadataText, nodesText(nodes));
  ASSERT_TRUE(accepted) << accepted.error().toStdString();
  EXPECT_EQ(accepted->document->nodeCount(), 5001);
  EXPECT_EQ(DocumentJSONImport::inflatingBytes(), 0);
}

namespace
{
  class DocumentJSONImportQueue : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      world.fixture.settings.setValue(QStringLiteral("document-import/max-uncompressed-bytes"),
                                      QString::number(32 << 20));
      ASSERT_TRUE(world.start());
    }

    DocumentJSONTest::Server world;
  };
} // namespace

// Eight imports of about 2 MB each in one bundle: they are converted one
// after the other (the bytes held inflated never pass one import's), each
// answered in order, while another guest connects over TCP, logs in and
// has a flush answered.
TEST_F(DocumentJSONImportQueue, OneImportPerConnectionAtATime)
{
  QByteArray nodes = Root;
  for (int i = 0; i < 20'000; ++i)
    nodes += "," + node("n" + QByteArray::number(i), "r", "n" + QByteArray::number(i));
  const QByteArray text = nodesText(nodes);
  ASSERT_GT(text.size(), 1 << 20);
  const QByteArray compressed = qCompress(text);

  DocumentJSONTest::Client& client = world.addClient();
  DocumentJSONImport::resetPeakInflatingBytes();
  Wendrel::BundleCore bundle;
  MessageWriter writer(bundle, nullptr, client.connection->protocolVersion());
  for (int i = 1; i <= 8; ++i)
  {
    MessageDocumentJSONImport request;
    request.documentId = generateUuid();
    request.requestId = i;
    request.metadata =
      qCompress(QByteArray(MetadataText).replace("3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c", request.documentId));
    request.nodes = compressed;
    request.write(writer);
  }
  client.clientEnd->addDataToWriteStream(8, bundle.packet());

  RawEngine::Client* other = world.fixture.addTcpClient();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(10, RawEngine::flush(77)));
  const auto flushed = other->waitFor(MESSAGE_FLUSH_RESPONSE, 20000);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->number, 77u);

  for (int i = 1; i <= 8; ++i)
  {
    const auto answer = client.next<MessageDocumentJSONImportResponse>(MESSAGE_DOCUMENT_JSON_IMPORT_RESPONSE);
    ASSERT_TRUE(answer) << "import " << i;
    EXPECT_EQ(answer->requestId, i);
    EXPECT_TRUE(answer->success) << answer->message.toStdString();
  }
  // One text's buffer (at most twice the text, as it grows by doubling)
  // and the small metadata; eight at once would be over 16 MB.
  EXPECT_LE(DocumentJSONImport::peakInflatingBytes(), 2 * text.size() + (1 << 20));
  EXPECT_EQ(DocumentJSONImport::inflatingBytes(), 0);
  RecordProperty("peak_inflating_bytes", std::to_string(DocumentJSONImport::peakInflatingBytes()));
  RecordProperty("text_bytes", std::to_string(text.size()));
}
