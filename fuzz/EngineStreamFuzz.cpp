// EngineStreamFuzz.cpp - libFuzzer targets over the engine's stream
// receivers of a logged-in client: node sync (stream 2), live video (stream
// 6), the document stream (stream 8) and flush (stream 10), built once per
// stream (FUZZ_STREAM).
//
// One engine server in file mode (JSON documents and SQLite users in a
// private folder, the engine's test node types and the shipped folder-tree
// and canvas types) serves the whole run. Each input gets a client connection
// of its own on an in-process transport pair, made as a finished handshake
// makes it (protocol 3.2.0, a user of its own); the input is the sequence of
// bundles the client sends on the stream, separated by "#~#~", each handed to
// the receiver that the transport would hand it to, with the engine's events
// run after each. For node sync and live video the connection first
// subscribes, under wire id 1, to a fresh document of the engine's test type "node-test" (root
// "test_roots", guid 7c9e6679-7425-40de-944b-e07fc1f90ae7), so that the
// actions reach a document. Whatever the server sends back on any stream must read with
// the engine's own readers; afterwards the connection is closed.
#include "EngineFuzzSupport.hpp"
#include "FuzzSupport.hpp"

#include <Tandel/accounts/User.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>

#ifndef FUZZ_STREAM
#error FUZZ_STREAM names the stream the target feeds
#endif
#ifndef FUZZ_TARGET
#error FUZZ_TARGET names the target
#endif

using namespace Tandel;

namespace
{
  const char* const TARGET = FUZZ_TARGET;
  constexpr int STREAM = FUZZ_STREAM;

  /// Never destroyed: libFuzzer ends the run with exit(), after which
  /// function-local statics of the engine made during the run are gone
  /// before any exit handler registered at start could stop the server.
  std::shared_ptr<TandelServer>& server()
  {
    static auto* instance = new std::shared_ptr<TandelServer>();
    return *instance;
  }

  bool startServer()
  {
    const QString dir = ZorvFuzz::scratchFolder() + QStringLiteral("/engine");
    Settings settings;
    settings.setSqlEnabled(false);
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(dir + QStringLiteral("/json-storage"));
    settings.setRoot(dir + QStringLiteral("/root"));
    QDir().mkpath(dir + QStringLiteral("/root/server"));
    settings.setAssetDir(dir + QStringLiteral("/assets"));
    settings.setMipmapCacheDir(dir + QStringLiteral("/mipmaps"));
    settings.setTcpAddress(QStringLiteral("127.0.0.1"));
    settings.setTcpPort(0);
    settings.setDocumentTypeDirectory(ZorvFuzz::sourceFolder() + QStringLiteral("/Tandel/tests/data/nodetypes;") +
                                      ZorvFuzz::sourceFolder() + QStringLiteral("/data/TessaryAssets/server"));
    settings.setPasswordHashTimeCost(4);
    settings.setBgThreadCount(2);
    server() = TandelServer::create(settings, {});
    if (!server()->start())
      return false;
    QElapsedTimer timer;
    timer.start();
    while (!server()->isReady() && timer.elapsed() < 30000)
      ZorvFuzz::processEvents(1);
    return server()->isReady();
  }

  /// A document of its own for one input: neither listed nor stored.
  std::shared_ptr<ServerDocument> makeDocument()
  {
    auto document = ServerDocument::create(*server()->typeRegistry(), server());
    document->setDocumentId("3f2a8c1e-5b7d-4e9a-8c6f-00000000f022");
    document->setDocumentType("node-test");
    document->setNodeTypes(server()->documentTypes()->documentType("node-test"));
    auto root = std::make_shared<ServerNode>(document.get());
    root->setGuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    root->setTypeName("test_roots");
    (void)document->setRootNode(root);
    document->setHasDefinedRootNode(true);
    return document;
  }

  /// The client's end: every bundle the server sends is read back.
  class ClientEnd : public Brisko::TransportReceiver
  {
  public:
    void receiveData(int stream, const QByteArray& data) override
    {
      ZorvFuzz::checkServerBundle(TARGET, stream, data, ProtocolVersion_3_2_0);
    }
  };
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  TandelServer::installStreamReceivers();
  if (!startServer())
  {
    std::fprintf(stderr, "%s: the engine server did not start (run with ZORV_FUZZ_LOG=1)\n", TARGET);
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const QList<QByteArray> bundles = ZorvFuzz::deliveries(ZorvFuzz::bytesOf(data, size));
  static int32_t nextUser = 2000;

  ClientEnd clientReceiver;
  auto clientEnd = Brisko::TransportManagerThreadToThread::create("fuzz-client");
  auto serverEnd = Brisko::TransportManagerThreadToThread::create("fuzz-server");
  clientEnd->setPeer(serverEnd);
  clientEnd->setAllReceivers(&clientReceiver);
  {
    auto handshake =
      std::make_shared<ServerHandShakeHandler>(server(), serverEnd, TandelServer::newConnectionId(), false);
    handshake->setDeadlineMs(0);
    (void)handshake->selectProtocol("3.2.0");
    handshake->migrationListsReceived({});
    User user;
    user.id = nextUser++;
    user.fullName = QStringLiteral("fuzz%1").arg(user.id);
    auto connection = ServerToClientConnection::create(server(), serverEnd, handshake, handshake->connectionId(), user);
    std::shared_ptr<ServerDocument> document;
    if (STREAM == ServerToClientConnection::STREAM_NODE_SYNC || STREAM == ServerToClientConnection::STREAM_VIDEO)
    {
      document = makeDocument();
      auto handler = std::dynamic_pointer_cast<ServerNodeSyncHandler>(
        connection->receiver(ServerToClientConnection::STREAM_NODE_SYNC));
      if (!handler)
        ZorvFuzz::finding(TARGET, QStringLiteral("no node-sync handler on the connection"));
      connection->documents().add(1, document->documentId(), document);
      auto subscription = handler->addDocumentConnection(1, false);
      document->sendDocumentToNewSubscriber(subscription.get());
      ZorvFuzz::processEvents(1);
    }
    for (const QByteArray& bundle : bundles)
    {
      Brisko::TransportReceiver* receiver = serverEnd->receiver(STREAM);
      if (!receiver || connection->isClosing())
        break;
      receiver->receiveData(STREAM, bundle);
      ZorvFuzz::processEvents(2);
    }
    ZorvFuzz::processEvents(3);
    connection->close();
    ZorvFuzz::processEvents(2);
  }
  clientEnd->setAllReceivers(nullptr);
  clientEnd->closeConnection();
  ZorvFuzz::processEvents(2);
  return 0;
}
