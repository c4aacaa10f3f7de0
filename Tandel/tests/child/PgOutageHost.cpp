// PgOutageHost.cpp - an engine server in PostgreSQL mode in a process of its
// own, for the database-outage test (PgOutageTest).
//
//     PgOutageHost <work folder> create|serve
//
// The database comes from PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE.
// The server listens on 127.0.0.1 on a free port and prints "PORT <n>". With
// "create" it stores the document "outage-document" (type "outage-test", one
// root node whose 32-bit attribute "counter" starts at 0); then the first
// client connection that logs in gets it on wire id 1, with read id 1 bound
// to "counter", and the program prints "BOUND". It ends like zorv-server:
// exit code 0 after SIGTERM, 100 when the database connection is lost.
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/server/DatabaseFailureExit.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace Tandel;

namespace
{
  constexpr uint32_t WireId = 1;
  constexpr uint32_t CounterReadId = 1;
  constexpr unsigned int Int32Type = 9;
  const QByteArray DocumentId = "outage-document";

  int s_signalPipe[2] = {-1, -1};

  void onSignal(int)
  {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(s_signalPipe[1], &byte, 1);
  }

  bool writeFile(const QString& path, const QByteArray& text)
  {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
  }

  /// Waits on the event loop until the future is ready; true when it holds a value.
  bool settle(DocumentStorage::Done& done)
  {
    for (int i = 0; i < 60000 && !done.isReady(); ++i)
    {
      QCoreApplication::processEvents();
      QThread::msleep(1);
    }
    return done.isReady() && done.hasValue();
  }

  std::shared_ptr<ServerDocument> storeDocument(const std::shared_ptr<TandelServer>& server,
                                                std::shared_ptr<ServerAttributeSimple>& counter)
  {
    const auto types = server->documents()->documentTypes().documentType("outage-test");
    if (!types)
      return nullptr;
    auto document = ServerDocument::create(*server->typeRegistry(), server);
    document->setDocumentId(DocumentId);
    document->setDocumentName(QStringLiteral("Outage"));
    document->setDocumentType("outage-test");
    document->setNodeTypes(types);
    auto root = std::make_shared<ServerNode>(document.get());
    root->setGuid("outage-root");
    root->setName("root");
    root->setTypeName("outage_item");
    const int32_t zero = 0;
    counter = std::make_shared<ServerAttributeSimple>(document.get(), "counter",
                                                      QByteArray(reinterpret_cast<const char*>(&zero), 4), Int32Type);
    root->addChildAttribute(counter, false);
    (void)document->setRootNode(root);
    document->setHasDefinedRootNode(true);
    const auto storage = server->db();
    auto added = storage->addDocumentToStorage(document);
    auto nodes = storage->addNodeToStorage(root, nullptr);
    if (!settle(added) || !settle(nodes))
      return nullptr;
    document->setStorage(storage);
    return document;
  }
} // namespace

int main(int argc, char** argv)
{
  QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  if (argc < 3)
  {
    std::fprintf(stderr, "usage: PgOutageHost <work folder> create|serve\n");
    return 2;
  }
  const QDir work(QString::fromLocal8Bit(argv[1]));
  const bool create = qstrcmp(argv[2], "create") == 0;
  QDir().mkpath(work.filePath(QStringLiteral("types")));
  QDir().mkpath(work.filePath(QStringLiteral("root/server")));
  const QString tables = work.filePath(QStringLiteral("outage_tables.sql"));
  if (!writeFile(work.filePath(QStringLiteral("types/outage-test.sql")),
                 "CREATE TABLE outage_items (\n  counter integer\n) INHERITS (nodes);\n") ||
      !writeFile(tables, "CREATE TABLE IF NOT EXISTS outage_items (counter integer) INHERITS (nodes);\n"))
  {
    std::fprintf(stderr, "PgOutageHost: cannot write into %s\n", argv[1]);
    return 2;
  }

  Settings settings;
  settings.setSqlEnabled(true);
  settings.setSqlHost(qEnvironmentVariable("PGHOST"));
  settings.setSqlPort(qEnvironmentVariableIntValue("PGPORT"));
  settings.setSqlUserName(qEnvironmentVariable("PGUSER"));
  settings.setSqlPassword(qEnvironmentVariable("PGPASSWORD"));
  settings.setSqlDatabaseName(qEnvironmentVariable("PGDATABASE"));
  settings.setSqlSchemaName(QStringLiteral("zorv_tessary"));
  settings.setRoot(work.filePath(QStringLiteral("root")));
  settings.setAssetDir(work.filePath(QStringLiteral("assets")));
  settings.setMipmapCacheDir(work.filePath(QStringLiteral("mipmaps")));
  settings.setTcpAddress(QStringLiteral("127.0.0.1"));
  settings.setTcpPort(0);
  settings.setDocumentTypeDirectory(work.filePath(QStringLiteral("types")));
  settings.setPasswordHashTimeCost(4);
  settings.setBgThreadCount(2);

  if (::pipe(s_signalPipe) != 0)
    return 1;
  std::signal(SIGTERM, onSignal);
  QSocketNotifier stopNotifier(s_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

  auto migrations = std::make_shared<DBMigrationList>();
  migrations->addMigration(std::make_shared<DBTrivialMigration>(QStringLiteral("outage_test"), tables, 1));
  std::shared_ptr<TandelServer> server = TandelServer::create(settings, {migrations});
  if (!server->start())
  {
    std::fprintf(stderr, "PgOutageHost: the server did not start\n");
    return 1;
  }
  DatabaseFailureExit::install(*server);

  std::shared_ptr<ServerAttributeSimple> counter;
  std::shared_ptr<ServerDocument> document;
  if (create)
  {
    document = storeDocument(server, counter);
    if (!document)
    {
      std::fprintf(stderr, "PgOutageHost: the document could not be stored\n");
      return 1;
    }
  }
  std::printf("PORT %u\n", unsigned(server->listeningPort()));
  std::fflush(stdout);

  // The first client connection gets the document as the fan-out benchmark
  // gives it: on wire id 1, with its read id bound to the counter.
  QTimer binder;
  binder.setInterval(5);
  QObject::connect(&binder, &QTimer::timeout, [&] {
    if (!document || server->numberOfConnections() == 0)
      return;
    binder.stop();
    const auto connection = server->connections().first();
    connection->documents().add(WireId, document->documentId(), document);
    const auto handler = std::dynamic_pointer_cast<ServerNodeSyncHandler>(
      connection->receiver(ServerToClientConnection::STREAM_NODE_SYNC));
    const auto documentConnection = handler->addDocumentConnection(WireId, false);
    document->sendDocumentToNewSubscriber(documentConnection.get());
    documentConnection->attributeIds().addItemByReadId(CounterReadId, counter->id(), counter);
    std::printf("BOUND\n");
    std::fflush(stdout);
  });
  binder.start();

  const int result = app.exec();
  server->stop();
  server.reset();
  // As the server program: the scheduled work ends before the process does.
  Torvik::BGThread::instance()->shutdown();
  Torvik::BGThread::shutdownIoThreadPool();
  return result;
}
