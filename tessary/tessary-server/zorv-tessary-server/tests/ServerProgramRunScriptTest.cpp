// ServerProgramRunScriptTest.cpp - scripts/run.sh starting the server program
// zorv-tessary-server on the shipped JSON example: a native client logs in as
// guest on loopback, and a start that fails is reported with its log file.
#include "TessaryServerProgramTestSupport.hpp"
#include <TestSupport/FreePort.hpp>

#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <chrono>
#include <csignal>
#include <optional>

namespace TessaryProgramTest
{
  using TestSupport::freePort;

  // scripts/run.sh on a given configuration file (the shipped JSON example
  // made plain: REST API and reverse proxy off, 127.0.0.1), used as it is: the address and
  // the log file printed once the server listens, a guest served there, and a
  // SIGTERM that ends it with 0; the file is left as it was.
  TEST_F(ServerProgramTest, RunScriptServesGuestOnLoopback)
  {
    const uint16_t port = freePort();
    const QString data = dir.filePath(QStringLiteral("run-data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString config = writeJsonConfig(data, port);
    ASSERT_FALSE(config.isEmpty());
    QFile givenFile(config);
    ASSERT_TRUE(givenFile.open(QIODevice::ReadOnly));
    const QByteArray before = givenFile.readAll();
    givenFile.close();
    QProcessEnvironment scriptEnv = env;
    scriptEnv.insert(QStringLiteral("ZORV_RUN_NO_BUILD"), QStringLiteral("1"));
    scriptEnv.insert(QStringLiteral("ZORV_RUN_DATA"), data);
    scriptEnv.insert(QStringLiteral("ZORV_BUILD_DIR"), QFileInfo(QFileInfo(ProgramPath).absolutePath()).absolutePath());
    RunningServer script(QStringLiteral(TANDEL_SOURCE_DIR "/scripts/run.sh"), {config}, scriptEnv);

    QString printed;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!printed.contains(QStringLiteral("log file: ")) && std::chrono::steady_clock::now() < end &&
           script.process.state() != QProcess::NotRunning)
    {
      script.process.waitForReadyRead(100);
      printed += QString::fromUtf8(script.process.readAllStandardOutput());
    }
    const QString expectedLog =
      data + QStringLiteral("/logs/zorv-tessary-server-") + QDate::currentDate().toString(Qt::ISODate) + ".log";
    EXPECT_TRUE(printed.contains(QStringLiteral("listens on 127.0.0.1 port %1 (native clients)").arg(port)))
      << printed.toStdString();
    EXPECT_TRUE(printed.contains(QStringLiteral("log file: ") + expectedLog)) << printed.toStdString();
    expectGuestLogin(port);

    script.signal(SIGTERM);
    EXPECT_EQ(script.waitExit(), std::optional<int>(0));
    QFile log(expectedLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("Shutting down Zorv Tessary server"));
    ASSERT_TRUE(givenFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(givenFile.readAll(), before);
  }

  // A configuration that does not start (its native port is held by another
  // listener): run.sh says so and names the log file; the program ends with 1.
  TEST_F(ServerProgramTest, RunScriptReportsFailedStart)
  {
    const QString data = dir.filePath(QStringLiteral("run-data"));
    ASSERT_TRUE(QDir().mkpath(data));
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
    const uint16_t port = holder.serverPort();
    const QString config = writeJsonConfig(data, port);
    ASSERT_FALSE(config.isEmpty());
    QProcessEnvironment scriptEnv = env;
    scriptEnv.insert(QStringLiteral("ZORV_RUN_NO_BUILD"), QStringLiteral("1"));
    scriptEnv.insert(QStringLiteral("ZORV_RUN_DATA"), data);
    scriptEnv.insert(QStringLiteral("ZORV_PORT"), QString::number(port));
    scriptEnv.insert(QStringLiteral("ZORV_BUILD_DIR"), QFileInfo(QFileInfo(ProgramPath).absolutePath()).absolutePath());
    RunningServer script(QStringLiteral(TANDEL_SOURCE_DIR "/scripts/run.sh"), {}, scriptEnv);
    const std::optional<int> code = script.waitExit(120000);
    const QString err = QString::fromUtf8(script.process.readAllStandardError());
    const QString out = QString::fromUtf8(script.process.readAllStandardOutput());
    EXPECT_EQ(code, std::optional<int>(1)) << err.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("listens on"))) << out.toStdString();
    const QString expectedLog =
      data + QStringLiteral("/logs/zorv-tessary-server-") + QDate::currentDate().toString(Qt::ISODate) + ".log";
    EXPECT_TRUE(err.contains(QStringLiteral("did not start (exit code 1); log file: ") + expectedLog))
      << err.toStdString();
    QFile log(expectedLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("Tessary server failed to start"));
  }
} // namespace TessaryProgramTest
