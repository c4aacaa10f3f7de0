// ServerObjectTest.cpp - the server object and the server thread: the failures
// of `init`, the single-instance lock between processes and against a planted
// link, the once-per-process preparation, the log file, the version texts and
// the thread's exit codes.
#include "support/CoreTestSupport.hpp"

#include <ZorvTessaryServerLib/TessaryServer.hpp>
#include <ZorvTessaryServerLib/TessaryServerThread.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
  using CoreTest::ConfigFixture;
  using CoreTest::Storage;

  /// A second process that holds the server lock of `config` until it is
  /// dropped.
  class LockHolder
  {
  public:
    explicit LockHolder(const QString& config)
    {
      process.start(QStringLiteral(TESSARY_SERVER_CHILD_PATH), {QStringLiteral("lock"), config});
      if (!process.waitForStarted(10000))
        return;
      while (process.state() == QProcess::Running && !process.canReadLine())
        process.waitForReadyRead(1000);
      answer = process.readLine().trimmed();
    }

    ~LockHolder() { release(); }

    void release()
    {
      if (process.state() == QProcess::NotRunning)
        return;
      process.closeWriteChannel();
      if (!process.waitForFinished(10000))
      {
        process.kill();
        process.waitForFinished();
      }
    }

    QProcess process;
    QByteArray answer;
  };
} // namespace

// The lock file's name: the temporary folder, the SHA-224 of the
// configuration file's absolute path in lower-case hex, ".lock".
TEST(ServerObject, LockFileName)
{
  const QFileInfo config(QStringLiteral("/srv/zorv/server.ini"));
  const QByteArray digest = QCryptographicHash::hash("/srv/zorv/server.ini", QCryptographicHash::Sha224).toHex();
  EXPECT_EQ(digest.size(), 56);
  EXPECT_EQ(TessaryServer::TessaryServer::lockFilePath(config),
            QDir::tempPath() + "/.zorv-tessary-" + QString::fromLatin1(digest) + ".lock");
}

// A server object in another process holds the lock: this one is made
// without it and its `init` fails after the file checks; once the other
// process has ended, a new object takes the lock. The file is owner-only.
TEST(ServerObject, LockBetweenTwoProcesses)
{
  ConfigFixture config(Storage::Files);
  {
    LockHolder holder(config.path());
    ASSERT_EQ(holder.answer, QByteArray("LOCKED"));
    TestSupport::LogCapture log;
    TessaryServer::TessaryServer second{QFileInfo(config.path())};
    EXPECT_FALSE(second.isLocked());
    EXPECT_FALSE(second.init());
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{"Zorv Tessary wideshare server is already running"});
  }
  TessaryServer::TessaryServer third{QFileInfo(config.path())};
  EXPECT_TRUE(third.isLocked());
  struct stat info = {};
  ASSERT_EQ(
    ::lstat(QFile::encodeName(TessaryServer::TessaryServer::lockFilePath(QFileInfo(config.path()))).constData(), &info),
    0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The other process cannot take it while this object holds it.
  LockHolder late(config.path());
  EXPECT_EQ(late.answer, QByteArray("NOT LOCKED"));
}

// A symbolic link planted at the lock's name is refused: the server is not
// locked, its `init` fails, and the link and its target stay as they were.
TEST(ServerObject, PlantedLinkIsRefused)
{
  ConfigFixture config(Storage::Files);
  const QString lockPath = TessaryServer::TessaryServer::lockFilePath(QFileInfo(config.path()));
  const QString target = config.file(QStringLiteral("victim"));
  {
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep");
  }
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(lockPath).constData()), 0);
  {
    TestSupport::LogCapture log;
    TessaryServer::TessaryServer server{QFileInfo(config.path())};
    EXPECT_FALSE(server.isLocked());
    EXPECT_FALSE(server.init());
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Zorv Tessary wideshare server is already running"));
  }
  EXPECT_EQ(QFileInfo(lockPath).symLinkTarget(), target);
  QFile victim(target);
  ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
  EXPECT_EQ(victim.readAll(), QByteArray("keep"));
  EXPECT_EQ(QFileInfo(target).permissions() & QFile::ReadOwner, QFile::ReadOwner);
  QFile::remove(lockPath);
}

// The failures of `init` before anything starts, each with its one error.
TEST(ServerObject, InitFailures)
{
  ConfigFixture config(Storage::Files);
  {
    TestSupport::LogCapture log;
    TessaryServer::TessaryServer server{QFileInfo(config.file(QStringLiteral("missing.ini")))};
    EXPECT_FALSE(server.init());
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{"Configuration file does not exist"});
  }
  {
    const QString broken = config.file(QStringLiteral("broken.ini"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[system]\nserver-name=\"unterminated\n");
    file.close();
    TestSupport::LogCapture log;
    TessaryServer::TessaryServer server{QFileInfo(broken)};
    EXPECT_TRUE(server.isLocked());
    EXPECT_FALSE(server.init());
    // The file's own parse error, then the server's.
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR).join('\n').toStdString(),
              ("IniFile # " + broken +
               ":2: Missing double quote character (\") at the end of the line\nFailed to parse " + broken)
                .toStdString());
  }
  {
    // Both storage modes on: the checks fail and say which file.
    config.settings.setSqlEnabled(true);
    ASSERT_TRUE(config.write());
    TestSupport::LogCapture log;
    TessaryServer::TessaryServer server{QFileInfo(config.path())};
    EXPECT_FALSE(server.init());
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              (QStringList{"Exactly one of SQL or JSON storage must be enabled. Make sure both are not disabled or "
                           "enabled at the same time!",
                           "Zorv Tessary server failed to start with configuration file '" + config.path() + "'"}));
  }
  {
    // TLS with a key file but no certificate file: no self-signed
    // certificate is made, the certificate check fails.
    ConfigFixture tls(Storage::Files);
    tls.settings.setSslAccessEnabled(true);
    tls.settings.setValue(QStringLiteral("certificates/certificate-key-file"), tls.file(QStringLiteral("k.pem")));
    ASSERT_TRUE(tls.write());
    TestSupport::LogCapture log;
    TessaryServer::TessaryServer server{QFileInfo(tls.path())};
    EXPECT_FALSE(server.init());
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              (QStringList{"SSL certificate must be configured to enable SSL or HTTPS",
                           "Zorv Tessary server failed to start with configuration file '" + tls.path() + "'"}));
    EXPECT_FALSE(QDir(tls.file(QStringLiteral("root/server/certificates"))).exists());
  }
}

// The data model is prepared once per process: in a fresh process two cores
// with different pen presets initialise one after the other without an
// error, and the presets of the first stay in force.
TEST(ServerObject, DataModelIsPreparedOncePerProcess)
{
  ConfigFixture first(Storage::Files);
  first.settings.setValue(QStringLiteral("canvas/default-pen-color-presets"), QStringLiteral("#ff0000"));
  ASSERT_TRUE(first.write());
  ConfigFixture second(Storage::Files);
  second.settings.setValue(QStringLiteral("canvas/default-pen-color-presets"), QStringLiteral("#0000ff,#00ff00"));
  ASSERT_TRUE(second.write());
  QByteArray output;
  ASSERT_EQ(CoreTest::runProgram(QStringLiteral(TESSARY_SERVER_CHILD_PATH),
                                 {QStringLiteral("prepare-twice"), first.path(), second.path()}, &output),
            0)
    << output.toStdString();
  EXPECT_TRUE(output.contains("PRESETS 1,0,0,1;\n")) << output.toStdString();
  EXPECT_TRUE(output.contains("ERRORS 0\n")) << output.toStdString();
}

// The log file: the day's file of the program in "system/log-path", none
// when the key is empty (logging still starts), the default under the
// server's root folder otherwise.
TEST(ServerObject, LogFile)
{
  ConfigFixture config(Storage::Files);
  const QString day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
  EXPECT_EQ(
    TessaryServer::TessaryServer::logFile(QFileInfo(config.path()), QStringLiteral("zorv-tessary-server")).filePath(),
    config.file(QStringLiteral("logs")) + "/zorv-tessary-server-" + day + ".log");

  config.settings.setValue(QStringLiteral("system/log-path"), QString());
  ASSERT_TRUE(config.write());
  EXPECT_TRUE(
    TessaryServer::TessaryServer::logFile(QFileInfo(config.path()), QStringLiteral("x")).fileName().isEmpty());
  EXPECT_TRUE(TessaryServer::TessaryServer::initLogging(QFileInfo(config.path()), QStringLiteral("x"), true));
}

// The version texts of the build.
TEST(ServerObject, VersionTexts)
{
  EXPECT_EQ(TessaryServer::TessaryServer::tessaryVersion(), QByteArray("26.09.5"));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{7}$"))
                .match(QString::fromLatin1(TessaryServer::TessaryServer::tessaryGitHash()))
                .hasMatch());
  const QString text = QString::fromLatin1(TessaryServer::TessaryServer::versionString());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^26\\.09\\.5 \\[[0-9a-f]{7}\\], \\(build number \\d+, "
                                                "[A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d{2}:\\d{2}:\\d{2}\\)$"))
                .match(text)
                .hasMatch())
    << text.toStdString();
  EXPECT_TRUE(TessaryServer::TessaryServer::defaultConfigFilename().endsWith(
    QStringLiteral("/Vornell/tessary/zorv-tessary-server.ini")));
}

namespace
{
  /// Runs a server thread on `config` until it is running (or has ended),
  /// then ends it with `code` (or not at all for a negative code).
  struct ThreadRun
  {
    int exitCode = -1;
    int signalCount = 0;
  };

  ThreadRun runThread(const QString& config, int code)
  {
    TessaryServer::TessaryServerThread thread{QFileInfo(config)};
    ThreadRun run;
    for (auto signal : {&TessaryServer::TessaryServerThread::databaseConnectionFailure,
                        &TessaryServer::TessaryServerThread::httpFrontendFailure,
                        &TessaryServer::TessaryServerThread::reverseProxyFailure,
                        &TessaryServer::TessaryServerThread::reverseProxyConfigurationError})
      QObject::connect(&thread, signal, &thread, [&run] { ++run.signalCount; }, Qt::DirectConnection);
    // The server listens once its start has returned; its log says so.
    TestSupport::LogCapture log;
    thread.start();
    if (code >= 0)
    {
      const bool running = TestSupport::waitUntil(
        [&] { return thread.isFinished() || log.contains("start complete (no reverse proxy configured)"); }, 60000);
      EXPECT_TRUE(running);
      if (code == 0)
        thread.quit();
      else
        thread.exit(code);
    }
    EXPECT_TRUE(thread.wait(60000));
    run.exitCode = thread.exitCode();
    return run;
  }
} // namespace

// The server thread's exit codes: 1 for a missing configuration file
// (without a signal) and for a file another process serves, 0 after
// `quit()`, the code given to `exit`.
TEST(ServerThread, ExitCodes)
{
  ConfigFixture config(Storage::Files);
  EXPECT_EQ(TessaryServer::TessaryServerThread(QFileInfo(config.path())).exitCode(), 0);

  const ThreadRun missing = runThread(config.file(QStringLiteral("missing.ini")), -1);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.signalCount, 0);

  {
    LockHolder holder(config.path());
    ASSERT_EQ(holder.answer, QByteArray("LOCKED"));
    EXPECT_EQ(runThread(config.path(), -1).exitCode, 1);
  }

  const ThreadRun quit = runThread(config.path(), 0);
  EXPECT_EQ(quit.exitCode, 0);
  EXPECT_EQ(quit.signalCount, 0);
  EXPECT_EQ(runThread(config.path(), 5).exitCode, 5);
}
