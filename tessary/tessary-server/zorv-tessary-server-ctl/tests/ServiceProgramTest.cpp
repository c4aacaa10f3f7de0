// ServiceProgramTest.cpp - zorv-tessary-server-ctl as a program: the unit it
// prints and installs, the options it refuses, and the service run under a
// notification socket of the test's own (READY, STOPPING, STATUS on a
// restart), with the exit codes of a server that cannot start.
#include <ZorvTessaryServerCtl/SystemdService.hpp>

#include "support/CoreTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/TandelTestSupport.hpp"

#include <TestSupport/FreePort.hpp>

#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
  const QString s_program = QStringLiteral(ZORV_TESSARY_SERVER_CTL_PATH);

  struct Result
  {
    int code = -1;
    QByteArray output;
  };

  Result runCtl(const QStringList& arguments, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                const QString& program = s_program)
  {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Result result;
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000))
    {
      process.kill();
      process.waitForFinished();
      return result;
    }
    result.output = process.readAll();
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
  }

  /// A program-data folder with the service's configuration file in it.
  struct ServiceFolder
  {
    explicit ServiceFolder(CoreTest::Storage storage = CoreTest::Storage::Files) : config(storage)
    {
      QDir().mkpath(configDir());
    }
    QString configDir() const { return dir.filePath(QStringLiteral("Vornell/tessary")); }
    QString configFile() const { return configDir() + QStringLiteral("/zorv-tessary-server.ini"); }
    bool write() { return config.settings.save(configFile()); }
    /// The native listener's port; the old and the new key agree.
    void setPort(uint16_t port)
    {
      config.settings.setTcpPort(port);
      config.settings.setReverseProxyPort(port);
    }
    QProcessEnvironment environment() const
    {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), dir.path());
      env.insert(QStringLiteral("ZORV_WIDESHARE_ROOT"), QStringLiteral(TANDEL_SOURCE_DIR "/data"));
      env.remove(QStringLiteral("NOTIFY_SOCKET"));
      return env;
    }

    QTemporaryDir dir;
    CoreTest::ConfigFixture config;
  };

  /// The service manager's end: a datagram socket in a temporary folder.
  class NotifySocket
  {
  public:
    NotifySocket()
    {
      path = dir.filePath(QStringLiteral("notify"));
      m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      const QByteArray local = QFile::encodeName(path);
      std::memcpy(address.sun_path, local.constData(), std::min<size_t>(local.size(), sizeof(address.sun_path) - 1));
      bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~NotifySocket()
    {
      if (m_fd >= 0)
        ::close(m_fd);
    }

    /// Waits for a message holding the line `line`; every message read is
    /// kept in `messages`, with its time since `clock` started.
    bool waitFor(const QByteArray& line, int timeoutMs)
    {
      for (const QByteArray& m : messages)
      {
        if (m.split('\n').contains(line))
          return true;
      }
      QElapsedTimer timer;
      timer.start();
      while (timer.elapsed() < timeoutMs)
      {
        pollfd p = {m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
          continue;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
          continue;
        const QByteArray message(buffer, int(n));
        messages << message;
        times << clock.elapsed();
        if (message.split('\n').contains(line))
          return true;
      }
      return false;
    }

    /// The time of the first message that holds `line`, or -1.
    qint64 timeOf(const QByteArray& line) const
    {
      for (int i = 0; i < messages.size(); ++i)
      {
        if (messages[i].split('\n').contains(line))
          return times[i];
      }
      return -1;
    }

    QTemporaryDir dir;
    QString path;
    bool bound = false;
    QList<QByteArray> messages;
    QList<qint64> times;
    QElapsedTimer clock;

  private:
    int m_fd = -1;
  };

  using TestSupport::freePort;

  bool listens(uint16_t port)
  {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool ok = socket.waitForConnected(1000);
    socket.abort();
    return ok;
  }

  bool waitUntilListening(uint16_t port, int timeoutMs)
  {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs)
    {
      if (listens(port))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  /// The running service under a test notification socket.
  struct RunningService
  {
    RunningService(const QProcessEnvironment& base, NotifySocket& socket)
    {
      QProcessEnvironment env = base;
      env.insert(QStringLiteral("NOTIFY_SOCKET"), socket.path);
      process.setProcessEnvironment(env);
      process.setProcessChannelMode(QProcess::MergedChannels);
      socket.clock.start();
      process.start(s_program, {QStringLiteral("--run")});
      started = process.waitForStarted(10000);
    }
    ~RunningService()
    {
      if (process.state() != QProcess::NotRunning)
      {
        process.kill();
        process.waitForFinished();
      }
    }
    void terminate() { ::kill(pid_t(process.processId()), SIGTERM); }
    int waitForExit(int timeoutMs)
    {
      if (!process.waitForFinished(timeoutMs))
        return -1;
      return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QProcess process;
    bool started = false;
  };

  QString readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
} // namespace

// The unit text: each line the service needs, and a program path with
// blanks, quotes, "%" and "$" kept as one word.
TEST(ServiceUnit, TextHoldsTheServiceLines)
{
  const QString text = TessaryServer::Systemd::unitText(QStringLiteral("/opt/my dir/a\"b%c$d/ctl"),
                                                        QStringLiteral("zorv"), {QStringLiteral("A=1 %x")});
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (const char* line :
       {"Type=notify", "ExecStart=\"/opt/my dir/a\\\"b%%c$$d/ctl\" --run", "User=zorv", "Restart=on-failure",
        "LimitNOFILE=65536", "StartLimitBurst=5", "StartLimitIntervalSec=600", "TimeoutStopSec=45", "PrivateTmp=no",
        "Environment=\"A=1 %%x\"", "WantedBy=multi-user.target"})
    EXPECT_TRUE(lines.contains(QString::fromLatin1(line))) << line << "\n" << text.toStdString();
  EXPECT_FALSE(TessaryServer::Systemd::unitText(QStringLiteral("/x"), QString()).contains(QStringLiteral("User=")));
}

TEST(ServiceUnit, UserNames)
{
  const std::pair<const char*, bool> cases[] = {
    {"zorv", true},       {"zorv-tessary_1", true},
    {"svc.user", true},   {"_x", true},
    {"", false},          {"a b", false},
    {"dom\\user", false}, {"x\nExecStartPre=/bin/sh", false},
    {"-leading", false},  {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& [name, valid] : cases)
    EXPECT_EQ(TessaryServer::Systemd::isValidUserName(QString::fromUtf8(name)), valid) << name;
}

// "--print-unit > unit": standard output holds the unit alone (the crash
// handler's start and every log line go to standard error), and the file
// passes systemd's own check, also for a program in a folder with blanks.
TEST(ServiceProgram, PrintedUnitVerifies)
{
  const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
  if (analyze.isEmpty())
    GTEST_SKIP() << "systemd-analyze is not installed";
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("with blanks"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString copy = folder + QStringLiteral("/zorv-tessary-server-ctl");
  ASSERT_TRUE(QFile::copy(s_program, copy));
  for (const QString& program : {s_program, copy})
  {
    SCOPED_TRACE(program.toStdString());
    const QString unit = dir.filePath(TessaryServer::Systemd::unitName());
    QFile::remove(unit);
    QProcess print;
    print.setStandardOutputFile(unit);
    print.start(program, {QStringLiteral("--print-unit")});
    ASSERT_TRUE(print.waitForFinished(60000));
    const QByteArray errors = print.readAllStandardError();
    ASSERT_EQ(print.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(print.exitCode(), 0) << errors.constData();
    const QByteArray text = readFile(unit).toUtf8();
    EXPECT_TRUE(text.startsWith("# This service hosts shared canvases")) << text.constData();
    EXPECT_TRUE(text.endsWith("\n")) << text.constData();
    EXPECT_FALSE(text.contains("Crashpad")) << text.constData();
    EXPECT_FALSE(text.contains("[ERROR]")) << text.constData();
    QProcess verify;
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, {QStringLiteral("verify"), unit});
    ASSERT_TRUE(verify.waitForFinished(60000));
    const QByteArray report = verify.readAll();
    if (report.contains("Failed to") && report.contains("bus"))
      GTEST_SKIP() << "systemd-analyze cannot run here: " << report.constData();
    EXPECT_EQ(verify.exitCode(), 0) << report.constData();
    EXPECT_FALSE(report.contains(TessaryServer::Systemd::unitName().toUtf8())) << report.constData();
  }
}

// The exit codes of the commands that need no service manager.
TEST(ServiceProgram, CommandExitCodes)
{
  ServiceFolder folder;
  ASSERT_TRUE(folder.write());
  QTemporaryDir units;
  const QString unit = units.filePath(TessaryServer::Systemd::unitName());
  const QProcessEnvironment env = folder.environment();
  struct Case
  {
    QStringList arguments;
    int code;
    bool unitAfter;
    const char* output;
  };
  const QString dirArg = units.path();
  const Case cases[] = {
    {{}, 1, false, "--install"},
    {{QStringLiteral("--help")}, 0, false, "--uninstall"},
    {{QStringLiteral("--uninstall"), QStringLiteral("--unit-path"), dirArg}, 3, false, "does not exist"},
    {{QStringLiteral("--install"), QStringLiteral("--password"), QStringLiteral("x"), QStringLiteral("--unit-path"),
      dirArg},
     2,
     false,
     "--password is not used"},
    {{QStringLiteral("--install"), QStringLiteral("--username"), QStringLiteral("a\nExecStartPre=/bin/true"),
      QStringLiteral("--unit-path"), dirArg},
     2,
     false,
     "Not a user name"},
    {{QStringLiteral("--print-unit"), QStringLiteral("--username"), QStringLiteral("a b")},
     2,
     false,
     "Not a user name"},
    {{QStringLiteral("--print-unit"), QStringLiteral("--username"), QStringLiteral("zorv")}, 0, false, "\nUser=zorv\n"},
    {{QStringLiteral("--install"), QStringLiteral("--unit-path"), dirArg}, 0, true, "Service unit written to"},
    {{QStringLiteral("--uninstall"), QStringLiteral("--unit-path"), dirArg}, 0, false, "Service deleted"},
    {{QStringLiteral("--install"), QStringLiteral("--uninstall"), QStringLiteral("--unit-path"), dirArg},
     0,
     true,
     "Service unit written to"},
  };
  for (const Case& c : cases)
  {
    const Result r = runCtl(c.arguments, env);
    EXPECT_EQ(r.code, c.code) << c.arguments.join(QLatin1Char(' ')).toStdString() << "\n" << r.output.constData();
    EXPECT_EQ(QFileInfo::exists(unit), c.unitAfter) << c.arguments.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(r.output.contains(c.output)) << c.output << "\n" << r.output.constData();
  }
  struct stat info = {};
  ASSERT_EQ(::stat(QFile::encodeName(unit).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  const QString text = readFile(unit);
  EXPECT_TRUE(text.contains(QStringLiteral("ExecStart=\"") + QFileInfo(s_program).absoluteFilePath() +
                            QStringLiteral("\" --run")))
    << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Environment=\"ZORV_PROGRAM_DATA_DIR=") + folder.dir.path()))
    << text.toStdString();
}

// Installing gives the configuration file to the service user, owner-only.
TEST(ServiceProgram, InstallProtectsConfigurationFile)
{
  ServiceFolder folder;
  ASSERT_TRUE(folder.write());
  ASSERT_TRUE(QFile::setPermissions(folder.configFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                           QFileDevice::ReadGroup | QFileDevice::ReadOther));
  QTemporaryDir units;
  const bool root = ::geteuid() == 0;
  QStringList arguments = {QStringLiteral("--install"), QStringLiteral("--unit-path"), units.path()};
  if (root)
    arguments << QStringLiteral("--username") << QStringLiteral("nobody");
  const Result r = runCtl(arguments, folder.environment());
  ASSERT_EQ(r.code, 0) << r.output.constData();
  struct stat info = {};
  ASSERT_EQ(::stat(QFile::encodeName(folder.configFile()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  if (root)
  {
    EXPECT_NE(info.st_uid, 0u);
    EXPECT_TRUE(readFile(units.filePath(TessaryServer::Systemd::unitName())).contains(QStringLiteral("User=nobody")));
  }
}

// READY=1 once it runs, the server listens, SIGTERM stops it with
// STOPPING=1 and exit 0; the configuration file is owner-only afterwards.
TEST(ServiceProgram, RunReportsReadyAndStopsOnSigterm)
{
  ServiceFolder folder;
  const uint16_t port = freePort();
  folder.setPort(port);
  ASSERT_TRUE(folder.write());
  NotifySocket socket;
  ASSERT_TRUE(socket.bound);
  RunningService service(folder.environment(), socket);
  ASSERT_TRUE(service.started);
  ASSERT_TRUE(socket.waitFor("READY=1", 30000)) << service.process.readAll().constData();
  EXPECT_TRUE(waitUntilListening(port, 30000));
  service.terminate();
  ASSERT_TRUE(socket.waitFor("STOPPING=1", 30000));
  EXPECT_EQ(service.waitForExit(40000), 0) << service.process.readAll().constData();
  EXPECT_FALSE(listens(port));
  struct stat info = {};
  ASSERT_EQ(::stat(QFile::encodeName(folder.configFile()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A server that cannot start: the supervisor gives up and the service ends
// with 5 (systemd retries within its start limit); an unreachable
// notification socket ends it with 4 before anything starts.
TEST(ServiceProgram, RunExitCodesWhenTheServerCannotStart)
{
  {
    ServiceFolder folder;
    // The reverse proxy needs the REST API: init refuses the configuration.
    folder.config.settings.setReverseProxyEnabled(true);
    ASSERT_TRUE(folder.write());
    NotifySocket socket;
    RunningService service(folder.environment(), socket);
    ASSERT_TRUE(service.started);
    EXPECT_EQ(service.waitForExit(60000), 5);
    // Errors reach the journal, or standard error with their priority
    // when no journal runs.
    const QByteArray output = service.process.readAll();
    const QByteArray fatal = "Tessary server facade detected a fatal error. Will not attempt to restart the server.";
    EXPECT_TRUE(output.contains("<3>" + fatal) || !QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket")))
      << output.constData();
    EXPECT_EQ(output.count("<3>" + fatal), output.contains("<3>" + fatal) ? 1 : 0) << output.constData();
  }
  {
    ServiceFolder folder; // no configuration file at all
    NotifySocket socket;
    RunningService service(folder.environment(), socket);
    ASSERT_TRUE(service.started);
    EXPECT_EQ(service.waitForExit(60000), 5);
  }
  {
    ServiceFolder folder;
    ASSERT_TRUE(folder.write());
    QProcessEnvironment env = folder.environment();
    QTemporaryDir dir;
    env.insert(QStringLiteral("NOTIFY_SOCKET"), dir.filePath(QStringLiteral("nobody-listens")));
    const Result r = runCtl({QStringLiteral("--run")}, env);
    EXPECT_EQ(r.code, 4) << r.output.constData();
    EXPECT_TRUE(r.output.contains("notification socket cannot be reached")) << r.output.constData();
  }
}

namespace
{
  /// Makes a self-signed pair with the openssl tool; false when it fails.
  bool makeServicePair(const QString& cert, const QString& key)
  {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                   QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1")});
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
  }
} // namespace

// The reverse proxy cannot load its TLS configuration (the certificate comes
// with the key of another one): the supervisor gives up at once, without a
// restart, and the service ends with 5.
TEST(ServiceProgram, RunGivesUpOnAProxyConfigurationError)
{
  ServiceFolder folder;
  const uint16_t port = freePort();
  folder.setPort(port);
  const QString certs = folder.dir.path();
  ASSERT_TRUE(makeServicePair(certs + "/a.cert.pem", certs + "/a.key.pem"));
  ASSERT_TRUE(makeServicePair(certs + "/b.cert.pem", certs + "/b.key.pem"));
  Tandel::Settings& s = folder.config.settings;
  s.setReverseProxyAddress(QStringLiteral("127.0.0.1"));
  s.setReverseProxyEnabled(true);
  s.setRestApiEnabled(true);
  s.setSslAccessEnabled(true);
  s.setHttpRedirectEnabled(false);
  s.setValue(QStringLiteral("certificates/certificate-file"), certs + "/a.cert.pem");
  s.setValue(QStringLiteral("certificates/certificate-key-file"), certs + "/b.key.pem");
  ASSERT_TRUE(folder.write());
  NotifySocket socket;
  ASSERT_TRUE(socket.bound);
  RunningService service(folder.environment(), socket);
  ASSERT_TRUE(service.started);
  EXPECT_EQ(service.waitForExit(60000), 5);
  const QString log = readFile(folder.config.file(QStringLiteral("logs")) + QStringLiteral("/zorv-tessary-server-") +
                               QDate::currentDate().toString(Qt::ISODate) + QStringLiteral(".log"));
  EXPECT_TRUE(log.contains(QStringLiteral("Reverse proxy returned error 2"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("Zorv Tessary server configuration is invalid (see the error above)")))
    << log.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("Restarting Zorv Tessary server..."))) << log.toStdString();
}

// The REST API's default port 8090 is held by another listener: each server
// ends its HTTP front end with an error, and the supervisor restarts it no
// sooner than 5 s after the last start (the one wait of this length in the
// suite: the interval is what is tested).
TEST(ServiceProgramPort8090, HeldRestPortRestartsNoSoonerThanFiveSeconds)
{
  QTcpServer holder;
  // Another test run on this machine may hold it already: the front end
  // fails the same way.
  (void)holder.listen(QHostAddress::LocalHost, 8090);
  ServiceFolder folder;
  const uint16_t port = freePort();
  folder.setPort(port);
  folder.config.settings.setRestApiEnabled(true);
  folder.config.settings.setRestApiAddress(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(folder.write());
  NotifySocket socket;
  ASSERT_TRUE(socket.bound);
  RunningService service(folder.environment(), socket);
  ASSERT_TRUE(service.started);
  ASSERT_TRUE(socket.waitFor("STATUS=Restarting Zorv Tessary server...", 30000))
    << service.process.readAll().constData();
  ASSERT_GE(socket.timeOf("STATUS=Starting"), 0);
  // Counted from the socket's clock, which started before the service: the
  // interval runs from the server's start, which may come before the test
  // reads "STATUS=Starting" (a reader held up after it would count the
  // interval short).
  EXPECT_GE(socket.timeOf("STATUS=Restarting Zorv Tessary server..."), 5000);
  service.terminate();
  EXPECT_EQ(service.waitForExit(40000), 0) << service.process.readAll().constData();
}
