// RestKillTest.cpp - a REST write answered 200 means stored: the server
// program runs on an installation of its own (JSON files with SQLite users, or
// a fresh PostgreSQL database of the test run's cluster) with the REST API on
// a free port; clients that send only REST writes (item changes, creations,
// deletions, permission changes, uploads) run until the program is killed (SIGKILL) at
// a seeded moment, and after each restart every answered write is found. A
// file-mode series compacts the journals after nearly every save round, so
// that kills fall into compactions too. Values that need all their digits
// (locations, sizes and scales at the full single precision, canvas times
// to the millisecond) read back exactly after a restart, in both stores.
#include "support/CommandsTestSupport.hpp"
#include "support/OwnPgCluster.hpp"

#include <Tandel/base/Settings.hpp>

#include <Torvik/io/IniFile.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/SmallFileSystem.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace RestKillTestDetail
{
  using CommandsTest::Installation;
  using CommandsTest::Storage;

  struct RestAnswer
  {
    int status = 0;
    QByteArray body;

    [[nodiscard]] QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
  };

  /// One HTTP/1.1 exchange ("Connection: close") over a blocking socket, so
  /// that any thread can send it; status 0 when the server did not answer.
  RestAnswer restExchange(uint16_t port, const QByteArray& method, const QByteArray& path, const QByteArray& token,
                          const QByteArray& body, const QByteArray& contentType = "application/json",
                          const QByteArray& extraHeaders = {})
  {
    RestAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return answer;
    // Bounded: a killed server's socket answers at once, a live one well
    // within this.
    const timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
      ::close(fd);
      return answer;
    }
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.isEmpty())
      request += "Private-Token: " + token + "\r\n";
    request += extraHeaders;
    if (!body.isEmpty() || method != "GET")
      request += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    qsizetype sent = 0;
    while (sent < request.size())
    {
      const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
      if (n <= 0)
      {
        ::close(fd);
        return answer;
      }
      sent += n;
    }
    QByteArray all;
    char buffer[16384];
    for (;;)
    {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0)
        break;
      all.append(buffer, qsizetype(n));
    }
    ::close(fd);
    const qsizetype split = all.indexOf("\r\n\r\n");
    if (!all.startsWith("HTTP/1.") || split < 0)
    {
      // No answer: what came instead, for the failure messages.
      answer.body = "(no answer: " + QByteArray::number(all.size()) + " bytes, errno " + QByteArray::number(errno) +
                    ") " + all.left(200);
      return answer;
    }
    answer.status = all.mid(9, 3).toInt();
    QByteArray rest = all.mid(split + 4);
    if (all.left(split).toLower().contains("transfer-encoding: chunked"))
    {
      QByteArray plain;
      while (!rest.isEmpty())
      {
        const qsizetype line = rest.indexOf("\r\n");
        if (line < 0)
          break;
        bool ok = false;
        const qsizetype size = rest.left(line).trimmed().toLongLong(&ok, 16);
        if (!ok || size == 0)
          break;
        plain += rest.mid(line + 2, size);
        rest = rest.mid(line + 2 + size + 2);
      }
      rest = plain;
    }
    answer.body = rest;
    return answer;
  }

  QByteArray restJson(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

  enum class Series
  {
    FilesRandom,
    FilesCompacting,
    Postgres,
  };

  std::string seriesName(const ::testing::TestParamInfo<Series>& info)
  {
    switch (info.param)
    {
    case Series::FilesRandom:
      return "Files";
    case Series::FilesCompacting:
      return "FilesCompacting";
    case Series::Postgres:
      return "Postgres";
    }
    return "Unknown";
  }

  /// The server program on an installation, started and killed by the test.
  class KilledInstallation
  {
  public:
    explicit KilledInstallation(Series series)
      : installation(series == Series::Postgres ? Storage::Postgres : Storage::Files, TestSupport::freePort())
    {
      // The REST API and the engine behind the reverse proxy on one free
      // public port, in the clear.
      Tandel::Settings& s = installation.settings;
      restPort = TestSupport::freePort();
      s.setRestApiEnabled(true);
      s.setReverseProxyEnabled(true);
      s.setReverseProxyAddress(QStringLiteral("127.0.0.1"));
      s.setReverseProxyPort(restPort);
      s.setSslAccessEnabled(false);
      s.setHttpRedirectEnabled(false);
      s.setPasswordHashTimeCost(4);
      s.setMipmapCacheDir(installation.dir.filePath(QStringLiteral("mipmaps")));
      s.setValue(QStringLiteral("system/log-path"), installation.dir.filePath(QStringLiteral("logs")));
      s.setValue(QStringLiteral("system/external-url"), QStringLiteral("http://127.0.0.1:%1").arg(restPort));
      if (series == Series::FilesCompacting)
      {
        // Every journal that has taken a change is rewritten after the round.
        s.setJsonJournalCompactKB(1);
        s.setJsonJournalCompactSeconds(0);
      }
      config = installation.writeConfig();
      // With the proxy the server picks the engine's and the REST API's
      // ports on 127.0.0.1 itself: the file names neither.
      Torvik::IniFile ini;
      EXPECT_TRUE(ini.parseFile(config));
      for (const char* key : {"rest-api/port", "rest-api/address", "tcp/port", "tcp/address"})
        ini.clearValue(QLatin1String(key));
      EXPECT_TRUE(ini.writeToFile(config));
      env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
      env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), installation.dir.filePath(QStringLiteral("program-data")));
      env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
    }

    ~KilledInstallation() { kill(); }

    ::testing::AssertionResult start()
    {
      server.setProcessEnvironment(env);
      server.setProcessChannelMode(QProcess::MergedChannels);
      server.setStandardOutputFile(installation.dir.filePath(QStringLiteral("out.txt")), QIODevice::Append);
      server.start(QStringLiteral(ZORV_TESSARY_SERVER_PATH), {QStringLiteral("--server-config"), config});
      const bool served = TestSupport::waitUntil(
        [&] {
          return server.state() == QProcess::NotRunning ||
                 restExchange(restPort, "GET", "/api/v1/server-info", {}, {}).status == 200;
        },
        120000);
      if (served && server.state() == QProcess::Running)
        return ::testing::AssertionSuccess();
      QFile out(installation.dir.filePath(QStringLiteral("out.txt")));
      (void)out.open(QIODevice::ReadOnly);
      return ::testing::AssertionFailure() << "the server did not serve: " << out.readAll().right(3000).toStdString()
                                           << logText().right(3000).toStdString();
    }

    void kill()
    {
      if (server.state() == QProcess::NotRunning)
        return;
      ::kill(pid_t(server.processId()), SIGKILL);
      server.waitForFinished(30000);
    }

    /// Stops the program as an operator does (SIGTERM); its exit code, or
    /// -1 when it did not end within two minutes.
    int stop()
    {
      if (server.state() == QProcess::NotRunning)
        return server.exitCode();
      ::kill(pid_t(server.processId()), SIGTERM);
      if (!server.waitForFinished(120000))
        return -1;
      return server.exitStatus() == QProcess::NormalExit ? server.exitCode() : -1;
    }

    /// Runs a command of the server program; its standard output.
    QString run(const QStringList& arguments) const
    {
      QProcess command;
      command.setProcessEnvironment(env);
      command.start(QStringLiteral(ZORV_TESSARY_SERVER_PATH),
                    QStringList{QStringLiteral("--server-config"), config} + arguments);
      if (!command.waitForFinished(120000))
      {
        command.kill();
        command.waitForFinished();
      }
      return QString::fromUtf8(command.readAllStandardOutput() + command.readAllStandardError());
    }

    RestAnswer call(const QByteArray& method, const QByteArray& path, const QByteArray& token,
                    const QByteArray& body = {}) const
    {
      return restExchange(restPort, method, path, token, body);
    }

    /// A request of the set-up or of the checks after a restart: one the
    /// proxy dropped without an answer (status 0) is sent again, a few times.
    RestAnswer retried(const QByteArray& method, const QByteArray& path, const QByteArray& token,
                       const QByteArray& body = {}) const
    {
      RestAnswer answer;
      for (int attempt = 0; attempt < 5 && answer.status == 0; ++attempt)
        answer = restExchange(restPort, method, path, token, body);
      return answer;
    }
    RestAnswer read(const QByteArray& path, const QByteArray& token) const { return retried("GET", path, token); }

    QString logText() const
    {
      QString text;
      const QDir logs(installation.dir.filePath(QStringLiteral("logs")));
      for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files))
      {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
          text += QString::fromUtf8(file.readAll());
      }
      return text;
    }

    Installation installation;
    uint16_t restPort = 0;
    QString config;
    QProcessEnvironment env;
    QProcess server;
  };

  /// What the clients of one kind were answered and what the restart lost.
  struct WriteTally
  {
    int answered = 0;
    int lost = 0;
  };

  /// The writes of one round, each kind sent by a client of its own, one
  /// request after the other; a kind's state is touched by its own thread
  /// until the round ends.
  struct KillRound
  {
    // Changes of one note's text: "<round>-<sequence>".
    int lastPatched = -1;
    // Notes created: their ids.
    std::vector<QByteArray> created;
    // Notes deleted.
    std::vector<QByteArray> deleted;
    // Permission changes of the member, alternating view and edit: the
    // level last answered and the one sent after it (if any).
    QString lastGranted;
    QString grantInFlight;
    int grantsAnswered = 0;
    // Uploads of small text files into the uploads folder: the ids and
    // hashes of their answered items.
    std::vector<std::pair<QByteArray, QString>> uploaded;
  };

  class RestKill : public ::testing::TestWithParam<Series>
  {};

  TEST_P(RestKill, AnsweredRestWritesSurviveSigkill)
  {
    KilledInstallation served(GetParam());
    ASSERT_TRUE(served.start());
    const QString adminPassword = QStringLiteral("Admin-Pass-1234");
    const QString memberPassword = QStringLiteral("Member-Pass-1234");
    served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), adminPassword});
    served.run({QStringLiteral("--create-user"), QStringLiteral("member@example.org"), memberPassword});
    const auto signIn = [&](const QString& email, const QString& password) {
      return served.retried("POST", "/api/v1/users/login", {},
                            restJson({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
    };
    const RestAnswer adminLogin = signIn(QStringLiteral("admin@example.org"), adminPassword);
    ASSERT_EQ(adminLogin.status, 200) << adminLogin.body.toStdString() << served.logText().right(3000).toStdString();
    const RestAnswer memberLogin = signIn(QStringLiteral("member@example.org"), memberPassword);
    ASSERT_EQ(memberLogin.status, 200) << memberLogin.body.toStdString();
    const QByteArray token = adminLogin.object().value(QStringLiteral("token")).toString().toUtf8();
    const int memberId =
      memberLogin.object().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt();

    const RestAnswer canvas = served.call("POST", "/api/v1/canvases", token, R"({"name":"Kill"})");
    ASSERT_EQ(canvas.status, 200) << canvas.body.toStdString();
    const QByteArray canvasId = canvas.object().value(QStringLiteral("id")).toString().toUtf8();
    const QByteArray base = "/api/v1/canvases/" + canvasId;
    const RestAnswer note = served.call("POST", base + "/notes", token, R"({"text":"start"})");
    ASSERT_EQ(note.status, 200) << note.body.toStdString();
    const QByteArray noteId = note.object().value(QStringLiteral("id")).toString().toUtf8();

    constexpr int Rounds = 4;
    constexpr int DeletablePerRound = 60;
    WriteTally patches;
    WriteTally creations;
    WriteTally deletions;
    WriteTally grants;
    WriteTally uploads;
    std::mt19937 random(20261229u + unsigned(GetParam()));
    for (int roundIndex = 0; roundIndex < Rounds; ++roundIndex)
    {
      SCOPED_TRACE(roundIndex);
      std::vector<QByteArray> deletable;
      for (int i = 0; i < DeletablePerRound; ++i)
      {
        // A request the proxy dropped unanswered (status 0) is sent again.
        RestAnswer made;
        for (int attempt = 0; attempt < 5 && made.status == 0; ++attempt)
          made = served.call("POST", base + "/notes", token, R"({"text":"to delete"})");
        ASSERT_EQ(made.status, 200) << made.body.toStdString() << served.logText().right(2000).toStdString();
        deletable.push_back(made.object().value(QStringLiteral("id")).toString().toUtf8());
      }

      KillRound round;
      std::atomic<bool> stop{false};
      std::atomic<int> answered{0};
      std::vector<std::thread> clients;
      clients.emplace_back([&] {
        for (int sequence = 0; !stop; ++sequence)
        {
          const QByteArray text = QByteArray::number(roundIndex) + "-" + QByteArray::number(sequence);
          const RestAnswer a = served.call("PATCH", base + "/notes/" + noteId, token, R"({"text":")" + text + R"("})");
          if (a.status != 200)
            return;
          round.lastPatched = sequence;
          ++answered;
        }
      });
      clients.emplace_back([&] {
        for (int sequence = 0; !stop; ++sequence)
        {
          const RestAnswer a = served.call("POST", base + "/notes", token, R"({"text":"made"})");
          if (a.status != 200)
            return;
          round.created.push_back(a.object().value(QStringLiteral("id")).toString().toUtf8());
          ++answered;
        }
      });
      clients.emplace_back([&] {
        for (const QByteArray& id : deletable)
        {
          if (stop)
            return;
          const RestAnswer a = served.call("DELETE", base + "/notes/" + id, token);
          if (a.status != 200)
            return;
          round.deleted.push_back(id);
          ++answered;
        }
      });
      clients.emplace_back([&] {
        for (int sequence = 0; !stop; ++sequence)
        {
          const QString level = sequence % 2 == 0 ? QStringLiteral("edit") : QStringLiteral("view");
          round.grantInFlight = level;
          const QJsonObject body{
            {QStringLiteral("users"),
             QJsonArray{QJsonObject{{QStringLiteral("id"), memberId}, {QStringLiteral("permission"), level}}}}};
          const RestAnswer a = served.call("POST", base + "/permissions", token, restJson(body));
          if (a.status != 200)
            return;
          round.lastGranted = level;
          round.grantInFlight.clear();
          ++round.grantsAnswered;
          ++answered;
        }
      });
      clients.emplace_back([&] {
        const QByteArray boundary = "kill-test-boundary-7f3a";
        for (int sequence = 0; !stop; ++sequence)
        {
          const QByteArray content =
            "upload " + QByteArray::number(roundIndex) + "-" + QByteArray::number(sequence) + "\n";
          const QByteArray body = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"u.txt\"\r\n"
                                  "Content-Type: text/plain\r\n\r\n" +
                                  content + "\r\n--" + boundary + "--\r\n";
          const RestAnswer a = restExchange(served.restPort, "POST", base + "/uploads-folder", token, body,
                                            "multipart/form-data; boundary=" + boundary);
          if (a.status != 200)
            return;
          round.uploaded.emplace_back(a.object().value(QStringLiteral("id")).toString().toUtf8(),
                                      a.object().value(QStringLiteral("hash")).toString());
          ++answered;
        }
      });
      // The kill falls at a seeded point of the stream, after a few answers.
      const int killAfter = std::uniform_int_distribution<int>(20, 160)(random);
      const bool reached = TestSupport::waitUntil([&] { return answered >= killAfter; }, 120000);
      served.kill();
      stop = true;
      for (std::thread& client : clients)
        client.join();
      ASSERT_TRUE(reached) << "only " << answered << " answers: " << served.logText().right(3000).toStdString();
      ASSERT_TRUE(served.start());

      // The note holds the text last answered, or the one sent after it.
      if (round.lastPatched >= 0)
      {
        const RestAnswer read = served.read(base + "/notes/" + noteId, token);
        ASSERT_EQ(read.status, 200) << read.body.toStdString();
        const QStringList parts = read.object().value(QStringLiteral("text")).toString().split(QLatin1Char('-'));
        const int stored = parts.size() == 2 && parts[0].toInt() == roundIndex ? parts[1].toInt() : -1;
        // Each answered change after the stored one is lost.
        patches.answered += round.lastPatched + 1;
        if (stored < round.lastPatched)
          patches.lost += round.lastPatched - std::max(stored, -1);
      }
      for (const QByteArray& id : round.created)
      {
        ++creations.answered;
        const RestAnswer read = served.read(base + "/notes/" + id, token);
        if (read.status != 200)
        {
          ++creations.lost;
          ADD_FAILURE() << "created " << id.toStdString() << ": " << read.status << " " << read.body.toStdString();
        }
      }
      for (const QByteArray& id : round.deleted)
      {
        ++deletions.answered;
        const RestAnswer read = served.read(base + "/notes/" + id, token);
        if (read.status != 404)
        {
          ++deletions.lost;
          ADD_FAILURE() << "deleted " << id.toStdString() << ": " << read.status << " " << read.body.toStdString();
        }
      }
      if (!round.lastGranted.isEmpty())
      {
        grants.answered += round.grantsAnswered;
        const RestAnswer read = served.read(base + "/permissions", token);
        ASSERT_EQ(read.status, 200) << read.body.toStdString();
        QString stored;
        for (const QJsonValue& entry : read.object().value(QStringLiteral("users")).toArray())
          if (entry.toObject().value(QStringLiteral("id")).toInt() == memberId)
            stored = entry.toObject().value(QStringLiteral("permission")).toString();
        if (stored != round.lastGranted && stored != round.grantInFlight)
          ++grants.lost;
      }
      for (const auto& [id, hash] : round.uploaded)
      {
        // Each upload is found by its file, which the canvas serves only
        // while an item of it refers to the file.
        ++uploads.answered;
        RestAnswer read;
        for (int attempt = 0; attempt < 5 && read.status == 0; ++attempt)
          read = restExchange(served.restPort, "GET", "/api/v1/assets/" + hash.toUtf8(), token, {}, {},
                              "canvas-id: " + canvasId + "\r\n");
        if (hash.isEmpty() || read.status != 200 || !read.body.startsWith("upload "))
        {
          ++uploads.lost;
          ADD_FAILURE() << "uploaded " << hash.toStdString() << ": " << read.status << " "
                        << read.body.left(300).toStdString();
        }
      }
    }
    std::printf("RestKill %s: PATCH %d answered / %d lost; creations %d / %d; deletions %d / %d; permission changes "
                "%d / %d; uploads %d / %d\n",
                seriesName({GetParam(), 0}).c_str(), patches.answered, patches.lost, creations.answered, creations.lost,
                deletions.answered, deletions.lost, grants.answered, grants.lost, uploads.answered, uploads.lost);
    EXPECT_EQ(patches.lost, 0);
    EXPECT_EQ(creations.lost, 0);
    EXPECT_EQ(deletions.lost, 0);
    EXPECT_EQ(grants.lost, 0);
    EXPECT_EQ(uploads.lost, 0);
  }

  INSTANTIATE_TEST_SUITE_P(Series, RestKill,
                           ::testing::Values(Series::FilesRandom, Series::FilesCompacting, Series::Postgres),
                           seriesName);

  /// The number of rounds of a stop series: ZORV_STOP_ROUNDS when set (a
  /// longer series by hand), else `fallback`.
  int stopRounds(int fallback)
  {
    bool ok = false;
    const int rounds = qEnvironmentVariableIntValue("ZORV_STOP_ROUNDS", &ok);
    return ok && rounds > 0 ? rounds : fallback;
  }

  /// The REST writes that wait on the engine while a stop comes: canvas
  /// creations (two clients), copies and moves of canvases, permission
  /// changes and uploads, each kind sent by a client of its own until the
  /// round ends. `answered` counts the answers of every kind.
  struct WritesInFlight
  {
    WritesInFlight(const KilledInstallation& served, const QByteArray& token, int round, int memberId)
      : served(served), token(token), round(round), memberId(memberId)
    {
    }

    /// Sets up the round's canvases and folder; false with the reason in
    /// `failure` when the server refused.
    bool prepare()
    {
      const RestAnswer box = served.retried("POST", "/api/v1/canvas-folders", token,
                                            restJson({{QStringLiteral("name"), QStringLiteral("Box %1").arg(round)}}));
      const RestAnswer copied =
        served.retried("POST", "/api/v1/canvases", token,
                       restJson({{QStringLiteral("name"), QStringLiteral("Copied %1").arg(round)}}));
      const RestAnswer moved = served.retried(
        "POST", "/api/v1/canvases", token, restJson({{QStringLiteral("name"), QStringLiteral("Moved %1").arg(round)}}));
      for (const RestAnswer* answer : {&box, &copied, &moved})
        if (answer->status != 200)
        {
          failure = QByteArray::number(answer->status) + " " + answer->body;
          return false;
        }
      boxId = box.object().value(QStringLiteral("id")).toString().toUtf8();
      copiedId = copied.object().value(QStringLiteral("id")).toString().toUtf8();
      movedId = moved.object().value(QStringLiteral("id")).toString().toUtf8();
      homeId = moved.object().value(QStringLiteral("folder_id")).toString().toUtf8();
      return !boxId.isEmpty() && !copiedId.isEmpty() && !movedId.isEmpty() && !homeId.isEmpty();
    }

    /// Starts the clients; each ends at `stop` or once the server no longer
    /// answers.
    void start()
    {
      const auto loop = [this](auto send) {
        clients.emplace_back([this, send] {
          for (int sequence = 0; !stop; ++sequence)
          {
            const RestAnswer answer = send(sequence);
            if (answer.status == 0)
              return;
            ++answered;
            const std::lock_guard lock(mutex);
            ++statuses[answer.status];
          }
        });
      };
      for (int creator = 0; creator < 2; ++creator)
        loop([this, creator](int sequence) {
          const QString name = QStringLiteral("Made %1-%2-%3").arg(round).arg(creator).arg(sequence);
          return served.call("POST", "/api/v1/canvases", token, restJson({{QStringLiteral("name"), name}}));
        });
      loop([this](int) {
        return served.call("POST", "/api/v1/canvases/" + copiedId + "/copy", token,
                           R"({"folder_id":")" + boxId + R"(","conflicts":"unique"})");
      });
      loop([this](int sequence) {
        const QByteArray target = sequence % 2 == 0 ? boxId : homeId;
        return served.call("POST", "/api/v1/canvases/" + movedId + "/move", token,
                           R"({"folder_id":")" + target + R"("})");
      });
      loop([this](int sequence) {
        const QJsonObject body{
          {QStringLiteral("users"),
           QJsonArray{QJsonObject{
             {QStringLiteral("id"), memberId},
             {QStringLiteral("permission"), sequence % 2 == 0 ? QStringLiteral("edit") : QStringLiteral("view")}}}}};
        return served.call("POST", "/api/v1/canvases/" + copiedId + "/permissions", token, restJson(body));
      });
      loop([this](int sequence) {
        const QByteArray boundary = "stop-test-boundary-29c1";
        const QByteArray body = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"u.txt\"\r\n"
                                "Content-Type: text/plain\r\n\r\nupload " +
                                QByteArray::number(sequence) + "\r\n--" + boundary + "--\r\n";
        return restExchange(served.restPort, "POST", "/api/v1/canvases/" + movedId + "/uploads-folder", token, body,
                            "multipart/form-data; boundary=" + boundary);
      });
    }

    void join()
    {
      stop = true;
      for (std::thread& client : clients)
        client.join();
      clients.clear();
    }

    ~WritesInFlight() { join(); }

    /// The answers by status, "200 x12, 503 x1".
    std::string tally()
    {
      const std::lock_guard lock(mutex);
      std::string text;
      for (const auto& [status, count] : statuses)
        text += (text.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(count);
      return text;
    }

    const KilledInstallation& served;
    const QByteArray token;
    const int round;
    const int memberId;
    QByteArray boxId;
    QByteArray homeId;
    QByteArray copiedId;
    QByteArray movedId;
    QByteArray failure;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::thread> clients;
  };

  class RestStop : public ::testing::TestWithParam<Series>
  {};

  // The program is stopped as an operator stops it (SIGTERM) while REST
  // writes wait on the engine: canvas creations, copies and moves, permission
  // changes and uploads. Every round ends with exit code 0 (never a crash,
  // never a wait without end), and the next start serves again; the writes
  // answered before the stop are there.
  TEST_P(RestStop, SigtermWithWritesInFlightEndsWith0)
  {
    KilledInstallation served(GetParam());
    const QString adminPassword = QStringLiteral("Admin-Pass-1234");
    const QString memberPassword = QStringLiteral("Member-Pass-1234");
    const int rounds = stopRounds(6);
    std::mt19937 random(20261231u + unsigned(GetParam()));
    std::vector<int> codes;
    std::vector<qint64> stopMs;
    for (int round = 0; round < rounds; ++round)
    {
      SCOPED_TRACE(round);
      ASSERT_TRUE(served.start());
      if (round == 0)
      {
        served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), adminPassword});
        served.run({QStringLiteral("--create-user"), QStringLiteral("member@example.org"), memberPassword});
      }
      const auto signIn = [&](const QString& email, const QString& password) {
        return served.retried("POST", "/api/v1/users/login", {},
                              restJson({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
      };
      const RestAnswer login = signIn(QStringLiteral("admin@example.org"), adminPassword);
      ASSERT_EQ(login.status, 200) << login.body.toStdString() << served.logText().right(3000).toStdString();
      const RestAnswer member = signIn(QStringLiteral("member@example.org"), memberPassword);
      ASSERT_EQ(member.status, 200) << member.body.toStdString();
      const QByteArray token = login.object().value(QStringLiteral("token")).toString().toUtf8();
      const int memberId = member.object().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt();

      WritesInFlight writes(served, token, round, memberId);
      ASSERT_TRUE(writes.prepare()) << writes.failure.toStdString();
      writes.start();
      const int stopAfter = std::uniform_int_distribution<int>(4, 60)(random);
      const bool reached = TestSupport::waitUntil([&] { return writes.answered >= stopAfter; }, 120000);
      QElapsedTimer stopping;
      stopping.start();
      const int code = served.stop();
      stopMs.push_back(stopping.elapsed());
      writes.join();
      codes.push_back(code);
      ASSERT_TRUE(reached) << "only " << writes.answered << " answers: " << served.logText().right(3000).toStdString();
      EXPECT_EQ(code, 0) << writes.tally() << "\n" << served.logText().right(4000).toStdString();
      // The round's set-up was answered, so it is there after the restart.
      ASSERT_TRUE(served.start());
      const RestAnswer again = signIn(QStringLiteral("admin@example.org"), adminPassword);
      ASSERT_EQ(again.status, 200) << again.body.toStdString();
      const QByteArray next = again.object().value(QStringLiteral("token")).toString().toUtf8();
      const RestAnswer copied = served.read("/api/v1/canvases/" + writes.copiedId, next);
      EXPECT_EQ(copied.status, 200) << copied.body.toStdString();
      EXPECT_EQ(served.stop(), 0) << served.logText().right(3000).toStdString();
    }
    std::string all;
    for (const int code : codes)
      all += std::to_string(code) + " ";
    std::string times;
    for (const qint64 ms : stopMs)
      times += std::to_string(ms) + " ";
    std::printf("stop rounds: exit codes %s\nstop rounds: ms from SIGTERM to the end %s\n", all.c_str(), times.c_str());
  }

  INSTANTIATE_TEST_SUITE_P(Stores, RestStop, ::testing::Values(Series::FilesRandom, Series::Postgres), seriesName);

  class ExactValues : public ::testing::TestWithParam<Series>
  {};

  /// The value at `path` of `object` (keys separated by "/").
  QJsonValue valueAt(const QJsonObject& object, const QString& path)
  {
    QJsonValue value = object;
    for (const QString& key : path.split(QLatin1Char('/')))
      value = value.toObject().value(key);
    return value;
  }

  // A note created and changed through REST with numbers that need every
  // digit of their single-precision values, and its canvas's times, read
  // back alike after the program was stopped and started again: the store
  // rounds nothing, and file mode keeps the milliseconds.
  TEST_P(ExactValues, FullPrecisionSurvivesARestart)
  {
    KilledInstallation served(GetParam());
    ASSERT_TRUE(served.start());
    const QString password = QStringLiteral("Admin-Pass-1234");
    served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), password});
    const auto signIn = [&] {
      const RestAnswer login = served.retried("POST", "/api/v1/users/login", {},
                                              restJson({{QStringLiteral("email"), QStringLiteral("admin@example.org")},
                                                        {QStringLiteral("password"), password}}));
      return login.object().value(QStringLiteral("token")).toString().toUtf8();
    };
    const QByteArray token = signIn();
    ASSERT_FALSE(token.isEmpty()) << served.logText().right(3000).toStdString();

    const RestAnswer canvas = served.retried("POST", "/api/v1/canvases", token, R"({"name":"Exact"})");
    ASSERT_EQ(canvas.status, 200) << canvas.body.toStdString();
    const QByteArray canvasId = canvas.object().value(QStringLiteral("id")).toString().toUtf8();
    const QByteArray base = "/api/v1/canvases/" + canvasId;

    // Each value is what the item keeps of the number sent: a float, widened
    // to a double in the answer. Six significant digits would change each.
    struct Row
    {
      const char* path;
      double sent;
    };
    const Row created[] = {
      {"location/x", 123456.789}, {"location/y", -98765.4321}, {"size/width", 0.1},
      {"size/height", 333.33333}, {"scale", 1.23456789},
    };
    const Row patched[] = {
      {"location/x", 7654321.25},  {"location/y", 0.000123456789}, {"size/width", 4321.98765},
      {"size/height", 16777.2163}, {"scale", 2.71828182},
    };
    const auto body = [](const Row(&rows)[5], const QString& text) {
      return restJson({{QStringLiteral("text"), text},
                       {QStringLiteral("location"),
                        QJsonObject{{QStringLiteral("x"), rows[0].sent}, {QStringLiteral("y"), rows[1].sent}}},
                       {QStringLiteral("size"),
                        QJsonObject{{QStringLiteral("width"), rows[2].sent}, {QStringLiteral("height"), rows[3].sent}}},
                       {QStringLiteral("scale"), rows[4].sent}});
    };
    const auto expectKept = [](const QJsonObject& item, const Row(&rows)[5]) {
      for (const Row& row : rows)
        EXPECT_EQ(valueAt(item, QLatin1String(row.path)).toDouble(), double(float(row.sent)))
          << row.path << " in " << restJson(item).toStdString();
    };

    const RestAnswer first = served.retried("POST", base + "/notes", token, body(created, QStringLiteral("first")));
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    const QByteArray firstId = first.object().value(QStringLiteral("id")).toString().toUtf8();
    expectKept(first.object(), created);
    const RestAnswer second = served.retried("POST", base + "/notes", token, body(created, QStringLiteral("second")));
    ASSERT_EQ(second.status, 200) << second.body.toStdString();
    const QByteArray secondId = second.object().value(QStringLiteral("id")).toString().toUtf8();
    const RestAnswer changed =
      served.retried("PATCH", base + "/notes/" + secondId, token, body(patched, QStringLiteral("changed")));
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    expectKept(changed.object(), patched);

    const RestAnswer before = served.read(base, token);
    ASSERT_EQ(before.status, 200) << before.body.toStdString();
    const QString createdAt = before.object().value(QStringLiteral("created_at")).toString();
    const QString modifiedAt = before.object().value(QStringLiteral("modified_at")).toString();
    // "2026-12-29T17:02:10.123Z": the milliseconds are part of the text.
    const QRegularExpression withMilliseconds(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"));
    EXPECT_TRUE(withMilliseconds.match(createdAt).hasMatch()) << createdAt.toStdString();
    EXPECT_TRUE(withMilliseconds.match(modifiedAt).hasMatch()) << modifiedAt.toStdString();
    const RestAnswer firstBefore = served.read(base + "/notes/" + firstId, token);
    const RestAnswer secondBefore = served.read(base + "/notes/" + secondId, token);
    ASSERT_EQ(firstBefore.status, 200) << firstBefore.body.toStdString();
    ASSERT_EQ(secondBefore.status, 200) << secondBefore.body.toStdString();

    ASSERT_EQ(served.stop(), 0) << served.logText().right(3000).toStdString();
    ASSERT_TRUE(served.start());
    const QByteArray again = signIn();
    ASSERT_FALSE(again.isEmpty());

    const RestAnswer firstAfter = served.read(base + "/notes/" + firstId, again);
    const RestAnswer secondAfter = served.read(base + "/notes/" + secondId, again);
    ASSERT_EQ(firstAfter.status, 200) << firstAfter.body.toStdString();
    ASSERT_EQ(secondAfter.status, 200) << secondAfter.body.toStdString();
    expectKept(firstAfter.object(), created);
    expectKept(secondAfter.object(), patched);
    // Everything else of the notes comes back too, but for their depths,
    // which the canvas operator puts into order when it loads the canvas.
    const auto withoutDepth = [](QJsonObject item) {
      item.remove(QStringLiteral("depth"));
      return restJson(item).toStdString();
    };
    EXPECT_EQ(withoutDepth(firstAfter.object()), withoutDepth(firstBefore.object()));
    EXPECT_EQ(withoutDepth(secondAfter.object()), withoutDepth(secondBefore.object()));
    const RestAnswer after = served.read(base, again);
    ASSERT_EQ(after.status, 200) << after.body.toStdString();
    EXPECT_EQ(after.object().value(QStringLiteral("created_at")).toString().toStdString(), createdAt.toStdString());
    EXPECT_EQ(after.object().value(QStringLiteral("modified_at")).toString().toStdString(), modifiedAt.toStdString());
  }

  INSTANTIATE_TEST_SUITE_P(Stores, ExactValues, ::testing::Values(Series::FilesRandom, Series::Postgres), seriesName);

  /// The upload leftovers ("zorv-restapi-frontend-*": folders and named
  /// body files) in a temporary folder whose name begins with `prefix`.
  QStringList uploadLeftovers(const QString& folder, const QString& prefix)
  {
    return QDir(folder).entryList({prefix + QLatin1Char('*')},
                                  QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  }

  // The program is killed (SIGKILL) while it stores a large upload: the
  // upload's folder with its partial file stays, as would a named body file
  // (the fallback where the temporary folder has no unnamed files, planted
  // here since this folder has them). The next start removes every leftover
  // of the killed process, keeps one of a process that still runs, and says
  // once how many it removed.
  TEST(RestKillUpload, LeftoversOfAKilledUploadGoAtTheNextStart)
  {
    KilledInstallation served(Series::FilesRandom);
    const QString temporary = served.installation.dir.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temporary));
    served.env.insert(QStringLiteral("TMPDIR"), temporary);
    ASSERT_TRUE(served.start());
    const QString password = QStringLiteral("Admin-Pass-1234");
    served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), password});
    const RestAnswer login = served.retried("POST", "/api/v1/users/login", {},
                                            restJson({{QStringLiteral("email"), QStringLiteral("admin@example.org")},
                                                      {QStringLiteral("password"), password}}));
    ASSERT_EQ(login.status, 200) << login.body.toStdString();
    const QByteArray token = login.object().value(QStringLiteral("token")).toString().toUtf8();
    const RestAnswer canvas = served.call("POST", "/api/v1/canvases", token, R"({"name":"Killed upload"})");
    ASSERT_EQ(canvas.status, 200) << canvas.body.toStdString();
    const QByteArray path =
      "/api/v1/canvases/" + canvas.object().value(QStringLiteral("id")).toString().toUtf8() + "/uploads-folder";

    // A folder of a process that still runs (this test) is not the killed
    // program's and stays.
    const QString live = QStringLiteral("zorv-restapi-frontend-%1-live").arg(::getpid());
    ASSERT_TRUE(QDir(temporary).mkdir(live));

    const qint64 pid = served.server.processId();
    const QString prefix = QStringLiteral("zorv-restapi-frontend-%1-").arg(pid);
    const QByteArray boundary = "killed-upload-boundary-51c2";
    QByteArray content(96 << 20, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
      content[i] = char((uint32_t(i) * 2654435761u) >> 13);
    const QByteArray body = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"big.bin\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n" +
                            content + "\r\n--" + boundary + "--\r\n";
    std::thread client([&] {
      (void)restExchange(served.restPort, "POST", path, token, body, "multipart/form-data; boundary=" + boundary);
    });
    // The kill falls while the upload's folder exists: the front end is
    // writing its file or the store is taking it over.
    const bool folderSeen =
      TestSupport::waitUntil([&] { return !uploadLeftovers(temporary, prefix).isEmpty(); }, 120000);
    served.kill();
    client.join();
    ASSERT_TRUE(folderSeen) << "the upload's folder never appeared";
    // What a named body file of the killed process would be.
    QFile bodyFile(QDir(temporary).filePath(prefix + QStringLiteral("body-Xq3b9Z")));
    ASSERT_TRUE(bodyFile.open(QIODevice::WriteOnly));
    ASSERT_EQ(bodyFile.write("partial body"), 12);
    bodyFile.close();
    const QStringList left = uploadLeftovers(temporary, prefix);
    ASSERT_GE(left.size(), 1);

    ASSERT_TRUE(served.start());
    EXPECT_EQ(uploadLeftovers(temporary, prefix), QStringList());
    EXPECT_TRUE(QFileInfo(QDir(temporary).filePath(live)).isDir());
    // The first start found nothing to remove: the one line is this start's.
    const QString log = served.logText();
    const QString line = QStringLiteral("Removed %1 upload file(s) left by an earlier run in %2")
                           .arg(left.size())
                           .arg(QFileInfo(temporary).absoluteFilePath());
    EXPECT_EQ(log.count(QStringLiteral("upload file(s) left by an earlier run")), 1) << log.right(3000).toStdString();
    EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.right(3000).toStdString();
    QDir(temporary).rmdir(live);
  }

  // The database of the test's own cluster stops at once (pg_ctl stop -m
  // immediate) while REST clients change a canvas's permissions, create
  // users and create canvases: the program ends with 100 after its stop,
  // never with a crash,
  // however the answers under way fall into the stop; many rounds, each with
  // a new server program on the same database.
  TEST(RestOutageStop, StopUnderAnOutageEndsWith100)
  {
    TandelTest::OwnPgCluster cluster;
    ASSERT_TRUE(cluster.started);
    KilledInstallation served(Series::FilesRandom);
    {
      QSettings ini(served.config, QSettings::IniFormat);
      ini.setValue(QStringLiteral("json-storage/enabled"), false);
      ini.setValue(QStringLiteral("sql/enabled"), true);
      ini.setValue(QStringLiteral("sql/hostname"), cluster.host);
      ini.setValue(QStringLiteral("sql/port"), cluster.port);
      ini.setValue(QStringLiteral("sql/databasename"), QStringLiteral("postgres"));
      ini.setValue(QStringLiteral("sql/username"), cluster.user);
      ini.setValue(QStringLiteral("sql/password"), cluster.password);
    }
    constexpr int Rounds = 20;
    const QString password = QStringLiteral("Admin-Pass-1234");
    std::mt19937 random(1229u);
    int userNumber = 0;
    for (int round = 0; round < Rounds; ++round)
    {
      SCOPED_TRACE(round);
      ASSERT_TRUE(served.start());
      if (round == 0)
        served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), password});
      const RestAnswer login = served.retried("POST", "/api/v1/users/login", {},
                                              restJson({{QStringLiteral("email"), QStringLiteral("admin@example.org")},
                                                        {QStringLiteral("password"), password}}));
      ASSERT_EQ(login.status, 200) << login.body.toStdString();
      const QByteArray token = login.object().value(QStringLiteral("token")).toString().toUtf8();
      const int adminId = login.object().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt();
      const RestAnswer canvas =
        served.call("POST", "/api/v1/canvases", token,
                    restJson({{QStringLiteral("name"), QStringLiteral("Outage %1").arg(round)}}));
      ASSERT_EQ(canvas.status, 200) << canvas.body.toStdString();
      const QByteArray permissions =
        "/api/v1/canvases/" + canvas.object().value(QStringLiteral("id")).toString().toUtf8() + "/permissions";

      std::atomic<bool> stop{false};
      std::atomic<int> answered{0};
      std::mutex numbers;
      std::vector<std::thread> clients;
      for (int client = 0; client < 6; ++client)
      {
        clients.emplace_back([&, client] {
          for (int sequence = 0; !stop; ++sequence)
          {
            RestAnswer a;
            if (client % 3 == 2)
            {
              // Canvas creations wait on a commit of the folder tree.
              const QString name = QStringLiteral("Outage %1-%2-%3").arg(round).arg(client).arg(sequence);
              a = served.call("POST", "/api/v1/canvases", token, restJson({{QStringLiteral("name"), name}}));
            }
            else if (client % 3 == 0)
            {
              // The other principal is the admin's own group-less grant of
              // another user; a missing user is refused, which answers too.
              const QJsonObject body{
                {QStringLiteral("users"),
                 QJsonArray{QJsonObject{{QStringLiteral("id"), adminId + 1 + (sequence % 3)},
                                        {QStringLiteral("permission"),
                                         sequence % 2 == 0 ? QStringLiteral("edit") : QStringLiteral("view")}}}}};
              a = served.call("POST", permissions, token, restJson(body));
            }
            else
            {
              int number = 0;
              {
                const std::lock_guard lock(numbers);
                number = ++userNumber;
              }
              const QJsonObject body{{QStringLiteral("name"), QStringLiteral("User %1").arg(number)},
                                     {QStringLiteral("email"), QStringLiteral("user%1@example.org").arg(number)}};
              a = served.call("POST", "/api/v1/users", token, restJson(body));
            }
            if (a.status == 0)
              return;
            ++answered;
          }
        });
      }
      const int crashAfter = std::uniform_int_distribution<int>(2, 40)(random);
      EXPECT_TRUE(TestSupport::waitUntil([&] { return answered >= crashAfter; }, 60000));
      ASSERT_TRUE(cluster.crash());
      std::optional<int> code;
      if (served.server.waitForFinished(120000) && served.server.exitStatus() == QProcess::NormalExit)
        code = served.server.exitCode();
      stop = true;
      for (std::thread& client : clients)
        client.join();
      const QString log = served.logText();
      EXPECT_EQ(code, std::optional<int>(100)) << log.right(4000).toStdString();
      served.kill();
      ASSERT_TRUE(cluster.resume());
    }
  }
  /// The PostgreSQL way on the test's own cluster: the installation's
  /// configuration points at it.
  void useOwnCluster(KilledInstallation& served, const TandelTest::OwnPgCluster& cluster)
  {
    QSettings ini(served.config, QSettings::IniFormat);
    ini.setValue(QStringLiteral("json-storage/enabled"), false);
    ini.setValue(QStringLiteral("sql/enabled"), true);
    ini.setValue(QStringLiteral("sql/hostname"), cluster.host);
    ini.setValue(QStringLiteral("sql/port"), cluster.port);
    ini.setValue(QStringLiteral("sql/databasename"), QStringLiteral("postgres"));
    ini.setValue(QStringLiteral("sql/username"), cluster.user);
    ini.setValue(QStringLiteral("sql/password"), cluster.password);
  }

  QString consoleOf(const KilledInstallation& served)
  {
    QFile out(served.installation.dir.filePath(QStringLiteral("out.txt")));
    (void)out.open(QIODevice::ReadOnly);
    return QString::fromUtf8(out.readAll());
  }

  // The database stops while the server idles (no request needs it): the
  // idle check notices the lost session, and the program ends with 100 by
  // itself, its console saying why in one sentence that names the
  // database's address. Without the check it would serve on until a user's
  // request failed.
  TEST(RestOutageIdle, LostDatabaseEndsTheIdleServerWith100)
  {
    TandelTest::OwnPgCluster cluster;
    ASSERT_TRUE(cluster.started);
    KilledInstallation served(Series::FilesRandom);
    useOwnCluster(served, cluster);
    ASSERT_TRUE(served.start());
    // The server says it serves on its console before it idles.
    ASSERT_TRUE(TestSupport::waitUntil(
      [&] { return consoleOf(served).contains(QStringLiteral("zorv-tessary-server: serving on 127.0.0.1:")); }, 30000))
      << consoleOf(served).toStdString();
    ASSERT_TRUE(cluster.crash());
    QElapsedTimer since;
    since.start();
    // Bounded well above the check's period; a server that never noticed
    // would still run at the end of it.
    std::optional<int> code;
    if (served.server.waitForFinished(60000) && served.server.exitStatus() == QProcess::NormalExit)
      code = served.server.exitCode();
    const qint64 elapsed = since.elapsed();
    std::printf("idle outage: exit %d after %lld ms\n", code.value_or(-1), static_cast<long long>(elapsed));
    EXPECT_EQ(code, std::optional<int>(100)) << served.logText().right(3000).toStdString();
    const QString console = consoleOf(served);
    const QString line = QStringLiteral("zorv-tessary-server: Lost the connection to the database at %1:%2: ")
                           .arg(cluster.host)
                           .arg(cluster.port);
    EXPECT_TRUE(console.contains(line)) << console.toStdString();
    // One sentence on one line, not the text of a statement.
    const QStringList reasons = console.split(QLatin1Char('\n')).filter(line);
    ASSERT_EQ(reasons.size(), 1) << console.toStdString();
    EXPECT_LT(reasons[0].size(), 300) << reasons[0].toStdString();
    EXPECT_FALSE(reasons[0].contains(QStringLiteral("SELECT"))) << reasons[0].toStdString();
    served.kill();
    ASSERT_TRUE(cluster.resume());
  }

  // The store's file system fills up (a small tmpfs): REST changes of an
  // item are answered at once with 507 and the reason, not held while the
  // store retries; once space is back the next change is stored and
  // answered 200, and the note reads back as changed after a restart.
  TEST(RestFullDisk, FullDiskAnswers507ThenSpaceBackStores)
  {
    KilledInstallation served(Series::FilesRandom);
    const QString store = served.installation.dir.filePath(QStringLiteral("small-store"));
    TestSupport::SmallFileSystem small(store, 16 * 1024 * 1024);
    if (!small.mounted())
      GTEST_SKIP() << "no small file system: " << small.reason().toStdString();
    // The users' database moves along: the whole store is on the small one.
    const QString users = served.installation.settings.jsonStorageRootDir() + QStringLiteral("/users.db");
    ASSERT_TRUE(QFile::copy(users, store + QStringLiteral("/users.db")));
    {
      QSettings ini(served.config, QSettings::IniFormat);
      ini.setValue(QStringLiteral("json-storage/root-dir"), store);
    }
    ASSERT_TRUE(served.start());
    const QString password = QStringLiteral("Admin-Pass-1234");
    served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), password});
    const RestAnswer login = served.retried("POST", "/api/v1/users/login", {},
                                            restJson({{QStringLiteral("email"), QStringLiteral("admin@example.org")},
                                                      {QStringLiteral("password"), password}}));
    ASSERT_EQ(login.status, 200) << login.body.toStdString();
    const QByteArray token = login.object().value(QStringLiteral("token")).toString().toUtf8();
    const RestAnswer canvas = served.call("POST", "/api/v1/canvases", token, R"({"name":"Full"})");
    ASSERT_EQ(canvas.status, 200) << canvas.body.toStdString();
    const QByteArray base = "/api/v1/canvases/" + canvas.object().value(QStringLiteral("id")).toString().toUtf8();
    const RestAnswer note = served.call("POST", base + "/notes", token, R"({"text":"before"})");
    ASSERT_EQ(note.status, 200) << note.body.toStdString();
    const QByteArray notePath = base + "/notes/" + note.object().value(QStringLiteral("id")).toString().toUtf8();

    // The canvas's folder is on the small file system.
    ASSERT_TRUE(QFileInfo::exists(store + QLatin1Char('/') + QString::fromUtf8(base.mid(base.lastIndexOf('/') + 1))))
      << QDir(store).entryList().join(QLatin1Char(' ')).toStdString();
    ASSERT_TRUE(small.fill());
    // The journal keeps room ahead of its records: the changes that fit
    // there are stored and answered 200; the first that does not is answered
    // at once with 507 and the reason.
    const QByteArray longText(48 * 1024, 'f');
    RestAnswer full;
    int stored = 0;
    qint64 fullMs = 0;
    for (int attempt = 0; attempt < 400; ++attempt)
    {
      QElapsedTimer answeredIn;
      answeredIn.start();
      full = served.call("PATCH", notePath, token, R"({"text":")" + QByteArray::number(attempt) + longText + R"("})");
      fullMs = answeredIn.elapsed();
      if (full.status != 200)
        break;
      ++stored;
    }
    std::printf("full disk: PATCH answered %d after %lld ms (%d stored in the journal's room before)\n", full.status,
                static_cast<long long>(fullMs), stored);
    EXPECT_EQ(full.status, 507) << full.body.left(300).toStdString() << served.logText().right(3000).toStdString();
    EXPECT_TRUE(full.body.contains("The change could not be stored: No space left on device"))
      << full.body.left(300).toStdString();
    // A canvas made now has no room for its files either.
    const RestAnswer made = served.call("POST", "/api/v1/canvases", token, R"({"name":"No room"})");
    EXPECT_EQ(made.status, 507) << made.body.left(300).toStdString();
    // While the store cannot write that canvas, a later change of it is
    // answered so too, at once.
    const RestAnswer again = served.call("PATCH", notePath, token, R"({"text":"still full"})");
    EXPECT_EQ(again.status, 507) << again.body.left(300).toStdString();

    // Space is back: the next change is stored and answered.
    ASSERT_TRUE(QFile::remove(store + QStringLiteral("/filler")));
    const RestAnswer after = served.call("PATCH", notePath, token, R"({"text":"after"})");
    EXPECT_EQ(after.status, 200) << after.body.toStdString() << served.logText().right(3000).toStdString();
    EXPECT_EQ(served.stop(), 0) << served.logText().right(3000).toStdString();
    ASSERT_TRUE(served.start());
    const RestAnswer relogin = served.retried("POST", "/api/v1/users/login", {},
                                              restJson({{QStringLiteral("email"), QStringLiteral("admin@example.org")},
                                                        {QStringLiteral("password"), password}}));
    ASSERT_EQ(relogin.status, 200) << relogin.body.toStdString();
    const RestAnswer read = served.read(notePath, relogin.object().value(QStringLiteral("token")).toString().toUtf8());
    ASSERT_EQ(read.status, 200) << read.body.toStdString();
    EXPECT_EQ(read.object().value(QStringLiteral("text")).toString(), QStringLiteral("after"));
    EXPECT_EQ(served.stop(), 0);
  }

  // Another process takes every loopback port the shared counter hands out,
  // right after it is handed out: between the start's try of the engine's
  // and the REST front end's ports and their listens. The start still
  // serves (each listen takes the next port), and its console holds the
  // ready line and no error: the tried ports' failures are in the log only.
  TEST(RestStartRace, InternalPortsTakenBeforeTheListenStillStart)
  {
    KilledInstallation served(Series::FilesRandom);
    const QString temporary = served.installation.dir.filePath(QStringLiteral("tmp"));
    const QString counterFolder = temporary + QStringLiteral("/zorv-%1").arg(::geteuid());
    ASSERT_TRUE(QDir().mkpath(counterFolder));
    ASSERT_TRUE(
      QFile::setPermissions(counterFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString counter = counterFolder + QStringLiteral("/.brimwork-random-tcp-port");
    const unsigned first = 26000 + std::random_device()() % 4000;
    {
      QFile file(counter);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QByteArray::number(first));
    }
    served.env.insert(QStringLiteral("TMPDIR"), temporary);

    std::atomic<bool> stop{false};
    std::vector<int> held;
    std::thread taker([&] {
      unsigned last = first;
      while (!stop)
      {
        QFile file(counter);
        const unsigned now = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toUInt() : last;
        if (now > 1025 && now != last)
        {
          // The port handed out is the one before the counter's new value.
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address = {};
          address.sin_family = AF_INET;
          address.sin_port = htons(uint16_t(now - 1));
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(fd, 1) == 0)
            held.push_back(fd);
          else if (fd >= 0)
            ::close(fd);
          last = now;
        }
        // The counter is a file another process writes, with nothing to
        // wait on: it is read again every half millisecond.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    const ::testing::AssertionResult started = served.start();
    stop = true;
    taker.join();
    EXPECT_TRUE(started);
    EXPECT_GE(held.size(), 1u) << "no port was taken";
    EXPECT_TRUE(TestSupport::waitUntil(
      [&] { return consoleOf(served).contains(QStringLiteral("zorv-tessary-server: serving on ")); }, 30000))
      << consoleOf(served).toStdString();
    const QStringList errors = consoleOf(served)
                                 .split(QLatin1Char('\n'))
                                 .filter(QRegularExpression(QStringLiteral("^zorv-tessary-server: (?!serving on )")));
    EXPECT_EQ(errors, QStringList()) << consoleOf(served).toStdString();
    const QString log = served.logText();
    EXPECT_TRUE(log.contains(QStringLiteral("the front end could not listen")) ||
                log.contains(QStringLiteral("listening on port")))
      << log.right(3000).toStdString();
    EXPECT_EQ(served.stop(), 0);
    for (const int fd : held)
      ::close(fd);
  }

} // namespace RestKillTestDetail
