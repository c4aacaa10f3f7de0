// CalloryServerFixture.cpp - the REST core under test over real HTTP.
#include "support/CalloryServerFixture.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>

#include <TestSupport/FailureText.hpp>
#include <TestSupport/FreePort.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QJsonDocument>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CalloryTest
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    /// A connected loopback socket, or -1.
    int connectTo(uint16_t port, const QByteArray& localAddress = {})
    {
      // SOCK_CLOEXEC keeps the socket out of child processes such as the curl of HttpStream; an
      // inherited copy would hold the connection open after the close here.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0)
        return -1;
      if (!localAddress.isEmpty())
      {
        // The port stays 0 from the zero initialisation, so bind fixes only the source address and
        // the system picks the port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // inet_pton gives 1 only for a valid address (0 for text that is none), hence the test
        // against 1 and not for an error below 0.
        if (::inet_pton(AF_INET, localAddress.constData(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        {
          ::close(fd);
          return -1;
        }
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      {
        ::close(fd);
        return -1;
      }
      return fd;
    }

    bool sendAll(int fd, const QByteArray& bytes)
    {
      qsizetype sent = 0;
      while (sent < bytes.size())
      {
        // send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a connection closed by the peer into an error return; without it SIGPIPE would end
        // the whole test process.
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          return false;
        sent += n;
      }
      return true;
    }

    /// Removes chunked framing; what does not parse is kept as it came.
    QByteArray unchunk(const QByteArray& raw)
    {
      // Example: "4\r\nabcd\r\n0\r\n\r\n" has its first size line end at 1, so the data starts at
      // 3 and "abcd" is appended; `at` moves to 3 + 4 + 2 = 9, where the size 0 ends the loop.
      QByteArray body;
      qsizetype at = 0;
      for (;;)
      {
        const qsizetype lineEnd = raw.indexOf("\r\n", at);
        if (lineEnd < 0)
          return body;
        bool ok = false;
        // The size is hexadecimal and may carry an extension after a semicolon, which is dropped:
        // "1A;x=1" gives 26.
        const qsizetype size = raw.mid(at, lineEnd - at).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
          return body;
        if (size == 0)
          return body;
        at = lineEnd + 2;
        body += raw.mid(at, size);
        // The 2 skips the line end after the chunk's data. When the data was cut short, `at` lies
        // past the end, the next search finds nothing and the loop ends.
        at += size + 2;
      }
    }

    /// Parses a whole response (the connection closed after it).
    HttpReply parseResponse(const QByteArray& raw)
    {
      HttpReply reply;
      const qsizetype headEnd = raw.indexOf("\r\n\r\n");
      if (headEnd < 0)
      {
        reply.error = QStringLiteral("incomplete response: ") + QString::fromUtf8(raw.left(200));
        return reply;
      }
      // Splitting at '\n' leaves a '\r' on the lines; the trimmed() calls below remove it from the
      // status line and the header values.
      const QList<QByteArray> lines = raw.left(headEnd).split('\n');
      const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
      if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/"))
      {
        reply.error = QStringLiteral("not an HTTP response: ") + QString::fromUtf8(lines.first());
        return reply;
      }
      // "HTTP/1.1 200 OK" splits into three parts and gives 200; a code that is no number gives 0,
      // which callers read as no answer.
      reply.status = statusLine[1].toInt();
      for (qsizetype i = 1; i < lines.size(); ++i)
      {
        const qsizetype colon = lines[i].indexOf(':');
        // A colon at 0 would mean an empty name, and -1 a line without one; both are skipped.
        if (colon > 0)
        {
          const QByteArray name = lines[i].left(colon).trimmed().toLower();
          reply.headers.insert(name, lines[i].mid(colon + 1).trimmed());
          if (name == "set-cookie")
            reply.setCookies.append(lines[i].mid(colon + 1).trimmed());
        }
      }
      const QByteArray rest = raw.mid(headEnd + 4);
      // Chunked framing is looked at first because it overrides a Content-Length in HTTP. With
      // neither header the body runs to the end of the connection, which is known here because the
      // exchange reads until the close.
      if (reply.headers.value("transfer-encoding").toLower().contains("chunked"))
        reply.body = unchunk(rest);
      else if (reply.headers.contains("content-length"))
        reply.body = rest.left(reply.headers.value("content-length").toLongLong());
      else
        reply.body = rest;
      return reply;
    }

    QByteArray requestBytes(const HttpCall& call, uint16_t port)
    {
      QByteArray text = call.method + ' ' + call.path + " HTTP/1.1\r\n";
      text += "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
      // The reading loop of PendingReply takes the server's close as the end of the answer. On a
      // connection kept alive it would wait for its whole time-out and report a failure.
      text += "Connection: close\r\n";
      if (!call.token.isEmpty())
        text += "Private-Token: " + call.token + "\r\n";
      // These are added after the fixed headers and replace none of them: a "Host" given here is
      // sent as a second one.
      for (const auto& [name, value] : call.headers)
        text += name + ": " + value + "\r\n";
      // A POST without a body still sends "Content-Length: 0", so the server knows that nothing
      // follows; a GET without a body sends neither header.
      if (!call.body.isEmpty() || call.method != "GET")
      {
        text += "Content-Type: " + call.contentType + "\r\n";
        text += "Content-Length: " + QByteArray::number(call.body.size()) + "\r\n";
      }
      text += "\r\n";
      return text + call.body;
    }
  } // namespace

  // The exchange starts at once. The thread holds its own share of the state and its own copy of
  // the call and does not use the PendingReply itself, so the members it fills stay valid for as
  // long as it runs.
  PendingReply::PendingReply(uint16_t port, HttpCall call, std::chrono::milliseconds timeout)
    : m_state(std::make_shared<State>())
  {
    m_thread = std::thread([state = m_state, port, call = std::move(call), timeout] {
      HttpReply reply;
      // One deadline for the exchange: time spent on connecting and sending is taken from what the
      // reading loop has left, and a slow trickle of bytes does not extend it.
      const auto deadline = Clock::now() + timeout;
      const int fd = connectTo(port, call.localAddress);
      if (fd < 0)
      {
        reply.error = QStringLiteral("connect: ") + QString::fromUtf8(std::strerror(errno));
      }
      else if (!sendAll(fd, requestBytes(call, port)))
      {
        reply.error = QStringLiteral("send: ") + QString::fromUtf8(std::strerror(errno));
        ::close(fd);
      }
      else
      {
        QByteArray raw;
        bool closed = false;
        while (!closed)
        {
          // The cast cuts off fractions, so less than 1 ms counts as 0 and ends the loop. The
          // check must come before poll, which takes a negative time-out as "wait without limit".
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          if (left.count() <= 0)
            break;
          pollfd p{fd, POLLIN, 0};
          const int ready = ::poll(&p, 1, int(left.count()));
          if (ready < 0 && errno == EINTR)
            continue;
          // 0 is the time-out and a negative value a failure of poll; both leave `closed` false,
          // which marks the answer as incomplete below.
          if (ready <= 0)
            break;
          char buffer[16384];
          const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0)
            closed = true;
          else
            raw.append(buffer, n);
        }
        ::close(fd);
        // Parsed even after a time-out, so headers and body that did arrive can still be looked
        // at; the error and the status 0 are set afterwards because parsing would overwrite them.
        reply = parseResponse(raw);
        if (!closed)
          reply.error =
            QStringLiteral("no complete answer within the time-out; received: ") + QString::fromUtf8(raw.left(300));
        if (!closed)
          reply.status = 0;
      }
      {
        // `done` is set under the mutex together with the reply and its time. A waiter in
        // waitDone() therefore can't test the flag, miss the notification and then sleep, and
        // whoever sees `done` and takes the mutex finds both values filled in.
        std::lock_guard lock(state->mutex);
        state->reply = std::move(reply);
        state->doneAt = Clock::now();
        state->done.store(true);
      }
      // Notified after the lock is released, so a woken waiter can take the mutex at once.
      state->finished.notify_all();
    });
  }

  PendingReply::~PendingReply()
  {
    // Destroying a std::thread that is still joinable would terminate the process. The join blocks
    // without running Qt events, so an answer that needs the main thread can't arrive during it.
    if (m_thread.joinable())
      m_thread.join();
  }

  HttpReply PendingReply::reply() const
  {
    if (!done())
    {
      HttpReply pending;
      pending.error = QStringLiteral("no answer yet");
      return pending;
    }
    // Returns a copy under the lock, so the answer can be asked for repeatedly.
    std::lock_guard lock(m_state->mutex);
    return m_state->reply;
  }

  bool PendingReply::waitDone(std::chrono::milliseconds timeout) const
  {
    std::unique_lock lock(m_state->mutex);
    // The predicate covers an answer that came before the call (no wait at all) as well as
    // wake-ups without a notification.
    return m_state->finished.wait_for(lock, timeout, [this] { return m_state->done.load(); });
  }

  std::chrono::steady_clock::time_point PendingReply::doneAt() const
  {
    std::lock_guard lock(m_state->mutex);
    return m_state->doneAt;
  }

  HttpStream::HttpStream(uint16_t port, const QByteArray& path, const QByteArray& token)
  {
    // -sS hides the progress display but keeps error messages, -N passes data on as it arrives
    // instead of buffering it, and -i puts the response head on standard output, where read()
    // expects it.
    QStringList arguments{QStringLiteral("-sS"), QStringLiteral("-N"), QStringLiteral("-i")};
    if (!token.isEmpty())
      arguments << QStringLiteral("-H") << QStringLiteral("Private-Token: ") + QString::fromUtf8(token);
    // The path goes in last: an escape such as "%20" in it would be taken as a place marker by a
    // later arg().
    arguments << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromUtf8(path));
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_errors += m_process.readAllStandardError(); });
    m_process.start(QStringLiteral("curl"), arguments);
  }

  HttpStream::~HttpStream()
  {
    // The child is ended here and not left to QProcess's destructor: m_process is declared first
    // and so destroyed last, after the buffers its handlers write to. Output that arrives during
    // the wait still finds them alive.
    if (m_process.state() != QProcess::NotRunning)
    {
      // SIGKILL ends a stopped process too.
      m_process.kill();
      m_process.waitForFinished(30000);
    }
  }

  void HttpStream::read()
  {
    // Output comes in arbitrary pieces, so a head or a line may need several calls; the unfinished
    // part stays in m_buffer until the rest arrives.
    m_buffer += m_process.readAllStandardOutput();
    if (!m_headDone)
    {
      const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
      if (headEnd < 0)
        return;
      const QList<QByteArray> statusLine = m_buffer.left(m_buffer.indexOf("\r\n")).split(' ');
      m_status = statusLine.size() >= 2 ? statusLine[1].toInt() : 0;
      m_buffer.remove(0, headEnd + 4);
      m_headDone = true;
    }
    // Example: a buffer of "{}\n\n[1" yields the line "{}", skips the empty line and keeps "[1"
    // for the next call.
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n'))
    {
      const QByteArray line = m_buffer.left(end).trimmed();
      m_buffer.remove(0, end + 1);
      if (!line.isEmpty())
        m_lines << line;
    }
  }

  QJsonDocument HttpStream::json(int index) const
  {
    return index >= 0 && index < m_lines.size() ? QJsonDocument::fromJson(m_lines[index]) : QJsonDocument();
  }

  // Also true when curl could not be started, so waiting for the end of a stream does not hang on
  // that.
  bool HttpStream::ended() const { return m_process.state() == QProcess::NotRunning; }

  void HttpStream::suspend()
  {
    // processId() is 0 without a running child, and kill() with 0 would stop the whole process
    // group, the test itself included.
    if (m_process.processId() > 0 && ::kill(pid_t(m_process.processId()), SIGSTOP) == 0)
      m_suspended = true;
  }

  void HttpStream::resume()
  {
    if (m_suspended && ::kill(pid_t(m_process.processId()), SIGCONT) == 0)
      m_suspended = false;
  }

  void HttpStream::close()
  {
    if (m_process.state() == QProcess::NotRunning)
      return;
    // SIGKILL is not held back by an earlier suspend(). The lines already received stay readable.
    m_process.kill();
    m_process.waitForFinished(30000);
  }

  std::string storageParamName(const testing::TestParamInfo<ServerStorage>& info)
  {
    return TandelTest::storageName(info.param);
  }

  // A failed ASSERT leaves SetUp early and skips the test body, but TearDown still runs and must
  // cope with a missing object.
  void CalloryServerFixture::SetUp()
  {
    // The installation's document types come from the source tree.
    if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
      qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
    server = std::make_unique<TandelTest::ServerFixture>(GetParam());
    server->addTableTypes({}, QStringLiteral("wideshare:server"));
    prepareServer(*server);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitUntil([&] { return server->tandel().isReady(); }));
    // Ready has two stages: the server first, then its folder tree. settle() only says that the
    // result is in; hasValue() then tells success from failure.
    auto ready = server->tandel().serverIndex()->whenReady();
    ASSERT_TRUE(server->settle(ready));
    ASSERT_TRUE(ready.hasValue()) << TestSupport::failureText(ready);
    makeCallory();
    if (startsFrontend())
    {
      ASSERT_TRUE(startCallory()) << "the front end did not listen on port " << port;
    }
  }

  void CalloryServerFixture::TearDown()
  {
    // The REST object was built on the engine server and has to go first; the events run
    // afterwards let tasks that are still queued finish while the server exists.
    destroyCallory();
    if (server)
      server->processEvents();
    server.reset();
  }

  QJsonObject CalloryServerFixture::frontendSettings() const
  {
    return QJsonObject{{QStringLiteral("Host"), QStringLiteral("127.0.0.1")}, {QStringLiteral("Port"), int(port)}};
  }

  void CalloryServerFixture::makeCallory(const std::optional<QJsonObject>& settings)
  {
    // An earlier object is stopped first. With `settings` given, `port` keeps its old value, so
    // they must name that same port for the requests and portAnswers() to reach the new object;
    // passing frontendSettings() restarts on the old port.
    destroyCallory();
    if (!settings)
      port = TestSupport::freePort();
    const QString text =
      QString::fromUtf8(QJsonDocument(settings ? *settings : frontendSettings()).toJson(QJsonDocument::Compact));
    if (std::optional<Callory::ModelFactories> factories = modelFactories())
      callory = std::make_unique<Callory::Callory>(server->tandel(), text, std::move(*factories));
    else
      callory = std::make_unique<Callory::Callory>(server->tandel(), text);
  }

  bool CalloryServerFixture::startCallory()
  {
    // Needs an object from makeCallory(). Whether the front end listens is found out only by
    // trying to connect while events run.
    callory->start();
    return waitUntil([&] { return portAnswers(); });
  }

  void CalloryServerFixture::destroyCallory()
  {
    if (!callory)
      return;
    // The order matters: stop, then run the queued tasks while the object is still there, then
    // destroy it.
    callory->stop();
    // Tasks the entry points posted before the stop run first.
    if (server)
      server->processEvents();
    callory.reset();
  }

  bool CalloryServerFixture::portAnswers() const
  {
    // A probe opens and closes a connection without sending a request, so it shows that the port
    // listens, not that requests are answered.
    const int fd = connectTo(port);
    if (fd < 0)
      return false;
    ::close(fd);
    return true;
  }

  const QString& CalloryServerFixture::password()
  {
    static const QString s_password = QStringLiteral("Correct horse 1");
    return s_password;
  }

  Tandel::User CalloryServerFixture::addUser(const QString& email, bool admin)
  {
    Tandel::UserFields fields;
    fields.fullName = QStringLiteral("User ") + email.section(QLatin1Char('@'), 0, 0);
    fields.email = email;
    Tandel::ServerDocumentPassword hash;
    hash.setPassword(password());
    fields.passwordHash = hash;
    fields.admin = admin;
    fields.blocked = false;
    fields.needEmailConfirmation = false;
    fields.approved = true;
    auto made = server->tandel().userManager()->createUser(fields);
    // hasValue() is asked only once the result has settled. A refusal is a non-fatal failure, so
    // the caller goes on with an empty User and should check what it builds on it.
    if (!server->settle(made) || !made.hasValue())
    {
      ADD_FAILURE() << "user " << email.toStdString() << " refused: " << TestSupport::failureText(made);
      return {};
    }
    return std::move(made).value();
  }

  QByteArray CalloryServerFixture::loginToken(const QString& email)
  {
    // Signs in with password(), so it suits accounts made by addUser().
    auto login =
      server->tandel().authHandler()->loginWithPassword(email, password(), "127.0.0.1", Tandel::LoginFlags{});
    if (!server->settle(login) || !login.hasValue())
    {
      ADD_FAILURE() << "login of " << email.toStdString() << " refused: " << TestSupport::failureText(login);
      return {};
    }
    return std::move(login).value().token.plainToken.toUtf8();
  }

  QByteArray CalloryServerFixture::apiToken(const Tandel::User& user)
  {
    auto made = server->tandel().authHandler()->createApiToken(QStringLiteral("rest test"), user,
                                                               Tandel::ActingUser(user, "127.0.0.1"));
    if (!server->settle(made) || !made.hasValue())
    {
      ADD_FAILURE() << "API token refused: " << TestSupport::failureText(made);
      return {};
    }
    return std::move(made).value().plainToken.toUtf8();
  }

  std::pair<QByteArray, std::shared_ptr<Tandel::ServerNode>> addStoredCanvas(Tandel::TandelServer& tandel,
                                                                             const QString& name, int32_t ownerId)
  {
    using namespace Tandel;
    const QByteArray type = Fabrel::SharedCanvas::documentType();
    auto document = ServerDocument::create(*tandel.typeRegistry(), tandel.shared_from_this());
    document->setDocumentName(name);
    document->setDocumentType(type);
    // A new canvas is at the newest stored layout, as the server makes them.
    document->setDocumentVersion(JSONStorageDocument::currentJSONVersion(type));
    document->setDocumentId(generateUuid());
    document->setDocumentState(DocumentStateActiveAutosave);
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    document->setCreatedTimestamp(now);
    document->setModifiedTimestamp(now);
    auto root = std::make_shared<ServerNode>(document.get());
    root->setTypeName("tessary_shared_canvas");
    root->setGuid(generateUuid());
    root->setName(root->guid());
    document->setRootNode(root);
    document->setHasDefinedRootNode(true);
    // The document is completed, root node included, before it is added, and added before the
    // folder tree gets an entry for it.
    if (!tandel.documents()->addDocument(document, true))
    {
      ADD_FAILURE() << "canvas " << name.toStdString() << " not added";
      return {};
    }
    ActingUser owner;
    owner.user.id = ownerId;
    // An owner without a home folder gives an empty parent id, which puts the canvas at the root.
    // The permission check is skipped, so `owner` needs no more than its id.
    const auto home = tandel.serverIndex()->homeFolder(ownerId);
    auto entry = tandel.serverIndex()->createCanvasDocument(document, owner, home ? home->guid() : QByteArray(),
                                                            ServerIndex::SkipPermissionCheck);
    if (!entry.hasValue())
    {
      ADD_FAILURE() << "canvas refused: " << entry.exception().what();
      return {};
    }
    return {document->documentId(), entry.value()};
  }

  QByteArray CalloryServerFixture::addCanvas(const QString& name, int32_t ownerId)
  {
    const QByteArray id = addStoredCanvas(server->tandel(), name, ownerId).first;
    // Flushed here because addStoredCanvas() leaves that to its caller.
    server->flushStorage();
    return id;
  }

  HttpReply CalloryServerFixture::request(const HttpCall& call, std::chrono::milliseconds timeout)
  {
    // The thread gives up by itself at `timeout`; the wait below allows 5 s more (35 s for the
    // default 30 s), so its own error text is returned and not "no answer yet".
    PendingReply pending(port, call, timeout);
    // The answer comes from the main thread's work: keep its events running.
    waitUntil([&] { return pending.done(); }, timeout + std::chrono::seconds(5));
    return pending.reply();
  }

  HttpReply CalloryServerFixture::get(const QByteArray& path, const QByteArray& token)
  {
    HttpCall call;
    call.path = path;
    call.token = token;
    return request(call);
  }

  HttpReply CalloryServerFixture::send(const QByteArray& method, const QByteArray& path, const QByteArray& token,
                                       const QByteArray& body)
  {
    HttpCall call;
    call.method = method;
    call.path = path;
    call.token = token;
    call.body = body;
    return request(call);
  }

  std::unique_ptr<PendingReply> CalloryServerFixture::startRequest(const HttpCall& call,
                                                                   std::chrono::milliseconds timeout)
  {
    // The call is copied, so the caller's may go away. For answers that need the main thread, the
    // caller has to run events, for example with waitUntil().
    return std::make_unique<PendingReply>(port, call, timeout);
  }

  std::unique_ptr<HttpStream> CalloryServerFixture::openStream(const QByteArray& path, const QByteArray& token)
  {
    return std::make_unique<HttpStream>(port, path, token);
  }

  bool CalloryServerFixture::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
  {
    return server->waitUntil(done, timeout);
  }
} // namespace CalloryTest
