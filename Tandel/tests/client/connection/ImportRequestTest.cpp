// ImportRequestTest.cpp - the client's document import request against a
// scripted engine server on an in-process pair that the client does not
// know as the in-process server: the 415 it sends (a new id in the message
// and the metadata, the password keys gone, the nodes and assets as in the
// archive), the uploads from the offsets a success answer names, a refusal,
// and the requests the server never answers (time-out, lost connection).
#include "client/ClientTestSupport.hpp"
#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/archive/ExportFile.hpp>
#include <Tandel/client/connection/ClientDocumentHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <Async/Future.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <TestSupport/FailureText.hpp>
#include <TestSupport/LogCapture.hpp>
#include <Wendrel/BundleCore.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace Tandel;
using ClientTest::pump;
using ClientTest::ScriptedServer;

namespace
{
  using TestSupport::failureText;

  QByteArray patterned(int size, int seed)
  {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
      data[i] = char((i * 13 + seed * 101 + (i >> 11)) & 0xff);
    return data;
  }

  class ImportRequestTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      TandelTest::ensureBackgroundWorkers();
      store = AssetStorage::create(storeDir.path(), nullptr);
      manager = std::make_shared<ConnectionManager>(store, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
      connection = manager->openConnection(server.clientEnd(), false, false, QStringLiteral("token"));
      ASSERT_TRUE(pump(*manager, [&] { return connection->state() == ConnectionStateConnected; }));
    }

    void TearDown() override
    {
      connection->close();
      pump(*manager, [] { return false; }, std::chrono::milliseconds(20));
    }

    ClientDocumentHandler& documents() { return *connection->documentHandler(); }

    /// An archive of a document with password keys in its metadata and one
    /// asset per content, all in the client's store.
    QString writeArchive(const std::vector<const TandelTest::Content*>& assets)
    {
      DocumentJSON document;
      document.metadata = ExportFile::jsonObjectToByteArray(QJsonObject{{"id", "old-id"},
                                                                        {"name", "Plans"},
                                                                        {"main_password_scheme", "bcrypt"},
                                                                        {"main_password_salt", "salt"},
                                                                        {"main_password_hash", "hash"},
                                                                        {"access_password_scheme", "bcrypt"},
                                                                        {"access_password_salt", "salt2"},
                                                                        {"access_password_hash", "hash2"}});
      document.nodes = ExportFile::jsonObjectToByteArray(QJsonObject{{"nodes", QJsonArray{}}});
      for (const auto* asset : assets)
      {
        EXPECT_TRUE(TandelTest::await(store->importData(asset->bytes, QStringLiteral("a.bin"))));
        document.assets.push_back({asset->privateHash, uint64_t(asset->bytes.size()), QStringLiteral("a.bin")});
      }
      const QString path = outDir.filePath(QStringLiteral("import-%1.archive").arg(++archives));
      ExportFile file;
      EXPECT_TRUE(file.write(path, document, store, true));
      return path;
    }

    /// Every 415 the server received, in order (an in-process pair may hand
    /// over several messages at once).
    std::vector<MessageDocumentJSONImport> imports()
    {
      std::vector<MessageDocumentJSONImport> out;
      for (const auto& received : server.received())
      {
        if (received.stream != 8)
          continue;
        const Wendrel::BundleCore core(received.bundle);
        MessageReader reader(core, nullptr, 30200);
        while (!reader.atEnd())
        {
          if (reader.readMessageType() != MESSAGE_DOCUMENT_JSON_IMPORT)
            break;
          MessageDocumentJSONImport message;
          message.read(reader);
          out.push_back(message);
        }
      }
      return out;
    }

    MessageDocumentJSONImport lastImport()
    {
      const auto all = imports();
      if (all.empty())
      {
        ADD_FAILURE() << "no 415 received";
        return {};
      }
      return all.back();
    }

    /// Every asset chunk the server received: offset and data per asset.
    std::vector<MessageAssetDataChunk> chunks()
    {
      std::vector<MessageAssetDataChunk> out;
      for (const auto& received : server.received())
      {
        if (received.stream != 9)
          continue;
        const Wendrel::BundleCore core(received.bundle);
        MessageReader reader(core, nullptr, 30200);
        while (!reader.atEnd())
        {
          EXPECT_EQ(reader.readMessageType(), MESSAGE_ASSET_DATA_CHUNK);
          MessageAssetDataChunk chunk;
          chunk.read(reader);
          out.push_back(chunk);
        }
      }
      return out;
    }

    QTemporaryDir storeDir;
    QTemporaryDir outDir;
    std::shared_ptr<AssetStorage> store;
    std::shared_ptr<ConnectionManager> manager;
    ScriptedServer server;
    std::shared_ptr<ClientToServerConnection> connection;
    int archives = 0;
  };
} // namespace

// The 415 names a new id (also in the metadata, the archive's "id" is gone),
// the given name, no password key (the connection is not the in-process
// one) and the archive's nodes and assets. A success answer naming the
// second asset from a byte on by its private hash uploads exactly that
// tail; the import then ends with the new id.
TEST_F(ImportRequestTest, SendsTheDocumentAndUploadsWhatTheServerLacks)
{
  const TandelTest::Content first(patterned(70'000, 1));
  const TandelTest::Content second(patterned(900'000, 2));
  const QString path = writeArchive({&first, &second});
  auto imported = connection->importDocument(path, "folder-7", QStringLiteral("Copy"), false);
  ASSERT_TRUE(pump(*manager, [&] { return imports().size() == 1; }));
  EXPECT_FALSE(imported.isReady());
  const MessageDocumentJSONImport sent = lastImport();
  EXPECT_EQ(sent.documentId.size(), 36);
  EXPECT_NE(sent.documentId, QByteArray("old-id"));
  EXPECT_EQ(sent.folderId, QByteArray("folder-7"));
  EXPECT_EQ(sent.kind, MessageDocumentJSONResponse::KindDelivered);
  const QJsonObject metadata = ExportFile::byteArrayToJsonObject(sent.metadata);
  EXPECT_EQ(metadata, (QJsonObject{{"id", QString::fromLatin1(sent.documentId)}, {"name", "Copy"}}));
  EXPECT_EQ(ExportFile::byteArrayToJsonObject(sent.nodes), (QJsonObject{{"nodes", QJsonArray{}}}));
  ASSERT_EQ(sent.assets.size(), 2);
  EXPECT_EQ(sent.assets[0], (AssetInfo{uint64_t(first.bytes.size()), first.privateHash, QStringLiteral("a.bin")}));
  EXPECT_EQ(sent.assets[1], (AssetInfo{uint64_t(second.bytes.size()), second.privateHash, QStringLiteral("a.bin")}));

  // A stray answer changes nothing.
  MessageDocumentJSONImportResponse stray;
  stray.success = true;
  stray.requestId = sent.requestId + 100;
  server.send(8, stray);
  MessageDocumentJSONImportResponse answer;
  answer.success = true;
  answer.requestId = sent.requestId;
  const uint64_t from = 123'457;
  answer.missingAssets.insert(second.privateHash, from);
  answer.missingAssets.insert(QByteArray(32, '\x7f'), 0);
  server.send(8, answer);
  ASSERT_TRUE(pump(*manager, [&] { return imported.isReady(); }));
  ASSERT_EQ(failureText(imported), "ok");
  EXPECT_EQ(imported.value(), sent.documentId);
  // The chunks follow on the asset stream, in order from the offset asked.
  QByteArray received;
  ASSERT_TRUE(pump(*manager, [&] {
    received.clear();
    uint64_t next = from;
    for (const auto& chunk : chunks())
    {
      EXPECT_EQ(chunk.publicHash, second.publicHash);
      EXPECT_EQ(chunk.offset, next);
      next += uint64_t(chunk.data.size());
      received += chunk.data;
    }
    return next >= uint64_t(second.bytes.size());
  }));
  EXPECT_EQ(received, second.bytes.mid(qsizetype(from)));
  EXPECT_EQ(documents().pendingRequestCount(), 0);
}

// A refusal fails the import with the server's text; an unreadable archive
// fails "Could not read file" and sends nothing.
TEST_F(ImportRequestTest, RefusalsAndUnreadableArchives)
{
  TestSupport::LogCapture log;
  const QString path = writeArchive({});
  auto refused = connection->importDocument(path, QByteArray(), QString(), false);
  ASSERT_TRUE(pump(*manager, [&] { return imports().size() == 1; }));
  MessageDocumentJSONImportResponse answer;
  answer.success = false;
  answer.requestId = lastImport().requestId;
  answer.message = QStringLiteral("Corrupted data");
  server.send(8, answer);
  ASSERT_TRUE(pump(*manager, [&] { return refused.isReady(); }));
  EXPECT_EQ(failureText(refused), "Corrupted data");
  EXPECT_TRUE(refused.result().exception().is<std::invalid_argument>());

  const QString missing = outDir.filePath(QStringLiteral("nothing.archive"));
  auto unreadable = connection->importDocument(missing, QByteArray(), QString(), false);
  ASSERT_TRUE(pump(*manager, [&] { return unreadable.isReady(); }));
  EXPECT_EQ(failureText(unreadable), "Could not read file \"" + missing.toStdString() + "\"");
  EXPECT_EQ(imports().size(), 1u);
}

// Imports fail as generic requests do: without an answer "Request to server
// timed out"; waiting when the connection is lost "Connection lost", also
// while its uploads are still under way; afterwards "Connection failed".
TEST_F(ImportRequestTest, UnansweredImportsFail)
{
  TestSupport::LogCapture log;
  const QString path = writeArchive({});
  documents().setGenericRequestTimeoutMs(50);
  auto timedOut = connection->importDocument(path, QByteArray(), QString(), false);
  ASSERT_TRUE(pump(*manager, [&] { return timedOut.isReady(); }));
  EXPECT_EQ(failureText(timedOut), "Request to server timed out");

  documents().setGenericRequestTimeoutMs(600000);
  const TandelTest::Content big(patterned(5'000'000, 3));
  const QString withAsset = writeArchive({&big});
  auto waiting = connection->importDocument(path, QByteArray(), QString(), false);
  auto uploading = connection->importDocument(withAsset, QByteArray(), QString(), false);
  ASSERT_TRUE(pump(*manager, [&] { return imports().size() == 3; }));
  MessageDocumentJSONImportResponse answer;
  answer.success = true;
  for (const auto& sent : imports())
    if (sent.assets.size() == 1)
      answer.requestId = sent.requestId;
  answer.missingAssets.insert(big.privateHash, 0);
  server.send(8, answer);
  ASSERT_TRUE(pump(*manager, [&] { return connection->isUploading(big.publicHash); }));
  connection->close();
  ASSERT_TRUE(pump(*manager, [&] { return waiting.isReady() && uploading.isReady(); }));
  EXPECT_EQ(failureText(waiting), "Connection lost");
  EXPECT_EQ(failureText(uploading), "Connection lost");
  auto late = documents().importDocumentJSON(std::make_shared<ExportFile>(), QByteArray(), false);
  EXPECT_EQ(failureText(late), "Connection failed");
  EXPECT_EQ(documents().pendingRequestCount(), 0);
}
