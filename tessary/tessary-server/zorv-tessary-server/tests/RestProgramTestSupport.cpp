// RestProgramTestSupport.cpp - the server program on an installation of its
// own, started, killed and stopped by the REST tests, and the HTTP/1.1
// exchange they send through (RestProgramTestSupport.hpp).
#include "RestProgramTestSupport.hpp"

#include "support/OwnPgCluster.hpp"

#include <Tandel/base/Settings.hpp>

#include <Torvik/io/IniFile.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSettings>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace RestProgramTest
{
  // Each early return leaves the status at 0: no socket, no connection, a send that failed, or an
  // answer without a complete header block. Callers read 0 as "no answer", so a new failure path
  // here must keep it.
  RestAnswer restExchange(uint16_t port, const QByteArray& method, const QByteArray& path, const QByteArray& token,
                          const QByteArray& body, const QByteArray& contentType, const QByteArray& extraHeaders)
  {
    RestAnswer answer;
    // SOCK_CLOEXEC keeps the descriptor out of the programs that QProcess starts while other
    // threads have exchanges open.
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
    // With "Connection: close" the end of the stream marks the end of the answer. On a connection
    // kept alive the receive loop below would sit until its timeout.
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.isEmpty())
      request += "Private-Token: " + token + "\r\n";
    request += extraHeaders;
    // A POST without a body still sends "Content-Length: 0"; only a GET with an empty body goes
    // without both headers.
    if (!body.isEmpty() || method != "GET")
      request += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    qsizetype sent = 0;
    while (sent < request.size())
    {
      // One send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a
      // connection the server has closed into an error return; SIGPIPE would end the whole test
      // process.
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
      // 0 is the end of the stream, a negative value an error or the timeout. Both end the loop,
      // and whatever arrived until then is still parsed.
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
    // In "HTTP/1.1 200 OK" the version takes positions 0 to 7 and the space 8, so the three digits
    // start at 9.
    answer.status = all.mid(9, 3).toInt();
    QByteArray rest = all.mid(split + 4);
    // Header names are case-insensitive, so the search runs on a lower-cased copy of the header
    // block; the body keeps its case.
    if (all.left(split).toLower().contains("transfer-encoding: chunked"))
    {
      QByteArray plain;
      while (!rest.isEmpty())
      {
        const qsizetype line = rest.indexOf("\r\n");
        if (line < 0)
          break;
        bool ok = false;
        // Chunk sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" the line end is at 1 and the
        // size is 5: the data is taken from 3, and the rest starts at 1 + 2 + 5 + 2 = 10, where
        // the chunk of size 0 ends the loop.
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

  // Gives the last part of a parameterized test's name, as in
  // "Stores/RestStop.SigtermWithWritesInFlightEndsWith0/Files". GoogleTest accepts only letters,
  // digits and underscores here, and each name must be unique within the suite.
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

  KilledInstallation::KilledInstallation(Series series)
    : installation(series == Series::Postgres ? Storage::Postgres : Storage::Files, TestSupport::freePort())
  {
    // The REST API and the engine behind the reverse proxy on one free
    // public port, in the clear.
    Tandel::Settings& s = installation.settings;
    // This is the port that start(), call() and retried() connect to; the proxy setting and the
    // external URL below must carry the same number.
    restPort = TestSupport::freePort();
    s.setRestApiEnabled(true);
    s.setReverseProxyEnabled(true);
    s.setReverseProxyAddress(QStringLiteral("127.0.0.1"));
    s.setReverseProxyPort(restPort);
    s.setSslAccessEnabled(false);
    s.setHttpRedirectEnabled(false);
    s.setPasswordHashTimeCost(4);
    s.setMipmapCacheDir(installation.dir.filePath(QStringLiteral("mipmaps")));
    // logText() reads this same folder, so the two names must stay equal.
    s.setValue(QStringLiteral("system/log-path"), installation.dir.filePath(QStringLiteral("logs")));
    s.setValue(QStringLiteral("system/external-url"), QStringLiteral("http://127.0.0.1:%1").arg(restPort));
    if (series == Series::FilesCompacting)
    {
      // Every journal that has taken a change is rewritten after the round.
      s.setJsonJournalCompactKB(1);
      s.setJsonJournalCompactSeconds(0);
    }
    // Comes after the settings above, because the program learns them only from this file, through
    // --server-config.
    config = installation.writeConfig();
    // With the proxy the server picks the engine's and the REST API's
    // ports on 127.0.0.1 itself: the file names neither.
    Torvik::IniFile ini;
    EXPECT_TRUE(ini.parseFile(config));
    for (const char* key : {"rest-api/port", "rest-api/address", "tcp/port", "tcp/address"})
      ini.clearValue(QLatin1String(key));
    EXPECT_TRUE(ini.writeToFile(config));
    // start() and run() both hand this environment to the program, so a test can still insert a
    // variable between construction and start().
    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
    env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), installation.dir.filePath(QStringLiteral("program-data")));
    env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
  }

  KilledInstallation::~KilledInstallation() { kill(); }

  ::testing::AssertionResult KilledInstallation::start()
  {
    server.setProcessEnvironment(env);
    server.setProcessChannelMode(QProcess::MergedChannels);
    // Append keeps the output of earlier starts, so on an installation started several times
    // consoleOf() returns the text of all of them.
    server.setStandardOutputFile(installation.dir.filePath(QStringLiteral("out.txt")), QIODevice::Append);
    server.start(QStringLiteral(ZORV_TESSARY_SERVER_PATH), {QStringLiteral("--server-config"), config});
    // The wait ends on a 200 or on the program's exit, so the state is tested again below to tell
    // the two apart.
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

  // SIGKILL cannot be caught, so the program gets no chance to shut down in order. The wait
  // collects the ended process, after which start() can be used again. A second call does nothing,
  // which lets the destructor follow an explicit kill().
  void KilledInstallation::kill()
  {
    if (server.state() == QProcess::NotRunning)
      return;
    ::kill(pid_t(server.processId()), SIGKILL);
    server.waitForFinished(30000);
  }

  int KilledInstallation::stop()
  {
    if (server.state() == QProcess::NotRunning)
      return server.exitCode();
    ::kill(pid_t(server.processId()), SIGTERM);
    if (!server.waitForFinished(120000))
      return -1;
    // After SIGTERM, -1 also stands for a program that a signal ended, so a crash during the stop
    // cannot pass for exit code 0.
    return server.exitStatus() == QProcess::NormalExit ? server.exitCode() : -1;
  }

  // Starts a second process beside `server`, on the same configuration and environment. Standard
  // error follows standard output in the result, and the exit code is not passed on.
  QString KilledInstallation::run(const QStringList& arguments) const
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

  // Sends once and passes status 0 on, which the tests' client threads take as the sign to end.
  // Each call opens its own socket, so several threads can share the object.
  RestAnswer KilledInstallation::call(const QByteArray& method, const QByteArray& path, const QByteArray& token,
                                      const QByteArray& body) const
  {
    return restExchange(restPort, method, path, token, body);
  }

  RestAnswer KilledInstallation::retried(const QByteArray& method, const QByteArray& path, const QByteArray& token,
                                         const QByteArray& body) const
  {
    RestAnswer answer;
    // Only status 0 leads to another attempt, five in all and without a pause; a 503 is returned
    // as it is. A request whose answer was lost is sent again, so a POST may reach the server
    // twice.
    for (int attempt = 0; attempt < 5 && answer.status == 0; ++attempt)
      answer = restExchange(restPort, method, path, token, body);
    return answer;
  }

  QString KilledInstallation::logText() const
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

  // Call it before start(), since it changes only the configuration file. The JSON storage is
  // switched off in the same step as SQL is switched on.
  void useOwnCluster(KilledInstallation& served, const TandelTest::OwnPgCluster& cluster)
  {
    // QSettings writes the file at the latest when `ini` is destroyed, at the end of this
    // function.
    QSettings ini(served.config, QSettings::IniFormat);
    ini.setValue(QStringLiteral("json-storage/enabled"), false);
    ini.setValue(QStringLiteral("sql/enabled"), true);
    ini.setValue(QStringLiteral("sql/hostname"), cluster.host);
    ini.setValue(QStringLiteral("sql/port"), cluster.port);
    ini.setValue(QStringLiteral("sql/databasename"), QStringLiteral("postgres"));
    ini.setValue(QStringLiteral("sql/username"), cluster.user);
    ini.setValue(QStringLiteral("sql/password"), cluster.password);
  }

  // A file that cannot be opened, as before the first start, gives an empty string, so callers can
  // poll this while they wait for a line.
  QString consoleOf(const KilledInstallation& served)
  {
    QFile out(served.installation.dir.filePath(QStringLiteral("out.txt")));
    (void)out.open(QIODevice::ReadOnly);
    return QString::fromUtf8(out.readAll());
  }
} // namespace RestProgramTest
