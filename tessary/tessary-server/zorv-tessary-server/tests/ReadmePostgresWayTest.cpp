// ReadmePostgresWayTest.cpp - the README's "The PostgreSQL way" run word for
// word on a cluster of the test's own, and the port of a new configuration
// taken from the environment.
#include "DatabaseSetupTestSupport.hpp"
#include "support/OwnPgCluster.hpp"
#include "support/TandelTestSupport.hpp"

#include <ZorvTessaryServerCommands/DatabaseSetup.hpp>

#include <Torvik/io/IniFile.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using TandelTest::LogCapture;

using namespace DatabaseSetupTestSupport;

namespace
{
  /// The shell blocks of the README section headed `heading`: each run of
  /// lines indented by four blanks (with the lines that continue them) is
  /// one block, without its indent.
  QStringList readmeBlocks(const QString& heading)
  {
    QFile readme(QStringLiteral(TANDEL_SOURCE_DIR "/README.md"));
    if (!readme.open(QIODevice::ReadOnly))
      return {};
    QStringList blocks;
    QString block;
    bool inSection = false;
    for (const QString& line : QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n')))
    {
      if (line.startsWith(QLatin1String("## ")))
      {
        if (inSection)
          break;
        inSection = line.mid(3).trimmed() == heading;
        continue;
      }
      if (!inSection)
        continue;
      if (line.startsWith(QLatin1String("    ")))
      {
        block += line.mid(4) + QLatin1Char('\n');
        continue;
      }
      if (!block.isEmpty())
        blocks << block;
      block.clear();
    }
    if (!block.isEmpty())
      blocks << block;
    return blocks;
  }

  /// The ids of the processes whose parent is `pid`.
  QList<pid_t> childrenOf(qint64 pid)
  {
    QList<pid_t> children;
    QFile file(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
      return children;
    for (const QByteArray& id : file.readAll().split(' '))
      if (!id.trimmed().isEmpty())
        children << pid_t(id.trimmed().toInt());
    return children;
  }
} // namespace

// The README's two blocks of "The PostgreSQL way", taken from the file as it
// is now, run as written in a folder of the test's own: the first (set-up and
// server) in one shell, the second (first administrator and sign-in) in
// another once the server serves. The folder and the port come from the two
// variables the blocks name, the database server from the PG* variables;
// the last command's answer is an administrator's access token.
TEST(DatabaseSetup, ReadmePostgresWayRunsAsWritten)
{
  const QStringList blocks = readmeBlocks(QStringLiteral("The PostgreSQL way"));
  ASSERT_EQ(blocks.size(), 2) << blocks.join(QStringLiteral("----\n")).toStdString();
  TandelTest::OwnPgCluster cluster;
  ASSERT_TRUE(cluster.started);

  // "build/bin/zorv-tessary-server" as the README names it, in the folder
  // the commands run in.
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("build")));
  ASSERT_TRUE(QFile::link(QFileInfo(QStringLiteral(ZORV_TESSARY_SERVER_PATH)).absolutePath(),
                          work.filePath(QStringLiteral("build/bin"))));
  const QString zorvDir = work.filePath(QStringLiteral("srv/zorv"));
  const uint16_t port = TestSupport::freePort();
  QProcessEnvironment env = cluster.environment();
  env.insert(QStringLiteral("ZORV_DIR"), zorvDir);
  env.insert(QStringLiteral("ZORV_PORT"), QString::number(port));
  env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
  env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), work.filePath(QStringLiteral("program-data")));
  env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));

  QProcess first;
  first.setProcessEnvironment(env);
  first.setWorkingDirectory(work.path());
  first.setProcessChannelMode(QProcess::MergedChannels);
  first.setStandardOutputFile(work.filePath(QStringLiteral("first.txt")));
  first.start(QStringLiteral("bash"), {QStringLiteral("-e"), QStringLiteral("-c"), blocks[0]});
  ASSERT_TRUE(first.waitForStarted());
  // The shell may have become the server (its last command), or waits for it.
  const auto stopFirst = [&] {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(first.processId()));
    const bool shell = comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "bash";
    if (!shell)
      ::kill(pid_t(first.processId()), SIGTERM);
    for (const pid_t child : shell ? childrenOf(first.processId()) : QList<pid_t>())
      ::kill(child, SIGTERM);
    if (!first.waitForFinished(60000))
    {
      first.kill();
      first.waitForFinished();
    }
  };
  const auto firstOutput = [&] {
    return DatabaseSetupTestSupport::readFile(work.filePath(QStringLiteral("first.txt"))).toStdString();
  };
  const auto serves = [&] {
    QString log;
    const QDir logs(zorvDir + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files))
      log += QString::fromUtf8(DatabaseSetupTestSupport::readFile(logs.filePath(name)));
    if (!log.contains(QStringLiteral("] reverse proxy started (server ready)")))
      return false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
  };
  const bool started =
    TestSupport::waitUntil([&] { return first.state() == QProcess::NotRunning || serves(); }, 120000);
  if (!started || first.state() != QProcess::Running)
  {
    stopFirst();
    FAIL() << "the first block did not start the server:\n" << blocks[0].toStdString() << firstOutput();
  }

  QProcess second;
  second.setProcessEnvironment(env);
  second.setWorkingDirectory(work.path());
  second.start(QStringLiteral("bash"), {QStringLiteral("-e"), QStringLiteral("-o"), QStringLiteral("pipefail"),
                                        QStringLiteral("-c"), blocks[1]});
  const bool ended = second.waitForFinished(180000);
  const QByteArray answer = second.readAllStandardOutput();
  const QByteArray errors = second.readAllStandardError();
  // The port serves what scripts/run.sh's port serves: the placeholder
  // page at "/" and at a password mail's link, the sign-in gateway at
  // "/auth/...", and a websocket at "/ws".
  const QString cert = zorvDir + QStringLiteral("/root/server/certificates/127.0.0.1.cert.pem");
  const auto curl = [&](const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("curl"),
                  QStringList{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                              QStringLiteral("5"), QStringLiteral("--cacert"), cert} +
                    arguments);
    process.waitForFinished(20000);
    return QString::fromUtf8(process.readAllStandardOutput());
  };
  const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);
  const QString root = curl({base + QStringLiteral("/")});
  const QString mailLink = curl({base + QStringLiteral("/users/password/reset?token=AbC-123_x")});
  const QString session = curl({base + QStringLiteral("/auth/session")});
  const QString socket =
    curl({QStringLiteral("--http1.1"), QStringLiteral("-H"), QStringLiteral("Connection: Upgrade"),
          QStringLiteral("-H"), QStringLiteral("Upgrade: websocket"), QStringLiteral("-H"),
          QStringLiteral("Sec-WebSocket-Version: 13"), QStringLiteral("-H"),
          QStringLiteral("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="), base + QStringLiteral("/ws")});
  QString log;
  const QDir logs(zorvDir + QStringLiteral("/logs"));
  for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files))
    log += QString::fromUtf8(DatabaseSetupTestSupport::readFile(logs.filePath(name)));
  stopFirst();
  for (const QString& page : {root, mailLink})
  {
    EXPECT_TRUE(page.startsWith(QStringLiteral("HTTP/2 200")) || page.startsWith(QStringLiteral("HTTP/1.1 200")))
      << page.left(300).toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("<title>Zorv Tessary server</title>"))) << page.left(300).toStdString();
  }
  EXPECT_TRUE(socket.startsWith(QStringLiteral("HTTP/1.1 101"))) << socket.toStdString();
  // The sign-in gateway answers for a browser without a session.
  EXPECT_TRUE(session.startsWith(QStringLiteral("HTTP/2 200")) || session.startsWith(QStringLiteral("HTTP/1.1 200")))
    << session.toStdString();
  EXPECT_TRUE(session.endsWith(QStringLiteral("{\"authenticated\":false,\"user\":null}\n"))) << session.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("dashboardProxy"))) << log.toStdString();
  // The copied page is the shipped one.
  EXPECT_EQ(DatabaseSetupTestSupport::readFile(zorvDir + QStringLiteral("/web-client/index.html")),
            DatabaseSetupTestSupport::readFile(QStringLiteral(TANDEL_SOURCE_DIR) +
                                               QStringLiteral("/tessary/tessary-server/zorv-tessary-server/web-client/"
                                                              "index.html")));
  ASSERT_TRUE(ended && second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0)
    << blocks[1].toStdString() << answer.toStdString() << errors.toStdString() << firstOutput();
  // The answer of the sign-in is the last thing the block prints.
  const QByteArray last = answer.trimmed().mid(answer.trimmed().lastIndexOf('\n') + 1);
  const QJsonObject login = QJsonDocument::fromJson(last).object();
  EXPECT_FALSE(login.value(QStringLiteral("token")).toString().isEmpty()) << answer.toStdString();
  EXPECT_TRUE(login.value(QStringLiteral("user")).toObject().value(QStringLiteral("admin")).toBool())
    << answer.toStdString();
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0) << firstOutput();
  // What the section says of the folders holds.
  EXPECT_FALSE(QDir(zorvDir + QStringLiteral("/logs")).entryList({QStringLiteral("*.log")}, QDir::Files).isEmpty());
  EXPECT_TRUE(QFileInfo(zorvDir + QStringLiteral("/assets")).isDir());
}

// ZORV_PORT moves a new file's public port and its external URL; a value
// that is no port is refused before anything is written.
TEST(DatabaseSetup, TemplatePortFromEnvironment)
{
  const QByteArray saved = qgetenv("ZORV_PORT");
  const bool wasSet = qEnvironmentVariableIsSet("ZORV_PORT");
  struct Restore
  {
    QByteArray value;
    bool set;
    ~Restore()
    {
      if (set)
        qputenv("ZORV_PORT", value);
      else
        qunsetenv("ZORV_PORT");
    }
  } restore{saved, wasSet};
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("moved.ini"));
  qputenv("ZORV_PORT", "12345");
  ASSERT_EQ(DatabaseSetupTestSupport::failureOf([&] { TessaryConnect::createTemplateConfigFile(path); }),
            "<no failure>");
  EXPECT_EQ(iniValue(path, QStringLiteral("system/port")), QStringLiteral("12345"));
  EXPECT_EQ(iniValue(path, QStringLiteral("system/external-url")), QStringLiteral("https://127.0.0.1:12345"));
  for (const char* bad : {"abc", "0", "65536", "-1"})
  {
    SCOPED_TRACE(bad);
    qputenv("ZORV_PORT", bad);
    const QString refused = dir.filePath(QStringLiteral("refused-%1.ini").arg(QLatin1String(bad)));
    EXPECT_EQ(DatabaseSetupTestSupport::failureOf([&] { TessaryConnect::createTemplateConfigFile(refused); }),
              std::string("ZORV_PORT '") + bad + "' is not a port number");
    EXPECT_FALSE(QFileInfo::exists(refused));
  }
}
