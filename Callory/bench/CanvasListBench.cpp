// CanvasListBench.cpp - the two large lists of the REST API beside a plain
// static file server serving the very same bytes: GET /api/v1/canvas-folders
// with 2,000 folders of one user, and GET /api/v1/canvases with 10,000
// canvases of that user, each measured with wrk against the REST server
// (token check, the user's folder-tree model, the JSON text of the list) and
// against Debian's nginx serving the answer's bytes from a file, from a
// configuration in a temporary folder on a loopback port.
//
// Run by hand (CI does not run it):
//   build/bin/CalloryBench --benchmark_filter=ListBeside
// Settings from the environment: ZORV_BENCH_WRK_SECONDS (default 5),
// ZORV_BENCH_WRK_CONNECTIONS (default 8), ZORV_BENCH_WRK_THREADS (default 2),
// ZORV_BENCH_NGINX (default /usr/sbin/nginx), ZORV_BENCH_WRK (default wrk),
// ZORV_BENCH_WRK_CPUS (a taskset CPU list for wrk, default none). Each
// benchmark reports requests and bytes per second of both servers and their
// ratio (REST / nginx) as counters. The canvas list is skipped, saying so,
// while the REST object answers it with code 2 (no canvas list model).
#include "BenchServerSettings.hpp"
#include "CalloryBenchNet.hpp"
#include "CalloryBenchServer.hpp"
#include "CalloryBenchSupport.hpp"

#include <Callory/core/Callory.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CanvasListBenchDetail
{
  using CalloryBench::envInt;
  using CalloryBench::envText;
  using CalloryBench::freeLoopbackPort;
  using CalloryBench::portAnswers;
  using CalloryBench::WrkResult;
  constexpr int FolderCount = 2000;
  /// The folders hang in this many top-level folders of the user's home.
  constexpr int TopFolderCount = 50;
  constexpr int CanvasCount = 10000;


  /// One answer fetched with curl: the status and the body.
  struct Fetched
  {
    int status = 0;
    QByteArray body;
  };

  /// One engine server in file mode with its REST front end on a loopback
  /// port, a user with an API token and 2,000 folders in the user's home,
  /// and nginx serving a folder into which the answers' bytes are copied.
  /// The 10,000 canvases are made only when the canvas list is served.
  struct ListBench
  {
    QTemporaryDir folder;
    std::shared_ptr<Tandel::TandelServer> server;
    std::unique_ptr<Callory::Callory> callory;
    Tandel::User user;
    QByteArray token;
    uint16_t restPort = 0;
    uint16_t nginxPort = 0;
    QString staticRoot;
    QProcess nginx;
    bool ready = false;
    bool canvasesMade = false;

    static ListBench& instance()
    {
      static ListBench bench;
      return bench;
    }

    ListBench()
    {
      CalloryBench::prepareProcess();
      ready = setUp();
    }

    ~ListBench()
    {
      if (nginx.state() != QProcess::NotRunning)
      {
        nginx.terminate();
        nginx.waitForFinished(5000);
      }
      if (callory)
        callory->stop();
      pump([] { return false; }, 200);
      callory.reset();
    }

    bool fail(const char* what)
    {
      fprintf(stderr, "CanvasListBench: %s\n", what);
      return false;
    }

    bool setUp()
    {
      Tandel::Settings settings = TandelBench::fileModeSettings(folder);
      settings.setDocumentTypeDirectory(
        (settings.documentTypeDirectories() << QStringLiteral("wideshare:server")).join(QLatin1Char(';')));
      if (const char* failed = CalloryBench::startRestServer(
            settings, [this](const std::function<bool()>& done) { return pump(done); }, server, callory, restPort))
        return fail(failed);

      Tandel::UserFields fields;
      fields.fullName = QStringLiteral("Bench Lister");
      fields.email = QStringLiteral("lister@example.com");
      fields.approved = true;
      fields.needEmailConfirmation = false;
      auto made = server->userManager()->createUser(fields);
      if (!pump([&] { return made.isReady(); }) || !made.hasValue())
        return fail("no user");
      user = std::move(made).value();
      auto api = server->authHandler()->createApiToken(QStringLiteral("bench"), user,
                                                       Tandel::ActingUser(user, QByteArray("127.0.0.1")));
      if (!pump([&] { return api.isReady(); }) || !api.hasValue())
        return fail("no token");
      token = std::move(api).value().plainToken.toUtf8();
      if (!addFolders())
        return fail("the folders were not made");
      staticRoot = folder.filePath(QStringLiteral("static"));
      QDir().mkpath(staticRoot);
      return startNginx();
    }

    /// 2,000 folders of the user in two levels below the user's home: 50
    /// top-level folders holding 39 folders each.
    bool addFolders()
    {
      Tandel::ServerIndex* index = server->serverIndex();
      const std::shared_ptr<Tandel::ServerNode> home = index->homeFolder(user.id);
      if (!home || !index->document())
        return false;
      const int perTop = FolderCount / TopFolderCount - 1;
      for (int top = 0; top < TopFolderCount; ++top)
      {
        auto parent = Tandel::ServerIndex::makeFolderNode(*index->document(), QByteArray(),
                                                          QStringLiteral("Projects %1").arg(top), user.id);
        home->addChildNode(parent, true);
        for (int child = 0; child < perTop; ++child)
          parent->addChildNode(Tandel::ServerIndex::makeFolderNode(*index->document(), QByteArray(),
                                                                   QStringLiteral("Folder %1.%2").arg(top).arg(child),
                                                                   user.id),
                               true);
      }
      return true;
    }

    /// 10,000 stored canvases of the user in the home folder.
    bool addCanvases()
    {
      using namespace Tandel;
      const QByteArray type = Fabrel::SharedCanvas::documentType();
      const auto home = server->serverIndex()->homeFolder(user.id);
      if (!home)
        return false;
      ActingUser owner;
      owner.user.id = user.id;
      for (int i = 0; i < CanvasCount; ++i)
      {
        auto document = ServerDocument::create(*server->typeRegistry(), server);
        document->setDocumentName(QStringLiteral("Canvas %1").arg(i));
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
          return false;
        if (!server->serverIndex()
               ->createCanvasDocument(document, owner, home->guid(), ServerIndex::SkipPermissionCheck)
               .hasValue())
          return false;
      }
      return true;
    }

    /// One answer of the REST server, fetched with curl while the engine runs.
    Fetched fetch(const QByteArray& path)
    {
      Fetched result;
      const QString out = folder.filePath(QStringLiteral("fetched.out"));
      QProcess curl;
      curl.start(QStringLiteral("curl"),
                 {QStringLiteral("-sS"), QStringLiteral("-o"), out, QStringLiteral("-w"),
                  QStringLiteral("%{http_code}"), QStringLiteral("-H"),
                  QStringLiteral("Private-Token: ") + QString::fromUtf8(token),
                  QStringLiteral("http://127.0.0.1:%1%2").arg(restPort).arg(QString::fromUtf8(path))});
      if (!curl.waitForStarted(10000) || !pump([&] { return curl.state() == QProcess::NotRunning; }, 300000))
        return result;
      result.status = curl.readAllStandardOutput().toInt();
      QFile body(out);
      if (body.open(QIODevice::ReadOnly))
        result.body = body.readAll();
      return result;
    }

    /// Copies the bytes into the static folder as `name`; false on failure.
    bool publish(const QString& name, const QByteArray& bytes)
    {
      QFile file(QDir(staticRoot).filePath(name));
      return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    bool startNginx()
    {
      nginxPort = freeLoopbackPort();
      const QString prefix = folder.filePath(QStringLiteral("nginx"));
      QDir().mkpath(prefix + QStringLiteral("/logs"));
      const QString config = prefix + QStringLiteral("/nginx.conf");
      QFile file(config);
      if (!file.open(QIODevice::WriteOnly))
        return fail("no nginx configuration");
      const QString text = QStringLiteral("daemon off;\n"
                                          "worker_processes 2;\n"
                                          "pid %1/nginx.pid;\n"
                                          "error_log %1/logs/error.log warn;\n"
                                          "events { worker_connections 256; }\n"
                                          "http {\n"
                                          "  access_log off;\n"
                                          "  sendfile on;\n"
                                          "  default_type application/json;\n"
                                          "  client_body_temp_path %1/body;\n"
                                          "  proxy_temp_path %1/proxy;\n"
                                          "  fastcgi_temp_path %1/fastcgi;\n"
                                          "  uwsgi_temp_path %1/uwsgi;\n"
                                          "  scgi_temp_path %1/scgi;\n"
                                          "  server {\n"
                                          "    listen 127.0.0.1:%2;\n"
                                          "    location /static/ { alias %3/; }\n"
                                          "  }\n"
                                          "}\n")
                             .arg(prefix)
                             .arg(nginxPort)
                             .arg(staticRoot);
      file.write(geteuid() == 0 ? ("user root;\n" + text).toUtf8() : text.toUtf8());
      file.close();
      nginx.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      nginx.start(envText("ZORV_BENCH_NGINX", QStringLiteral("/usr/sbin/nginx")),
                  {QStringLiteral("-p"), prefix, QStringLiteral("-c"), config});
      if (!nginx.waitForStarted(10000) || !pump([&] { return portAnswers(nginxPort); }))
        return fail("nginx did not start");
      return true;
    }

    /// One wrk run against `url` while the REST server keeps working.
    WrkResult wrk(const QString& url, bool withToken)
    {
      QStringList headers;
      if (withToken)
        headers << QStringLiteral("Private-Token: ") + QString::fromUtf8(token);
      return CalloryBench::runWrk(url, headers, [this](const std::function<bool()>& done) { pump(done, 600000); });
    }

    /// Qt events (the engine and the REST object) until `done` or the time-out.
    bool pump(const std::function<bool()>& done, int timeoutMs = 60000)
    {
      QElapsedTimer timer;
      timer.start();
      while (!done())
      {
        if (timer.elapsed() > timeoutMs)
          return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      return true;
    }
  };

  /// Fetches the REST answer of `path` once, checks it is an array of at
  /// least `minimum` objects, gives nginx the same bytes and runs wrk against
  /// both in this process run; the counters carry both figures and the ratio.
  void compare(benchmark::State& state, const QByteArray& path, const QString& file, int minimum)
  {
    ListBench& bench = ListBench::instance();
    const Fetched answer = bench.fetch(path);
    if (answer.status != 200)
      return state.SkipWithError(
        QStringLiteral("GET %1 answered %2 %3")
          .arg(QString::fromUtf8(path))
          .arg(answer.status)
          .arg(QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("msg")).toString())
          .toStdString()
          .c_str());
    const QJsonDocument json = QJsonDocument::fromJson(answer.body);
    if (!json.isArray() || json.array().size() < minimum)
      return state.SkipWithError(QStringLiteral("GET %1 gave %2 entries, fewer than %3")
                                   .arg(QString::fromUtf8(path))
                                   .arg(json.array().size())
                                   .arg(minimum)
                                   .toStdString()
                                   .c_str());
    if (!bench.publish(file, answer.body))
      return state.SkipWithError("the answer could not be copied for nginx");
    WrkResult rest;
    WrkResult nginx;
    for (auto _ : state)
    {
      rest = bench.wrk(QStringLiteral("http://127.0.0.1:%1%2").arg(bench.restPort).arg(QString::fromUtf8(path)), true);
      nginx = bench.wrk(QStringLiteral("http://127.0.0.1:%1/static/%2").arg(bench.nginxPort).arg(file), false);
    }
    if (!rest.error.isEmpty() || !nginx.error.isEmpty())
      return state.SkipWithError((rest.error + nginx.error).toStdString().c_str());
    if (rest.non2xx > 0 || nginx.non2xx > 0)
      return state.SkipWithError("some answers were not 2xx");
    state.counters["entries"] = json.array().size();
    state.counters["answer_KiB"] = answer.body.size() / 1024.0;
    state.counters["rest_req_s"] = rest.requestsPerSecond;
    state.counters["nginx_req_s"] = nginx.requestsPerSecond;
    state.counters["rest_MiB_s"] = rest.bytesPerSecond / 1048576.0;
    state.counters["nginx_MiB_s"] = nginx.bytesPerSecond / 1048576.0;
    state.counters["ratio"] = nginx.requestsPerSecond > 0 ? rest.requestsPerSecond / nginx.requestsPerSecond : 0;
  }

  void BM_FolderListBesideNginx(benchmark::State& state)
  {
    ListBench& bench = ListBench::instance();
    if (!bench.ready)
      return state.SkipWithError("the set-up failed");
    compare(state, "/api/v1/canvas-folders", QStringLiteral("canvas-folders.json"), FolderCount);
  }
  BENCHMARK(BM_FolderListBesideNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

  void BM_CanvasListBesideNginx(benchmark::State& state)
  {
    ListBench& bench = ListBench::instance();
    if (!bench.ready)
      return state.SkipWithError("the set-up failed");
    // Probed before the canvases are made: without a canvas list model the
    // answer is code 2 and making 10,000 canvases would be for nothing.
    const Fetched probe = bench.fetch("/api/v1/canvases");
    if (probe.status != 200)
      return state.SkipWithError(
        QStringLiteral("GET /api/v1/canvases answered %1 %2: not measured")
          .arg(probe.status)
          .arg(QJsonDocument::fromJson(probe.body).object().value(QStringLiteral("msg")).toString())
          .toStdString()
          .c_str());
    if (!bench.canvasesMade && !(bench.canvasesMade = bench.addCanvases()))
      return state.SkipWithError("the canvases were not made");
    compare(state, "/api/v1/canvases", QStringLiteral("canvases.json"), CanvasCount);
  }
  BENCHMARK(BM_CanvasListBesideNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace CanvasListBenchDetail
