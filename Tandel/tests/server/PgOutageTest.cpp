// PgOutageTest.cpp - the server in PostgreSQL mode when its database goes
// away: a cluster of the test's own is stopped at once (pg_ctl stop -m
// immediate) while a client changes a counter and flushes after every change;
// and a server started while its database is down.
#include "support/OwnPgCluster.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/ProcessExit.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

using namespace TandelTest;

namespace
{
  /// The first column of the first row, or "ERROR: ...".
  QString query(const OwnPgCluster& cluster, const QString& sql)
  {
    return queryValue(Cluster{cluster.host, cluster.port, cluster.user, cluster.password, QString()},
                      QStringLiteral("postgres"), sql);
  }

  /// Reads the child's output lines until one starts with `prefix`.
  QByteArray waitForLine(QProcess& process, const QByteArray& prefix, int timeoutMs)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
      while (process.canReadLine())
      {
        const QByteArray line = process.readLine().trimmed();
        if (line.startsWith(prefix))
          return line;
      }
      if (process.state() == QProcess::NotRunning)
        return QByteArray();
      process.waitForReadyRead(50);
      QCoreApplication::processEvents();
    }
    return QByteArray();
  }

  /// One change of the counter (read id 1 on wire id 1) to `value`.
  QByteArray counterChange(int32_t value)
  {
    QByteArray bytes(4, '\0');
    std::memcpy(bytes.data(), &value, 4);
    return RawEngine::Encoder()
      .u32(Tandel::MESSAGE_DOCUMENT_CONNECTION_ACTIVE)
      .u32(1)
      .u32(Tandel::MESSAGE_ATTRIBUTE_SIMPLE_CHANGE)
      .u32(1)
      .bytes(bytes)
      .data();
  }

  using TestSupport::freePort;
} // namespace

// Changes flow, each followed by a flush, while the cluster stops at once.
// The server ends with the database-failure code 100, has logged a few lines
// (not one per refused statement), and answered no flush whose change the
// restarted cluster lacks; the server starts again once the cluster is back.
TEST(PgOutage, LostDatabaseEndsWith100AndLosesNoAcknowledgedChange)
{
  OwnPgCluster cluster;
  ASSERT_TRUE(cluster.started);
  QTemporaryDir work;
  const QString log = work.filePath(QStringLiteral("host.log"));

  QProcess host;
  host.setProcessEnvironment(cluster.environment());
  host.setStandardErrorFile(log);
  host.start(QStringLiteral(PG_OUTAGE_HOST_PATH), {work.path(), QStringLiteral("create")});
  const QByteArray portLine = waitForLine(host, "PORT ", 60000);
  ASSERT_FALSE(portLine.isEmpty()) << "the host did not start";
  const uint16_t port = uint16_t(portLine.mid(5).toUInt());

  RawEngine::Client client;
  ASSERT_TRUE(client.connectTo(port)) << client.error().toStdString();
  const auto login = client.login();
  ASSERT_TRUE(login);
  ASSERT_EQ(login->credentials.result, 0);
  client.onStream(2, [](const QByteArray&) {});
  ASSERT_FALSE(waitForLine(host, "BOUND", 30000).isEmpty());

  // Up to 16 changes with their flushes in flight; the cluster stops once
  // 300 were acknowledged, and the changes go on until the server is gone.
  constexpr uint32_t window = 16;
  constexpr uint32_t beforeCrash = 300;
  uint32_t sent = 0;
  uint32_t acknowledged = 0;
  QProcess crash;
  bool crashed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (client.isOpen() && std::chrono::steady_clock::now() < end)
  {
    if (sent - acknowledged < window && sent < 1000000)
    {
      ++sent;
      if (!client.send(2, counterChange(int32_t(sent))) || !client.send(10, RawEngine::flush(sent)))
        break;
      continue;
    }
    const auto message = client.next(20);
    if (message && message->type == Tandel::MESSAGE_FLUSH_RESPONSE && message->number > acknowledged)
      acknowledged = message->number;
    if (!crashed && acknowledged >= beforeCrash)
      crashed = cluster.crashAsync(crash);
  }
  ASSERT_TRUE(crashed);
  // Answers that arrive before the server closes the connection count too.
  EXPECT_TRUE(client.waitClosed(30000)) << "the server still runs";
  for (const RawEngine::Message& message : client.queued())
  {
    if (message.type == Tandel::MESSAGE_FLUSH_RESPONSE && message.number > acknowledged)
      acknowledged = message.number;
  }
  ASSERT_TRUE(OwnPgCluster::crashDone(crash)) << "the cluster did not stop";
  // The client's wait ran the event loop, which may have taken the exit.
  ASSERT_TRUE(TestSupport::waitForExit(host, 30000));
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.exitCode(), 100);

  QFile logFile(log);
  ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
  const QByteArray text = logFile.readAll();
  EXPECT_TRUE(text.contains("SqlConnection::connectionLost # Lost the connection to the database at "))
    << text.right(4000).toStdString();
  EXPECT_LT(text.count("Failed to execute SQL query"), 5) << text.right(4000).toStdString();
  EXPECT_LT(text.size(), 64 * 1024);

  ASSERT_TRUE(cluster.resume());
  bool ok = false;
  const int stored =
    query(cluster, QStringLiteral("SELECT counter FROM zorv_tessary.outage_items WHERE id = 'outage-root'")).toInt(&ok);
  ASSERT_TRUE(ok);
  RecordProperty("sent", int(sent));
  RecordProperty("acknowledged", int(acknowledged));
  RecordProperty("stored", stored);
  RecordProperty("log_bytes", int(text.size()));
  EXPECT_GE(acknowledged, beforeCrash);
  EXPECT_GE(stored, int(acknowledged)) << "an acknowledged change is missing";
  EXPECT_LE(stored, int(sent));

  QProcess again;
  again.setProcessEnvironment(cluster.environment());
  again.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  again.start(QStringLiteral(PG_OUTAGE_HOST_PATH), {work.path(), QStringLiteral("serve")});
  EXPECT_FALSE(waitForLine(again, "PORT ", 60000).isEmpty()) << "the server did not start again";
  again.terminate();
  ASSERT_TRUE(TestSupport::waitForExit(again, 30000));
  EXPECT_EQ(again.exitCode(), 0);
}

// The server program, started and sent SIGTERM while a client is logged in,
// ends in order with exit code 0 every time: its stop leaves nothing running
// that could crash it on the way out.
TEST(PgOutage, TerminatedServerEndsWithZeroEveryTime)
{
  OwnPgCluster cluster;
  ASSERT_TRUE(cluster.started);
  QTemporaryDir work;
  const QString log = work.filePath(QStringLiteral("host.log"));
  for (int round = 0; round < 30; ++round)
  {
    SCOPED_TRACE(round);
    QProcess host;
    host.setProcessEnvironment(cluster.environment());
    host.setStandardErrorFile(log);
    // The first run stores the document, the others serve it.
    host.start(QStringLiteral(PG_OUTAGE_HOST_PATH), {work.path(), QLatin1String(round == 0 ? "create" : "serve")});
    const QByteArray portLine = waitForLine(host, "PORT ", 60000);
    ASSERT_FALSE(portLine.isEmpty()) << "the host did not start";
    RawEngine::Client client;
    ASSERT_TRUE(client.connectTo(uint16_t(portLine.mid(5).toUInt()))) << client.error().toStdString();
    const auto login = client.login();
    ASSERT_TRUE(login);
    ASSERT_EQ(login->credentials.result, 0);
    host.terminate();
    // The sign-in ran the event loop: a host that ended early shows its end.
    ASSERT_TRUE(TestSupport::waitForExit(host, 30000));
    QFile logFile(log);
    const QByteArray text = logFile.open(QIODevice::ReadOnly) ? logFile.readAll() : QByteArray();
    ASSERT_EQ(host.exitStatus(), QProcess::NormalExit) << "ended by signal " << host.exitCode() << "\n"
                                                       << text.right(4000).toStdString();
    ASSERT_EQ(host.exitCode(), 0) << text.right(4000).toStdString();
  }
}

// While the start waits for a database that is down, every handshake is
// refused at once with the reason instead of waiting for the start to end.
TEST(PgOutage, HandshakesRefusedWhileTheDatabaseIsDown)
{
  QTemporaryDir work;
  const uint16_t port = freePort();
  const uint16_t deadDatabase = freePort();
  ASSERT_NE(port, 0);
  ASSERT_NE(deadDatabase, 0);
  Tandel::Settings settings;
  settings.setSqlEnabled(true);
  settings.setSqlHost(QStringLiteral("127.0.0.1"));
  settings.setSqlPort(deadDatabase);
  settings.setSqlUserName(QStringLiteral("nobody"));
  settings.setSqlPassword(QStringLiteral("nothing"));
  settings.setRoot(work.filePath(QStringLiteral("root")));
  settings.setAssetDir(work.filePath(QStringLiteral("assets")));
  settings.setTcpAddress(QStringLiteral("127.0.0.1"));
  settings.setTcpPort(port);
  const QString file = work.filePath(QStringLiteral("server.ini"));
  ASSERT_TRUE(settings.save(file));

  QProcess server;
  server.setStandardErrorFile(work.filePath(QStringLiteral("server.log")));
  server.start(QStringLiteral(ZORV_SERVER_PATH), {file});
  ASSERT_TRUE(server.waitForStarted());
  RawEngine::Client client;
  bool connected = false;
  for (int attempt = 0; attempt < 100 && !connected; ++attempt)
  {
    connected = client.connectTo(port, 2000);
    if (!connected)
      QThread::msleep(100);
  }
  ASSERT_TRUE(connected) << client.error().toStdString();
  const auto login = client.login(QByteArray(), QByteArray(), 5000);
  ASSERT_TRUE(login) << "the handshake was not answered";
  EXPECT_EQ(login->connectResponse.result, 0);
  EXPECT_EQ(login->connectResponse.text, QStringLiteral("The server is starting: its storage is not ready yet"));
  EXPECT_EQ(server.state(), QProcess::Running);
  server.kill();
  server.waitForFinished(10000);
}

// sql/synchronous-commit sets the level of the server's own session; the
// default stays off, and a value outside the known levels fails the start.
TEST(PgOutage, SynchronousCommitFollowsTheSetting)
{
  struct Row
  {
    const char* setting;
    const char* shown;
  };
  for (const Row& row :
       {Row{nullptr, "off"}, Row{"on", "on"}, Row{"local", "local"}, Row{"remote_write", "remote_write"}})
  {
    SCOPED_TRACE(row.setting ? row.setting : "(default)");
    ServerFixture f(ServerStorage::Postgres);
    if (row.setting)
      f.settings.setSqlSynchronousCommit(QString::fromLatin1(row.setting));
    ASSERT_TRUE(f.start());
    const auto connection = f.server->sqlConnection();
    ASSERT_TRUE(connection);
    auto shown = Async::via(connection.get(), [connection] {
      QSqlQuery query(connection->db());
      if (!query.exec(QStringLiteral("SHOW synchronous_commit")) || !query.next())
        return QString();
      return query.value(0).toString();
    });
    ASSERT_TRUE(f.settle(shown));
    ASSERT_TRUE(shown.hasValue());
    EXPECT_EQ(shown.value(), QString::fromLatin1(row.shown));
  }

  LogCapture log;
  ServerFixture f(ServerStorage::Postgres);
  f.settings.setSqlSynchronousCommit(QStringLiteral("off'; DROP SCHEMA zorv_tessary CASCADE; --"));
  EXPECT_FALSE(f.start());
  EXPECT_TRUE(log.contains("PsqlConnection::initDb # sql/synchronous-commit is"));
}
