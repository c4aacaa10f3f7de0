// ServerProgramDescriptorsTest.cpp - the server program zorv-tessary-server as a
// child process under a descriptor limit: the soft limit raised to the hard
// one at start, and an idle crowd of keep-alive connections through the
// reverse proxy that leaves room for new clients and the store.
#include "TessaryServerProgramTestSupport.hpp"
#include <TestSupport/FreePort.hpp>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TessaryProgramTest
{
  using TestSupport::freePort;

  // The program raises its soft descriptor limit to the hard one at start and
  // logs the limit in force.
  TEST_F(ServerProgramTest, SoftDescriptorLimitIsRaisedToTheHardLimit)
  {
    const uint16_t port = freePort();
    const QString config = writeJsonConfig(dir.path(), port);
    ASSERT_FALSE(config.isEmpty());
    RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, env, rlimit{256, 1024});
    ASSERT_TRUE(server.waitStarted(dir.path(), port)) << logText(dir.path()).toStdString();
    QFile limits(QStringLiteral("/proc/%1/limits").arg(server.process.processId()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    static const QRegularExpression line(QStringLiteral("^Max open files\\s+(\\d+)\\s+(\\d+)"),
                                         QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(limits.readAll()));
    ASSERT_TRUE(match.hasMatch());
    EXPECT_EQ(match.captured(1).toStdString(), "1024");
    EXPECT_EQ(match.captured(2).toStdString(), "1024");
    const QString log = logText(dir.path());
    EXPECT_TRUE(log.contains(QStringLiteral("open descriptors at most: 1024 (raised from 256)"))) << log.toStdString();
  }

  namespace
  {
    /// The shipped JSON example as it runs: the reverse proxy on `port` (plain
    /// HTTP here) in front of the REST API and the engine, journals compacted
    /// after a second.
    QString writeProxyJsonConfig(const QString& dir, uint16_t port)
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
      ini.setValue(QStringLiteral("system/ssl-enabled"), false);
      ini.setValue(QStringLiteral("json-storage/root-dir"), dir + QStringLiteral("/json-storage"));
      ini.setValue(QStringLiteral("json-storage/journal-compact-seconds"), 1);
      ini.setValue(QStringLiteral("json-storage/journal-compact-kb"), 1);
      ini.sync();
      return path;
    }

    /// A blocking TCP connection from `source` to 127.0.0.1:`port`; -1 when
    /// it failed.
    int connectFrom(const char* source, uint16_t port)
    {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      sockaddr_in remote{};
      remote.sin_family = AF_INET;
      remote.sin_port = htons(port);
      remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
      {
        ::close(fd);
        return -1;
      }
      return fd;
    }

    /// Sends one HTTP/1.1 request (kept alive) and reads its answer: the
    /// status and the body; status 0 when the connection ended first or 20 s
    /// passed.
    std::pair<int, std::string> exchange(int fd, const std::string& method, const std::string& path,
                                         const std::string& body = {}, const std::string& token = {})
    {
      std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (!token.empty())
        request += "Private-Token: " + token + "\r\n";
      if (!body.empty() || method != "GET")
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      request += "\r\n" + body;
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return {0, {}};
      std::string received;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < end)
      {
        const size_t headEnd = received.find("\r\n\r\n");
        if (headEnd != std::string::npos)
        {
          const std::string head = received.substr(0, headEnd);
          const size_t at = head.find("Content-Length: ");
          const bool chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
          const int status = std::atoi(head.c_str() + 9);
          if (at != std::string::npos)
          {
            const size_t length = std::stoul(head.substr(at + 16));
            if (received.size() >= headEnd + 4 + length)
              return {status, received.substr(headEnd + 4, length)};
          }
          else if (!chunked || received.ends_with("\r\n0\r\n\r\n"))
            return {status, received.substr(headEnd + 4)};
        }
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) != 1)
          continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
          return {0, {}};
        received.append(buffer, size_t(n));
      }
      return {0, {}};
    }

    /// The server closed `fd` (readable with nothing to read).
    bool closedByServer(int fd)
    {
      pollfd entry{fd, POLLIN, 0};
      char byte;
      return ::poll(&entry, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }

    /// A document's node file under `folder` holds `bytes`.
    bool inNodeFile(const QString& folder, const QByteArray& bytes)
    {
      QDirIterator it(folder, {QStringLiteral("document-nodes.json")}, QDir::Files, QDirIterator::Subdirectories);
      while (it.hasNext())
      {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes))
          return true;
      }
      return false;
    }
  } // namespace

  // The server program under a limit of 512 descriptors: 500 idle keep-alive
  // connections from 40 addresses, each served once. The descriptors kept in
  // reserve are not given to them: those that idled longest are closed, never
  // a newer one before an older one, a new client is served, and a change made
  // meanwhile is compacted into the document's node file without a failed
  // write.
  TEST_F(ServerProgramTest, IdleCrowdLeavesRoomForNewClientsAndTheStore)
  {
    const uint16_t port = freePort();
    const QString config = writeProxyJsonConfig(dir.path(), port);
    ASSERT_FALSE(config.isEmpty());
    RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, env, rlimit{512, 512});
    // Served once the REST API answers through the proxy.
    bool serving = false;
    const auto startEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!serving && server.process.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < startEnd)
    {
      if (const int probe = connectFrom("127.0.0.1", port); probe >= 0)
      {
        serving = exchange(probe, "GET", "/api/v1/server-info").first == 200;
        ::close(probe);
      }
      if (!serving)
        server.process.waitForFinished(100);
    }
    ASSERT_TRUE(serving) << logText(dir.path()).toStdString();
    const QString password = QStringLiteral("Crowd-Pass-12345");
    const auto made = runProgram({QStringLiteral("--server-config"), config, QStringLiteral("--create-admin"),
                                  QStringLiteral("crowd@example.org"), password},
                                 env);
    ASSERT_EQ(made.exitCode, 0) << made.out.toStdString() << made.err.toStdString();

    // A signed-in client with a note, on a connection of its own.
    const int owner = connectFrom("127.0.0.1", port);
    ASSERT_GE(owner, 0);
    const auto login = exchange(owner, "POST", "/api/v1/users/login",
                                R"({"email":"crowd@example.org","password":")" + password.toStdString() + "\"}");
    ASSERT_EQ(login.first, 200) << login.second;
    const std::string token = QJsonDocument::fromJson(QByteArray::fromStdString(login.second))
                                .object()
                                .value(QStringLiteral("token"))
                                .toString()
                                .toStdString();
    const auto canvas = exchange(owner, "POST", "/api/v1/canvases", R"({"name":"Crowd"})", token);
    ASSERT_EQ(canvas.first, 200) << canvas.second;
    const QString canvasId =
      QJsonDocument::fromJson(QByteArray::fromStdString(canvas.second)).object().value(QStringLiteral("id")).toString();
    const std::string notes = "/api/v1/canvases/" + canvasId.toStdString() + "/notes";
    const auto note = exchange(owner, "POST", notes, R"({"text":"before the crowd"})", token);
    ASSERT_EQ(note.first, 200) << note.second;
    const QString noteId =
      QJsonDocument::fromJson(QByteArray::fromStdString(note.second)).object().value(QStringLiteral("id")).toString();
    ::close(owner);

    std::vector<int> crowd;
    std::vector<bool> closed;
    for (int i = 0; i < 500; ++i)
    {
      const std::string source = "127.0.6." + std::to_string(2 + i % 40);
      const int fd = connectFrom(source.c_str(), port);
      ASSERT_GE(fd, 0) << "connection " << i;
      const auto answer = exchange(fd, "GET", "/api/v1/server-info");
      ASSERT_EQ(answer.first, 200) << "connection " << i;
      crowd.push_back(fd);
      closed.push_back(false);
    }
    for (size_t i = 0; i < crowd.size(); ++i)
      if (closedByServer(crowd[i]))
      {
        ::close(crowd[i]);
        closed[i] = true;
      }
    const auto firstOpen = std::find(closed.begin(), closed.end(), false) - closed.begin();
    EXPECT_GT(firstOpen, 0) << "idle connections were closed to keep the reserve";
    // Oldest first: a connection is marked idle once its answer is written,
    // which on a loaded machine can fall after the next connection's mark, so
    // a few neighbours may change places.
    EXPECT_LE(std::count(closed.begin() + firstOpen, closed.end(), true), 5) << "oldest first";
    EXPECT_LT(firstOpen, 500 - 100) << "the newer ones stay open";

    // The crowd still holds its connections: a new client is served, and a
    // change is compacted into the node file.
    const int client = connectFrom("127.0.0.1", port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(exchange(client, "GET", "/api/v1/server-info").first, 200);
    // Each change is a round of the store; a round once the journal is a
    // second old rewrites the node file from it. The node file holds a text
    // attribute as Base64 of its length (four bytes, little-endian) and its
    // bytes: every text of these changes begins as `changed` does.
    const QByteArray changed = QByteArray("\x11\0\0\0after the crow", 18).toBase64();
    ASSERT_EQ(changed.size(), 24);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool compacted = false;
    for (int round = 0; !compacted && std::chrono::steady_clock::now() < end; ++round)
    {
      const auto patched =
        exchange(client, "PATCH", notes + "/" + noteId.toStdString(),
                 R"({"text":"after the crowd )" + std::string(1, char('a' + round % 26)) + "\"}", token);
      ASSERT_EQ(patched.first, 200) << patched.second;
      compacted = inNodeFile(dir.path() + QStringLiteral("/json-storage"), changed);
      if (!compacted)
        server.process.waitForFinished(200);
    }
    EXPECT_TRUE(compacted) << "the change reached the node file";
    ::close(client);
    for (size_t i = 0; i < crowd.size(); ++i)
      if (!closed[i])
        ::close(crowd[i]);
    const QString log = logText(dir.path());
    EXPECT_FALSE(log.contains(QStringLiteral("Too many open files"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Failed to write"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("ConnectionAdmission::makeDescriptorRoom # Closing the connections")));
  }
} // namespace TessaryProgramTest
