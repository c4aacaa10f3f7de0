// ServiceRestartTest.cpp - the service when its database drops and returns:
// a PostgreSQL cluster of the test's own is stopped at once while the
// service runs, a client makes the server touch the database, the cluster
// comes back, and the supervisor starts a new server no sooner than the
// restart interval after the last start.
#include "support/CoreTestSupport.hpp"
#include "support/OwnPgCluster.hpp"
#include "support/RawEngineClient.hpp"
#include "support/TandelTestSupport.hpp"

#include <TestSupport/FreePort.hpp>
#include <TestSupport/ProcessExit.hpp>

#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
  QByteArray restartReadFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  /// Waits until the log holds `text` at least `count` times.
  bool waitForLogCount(const QString& path, const QByteArray& text, int count, int timeoutMs)
  {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs)
    {
      if (restartReadFile(path).count(text) >= count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  using TestSupport::freePort;

  bool restartListens(uint16_t port)
  {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool ok = socket.waitForConnected(1000);
    socket.abort();
    return ok;
  }

  /// Datagrams from the service, each with its arrival time.
  class RestartNotifySocket
  {
  public:
    RestartNotifySocket()
    {
      path = dir.filePath(QStringLiteral("notify"));
      m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      const QByteArray local = QFile::encodeName(path);
      std::memcpy(address.sun_path, local.constData(), std::min<size_t>(local.size(), sizeof(address.sun_path) - 1));
      bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      clock.start();
    }
    ~RestartNotifySocket()
    {
      if (m_fd >= 0)
        ::close(m_fd);
    }
    /// The arrival time of the first message (from now on) holding `line`, or -1.
    qint64 waitFor(const QByteArray& line, int timeoutMs)
    {
      QElapsedTimer timer;
      timer.start();
      while (timer.elapsed() < timeoutMs)
      {
        pollfd p = {m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
          continue;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n > 0 && QByteArray(buffer, int(n)).split('\n').contains(line))
          return clock.elapsed();
      }
      return -1;
    }

    QTemporaryDir dir;
    QString path;
    bool bound = false;
    QElapsedTimer clock;

  private:
    int m_fd = -1;
  };
} // namespace

TEST(ServiceRestart, DatabaseDropsAndReturns)
{
  TandelTest::OwnPgCluster cluster;
  ASSERT_TRUE(cluster.started);
  QTemporaryDir programData;
  const QString configDir = programData.filePath(QStringLiteral("Vornell/tessary"));
  ASSERT_TRUE(QDir().mkpath(configDir));
  CoreTest::ConfigFixture config;
  Tandel::Settings& settings = config.settings;
  settings.setSqlEnabled(true);
  settings.setJsonStorageEnabled(false);
  settings.setSqlHost(cluster.host);
  settings.setSqlPort(cluster.port);
  settings.setSqlUserName(cluster.user);
  settings.setSqlPassword(cluster.password);
  settings.setSqlDatabaseName(QStringLiteral("postgres"));
  const uint16_t port = freePort();
  settings.setTcpPort(port);
  settings.setReverseProxyPort(port);
  ASSERT_TRUE(settings.save(configDir + QStringLiteral("/zorv-tessary-server.ini")));

  // The interval is longer than the default here so that the cluster is
  // surely back when it ends; the in-process supervisor tests hold the 5 s.
  constexpr int interval = 12000;
  RestartNotifySocket notify;
  ASSERT_TRUE(notify.bound);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), programData.path());
  env.insert(QStringLiteral("ZORV_WIDESHARE_ROOT"), QStringLiteral(TANDEL_SOURCE_DIR "/data"));
  env.insert(QStringLiteral("ZORV_TESSARY_RESTART_INTERVAL_MS"), QString::number(interval));
  env.insert(QStringLiteral("NOTIFY_SOCKET"), notify.path);
  QProcess service;
  service.setProcessEnvironment(env);
  service.setProcessChannelMode(QProcess::MergedChannels);
  service.start(QStringLiteral(ZORV_TESSARY_SERVER_CTL_PATH), {QStringLiteral("--run")});
  ASSERT_TRUE(service.waitForStarted(10000));
  const qint64 ready = notify.waitFor("READY=1", 30000);
  ASSERT_GE(ready, 0);
  const QString logPath =
    QDir(config.file(QStringLiteral("logs")))
      .filePath(
        QStringLiteral("zorv-tessary-server-%1.log").arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))));
  // Started means migrated and connected: the core's last start-up line.
  ASSERT_TRUE(waitForLogCount(logPath, "start complete", 1, 60000)) << restartReadFile(logPath).right(3000).constData();
  ASSERT_TRUE(restartListens(port));

  ASSERT_TRUE(cluster.crash());
  {
    // The login reads the database, which is gone.
    RawEngine::Client client;
    if (client.connectTo(port))
      client.login();
  }
  ASSERT_TRUE(cluster.resume());

  const qint64 restarting = notify.waitFor("STATUS=Restarting Zorv Tessary server...", 60000);
  ASSERT_GE(restarting, 0) << service.readAll().constData();
  // Counted from the notification socket's clock, which started before the
  // service: the interval runs from the server's start, which may come
  // before the test reads "READY=1" (a reader held up after it would count
  // the interval short).
  EXPECT_GE(restarting, interval);
  // The new server starts on the returned database and serves on the port.
  EXPECT_TRUE(waitForLogCount(logPath, "start complete", 2, 60000)) << restartReadFile(logPath).right(3000).constData();
  EXPECT_TRUE(restartListens(port));

  ::kill(pid_t(service.processId()), SIGTERM);
  EXPECT_GE(notify.waitFor("STOPPING=1", 30000), 0);
  // The sign-in ran the event loop, which may take an early end.
  ASSERT_TRUE(TestSupport::waitForExit(service, 40000));
  EXPECT_EQ(service.exitCode(), 0) << service.readAll().constData();

  const QByteArray text = restartReadFile(logPath);
  EXPECT_TRUE(text.contains("Lost the connection to the database at ")) << text.right(3000).constData();
  EXPECT_TRUE(text.contains("Restarting Zorv Tessary server...")) << text.right(3000).constData();
  EXPECT_TRUE(text.contains("Zorv Tessary server thread finished.")) << text.right(3000).constData();
  EXPECT_EQ(text.count("Restarting Zorv Tessary server..."), 1) << text.right(3000).constData();
}
