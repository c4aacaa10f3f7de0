// TessaryServerProgramTestSupport.cpp - the server program as a child process
// for the tests of the program (TessaryServerProgramTestSupport.hpp).
#include "TessaryServerProgramTestSupport.hpp"

#include "support/RawEngineClient.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <chrono>

namespace TessaryProgramTest
{
  namespace
  {
    /// The server program's port on 127.0.0.1 takes a connection.
    bool accepts(uint16_t port)
    {
      QTcpSocket socket;
      socket.connectToHost(QHostAddress::LocalHost, port);
      return socket.waitForConnected(200);
    }
  } // namespace

  QProcessEnvironment childEnvironment(const QString& dir)
  {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
    env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), dir + QStringLiteral("/program-data"));
    env.insert(QStringLiteral("ZORV_LOCAL_APP_DATA_DIR"), dir + QStringLiteral("/local-app-data"));
    env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
    return env;
  }

  Result runProgram(const QStringList& arguments, const QProcessEnvironment& env, int timeoutMs)
  {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(ProgramPath, arguments);
    Result result;
    if (!process.waitForFinished(timeoutMs))
    {
      process.kill();
      process.waitForFinished();
      result.err = QStringLiteral("(timed out)");
      return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
  }

  /// A configuration made from the shipped JSON example, with every folder
  /// and the port of this test.
  QString writeJsonConfig(const QString& dir, uint16_t port)
  {
    const QString path = dir + QStringLiteral("/server.ini");
    QFile::remove(path);
    if (!QFile::copy(QStringLiteral(ZORV_EXAMPLES_DIR "/zorv-tessary-server-json.ini.example"), path))
      return QString();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue(QStringLiteral("system/root"), dir + QStringLiteral("/root"));
    ini.setValue(QStringLiteral("system/asset-directory"), dir + QStringLiteral("/assets"));
    ini.setValue(QStringLiteral("system/mipmap-cache-directory"), dir + QStringLiteral("/mipmaps"));
    ini.setValue(QStringLiteral("system/log-path"), dir + QStringLiteral("/logs"));
    ini.setValue(QStringLiteral("system/port"), port);
    ini.setValue(QStringLiteral("system/external-url"), QStringLiteral("http://127.0.0.1:%1").arg(port));
    ini.setValue(QStringLiteral("tcp/port"), port);
    ini.setValue(QStringLiteral("json-storage/root-dir"), dir + QStringLiteral("/json-storage"));
    // These tests drive the engine's own native listener: plain TCP on the
    // port, without the front ends of the example's one-port TLS form.
    ini.setValue(QStringLiteral("system/ssl-enabled"), false);
    ini.setValue(QStringLiteral("rest-api/enabled"), false);
    ini.setValue(QStringLiteral("reverse-proxy/enabled"), false);
    ini.setValue(QStringLiteral("tcp/address"), QStringLiteral("127.0.0.1"));
    ini.sync();
    return path;
  }

  QString logText(const QString& dir)
  {
    QString text;
    const QDir logs(dir + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files))
    {
      QFile file(logs.filePath(name));
      if (file.open(QIODevice::ReadOnly))
        text += QString::fromUtf8(file.readAll());
    }
    return text;
  }


  RunningServer::RunningServer(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                               std::optional<rlimit> fileLimit)
  {
    process.fileLimit = fileLimit;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
  }

  RunningServer::~RunningServer()
  {
    if (process.state() != QProcess::NotRunning)
    {
      process.kill();
      process.waitForFinished();
    }
  }

  bool RunningServer::waitStarted(const QString& dir, uint16_t port, int timeoutMs)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
      if (process.state() == QProcess::NotRunning)
        return false;
      if (logText(dir).contains(QStringLiteral("] start complete")) && accepts(port))
        return true;
      process.waitForFinished(100);
    }
    return false;
  }

  std::optional<int> RunningServer::waitExit(int timeoutMs)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (process.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < end)
    {
      process.waitForFinished(50);
      QCoreApplication::processEvents();
    }
    if (process.state() != QProcess::NotRunning || process.exitStatus() != QProcess::NormalExit)
      return std::nullopt;
    return process.exitCode();
  }

  void expectGuestLogin(uint16_t port)
  {
    RawEngine::Client client;
    ASSERT_TRUE(client.connectTo(port)) << client.error().toStdString();
    const auto login = client.login();
    ASSERT_TRUE(login) << client.error().toStdString();
    EXPECT_EQ(login->credentials.result, 0);
    EXPECT_EQ(login->credentials.userId, 100);
    client.close();
  }
} // namespace TessaryProgramTest
