// DownloadBench.cpp - file downloads through the REST front end beside a
// plain static file server on the same machine and the same files: a 100 MB
// asset fetched by hash, and a warm mipmap level (made before the run), each
// measured with wrk against the REST server (token check, canvas model,
// asset lookup, path check, the front end's file writer) and against Debian's
// nginx serving the very same file from a configuration in a temporary
// folder on a loopback port.
//
// Run by hand (CI does not run it):
//   build/bin/CalloryBench --benchmark_filter=Download
// Settings from the environment: ZORV_BENCH_WRK_SECONDS (default 5),
// ZORV_BENCH_WRK_CONNECTIONS (default 8), ZORV_BENCH_WRK_THREADS (default 2),
// ZORV_BENCH_NGINX (default /usr/sbin/nginx), ZORV_BENCH_WRK (default wrk),
// ZORV_BENCH_WRK_CPUS (a taskset CPU list for wrk, default none). Each
// benchmark reports requests and bytes per second of both servers and their
// ratio (REST / nginx) as counters.
#include "BenchServerSettings.hpp"
#include "CalloryBenchNet.hpp"
#include "CalloryBenchServer.hpp"
#include "CalloryBenchSupport.hpp"

#include <Callory/core/Callory.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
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

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
  using CalloryBench::envInt;
  using CalloryBench::envText;
  using CalloryBench::freeLoopbackPort;
  using CalloryBench::portAnswers;
  using CalloryBench::WrkResult;

  /// One engine server in file mode with its REST front end on a loopback
  /// port, an owner with an API token, a canvas referencing a 100 MB asset
  /// and a large PNG (both uploaded by the owner's engine client, as a
  /// desktop client does), and nginx serving the asset and mipmap folders.
  struct DownloadBench
  {
    // Members are destroyed in reverse order of declaration, so the folder, first here, is removed
    // last, after the engine objects and the nginx process object that use paths below it.
    QTemporaryDir folder;
    std::shared_ptr<Tandel::TandelServer> server;
    std::unique_ptr<Callory::Callory> callory;
    std::shared_ptr<Tandel::ConnectionManager> manager;
    std::shared_ptr<Tandel::ClientToServerConnection> connection;
    std::shared_ptr<Tandel::DocumentConnection> canvas;
    // Plain text of the API token. The owner's engine client signs in with it, and curl and wrk
    // send it as a header.
    QByteArray token;
    QByteArray canvasId;
    // Both hashes are hexadecimal text, as the REST paths take them. The asset store is asked with
    // the raw bytes, hence the fromHex in setUp().
    QByteArray bigHash;
    QByteArray imageHash;
    QString bigFile;
    QString levelFile;
    uint16_t restPort = 0;
    uint16_t nginxPort = 0;
    QProcess nginx;
    // True only after each step of setUp() succeeded. The benchmarks test it before they touch the
    // other members, since a step that failed early leaves later ones empty or null.
    bool ready = false;

    // Built on the first call and shared by both benchmarks, so the uploads and the nginx start
    // happen once. The benchmarks call it before their timing loop, which keeps the set-up out of
    // the figures.
    static DownloadBench& instance()
    {
      static DownloadBench bench;
      return bench;
    }

    DownloadBench()
    {
      CalloryBench::prepareProcess();
      ready = setUp();
    }

    // Takes things down from the outside in: nginx, then the client's canvas and connection, then
    // the REST front end. The manager goes last because pump() still updates it while the closing
    // events are delivered.
    ~DownloadBench()
    {
      if (nginx.state() != QProcess::NotRunning)
      {
        // The configuration keeps nginx in the foreground, so the process started here is its
        // master and the signal reaches it directly.
        nginx.terminate();
        nginx.waitForFinished(5000);
      }
      canvas.reset();
      if (connection)
        connection->close();
      connection.reset();
      if (callory)
        callory->stop();
      // The condition is never true, so this runs events for the full 200 ms and lets the close
      // and the stop take effect before the objects go.
      pump([] { return false; }, 200);
      callory.reset();
      manager.reset();
    }

    // Returns false so that a step of the set-up can print its reason and give up in one return
    // statement.
    bool fail(const char* what)
    {
      fprintf(stderr, "DownloadBench: %s\n", what);
      return false;
    }

    // The order matters: the token needs the user, the client needs the token and the canvas, the
    // uploads need the subscribed canvas, and the mipmap request needs the uploaded picture. The
    // first failure ends it.
    bool setUp()
    {
      Tandel::Settings settings = TandelBench::fileModeSettings(folder);
      settings.setDocumentTypeDirectory(
        (settings.documentTypeDirectories() << QStringLiteral("wideshare:server")).join(QLatin1Char(';')));
      // The limit has to lie above the 100 MB asset uploaded below.
      settings.setAssetMaxSizeMB(1024);
      // Yields null on success and otherwise the reason as text. It is handed pump() because its
      // waits need this thread's event loop to run.
      if (const char* failed = CalloryBench::startRestServer(
            settings, [this](const std::function<bool()>& done) { return pump(done); }, server, callory, restPort))
        return fail(failed);

      Tandel::UserFields fields;
      fields.fullName = QStringLiteral("Bench Owner");
      fields.email = QStringLiteral("owner@example.com");
      fields.approved = true;
      fields.needEmailConfirmation = false;
      // The result arrives while events are processed, so each such call is followed by a pump()
      // until it is ready. The value is asked for only after that, thanks to the short circuit of
      // the condition.
      auto made = server->userManager()->createUser(fields);
      if (!pump([&] { return made.isReady(); }) || !made.hasValue())
        return fail("no user");
      const Tandel::User user = std::move(made).value();
      auto api = server->authHandler()->createApiToken(QStringLiteral("bench"), user,
                                                       Tandel::ActingUser(user, QByteArray("127.0.0.1")));
      if (!pump([&] { return api.isReady(); }) || !api.hasValue())
        return fail("no token");
      token = std::move(api).value().plainToken.toUtf8();
      if (!addCanvas(user.id))
        return fail("no canvas");
      if (!connect())
        return fail("the owner's engine client did not connect");

      // 100 MB of bytes that do not compress.
      QByteArray big(100 * 1024 * 1024, '\0');
      // A linear congruential generator with a fixed seed, so each run uploads the same bytes
      // under the same hash. The unsigned arithmetic wraps modulo 2^32 by design.
      uint32_t x = 12345;
      for (int i = 0; i < int(big.size()); ++i)
      {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very short
        // periods. The first step gives x = 3554416254, whose shifted value 54236 leaves the byte
        // 220.
        big[i] = char(x >> 16);
      }
      bigHash = upload(big, QStringLiteral("big.bin"), false);
      if (bigHash.isEmpty())
        return fail("the 100 MB upload failed");
      // Frees the 100 MB before the picture is built; only the hash is needed from here on.
      big.clear();
      QImage image(4096, 3072, QImage::Format_RGB32);
      // Three gradients with different periods fill the picture. The pixel at x = 300, y = 100
      // becomes red 44, green 44 and blue 144.
      for (int y = 0; y < image.height(); ++y)
        for (int px = 0; px < image.width(); ++px)
          image.setPixel(px, y, qRgb(px % 256, (y * 3) % 256, (px + y) % 256));
      QByteArray png;
      {
        // The buffer writes straight into `png`; the block ends its use of the array before
        // upload() reads it.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
      }
      imageHash = upload(png, QStringLiteral("picture.png"), true);
      if (imageHash.isEmpty())
        return fail("the image upload failed");
      // upload() returned a hash, so the store already holds this item. Its path lets nginx serve
      // the very file the REST server reads.
      bigFile = server->assetStorage()->item(QByteArray::fromHex(bigHash))->filePath;

      // Warm: the level is made once before any measurement.
      const QByteArray level = fetch("/api/v1/mipmaps/" + imageHash + "/2");
      if (level.isEmpty())
        return fail("the warm-up of the mipmap level failed");
      levelFile = QString::fromUtf8(level);
      // Comes last, so nginx is not started at all when an earlier step fails.
      return startNginx();
    }

    // Creates the canvas directly in the server, without a client: first the document with its
    // root node, then its entry in the folder tree. `canvasId` is set only when both were
    // accepted.
    bool addCanvas(int32_t ownerId)
    {
      using namespace Tandel;
      const QByteArray type = Fabrel::SharedCanvas::documentType();
      auto document = ServerDocument::create(*server->typeRegistry(), server);
      document->setDocumentName(QStringLiteral("Bench canvas"));
      document->setDocumentType(type);
      document->setDocumentVersion(JSONStorageDocument::currentJSONVersion(type));
      document->setDocumentId(generateUuid());
      document->setDocumentState(DocumentStateActiveAutosave);
      const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
      document->setCreatedTimestamp(now);
      document->setModifiedTimestamp(now);
      // The root node is complete and attached before addDocument() hands the document to the
      // server. Its name is simply its own guid.
      auto root = std::make_shared<ServerNode>(document.get());
      root->setTypeName("tessary_shared_canvas");
      root->setGuid(generateUuid());
      root->setName(root->guid());
      document->setRootNode(root);
      document->setHasDefinedRootNode(true);
      if (!server->documents()->addDocument(document, true))
        return false;
      // Only the id of the acting user is filled in; the entry is created with the permission
      // check skipped.
      ActingUser owner;
      owner.user.id = ownerId;
      // Without a home folder the parent guid is empty instead of a null pointer being followed.
      const auto home = server->serverIndex()->homeFolder(ownerId);
      auto entry = server->serverIndex()->createCanvasDocument(document, owner, home ? home->guid() : QByteArray(),
                                                               ServerIndex::SkipPermissionCheck);
      if (!entry.hasValue())
        return false;
      canvasId = document->documentId();
      return true;
    }

    // Opens an engine client inside this process and joins it to the server by a pair of in-memory
    // transports. It waits for three things in turn: the connection, the subscription and the
    // complete canvas.
    bool connect()
    {
      const QString storePath = folder.filePath(QStringLiteral("uploader-store"));
      QDir().mkpath(storePath);
      // From this assignment on, pump() also updates the manager, which the waits below rely on.
      manager = std::make_shared<Tandel::ConnectionManager>(
        Tandel::AssetStorage::create(storePath, nullptr),
        Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString())));
      // The types and the element factory are registered before the connection opens, so they are
      // in place when the canvas arrives.
      Fabrel::registerTypes(manager->typeRegistry());
      manager->setElementFactory(Fabrel::SharedCanvas::documentType(), Fabrel::SharedCanvas::elementFactory());
      auto clientEnd = Brisko::TransportManagerThreadToThread::create("bench-client");
      auto serverEnd = Brisko::TransportManagerThreadToThread::create("bench-server");
      // The two ends are paired before either side is given its own.
      clientEnd->setPeer(serverEnd);
      server->connectTransport(serverEnd);
      connection = manager->openConnection(clientEnd, true, false, QString::fromUtf8(token));
      if (!connection || !pump([&] { return connection->state() == Tandel::ConnectionStateConnected; }))
        return false;
      auto subscribed = connection->subscribeCanvas(canvasId);
      if (!pump([&] { return subscribed.isReady(); }) || !subscribed.hasValue())
        return false;
      canvas = subscribed.value();
      // A successful subscription does not yet mean a full replica; upload() adds nodes below the
      // document root, so the content is awaited too.
      return pump([&] { return canvas->isComplete(); });
    }

    /// The lower-case hexadecimal hash once the server verified the upload;
    /// empty on failure.
    QByteArray upload(const QByteArray& data, const QString& name, bool image)
    {
      const QString path = folder.filePath(QStringLiteral("upload-") + name);
      {
        // The block closes the file, and so flushes it, before the asset reads it by path. A short
        // write counts as a failure.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
          return {};
      }
      Fabrel::Asset* item = image ? new Fabrel::ImageAsset() : new Fabrel::Asset();
      item->initName();
      Fabrel::AssetFile::SetAssetFuture set = item->source().setAssetFromFile(path, name);
      {
        // The commit's result is dropped; whether the upload worked is decided by the two waits
        // that follow.
        Tandel::NodeTransaction transaction(*canvas);
        transaction.addNode(*item, canvas->documentRoot());
        (void)transaction.commit();
      }
      // Five minutes instead of the default one, as the large asset passes through here.
      if (!pump([&] { return set.done.isReady(); }, 300000) || !set.done.hasValue())
        return {};
      // Computed here from the same bytes with the store's own functions, which gives the key to
      // look for on the server without asking the client.
      const QByteArray hash = Tandel::AssetStorage::publicHash(Tandel::AssetStorage::privateHashData(data));
      const auto store = server->assetStorage();
      // The client being done is not enough: the server's item may still be absent, or present but
      // not verified. Both cases keep the wait going.
      if (!pump(
            [&] {
              const auto stored = store->item(hash);
              return stored && stored->verified.load();
            },
            300000))
        return {};
      return hash.toHex();
    }

    /// Asks the REST server once with curl for the level's path: the
    /// front end serves the file, so the path is found by its content.
    QByteArray fetch(const QByteArray& path)
    {
      QProcess curl;
      curl.start(QStringLiteral("curl"),
                 {QStringLiteral("-sS"), QStringLiteral("-o"), folder.filePath(QStringLiteral("warm.out")),
                  QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-H"),
                  QStringLiteral("Private-Token: ") + QString::fromUtf8(token), QStringLiteral("-H"),
                  QStringLiteral("canvas-id: ") + QString::fromUtf8(canvasId),
                  QStringLiteral("http://127.0.0.1:%1%2").arg(restPort).arg(QString::fromUtf8(path))});
      // Waits with pump() and not with a blocking wait for the end of curl, because the REST
      // server needs this thread's events to answer.
      if (!curl.waitForStarted(10000) || !pump([&] { return curl.state() == QProcess::NotRunning; }, 120000))
        return {};
      // The body goes to the file given with -o, so standard output holds nothing but the status
      // code.
      if (curl.readAllStandardOutput() != "200")
        return {};
      // The level's file in the cache has the bytes just served.
      QFile served(folder.filePath(QStringLiteral("warm.out")));
      if (!served.open(QIODevice::ReadOnly))
        return {};
      const QByteArray bytes = served.readAll();
      // The cache sorts files into folders by the first two characters of the name: a hash
      // starting with ab lies in ab/, under the full hash followed by .0.2. The final 2 is the
      // level requested in setUp().
      const QString name = QString::fromLatin1(imageHash) + QStringLiteral(".0.2");
      const QString candidate =
        server->settings().mipmapCacheDir() + QLatin1Char('/') + name.left(2) + QLatin1Char('/') + name;
      QFile level(candidate);
      // Comparing all bytes ensures that nginx is later measured on the content the REST server
      // sent. A file missing at this path fails the set-up.
      if (!level.open(QIODevice::ReadOnly) || level.readAll() != bytes)
        return {};
      return candidate.toUtf8();
    }

    bool startNginx()
    {
      // Chosen before the configuration is written, since the text names the port.
      nginxPort = freeLoopbackPort();
      const QString prefix = folder.filePath(QStringLiteral("nginx"));
      // Creates the prefix folder as well, which must exist before the configuration is opened in
      // it.
      QDir().mkpath(prefix + QStringLiteral("/logs"));
      const QString config = prefix + QStringLiteral("/nginx.conf");
      QFile file(config);
      if (!file.open(QIODevice::WriteOnly))
        return fail("no nginx configuration");
      // The temporary paths lie below the prefix, so an ordinary user can run this. The last arg()
      // call fills %3 and %4 together. "daemon off" keeps nginx a child that the destructor can
      // end.
      const QString text = QStringLiteral("daemon off;\n"
                                          "worker_processes 2;\n"
                                          "pid %1/nginx.pid;\n"
                                          "error_log %1/logs/error.log warn;\n"
                                          "events { worker_connections 256; }\n"
                                          "http {\n"
                                          "  access_log off;\n"
                                          "  sendfile on;\n"
                                          "  client_body_temp_path %1/body;\n"
                                          "  proxy_temp_path %1/proxy;\n"
                                          "  fastcgi_temp_path %1/fastcgi;\n"
                                          "  uwsgi_temp_path %1/uwsgi;\n"
                                          "  scgi_temp_path %1/scgi;\n"
                                          "  server {\n"
                                          "    listen 127.0.0.1:%2;\n"
                                          "    location /assets/ { alias %3/; }\n"
                                          "    location /mipmaps/ { alias %4/; }\n"
                                          "  }\n"
                                          "}\n")
                             .arg(prefix)
                             .arg(nginxPort)
                             .arg(server->assetStorage()->root(), server->settings().mipmapCacheDir());
      // Started as root, nginx would switch its workers to an unprivileged account, which cannot
      // enter a temporary folder open to its owner only. The extra line keeps them root; for other
      // users the directive has no effect.
      file.write(geteuid() == 0 ? ("user root;\n" + text).toUtf8() : text.toUtf8());
      file.close();
      nginx.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      nginx.start(envText("ZORV_BENCH_NGINX", QStringLiteral("/usr/sbin/nginx")),
                  {QStringLiteral("-p"), prefix, QStringLiteral("-c"), config});
      // A started process does not listen yet, so the port is tried until it answers.
      if (!nginx.waitForStarted(10000) || !pump([&] { return portAnswers(nginxPort); }))
        return fail("nginx did not start");
      return true;
    }

    /// The path of a file below a folder that nginx serves under `location`.
    QByteArray nginxPath(const QString& file, const QString& root, const char* location) const
    {
      // The alias directive replaces the location by the root folder, so this does the reverse:
      // /s/ab/abcd below the root /s with location /assets/ becomes /assets/ab/abcd. The location
      // needs its closing slash.
      return QByteArray(location) + QDir(root).relativeFilePath(file).toUtf8();
    }

    /// One wrk run against `url` while the REST server keeps working.
    WrkResult wrk(const QString& url, bool withHeaders)
    {
      QStringList headers{QStringLiteral("Private-Token: ") + QString::fromUtf8(token),
                          QStringLiteral("canvas-id: ") + QString::fromUtf8(canvasId)};
      // nginx checks neither token nor canvas, so its requests go out without these headers.
      if (!withHeaders)
        headers.clear();
      // The REST server lives in this process, so pump() has to run while wrk loads it. It may
      // take up to ten minutes, far beyond the default wrk duration.
      return CalloryBench::runWrk(url, headers, [this](const std::function<bool()>& done) { pump(done, 600000); });
    }

    /// Qt events (the engine, the REST object and the uploader's client)
    /// until `done` or the time-out.
    bool pump(const std::function<bool()>& done, int timeoutMs = 60000)
    {
      // The condition is tested before the clock, so one that already holds succeeds at once. The
      // time-out is checked only between passes, and a long event handler can overrun it.
      QElapsedTimer timer;
      timer.start();
      while (!done())
      {
        if (timer.elapsed() > timeoutMs)
          return false;
        // Handles pending events for about 5 ms at most and does not sleep when there are none, so
        // the condition is tested again quickly.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Null until connect() creates it; the earlier waits of the set-up run without it.
        if (manager)
          manager->update();
      }
      return true;
    }
  };

  /// The same file from both servers, one wrk run each in the same process
  /// run; the counters carry both figures and their ratio.
  void compare(benchmark::State& state, const QString& restPath, const QByteArray& nginxPath)
  {
    DownloadBench& bench = DownloadBench::instance();
    WrkResult rest;
    WrkResult nginx;
    for (auto _ : state)
    {
      // The servers are loaded one after the other, so they do not compete for the machine during
      // a run.
      rest = bench.wrk(QStringLiteral("http://127.0.0.1:%1%2").arg(bench.restPort).arg(restPath), true);
      nginx = bench.wrk(QStringLiteral("http://127.0.0.1:%1%2").arg(bench.nginxPort).arg(QString::fromUtf8(nginxPath)),
                        false);
    }
    // An error on either side ends the benchmark without counters, since a ratio with one failed
    // run would mean nothing.
    if (!rest.error.isEmpty() || !nginx.error.isEmpty())
      return state.SkipWithError((rest.error + nginx.error).toStdString().c_str());
    // Error answers are short and quick and would distort the rates, so a single one discards the
    // result.
    if (rest.non2xx > 0 || nginx.non2xx > 0)
      return state.SkipWithError("some answers were not 2xx");
    state.counters["rest_req_s"] = rest.requestsPerSecond;
    state.counters["nginx_req_s"] = nginx.requestsPerSecond;
    // Bytes to MiB: 104857600 bytes per second are reported as 100.
    state.counters["rest_MiB_s"] = rest.bytesPerSecond / 1048576.0;
    state.counters["nginx_MiB_s"] = nginx.bytesPerSecond / 1048576.0;
    // 0.5 means that the REST server answered half as many requests per second as nginx. Zero
    // stands in when nginx completed none, which avoids a division by zero.
    state.counters["ratio"] = nginx.requestsPerSecond > 0 ? rest.requestsPerSecond / nginx.requestsPerSecond : 0;
  }

  void BM_Download100MBByHash(benchmark::State& state)
  {
    DownloadBench& bench = DownloadBench::instance();
    if (!bench.ready)
      return state.SkipWithError("the set-up failed");
    // The REST path names the asset by hash alone, while nginx gets the file's place below the
    // store's root.
    compare(state, QStringLiteral("/api/v1/assets/") + QString::fromLatin1(bench.bigHash),
            bench.nginxPath(bench.bigFile, bench.server->assetStorage()->root(), "/assets/"));
  }
  // One iteration is enough because wrk itself averages over its whole run. Real time is used
  // since much of the work happens in other processes, outside this one's CPU time.
  BENCHMARK(BM_Download100MBByHash)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

  void BM_DownloadWarmMipmapLevel(benchmark::State& state)
  {
    DownloadBench& bench = DownloadBench::instance();
    if (!bench.ready)
      return state.SkipWithError("the set-up failed");
    // The level was made during the set-up, so the REST side is measured on serving it and not on
    // scaling the picture.
    compare(state, QStringLiteral("/api/v1/mipmaps/") + QString::fromLatin1(bench.imageHash) + QStringLiteral("/2"),
            bench.nginxPath(bench.levelFile, bench.server->settings().mipmapCacheDir(), "/mipmaps/"));
  }
  BENCHMARK(BM_DownloadWarmMipmapLevel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace
