// RestOutageTest.cpp - the server program with the REST API on the test's own
// PostgreSQL cluster, whose database stops at once: under REST writes and
// while the server idles, the program ends with 100, never with a crash.
#include "RestProgramTestSupport.hpp"

#include "support/OwnPgCluster.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QSettings>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace RestProgramTest
{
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
} // namespace RestProgramTest
