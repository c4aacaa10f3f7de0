// FolderTreeBench.cpp - what the folder tree's transaction rules cost on a
// started engine server, each beside what it is compared with:
//
// - a canvas created (with its name) or renamed in a folder of 10,000
//   canvases, as one validated transaction of a client, beside a plain
//   attribute change ("preview") of a canvas entry of the same folder: the
//   difference is the name rule, which reads every sibling's name;
// - deleting a folder of 100 password-protected canvases (the end message
//   carries each canvas's owner password, and each one is checked when the
//   deletion is validated and again when it is applied), beside one check
//   of one password against its bcrypt hash;
// - a deep page (1,000 rows at id 500,000 and below) of an audit log of
//   1,000,000 rows, with and without an author filter, beside the same
//   SELECT run by `psql` (whose process start and sign-in are part of its
//   time; "author:2" runs "SELECT 1" to show them alone).
//
// The client is an in-process transport pair on the benchmark's thread,
// which also runs the server's event loop; its messages are the bytes a
// client sends on the node-sync stream.
#include "../tests/support/DocumentTablesTestSupport.hpp"
#include "BenchClientProcess.hpp"
#include "BenchServerSettings.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Async/Promise.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace Tandel;

namespace
{
  constexpr uint32_t IndexWire = 1;
  constexpr uint32_t RootReadId = 1;
  constexpr uint32_t FolderReadId = 2;
  constexpr int LargeFolderCanvases = 10000;
  constexpr int ProtectedCanvases = 100;

  /// Runs the event loop until `done`; false after two minutes without.
  bool folderTreePumpUntil(const std::function<bool()>& done)
  {
    QElapsedTimer clock;
    clock.start();
    while (!done())
    {
      if (clock.elapsed() > 120000)
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  template <typename T>
  bool folderTreeSettle(Async::Future<T>& future)
  {
    return folderTreePumpUntil([&] { return future.isReady(); }) && future.hasValue();
  }

  // The node-sync messages a client writes: 32-bit words and texts padded
  // to whole words.
  void word(QByteArray& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
  void text(QByteArray& out, const QByteArray& value)
  {
    word(out, uint32_t(value.size()));
    out.append(value);
    while (out.size() % 4)
      out.append('\0');
  }
  void id64(QByteArray& out, uint64_t value) { out.append(reinterpret_cast<const char*>(&value), 8); }
  /// A text attribute value as its serializer writes it.
  QByteArray textValue(const QString& value)
  {
    QByteArray out;
    text(out, value.toUtf8());
    return out;
  }
  void introduce(QByteArray& out, uint32_t type, const QByteArray& guid, uint32_t id, uint32_t parent,
                 const QByteArray& typeName, const QByteArray& name)
  {
    word(out, type);
    text(out, guid);
    word(out, id);
    word(out, parent);
    text(out, typeName);
    text(out, name);
  }
  /// A validated transaction on the index around `body`, with end values.
  QByteArray transaction(uint64_t id, const QByteArray& body,
                         const std::vector<std::pair<QByteArray, QByteArray>>& endValues = {})
  {
    QByteArray out;
    word(out, MESSAGE_DOCUMENT_CONNECTION_ACTIVE);
    word(out, IndexWire);
    word(out, MESSAGE_TRANSACTION_BEGIN);
    id64(out, id);
    out += body;
    word(out, MESSAGE_TRANSACTION_END);
    id64(out, id);
    word(out, 1);
    word(out, uint32_t(endValues.size()));
    for (const auto& [key, value] : endValues)
    {
      text(out, key);
      text(out, value);
    }
    return out;
  }

  /// What arrives on the client's end of the pair.
  class Inbox : public Brisko::TransportReceiver
  {
  public:
    void receiveData(int stream, const QByteArray& data) override
    {
      if (stream == 2)
        nodeSync += data;
    }
    /// The result of the transaction's response once it came (0: accepted).
    [[nodiscard]] std::optional<int32_t> response(uint64_t id) const
    {
      QByteArray key;
      word(key, MESSAGE_TRANSACTION_RESPONSE);
      id64(key, id);
      const qsizetype at = nodeSync.indexOf(key);
      if (at < 0 || at + key.size() + 4 > nodeSync.size())
        return std::nullopt;
      int32_t result = 0;
      std::memcpy(&result, nodeSync.constData() + at + key.size(), 4);
      return result;
    }
    QByteArray nodeSync;
  };

  /// A started file-mode server with the installation's folder-tree types,
  /// one user with a home folder, and that user's client subscribed to the
  /// index, which names the root and `folder` by ids of its own.
  struct IndexClient
  {
    QTemporaryDir dir;
    std::shared_ptr<TandelServer> server;
    User user;
    std::shared_ptr<Brisko::TransportManagerThreadToThread> clientEnd, serverEnd;
    std::shared_ptr<ServerToClientConnection> connection;
    std::shared_ptr<ServerDocumentConnection> documentConnection;
    Inbox inbox;
    uint64_t nextTransaction = 1;

    IndexClient()
    {
      TandelBench::prepareProcess();
      TandelServer::installStreamReceivers();
      Settings settings = TandelBench::fileModeSettings(dir);
      settings.setDocumentTypeDirectory(settings.documentTypeDirectories().join(QLatin1Char(';')) +
                                        QStringLiteral(";wideshare:server"));
      server = TandelServer::create(settings, {});
      if (!server->start())
      {
        server.reset();
        return;
      }
      auto ready = server->serverIndex()->whenReady();
      UserFields fields;
      fields.fullName = QStringLiteral("Bench Owner");
      fields.email = QStringLiteral("owner@example.com");
      auto created = server->userManager()->createUser(fields);
      if (!folderTreeSettle(ready) || !folderTreeSettle(created))
      {
        server.reset();
        return;
      }
      user = created.value();
      auto listed = server->userManager()->listUsers();
      (void)folderTreeSettle(listed);
      if (!folderTreePumpUntil([&] { return index().homeFolder(user.id) != nullptr; }))
        server.reset();
    }

    ~IndexClient()
    {
      documentConnection.reset();
      if (connection)
        connection->close();
      if (server)
        server->stop();
    }

    IndexClient(const IndexClient&) = delete;
    IndexClient& operator=(const IndexClient&) = delete;

    ServerIndex& index() const { return *server->serverIndex(); }

    /// Connects the client and subscribes it to the index; `folder` gets
    /// the client's id `FolderReadId`.
    bool open(const std::shared_ptr<ServerNode>& folder)
    {
      clientEnd = Brisko::TransportManagerThreadToThread::create("bench-client");
      serverEnd = Brisko::TransportManagerThreadToThread::create("bench-server");
      clientEnd->setPeer(serverEnd);
      clientEnd->setAllReceivers(&inbox);
      auto handshake =
        std::make_shared<ServerHandShakeHandler>(server, serverEnd, TandelServer::newConnectionId(), false);
      handshake->setDeadlineMs(0);
      (void)handshake->selectProtocol("3.2.0");
      handshake->migrationListsReceived({{"fabrel", 1}, {"server_indexes", 1}, {"tessary_data_model", 1}});
      connection = ServerToClientConnection::create(server, serverEnd, handshake, handshake->connectionId(), user);
      const auto handler = std::dynamic_pointer_cast<ServerNodeSyncHandler>(
        connection->receiver(ServerToClientConnection::STREAM_NODE_SYNC));
      if (!handler)
        return false;
      const auto document = index().document();
      connection->documents().add(IndexWire, document->documentId(), document);
      documentConnection = handler->addDocumentConnection(IndexWire, false);
      document->sendDocumentToNewSubscriber(documentConnection.get());
      QByteArray bind;
      word(bind, MESSAGE_DOCUMENT_CONNECTION_ACTIVE);
      word(bind, IndexWire);
      introduce(bind, MESSAGE_NODE_INTRODUCE_ROOT, document->rootNode()->guid(), RootReadId, 0,
                document->rootNode()->typeName(), "");
      introduce(bind, MESSAGE_NODE_INTRODUCE, folder->guid(), FolderReadId, 0, folder->typeName(), folder->name());
      word(bind, MESSAGE_DOCUMENT_END);
      const int before = int(inbox.nodeSync.size());
      if (!clientEnd->addDataToWriteStream(2, bind))
        return false;
      QByteArray end;
      word(end, MESSAGE_DOCUMENT_END);
      // The server answers the document end: everything before it is read.
      return folderTreePumpUntil([&] { return inbox.nodeSync.indexOf(end, before) >= 0; });
    }

    /// The client's id for an attribute, bound as its introduction would.
    void bind(uint32_t readId, const std::shared_ptr<ServerAttribute>& attribute) const
    {
      (void)documentConnection->attributeIds().addItemByReadId(readId, attribute->id(), attribute);
    }

    /// Sends the transaction and waits for its response; its result.
    std::optional<int32_t> run(const QByteArray& body,
                               const std::vector<std::pair<QByteArray, QByteArray>>& endValues = {})
    {
      const uint64_t id = nextTransaction++;
      inbox.nodeSync.clear();
      if (!clientEnd->addDataToWriteStream(2, transaction(id, body, endValues)))
        return std::nullopt;
      if (!folderTreePumpUntil([&] { return inbox.response(id).has_value(); }))
        return std::nullopt;
      return inbox.response(id);
    }

    /// A canvas document (registered, not stored) and its entry under `folder`.
    std::shared_ptr<ServerNode> addCanvas(const std::shared_ptr<ServerNode>& folder, const QString& name,
                                          const ServerDocumentPassword* password = nullptr)
    {
      auto document = ServerDocument::create(*server->typeRegistry(), server);
      document->setDocumentName(name);
      document->setDocumentType("zorv-tessary");
      document->setDocumentId(generateUuid());
      document->setDocumentState(DocumentStateActiveAutosave);
      const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
      document->setCreatedTimestamp(now);
      document->setModifiedTimestamp(now);
      auto root = std::make_shared<ServerNode>(document.get());
      root->setTypeName("tessary_shared_canvas");
      root->setGuid(generateUuid());
      root->setName(root->guid());
      document->setRootNode(root);
      document->setHasDefinedRootNode(true);
      if (password)
        document->passwords().setPassword(*password, DocumentPasswordMain);
      if (!server->documents()->addDocument(document, false))
        return nullptr;
      auto entry = std::make_shared<ServerNode>(index().document().get());
      entry->setTypeName("canvas_document");
      entry->setGuid(generateUuid());
      entry->setName(entry->guid());
      entry->setStringAttributeValue("canvas-id", QString::fromUtf8(document->documentId()));
      entry->setStringAttributeValue("canvas-name", name);
      entry->setStringAttributeValue("preview", QString());
      entry->setIntAttributeValue("owner", user.id);
      entry->setStringAttributeValue("link-permission", QStringLiteral("None"));
      folder->addChildNode(entry, false);
      return entry;
    }

    std::shared_ptr<ServerNode> addFolder(const std::shared_ptr<ServerNode>& parent, const QString& name)
    {
      auto folder = ServerIndex::makeFolderNode(*index().document(), QByteArray(), name, user.id);
      parent->addChildNode(folder, false);
      return folder;
    }
  };

  constexpr uint32_t NameReadId = 100;
  constexpr uint32_t PreviewReadId = 101;

  /// A folder of 10,000 canvases in the user's home, the client subscribed,
  /// the name and preview of the middle canvas bound.
  std::unique_ptr<IndexClient> largeFolder(benchmark::State& state, std::shared_ptr<ServerNode>& target)
  {
    auto host = std::make_unique<IndexClient>();
    if (!host->server)
    {
      state.SkipWithError("the server did not start");
      return nullptr;
    }
    const auto folder = host->addFolder(host->index().homeFolder(host->user.id), QStringLiteral("Large"));
    for (int i = 0; i < LargeFolderCanvases; ++i)
    {
      auto entry = host->addCanvas(folder, QStringLiteral("Canvas %1").arg(i));
      if (!entry)
      {
        state.SkipWithError("a canvas was refused");
        return nullptr;
      }
      if (i == LargeFolderCanvases / 2)
        target = entry;
    }
    if (!host->open(folder))
    {
      state.SkipWithError("the client did not subscribe");
      return nullptr;
    }
    host->bind(NameReadId, target->childAttribute("canvas-name"));
    host->bind(PreviewReadId, target->childAttribute("preview"));
    return host;
  }

  QByteArray simpleChange(uint32_t readId, const QString& value)
  {
    QByteArray out;
    word(out, MESSAGE_ATTRIBUTE_SIMPLE_CHANGE);
    word(out, readId);
    text(out, textValue(value));
    return out;
  }

  /// Renames the middle canvas of the large folder to a new free name.
  void canvasRenameInLargeFolder(benchmark::State& state)
  {
    std::shared_ptr<ServerNode> target;
    const auto host = largeFolder(state, target);
    if (!host)
      return;
    int64_t n = 0;
    for (auto _ : state)
    {
      if (host->run(simpleChange(NameReadId, QStringLiteral("Renamed %1").arg(++n))) != 0)
      {
        state.SkipWithError("the rename was refused");
        return;
      }
    }
    state.counters["siblings"] = LargeFolderCanvases;
  }
  BENCHMARK(canvasRenameInLargeFolder)->Unit(benchmark::kMicrosecond);

  /// Creates a canvas with a name of its own in the large folder: the entry,
  /// its new document (registered and stored) and the name rule.
  void canvasCreateInLargeFolder(benchmark::State& state)
  {
    std::shared_ptr<ServerNode> target;
    const auto host = largeFolder(state, target);
    if (!host)
      return;
    uint32_t readId = 1000;
    int64_t n = 0;
    for (auto _ : state)
    {
      const QByteArray guid = generateUuid();
      const uint32_t node = readId++;
      QByteArray body;
      introduce(body, MESSAGE_NODE_INTRODUCE, guid, node, FolderReadId, "canvas_document", guid);
      word(body, MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE);
      word(body, readId++);
      word(body, node);
      word(body, 35); // text
      text(body, "canvas-name");
      text(body, textValue(QStringLiteral("Created %1").arg(++n)));
      if (host->run(body) != 0)
      {
        state.SkipWithError("the creation was refused");
        return;
      }
    }
    state.counters["siblings"] = LargeFolderCanvases;
  }
  BENCHMARK(canvasCreateInLargeFolder)->Unit(benchmark::kMicrosecond);

  /// The comparison: a plain attribute change of a canvas entry in the same
  /// folder, the same transaction path without a name rule.
  void plainAttributeChangeInLargeFolder(benchmark::State& state)
  {
    std::shared_ptr<ServerNode> target;
    const auto host = largeFolder(state, target);
    if (!host)
      return;
    int64_t n = 0;
    for (auto _ : state)
    {
      if (host->run(simpleChange(PreviewReadId, QStringLiteral("%1").arg(++n, 40, 16, QLatin1Char('0')))) != 0)
      {
        state.SkipWithError("the change was refused");
        return;
      }
    }
    state.counters["siblings"] = LargeFolderCanvases;
  }
  BENCHMARK(plainAttributeChangeInLargeFolder)->Unit(benchmark::kMicrosecond);

  constexpr int DeleteRounds = 5;

  /// Deletes a folder of 100 canvases that share one owner password, the
  /// password of each in the end message; one folder per iteration, all
  /// made before the client subscribes (so it knows them).
  void deleteProtectedFolder(benchmark::State& state)
  {
    IndexClient host;
    if (!host.server)
    {
      state.SkipWithError("the server did not start");
      return;
    }
    const auto home = host.index().homeFolder(host.user.id);
    ServerDocumentPassword password;
    password.setPassword(QStringLiteral("s3cret"));
    struct Round
    {
      std::shared_ptr<ServerNode> folder;
      std::vector<std::pair<QByteArray, QByteArray>> endValues;
    };
    std::vector<Round> rounds;
    for (int round = 0; round < DeleteRounds; ++round)
    {
      Round next{host.addFolder(home, QStringLiteral("Protected %1").arg(round)), {}};
      for (int i = 0; i < ProtectedCanvases; ++i)
      {
        const auto entry = host.addCanvas(next.folder, QStringLiteral("Locked %1").arg(i), &password);
        next.endValues.emplace_back(entry->stringAttributeValue("canvas-id").value_or(QString()).toUtf8(), "s3cret");
      }
      rounds.push_back(std::move(next));
    }
    if (!host.open(home))
    {
      state.SkipWithError("the client did not subscribe");
      return;
    }
    size_t round = 0;
    for (auto _ : state)
    {
      const Round& next = rounds.at(round++);
      QByteArray body;
      word(body, MESSAGE_NODE_DELETE_BY_GUID);
      text(body, next.folder->guid());
      word(body, 0);
      const std::optional<int32_t> result = host.run(body, next.endValues);
      if (result != 0 || next.folder->parent())
      {
        state.SkipWithError(result ? "the deletion was refused" : "no response");
        return;
      }
    }
    state.counters["canvases"] = ProtectedCanvases;
    state.counters["bcrypt_cost"] = ServerDocumentPassword::hashComplexity();
  }
  BENCHMARK(deleteProtectedFolder)->Unit(benchmark::kMillisecond)->Iterations(DeleteRounds);

  /// The comparison: one password checked against its hash.
  void oneBcryptCheck(benchmark::State& state)
  {
    ServerDocumentPassword password;
    password.setPassword(QStringLiteral("s3cret"));
    for (auto _ : state)
      benchmark::DoNotOptimize(password.passwordMatches(QStringLiteral("s3cret")));
    state.counters["bcrypt_cost"] = ServerDocumentPassword::hashComplexity();
  }
  BENCHMARK(oneBcryptCheck)->Unit(benchmark::kMillisecond);

  TandelBench::BenchCluster& folderTreeCluster()
  {
    static TandelBench::BenchCluster running;
    return running;
  }

  constexpr int AuditRows = 1000000;
  constexpr uint32_t DeepCursor = 500000;
  constexpr int32_t FilterAuthor = 1007;

  /// A server on the cluster whose audit log holds `AuditRows` rows by 50
  /// authors; the rows stay in the cluster's schema for the next benchmark.
  struct AuditHost
  {
    QTemporaryDir folder;
    Settings settings;
    std::shared_ptr<TandelServer> server;

    AuditHost()
    {
      TandelBench::prepareProcess();
      if (!folderTreeCluster().running)
        return;
      settings = TandelBench::fileModeSettings(folder);
      const Settings& pg = folderTreeCluster().settings;
      settings.setSqlEnabled(true);
      settings.setJsonStorageEnabled(false);
      settings.setSqlHost(pg.sqlHost());
      settings.setSqlPort(pg.sqlPort());
      settings.setSqlUserName(pg.sqlUserName());
      settings.setSqlPassword(pg.sqlPassword());
      settings.setSqlDatabaseName(pg.sqlDatabaseName());
      settings.setSqlSchemaName(QStringLiteral("folder_tree_bench"));
      settings.setDocumentTypeDirectory(settings.documentTypeDirectories().join(QLatin1Char(';')) +
                                        QStringLiteral(";wideshare:server"));
      auto started = TandelServer::create(settings, TandelTest::withDocumentTablesForTest({}));
      if (!started->start() || !folderTreePumpUntil([&] { return started->isReady(); }))
        return;
      Async::Promise<bool> promise;
      auto filled = promise.getFuture();
      SqlConnection* sql = started->sqlConnection().get();
      sql->add([sql, promise = std::move(promise)]() mutable {
        QSqlQuery query(sql->db());
        if (query.exec("SELECT count(*) FROM audit_logs") && query.next() && query.value(0).toInt() == AuditRows)
        {
          promise.setValue(true);
          return;
        }
        promise.setValue(query.exec("TRUNCATE audit_logs RESTART IDENTITY") &&
                         query.exec(QStringLiteral("INSERT INTO audit_logs (target_type, target_id, ip_address, "
                                                   "user_id, action, details) SELECT 'canvas', md5(i::text), "
                                                   "'127.0.0.1', 1000 + i % 50, 'Move resource', '{}' FROM "
                                                   "generate_series(1, %1) AS i")
                                      .arg(AuditRows)) &&
                         query.exec("ANALYZE audit_logs"));
      });
      if (std::move(filled).get(std::chrono::seconds(600)))
        server = std::move(started);
      else
        started->stop();
    }
    ~AuditHost()
    {
      if (server)
        server->stop();
    }
    AuditHost(const AuditHost&) = delete;
    AuditHost& operator=(const AuditHost&) = delete;
  };

  /// Argument 0: the page alone; 1: the page of one of 50 authors.
  void auditDeepPage(benchmark::State& state)
  {
    AuditHost host;
    if (!host.server)
    {
      state.SkipWithError("no PostgreSQL cluster");
      return;
    }
    const AuditLog log(host.server->sqlConnection());
    AuditLog::Query query;
    if (state.range(0) == 1)
      query.authorId = FilterAuthor;
    const AuditLog::Pagination page{1000, DeepCursor};
    for (auto _ : state)
    {
      auto read = log.select(query, page);
      if (!folderTreeSettle(read) || read.value().events.size() != 1000)
      {
        state.SkipWithError("the page did not come");
        return;
      }
    }
    state.counters["rows"] = AuditRows;
  }
  BENCHMARK(auditDeepPage)->ArgName("author")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

  /// The same SELECT by `psql`, its output thrown away.
  void psqlDeepPage(benchmark::State& state)
  {
    AuditHost host;
    if (!host.server)
    {
      state.SkipWithError("no PostgreSQL cluster");
      return;
    }
    const Settings& settings = host.settings;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGPASSWORD"), settings.sqlPassword());
    const QString author = state.range(0) == 1 ? QStringLiteral("user_id = %1 AND ").arg(FilterAuthor) : QString();
    // Argument 2: "SELECT 1", what starting psql and signing in cost alone.
    const QString select =
      state.range(0) == 2
        ? QStringLiteral("SELECT 1")
        : QStringLiteral("SELECT id, created, target_type, target_id, ip_address, user_id, action, details FROM "
                         "folder_tree_bench.audit_logs WHERE %1id <= %2 ORDER BY id DESC LIMIT 1001")
            .arg(author)
            .arg(DeepCursor);
    const QStringList arguments = {
      QStringLiteral("-h"), settings.sqlHost(),     QStringLiteral("-p"), QString::number(settings.sqlPort()),
      QStringLiteral("-U"), settings.sqlUserName(), QStringLiteral("-d"), settings.sqlDatabaseName(),
      QStringLiteral("-q"), QStringLiteral("-A"),   QStringLiteral("-c"), select};
    for (auto _ : state)
    {
      QProcess psql;
      psql.setProcessEnvironment(environment);
      psql.setStandardOutputFile(QProcess::nullDevice());
      psql.start(QStringLiteral("psql"), arguments);
      if (!psql.waitForFinished(600000) || psql.exitCode() != 0)
      {
        state.SkipWithError("psql failed");
        return;
      }
    }
    state.counters["rows"] = AuditRows;
  }
  BENCHMARK(psqlDeepPage)->ArgName("author")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
} // namespace
