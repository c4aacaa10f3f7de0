// CanvasContentBench.cpp - the canvas content over REST beside the engine's
// own clients, in one process run on one engine server (file mode) with its
// REST front end on a loopback port:
//  - BM_CanvasList/N: a canvas of N notes (1k, 10k, 50k): the item list
//    through "widgets" with the canvas model open (warm) and after the model
//    was collected (cold, the model opens the canvas again), its bytes, and
//    the first answer of a streamed subscription, beside a fresh native
//    engine client subscribing to the same canvas until it is complete.
//  - BM_ChangeFanOut: 100 REST streams of one note and 100 native clients of
//    the same canvas; one change of the note's text at a time, the delay
//    until each receiver has it (p50, p99 over all receivers and rounds).
// Every figure is reported beside its comparison as a counter, with the
// ratios REST / native.
//
// Run by hand (CI does not run it):
//   build/bin/CalloryBench --benchmark_filter='CanvasList|ChangeFanOut'
// Settings from the environment: ZORV_BENCH_FANOUT (receivers per side,
// default 100), ZORV_BENCH_FANOUT_ROUNDS (changes, default 20),
// ZORV_BENCH_LIST_ROUNDS (requests per figure, default 5).
#include "BenchServerSettings.hpp"
#include "CalloryBenchNet.hpp"
#include "CalloryBenchServer.hpp"
#include "CalloryBenchSupport.hpp"

#include <Callory/core/Callory.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/migrations/MigrationLists.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <Attrix/AttributeTuple.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
  using CalloryBench::envInt;
  using CalloryBench::freeLoopbackPort;
  using Clock = std::chrono::steady_clock;


  // Converting to a double duration keeps the fraction that an integer millisecond count would cut
  // off: 1500 microseconds give 1.5.
  double millisecondsBetween(Clock::time_point from, Clock::time_point to)
  {
    return std::chrono::duration<double, std::milli>(to - from).count();
  }

  /// The value below which `fraction` of the sorted `values` lie.
  double percentile(std::vector<double> values, double fraction)
  {
    // An empty set gives 0 instead of an index out of range; without this line values.size() - 1
    // would wrap around.
    if (values.empty())
      return 0;
    // The vector is a by-value copy, so sorting leaves the caller's order of measurement alone.
    std::sort(values.begin(), values.end());
    // Picks the nearest rank and does not interpolate. Five values at 0.5 give 0.5 * 4 + 0.5 =
    // 2.5, cut to index 2, the middle one; 2000 values at 0.99 give 1979.51, cut to index 1979.
    // The min keeps a fraction of 1 or more on the last value.
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
    return values[index];
  }

  // With an even count this is the upper of the two middle values, not their mean: four values
  // give 1.5 + 0.5 = 2, the third one.
  double median(const std::vector<double>& values) { return percentile(values, 0.5); }


  /// A connected loopback socket, or -1.
  int connectTo(uint16_t port)
  {
    // The socket stays in blocking mode, and on success the caller owns it and has to close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
      ::close(fd);
      return -1;
    }
    // Turns off Nagle's algorithm, so that a small request goes out at once and no sending delay
    // slips into the measured times.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }

  // Returns true only when the last byte was handed to the kernel. A false result can leave part
  // of the text sent, so the connection is of no further use for a request.
  bool sendAll(int fd, const QByteArray& bytes)
  {
    qsizetype sent = 0;
    while (sent < bytes.size())
    {
      // send may take fewer bytes than offered, hence the offset and the loop. MSG_NOSIGNAL turns
      // a connection closed by the peer into an error return; the default SIGPIPE would end the
      // whole benchmark process.
      const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += n;
    }
    return true;
  }

  /// Reads one HTTP answer as it arrives: the head, then the body with any
  /// chunked framing removed, split into lines for streams.
  class HttpReader
  {
  public:
    // The pieces may be cut anywhere, even inside a header or a chunk size. What can't be parsed
    // yet stays in m_raw and is looked at again with the next piece.
    void feed(const char* data, size_t size)
    {
      m_raw.append(data, qsizetype(size));
      if (!m_headDone)
      {
        const qsizetype end = m_raw.indexOf("\r\n\r\n");
        if (end < 0)
          return;
        // Header names are case-insensitive in HTTP, so the head is lowered once and then searched
        // in lower case; the digits of the status are not affected.
        const QByteArray head = m_raw.left(end).toLower();
        // A first line "http/1.1 200 ok" splits at the blanks into three parts, and part 1 is the
        // status 200. A line without a second part leaves the status 0, which the callers' check
        // for 200 rejects.
        const QList<QByteArray> statusLine = head.left(head.indexOf("\r\n")).split(' ');
        m_status = statusLine.size() >= 2 ? statusLine[1].toInt() : 0;
        m_chunked = head.contains("transfer-encoding: chunked");
        // Drops the head together with its four closing bytes, so that m_raw starts at the first
        // byte of the body, which may have come in the same piece.
        m_raw.remove(0, end + 4);
        m_headDone = true;
      }
      // Without chunks the reader can't tell where the body ends: m_ended stays false and the
      // caller reads until the server closes the connection.
      if (!m_chunked)
      {
        m_body += m_raw;
        m_raw.clear();
        return;
      }
      for (;;)
      {
        // One piece can bring several chunks, or only part of one, so the loop takes whole chunks
        // until the rest is too short.
        const qsizetype lineEnd = m_raw.indexOf("\r\n");
        if (lineEnd < 0)
          return;
        bool ok = false;
        const qsizetype size = m_raw.left(lineEnd).trimmed().toLongLong(&ok, 16);
        // A chunk is taken only when its size line, its data and both line ends are there. For
        // "5\r\nhello\r\n" lineEnd is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed; with 9 of them
        // nothing is removed and the next call tries again.
        if (!ok || m_raw.size() < lineEnd + 2 + size + 2)
          return;
        // The chunk of size 0 marks the end of the body. It runs through the two lines below as
        // well, adding nothing and removing its own five bytes "0\r\n\r\n".
        if (size == 0)
          m_ended = true;
        m_body += m_raw.mid(lineEnd + 2, size);
        m_raw.remove(0, lineEnd + 2 + size + 2);
      }
    }

    /// The complete non-empty lines of the body that were not taken yet.
    std::vector<QByteArray> takeLines()
    {
      // Taking lines removes them from m_body, so body() afterwards holds only the unfinished
      // rest. A caller therefore uses either this method, as the streams do, or body(), as fetch
      // does.
      std::vector<QByteArray> lines;
      for (qsizetype end = m_body.indexOf('\n'); end >= 0; end = m_body.indexOf('\n'))
      {
        // trimmed() also removes a carriage return before the line feed, and a line of white space
        // alone becomes empty and is not counted. From "a\n\nb" the caller gets "a", while "b"
        // waits for its line feed.
        const QByteArray line = m_body.left(end).trimmed();
        m_body.remove(0, end + 1);
        if (!line.isEmpty())
          lines.push_back(line);
      }
      return lines;
    }

    [[nodiscard]] int status() const { return m_status; }
    [[nodiscard]] const QByteArray& body() const { return m_body; }
    // Becomes true for chunked answers only; see feed().
    [[nodiscard]] bool ended() const { return m_ended; }

  private:
    QByteArray m_raw;
    QByteArray m_body;
    bool m_headDone = false;
    bool m_chunked = false;
    bool m_ended = false;
    int m_status = 0;
  };

  // With `close` the server is asked to close after the answer, which fetch needs to find the end
  // of a body sent without chunks. Streams leave it out, because their connection has to stay open
  // for later notices.
  QByteArray requestText(const QByteArray& path, const QByteArray& token, bool close)
  {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nPrivate-Token: " + token +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
  }

  /// One engine client of the owner on an in-process pair: its own
  /// connection manager and asset store.
  struct NativeClient
  {
    // Members are destroyed in reverse order, so the manager outlives the connection and the
    // canvas declared after it.
    std::shared_ptr<Tandel::ConnectionManager> manager;
    std::shared_ptr<Tandel::ClientToServerConnection> connection;
    std::shared_ptr<Tandel::DocumentConnection> canvas;
    // Set by the fan-out's listener together with `changes`. Both are plain fields without a lock,
    // so the listener has to run on the thread that reads them.
    Clock::time_point changedAt;
    int changes = 0;

    ~NativeClient()
    {
      // The replica is let go before its connection is closed.
      canvas.reset();
      if (connection)
        connection->close();
    }
  };

  struct CanvasContentBench
  {
    // Declared first and so destroyed last: the engine server's settings and the clients' stores
    // use this folder, which is deleted with the object.
    QTemporaryDir folder;
    std::shared_ptr<Tandel::TandelServer> server;
    // Built on a reference to *server, so it stands after `server` and is destroyed before it.
    std::unique_ptr<Callory::Callory> callory;
    QByteArray token;
    int32_t ownerId = 0;
    uint16_t restPort = 0;
    // Numbers the store folders, so that no two clients share one.
    int clientCount = 0;
    std::unique_ptr<NativeClient> writer;
    // Canvas ids by note count. An entry is made only once the last batch is committed, so a
    // canvas that failed half way is not handed out later.
    std::map<int, QByteArray> canvases;
    bool ready = false;

    static CanvasContentBench& instance()
    {
      // Built on the first call and shared by both benchmarks, so the server, the user and the
      // canvases are set up once per process. A failed set-up is not tried again.
      static CanvasContentBench bench;
      return bench;
    }

    CanvasContentBench()
    {
      // Has to come before setUp, which pumps Qt events and needs the application object made
      // here.
      CalloryBench::prepareProcess();
      ready = setUp();
    }

    ~CanvasContentBench()
    {
      // The writer leaves while the server and the event loop still work.
      writer.reset();
      if (callory)
        callory->stop();
      // The condition never holds, so this simply handles events for 200 ms, giving what stop()
      // set off time to finish before the REST object is deleted.
      pump([] { return false; }, 200);
      callory.reset();
    }

    bool fail(const char* what)
    {
      // Returns false in every case, so that setUp can report and leave in one statement.
      fprintf(stderr, "CanvasContentBench: %s\n", what);
      return false;
    }

    bool setUp()
    {
      Tandel::Settings settings = TandelBench::fileModeSettings(folder);
      // Adds one entry to the directories already set. The setter takes a single text joined by
      // semicolons, so the existing list is read and written back with the new entry at its end.
      settings.setDocumentTypeDirectory(
        (settings.documentTypeDirectories() << QStringLiteral("wideshare:server")).join(QLatin1Char(';')));
      // The result is null on success and otherwise the text of the failure. The lambda is needed
      // because pump is a member with a second, defaulted parameter, while the helper expects a
      // callable with the condition alone.
      if (const char* failed = CalloryBench::startRestServer(
            settings, [this](const std::function<bool()>& done) { return pump(done); }, server, callory, restPort))
        return fail(failed);
      Tandel::UserFields fields;
      fields.fullName = QStringLiteral("Bench Owner");
      fields.email = QStringLiteral("owner@example.com");
      fields.approved = true;
      fields.needEmailConfirmation = false;
      auto made = server->userManager()->createUser(fields);
      // isReady() only says that the future has finished; hasValue() tells success from failure,
      // and both are needed before the value is taken.
      if (!pump([&] { return made.isReady(); }) || !made.hasValue())
        return fail("no user");
      const Tandel::User user = std::move(made).value();
      ownerId = user.id;
      auto api = server->authHandler()->createApiToken(QStringLiteral("bench"), user,
                                                       Tandel::ActingUser(user, QByteArray("127.0.0.1")));
      if (!pump([&] { return api.isReady(); }) || !api.hasValue())
        return fail("no token");
      // This one token serves both sides: the REST requests send it in their header and the native
      // clients pass it to openConnection. It must therefore be set before connectClient runs
      // below.
      token = std::move(api).value().plainToken.toUtf8();
      writer = connectClient();
      return writer != nullptr || fail("the writer's engine client did not connect");
    }

    std::unique_ptr<NativeClient> connectClient()
    {
      // The client is held by a unique_ptr from the start, so a failed connection is closed and
      // released by its destructor on the early return.
      auto client = std::make_unique<NativeClient>();
      const QString storePath = folder.filePath(QStringLiteral("client-store-%1").arg(++clientCount));
      QDir().mkpath(storePath);
      client->manager = std::make_shared<Tandel::ConnectionManager>(
        Tandel::AssetStorage::create(storePath, nullptr),
        Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString())));
      Fabrel::registerTypes(client->manager->typeRegistry());
      client->manager->setElementFactory(Fabrel::SharedCanvas::documentType(), Fabrel::SharedCanvas::elementFactory());
      auto clientEnd = Brisko::TransportManagerThreadToThread::create("bench-client");
      auto serverEnd = Brisko::TransportManagerThreadToThread::create("bench-server");
      // The two ends are joined before the server gets its end and the client opens a connection
      // on the other.
      clientEnd->setPeer(serverEnd);
      server->connectTransport(serverEnd);
      client->connection = client->manager->openConnection(clientEnd, true, false, QString::fromUtf8(token));
      // The client's manager is updated on each pass before its state is read, while pump keeps
      // the server in the same thread going. A null result stands for no connection or a timeout.
      if (!client->connection || !pump([&] {
            client->manager->update();
            return client->connection->state() == Tandel::ConnectionStateConnected;
          }))
        return nullptr;
      return client;
    }

    /// Opens `canvasId` on `client` until complete; false on failure.
    bool subscribe(NativeClient& client, const QByteArray& canvasId)
    {
      // Completes in two steps: the future delivers the connection to the document, then the
      // content has to arrive until isComplete() holds. Each step has its own timeout of pump's
      // default 120 seconds.
      auto subscribed = client.connection->subscribeCanvas(canvasId);
      if (!pump([&] {
            client.manager->update();
            return subscribed.isReady();
          }) ||
          !subscribed.hasValue())
        return false;
      // Replaces the canvas the client held before, so a client refers to the canvas it subscribed
      // to last.
      client.canvas = subscribed.value();
      return pump([&] {
        client.manager->update();
        return client.canvas->isComplete();
      });
    }

    QByteArray addCanvas(const QString& name)
    {
      using namespace Tandel;
      // Builds a document with nothing but a root node, registers it with the server's documents
      // and then enters it in the folder tree. The id comes back only if both worked, otherwise an
      // empty one.
      const QByteArray type = Fabrel::SharedCanvas::documentType();
      auto document = ServerDocument::create(*server->typeRegistry(), server);
      document->setDocumentName(name);
      document->setDocumentType(type);
      document->setDocumentVersion(JSONStorageDocument::currentJSONVersion(type));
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
      if (!server->documents()->addDocument(document, true))
        return {};
      ActingUser owner;
      // Only the id of the acting user is filled in; the entry is created with
      // SkipPermissionCheck.
      owner.user.id = ownerId;
      const auto home = server->serverIndex()->homeFolder(ownerId);
      auto entry = server->serverIndex()->createCanvasDocument(document, owner, home ? home->guid() : QByteArray(),
                                                               ServerIndex::SkipPermissionCheck);
      return entry.hasValue() ? document->documentId() : QByteArray();
    }

    /// A canvas of `count` notes added by the writer in transactions of 500
    /// (made once per count); the writer keeps it open. Empty on failure.
    QByteArray canvasOf(int count)
    {
      // A known count returns at once without subscribing the writer again. writer->canvas is thus
      // the canvas made last, which matters to a benchmark that goes on to write through it.
      if (auto known = canvases.find(count); known != canvases.end())
        return known->second;
      const QByteArray id = addCanvas(QStringLiteral("Bench canvas %1").arg(count));
      if (id.isEmpty() || !subscribe(*writer, id))
        return {};
      // `done` is advanced by the inner loop, so the last batch may be smaller: 1200 notes go out
      // as 500, 500 and 200.
      for (int done = 0; done < count;)
      {
        // Declared outside the block so that it outlives the transaction, which is gone before the
        // wait below starts.
        Async::Future<Async::Unit> committed = Async::makeFuture();
        {
          Tandel::NodeTransaction transaction(*writer->canvas);
          for (int i = 0; i < 500 && done < count; ++i, ++done)
          {
            auto* note = new Fabrel::Note();
            note->initName();
            note->text() = QStringLiteral("Note %1 of the bench canvas").arg(done);
            // Lays the notes out in rows of 100 at a distance of 320: note 250 is in column 50 of
            // row 2, at x = 16000 and y = 640.
            note->location() = Geomi::Vector2T<float>(float(done % 100) * 320.0f, float(done / 100) * 320.0f);
            transaction.addNode(*note, writer->canvas->documentRoot());
          }
          committed = transaction.commit();
        }
        // The next batch starts only after this one is confirmed. The limit of 300000 ms holds for
        // one batch, not for the whole canvas.
        if (!pump(
              [&] {
                writer->manager->update();
                return committed.isReady();
              },
              300000) ||
            !committed.hasValue())
          return {};
      }
      canvases[count] = id;
      return id;
    }

    // The engine server, the REST object and the native clients live on this thread, so waiting
    // has to mean handling events; a blocking wait here would stop the very work it waits for. A
    // condition that never holds turns the call into a pause of `timeoutMs` with events handled.
    bool pump(const std::function<bool()>& done, int timeoutMs = 120000)
    {
      QElapsedTimer timer;
      timer.start();
      // The condition is tested before the time, so one that already holds succeeds even with a
      // timeout of 0.
      while (!done())
      {
        if (timer.elapsed() > timeoutMs)
          return false;
        // Handles pending events for at most about 2 ms, then the condition is tested again. It
        // returns early when none are left, so the loop keeps polling instead of sleeping.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      }
      return true;
    }

    /// One GET answered in full (its connection closed by the server after
    /// the answer): status, body bytes and the time to the last byte. The
    /// request runs on a thread of its own while this thread keeps the
    /// engine and the REST object working.
    struct Fetched
    {
      // Stays 0 when no connection or no readable head was had, so a caller checking for 200
      // catches that too.
      int status = 0;
      qsizetype bytes = 0;
      double milliseconds = 0;
    };

    Fetched fetch(const QByteArray& path)
    {
      std::atomic<bool> done{false};
      Fetched result;
      std::thread thread([&] {
        // The clock starts before the connection is made, so the figure includes connecting and
        // sending.
        const Clock::time_point start = Clock::now();
        const int fd = connectTo(restPort);
        HttpReader reader;
        if (fd >= 0 && sendAll(fd, requestText(path, token, true)))
        {
          char buffer[65536];
          for (;;)
          {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            // 0 means the server closed the connection, which is the regular end of a body without
            // chunks; a negative value is an error and ends the reading as well.
            if (n <= 0)
              break;
            reader.feed(buffer, size_t(n));
            if (reader.ended())
              break;
          }
        }
        result.milliseconds = millisecondsBetween(start, Clock::now());
        result.status = reader.status();
        result.bytes = reader.body().size();
        if (fd >= 0)
          ::close(fd);
        // Set last, after the results are written and the socket is closed.
        done = true;
      });
      // Pumping comes before join, because the request can only be answered while this thread
      // handles events; joining first would leave both threads waiting for each other.
      pump([&] { return done.load(); }, 600000);
      thread.join();
      return result;
    }

    /// The time until the first answer (the whole list) of a streamed
    /// subscription of `path` has arrived; the stream is closed after.
    double streamFirstAnswer(const QByteArray& path)
    {
      std::atomic<bool> done{false};
      double milliseconds = 0;
      std::thread thread([&] {
        const Clock::time_point start = Clock::now();
        const int fd = connectTo(restPort);
        HttpReader reader;
        // The request is sent without "Connection: close", and the thread leaves after the first
        // line instead of waiting for an end of the stream.
        if (fd >= 0 && sendAll(fd, requestText(path, token, false)))
        {
          char buffer[65536];
          for (bool first = false; !first;)
          {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
              break;
            reader.feed(buffer, size_t(n));
            // One feed may bring only part of the list. takeLines() stays empty until the line
            // feed is there, so the time covers the whole first line.
            first = !reader.takeLines().empty();
          }
        }
        milliseconds = millisecondsBetween(start, Clock::now());
        if (fd >= 0)
          ::close(fd);
        done = true;
      });
      pump([&] { return done.load(); }, 600000);
      thread.join();
      // The end of the stream reaches the model through the front end.
      pump([] { return false; }, 20);
      return milliseconds;
    }

    /// A fresh native client subscribing to `canvasId` until complete.
    double nativeSubscribe(const QByteArray& canvasId)
    {
      std::unique_ptr<NativeClient> client = connectClient();
      if (!client)
        return -1;
      // The clock starts once the client is connected, so connecting and logging in are not part
      // of the native figure.
      const Clock::time_point start = Clock::now();
      if (!subscribe(*client, canvasId))
        return -1;
      const double milliseconds = millisecondsBetween(start, Clock::now());
      client.reset();
      // Gives the server 20 ms of events to deal with the closed client before the next
      // measurement starts.
      pump([] { return false; }, 20);
      return milliseconds;
    }
  };

  void BM_CanvasList(benchmark::State& state)
  {
    CanvasContentBench& bench = CanvasContentBench::instance();
    if (!bench.ready)
      return state.SkipWithError("the set-up failed");
    const int count = int(state.range(0));
    const QByteArray canvasId = bench.canvasOf(count);
    if (canvasId.isEmpty())
      return state.SkipWithError("the canvas could not be made");
    const QByteArray list = "/api/v1/canvases/" + canvasId + "/widgets";
    const int rounds = envInt("ZORV_BENCH_LIST_ROUNDS", 5);
    std::vector<double> warm, cold, stream, native;
    qsizetype bytes = 0;
    // Registered with a single iteration; the repetition is the inner loop over `rounds`, whose
    // separate times the medians need.
    for (auto _ : state)
    {
      for (int round = 0; round < rounds; ++round)
      {
        // Cold: no model of the canvas; the REST core opens it again.
        bench.callory->runGC();
        // The order matters: this request follows the collection and has to open the canvas again,
        // while the next one finds the model it left open.
        const CanvasContentBench::Fetched first = bench.fetch(list);
        const CanvasContentBench::Fetched again = bench.fetch(list);
        if (first.status != 200 || again.status != 200)
          return state.SkipWithError("a list was not answered 200");
        cold.push_back(first.milliseconds);
        warm.push_back(again.milliseconds);
        bytes = again.bytes;
        stream.push_back(bench.streamFirstAnswer(list + "?subscribe=true"));
        const double subscribed = bench.nativeSubscribe(canvasId);
        if (subscribed < 0)
          return state.SkipWithError("the native client did not subscribe");
        native.push_back(subscribed);
      }
    }
    // The median keeps a single slow round from moving the figure: with 5 rounds it is the third
    // fastest.
    const double nativeMs = median(native);
    state.counters["items"] = count;
    state.counters["list_bytes"] = double(bytes);
    state.counters["bytes_per_item"] = double(bytes) / double(count);
    state.counters["rest_list_warm_ms"] = median(warm);
    state.counters["rest_list_cold_ms"] = median(cold);
    state.counters["rest_stream_first_ms"] = median(stream);
    state.counters["native_subscribe_ms"] = nativeMs;
    // Above 1 means REST took longer than the native client. A native time of 0 gives the ratio 0
    // instead of a division by zero.
    state.counters["ratio_warm_native"] = nativeMs > 0 ? median(warm) / nativeMs : 0;
    state.counters["ratio_cold_native"] = nativeMs > 0 ? median(cold) / nativeMs : 0;
    state.counters["ratio_stream_native"] = nativeMs > 0 ? median(stream) / nativeMs : 0;
  }
  // One iteration, since the body repeats by itself, and wall-clock time, since the requests run
  // on threads of their own.
  BENCHMARK(BM_CanvasList)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

  /// One REST stream of the fan-out: its socket, reader and the arrival
  /// time of each notice after the first answer.
  struct RestReceiver
  {
    int fd = -1;
    HttpReader reader;
    /// Lines received; written by the reading thread after `arrivals`.
    std::atomic<int> lines{0};
    // Holds notices only, not the first answer, so the notice of round r is at index r - 1.
    std::vector<Clock::time_point> arrivals;
  };

  void BM_ChangeFanOut(benchmark::State& state)
  {
    CanvasContentBench& bench = CanvasContentBench::instance();
    if (!bench.ready)
      return state.SkipWithError("the set-up failed");
    const int receivers = envInt("ZORV_BENCH_FANOUT", 100);
    const int rounds = envInt("ZORV_BENCH_FANOUT_ROUNDS", 20);
    // The list benchmark registers no canvas of 100 notes, so this one is made here and becomes
    // the writer's current canvas, through which the note is found and changed below.
    const QByteArray canvasId = bench.canvasOf(100);
    if (canvasId.isEmpty())
      return state.SkipWithError("the canvas could not be made");
    Fabrel::Note* note = nullptr;
    for (const auto& child : bench.writer->canvas->documentRoot().attributes())
      if ((note = dynamic_cast<Fabrel::Note*>(child.second)))
        break;
    if (!note)
      return state.SkipWithError("no note");
    // The same name finds the note in the native replicas and stands in the path of the REST
    // streams, so both sides watch one note.
    const QByteArray noteId = note->name();

    // The native side: clients of the same canvas, each timing the change
    // of the note's text when its replica has it.
    std::vector<std::unique_ptr<NativeClient>> natives;
    for (int i = 0; i < receivers; ++i)
    {
      std::unique_ptr<NativeClient> client = bench.connectClient();
      if (!client || !bench.subscribe(*client, canvasId))
        return state.SkipWithError("a native client did not subscribe");
      auto* own = dynamic_cast<Fabrel::Note*>(client->canvas->findFirstElementByName(noteId));
      if (!own)
        return state.SkipWithError("a native client lacks the note");
      // The listener keeps this raw pointer. It stays valid when the unique_ptr moves into
      // `natives` and when that vector grows, because the client itself does not move.
      NativeClient* raw = client.get();
      // Added only after the subscription is complete, so loading the canvas is not counted and
      // `changes` equals the number of rounds seen.
      own->text().addListener(
        [raw] {
          raw->changedAt = Clock::now();
          ++raw->changes;
        },
        Attrix::Attribute::CHANGE_ROLE);
      natives.push_back(std::move(client));
    }

    // The REST side: streams of the note, read on one thread.
    std::vector<RestReceiver> rest(static_cast<size_t>(receivers));
    const QByteArray path = "/api/v1/canvases/" + canvasId + "/notes/" + noteId + "?subscribe=true";
    for (RestReceiver& receiver : rest)
    {
      receiver.fd = connectTo(bench.restPort);
      // Room for the expected notices and 16 more, so that push_back on the reading thread doesn't
      // move the elements while the main thread reads finished ones.
      receiver.arrivals.reserve(size_t(rounds) + 16);
      if (receiver.fd < 0 || !sendAll(receiver.fd, requestText(path, bench.token, false)))
        return state.SkipWithError("a stream did not open");
    }
    std::atomic<bool> stop{false};
    std::thread readerThread([&] {
      std::vector<pollfd> polls;
      for (const RestReceiver& receiver : rest)
        polls.push_back(pollfd{receiver.fd, POLLIN, 0});
      char buffer[65536];
      while (!stop.load())
      {
        // Waits at most 20 ms, so the thread notices `stop` soon even when no stream has data.
        if (::poll(polls.data(), polls.size(), 20) <= 0)
          continue;
        // Taken once per poll, before any reading or parsing, so that handling the first streams
        // doesn't add to the times of the later ones.
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < polls.size(); ++i)
        {
          if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
          const ssize_t n = ::recv(polls[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
          if (n <= 0)
          {
            // poll skips negative descriptors, so this stream no longer wakes the loop. The
            // receiver keeps its own copy of the descriptor, which is closed at the end.
            polls[i].fd = -1;
            continue;
          }
          rest[i].reader.feed(buffer, size_t(n));
          for (const QByteArray& line : rest[i].reader.takeLines())
          {
            (void)line;
            // Line 0 is the first answer; each later one a notice.
            if (rest[i].lines.load() > 0)
              rest[i].arrivals.push_back(now);
            // Counted after the time is stored: once the main thread sees the new count, the
            // matching entry of `arrivals` is complete and may be read.
            rest[i].lines.fetch_add(1);
          }
        }
      }
    });
    const auto allFirstAnswers = [&] {
      for (const RestReceiver& receiver : rest)
        if (receiver.lines.load() < 1)
          return false;
      return true;
    };
    // The result is only remembered here. Returning now would destroy a thread that was not
    // joined, which ends the process, so the failure is reported after the clean-up.
    const bool opened = bench.pump(allFirstAnswers, 120000);

    std::vector<double> restDelays, nativeDelays;
    for (auto _ : state)
    {
      if (!opened)
        break;
      for (int round = 1; round <= rounds; ++round)
      {
        // Taken before the transaction is built, so the delays of both sides include making and
        // committing the change.
        const Clock::time_point changed = Clock::now();
        {
          Tandel::NodeTransaction transaction(*bench.writer->canvas);
          // The round number makes the text differ from the one before, so that each round is a
          // real change.
          transaction.setAttributeValue(note->text(), QStringLiteral("Change %1").arg(round));
          (void)transaction.commit();
        }
        // Waits until all receivers have this change before the next one is made, so changes don't
        // overlap. In round 3 a native client needs 3 changes and a stream 4 lines, its first
        // answer included.
        const bool arrived = bench.pump(
          [&] {
            bench.writer->manager->update();
            for (const auto& client : natives)
            {
              client->manager->update();
              if (client->changes < round)
                return false;
            }
            for (const RestReceiver& receiver : rest)
              if (receiver.lines.load() < round + 1)
                return false;
            return true;
          },
          60000);
        // Ends the rounds without adding delays for this one; the size check after the loop then
        // reports it.
        if (!arrived)
          break;
        for (const auto& client : natives)
          nativeDelays.push_back(millisecondsBetween(changed, client->changedAt));
        // Rounds count from 1 and `arrivals` from 0, hence the index round - 1.
        for (const RestReceiver& receiver : rest)
          restDelays.push_back(millisecondsBetween(changed, receiver.arrivals[size_t(round - 1)]));
      }
    }
    // The reading thread has to be finished before the sockets are closed, because it still polls
    // them, and before `rest` is destroyed.
    stop = true;
    readerThread.join();
    for (const RestReceiver& receiver : rest)
      ::close(receiver.fd);
    natives.clear();
    // Handles events for 100 ms, so that the closed streams and clients are dealt with while the
    // shared server lives on.
    bench.pump([] { return false; }, 100);
    if (!opened)
      return state.SkipWithError("not every stream got its first answer");
    // 100 receivers and 20 rounds have to give 2000 delays per side. Fewer mean that a round timed
    // out, and percentiles over the rest would hide the missing receivers.
    if (restDelays.size() != size_t(receivers * rounds) || nativeDelays.size() != size_t(receivers * rounds))
      return state.SkipWithError("not every receiver got every change");
    state.counters["receivers"] = receivers;
    state.counters["rounds"] = rounds;
    // Percentiles are taken over all receivers and rounds together, so one slow receiver shows in
    // the p99 long before it shows in the p50.
    state.counters["rest_p50_ms"] = percentile(restDelays, 0.5);
    state.counters["rest_p99_ms"] = percentile(restDelays, 0.99);
    state.counters["native_p50_ms"] = percentile(nativeDelays, 0.5);
    state.counters["native_p99_ms"] = percentile(nativeDelays, 0.99);
    state.counters["ratio_p50"] =
      percentile(nativeDelays, 0.5) > 0 ? percentile(restDelays, 0.5) / percentile(nativeDelays, 0.5) : 0;
    state.counters["ratio_p99"] =
      percentile(nativeDelays, 0.99) > 0 ? percentile(restDelays, 0.99) / percentile(nativeDelays, 0.99) : 0;
  }
  BENCHMARK(BM_ChangeFanOut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
