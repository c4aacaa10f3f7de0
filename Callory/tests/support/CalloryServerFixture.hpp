// CalloryServerFixture.hpp - the REST core under test over real HTTP: a real
// engine server (JSON files with SQLite users, or the test run's private
// PostgreSQL cluster) with the installation's document types, a
// Callory::Callory on it whose front end listens on 127.0.0.1 at a free port,
// users and tokens made through the engine's account service, canvases in
// the folder tree, blocking HTTP/1.1 requests on threads of their own (the
// test's main thread keeps running Qt events, where the REST object works)
// and streaming requests read from a `curl -N` child.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <Callory/core/Callory.hpp>
#include <Callory/core/ModelFactories.hpp>

#include <Tandel/accounts/User.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace Tandel
{
  class ServerNode;
  class TandelServer;
} // namespace Tandel

namespace CalloryTest
{
  using TandelTest::ServerStorage;

  /// A stored canvas of the installation's canvas type named `name` in the
  /// owner's home folder (the root when there is none), owned by `ownerId`:
  /// its id and its folder-tree entry, or an empty id and null after a test
  /// failure naming the refusal. The caller flushes the store.
  std::pair<QByteArray, std::shared_ptr<Tandel::ServerNode>> addStoredCanvas(Tandel::TandelServer& server,
                                                                             const QString& name, int32_t ownerId);

  /// One HTTP answer. `status` 0: no answer (see `error`).
  struct HttpReply
  {
    int status = 0;
    /// Header names in lower case; the last value of a repeated header.
    QMap<QByteArray, QByteArray> headers;
    /// Every "Set-Cookie" value, in order (headers keeps only the last).
    QList<QByteArray> setCookies;
    /// The body with any chunked framing removed.
    QByteArray body;
    QString error;

    /// The body as JSON (null when it is none).
    [[nodiscard]] QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    /// The "msg" member of an error body.
    [[nodiscard]] QString message() const { return json().object().value(QStringLiteral("msg")).toString(); }
  };

  /// What to send; the path starts with "/api/v1/...".
  struct HttpCall
  {
    QByteArray method = "GET";
    QByteArray path;
    /// Sent as "Private-Token" unless empty.
    QByteArray token;
    /// Sent with "Content-Type" `contentType` unless `method` is GET and it is empty.
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<std::pair<QByteArray, QByteArray>> headers;
    /// The local address to connect from (an address of the loopback
    /// device such as 127.0.0.2); empty: the system's choice.
    QByteArray localAddress;
  };

  /// One blocking HTTP/1.1 exchange ("Connection: close") on a thread of its
  /// own, so the caller's thread stays free for Qt events.
  class PendingReply
  {
  public:
    PendingReply(uint16_t port, HttpCall call, std::chrono::milliseconds timeout);
    /// Waits for the thread (which ends at its time-out at the latest).
    ~PendingReply();
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    [[nodiscard]] bool done() const { return m_state->done.load(); }
    /// The answer once `done()`; an empty one with an error before.
    [[nodiscard]] HttpReply reply() const;
    /// When the answer was complete (steady clock); meaningful once `done()`.
    [[nodiscard]] std::chrono::steady_clock::time_point doneAt() const;
    /// Blocks this thread until the answer is complete or `timeout` passed
    /// (without running Qt events); true when done.
    bool waitDone(std::chrono::milliseconds timeout) const;

  private:
    struct State
    {
      std::atomic<bool> done{false};
      mutable std::mutex mutex;
      mutable std::condition_variable finished;
      HttpReply reply;
      std::chrono::steady_clock::time_point doneAt;
    };
    std::shared_ptr<State> m_state;
    std::thread m_thread;
  };

  /// A streaming request: a `curl -N -i` child whose output is read as the
  /// answer's head and then one JSON text per line (the empty keep-alive
  /// lines are skipped). Read while Qt events run.
  class HttpStream
  {
  public:
    HttpStream(uint16_t port, const QByteArray& path, const QByteArray& token);
    /// Ends the child (also a suspended one).
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    /// The HTTP status once the head arrived, else 0.
    [[nodiscard]] int status() const { return m_status; }
    /// The non-empty body lines received so far, in order.
    [[nodiscard]] const QList<QByteArray>& lines() const { return m_lines; }
    /// The line `index` as JSON (null when none).
    [[nodiscard]] QJsonDocument json(int index) const;
    /// True once curl has ended (the server closed the stream, or it failed).
    [[nodiscard]] bool ended() const;
    [[nodiscard]] qint64 pid() const { return m_process.processId(); }
    /// Stops (SIGSTOP) and continues (SIGCONT) the child: a stopped client
    /// reads nothing, so its socket buffers fill.
    void suspend();
    void resume();
    /// Closes the stream from the client's side (ends curl).
    void close();
    /// What curl wrote on its error channel.
    [[nodiscard]] QByteArray errors() const { return m_errors; }

  private:
    void read();

    QProcess m_process;
    QByteArray m_buffer;
    QByteArray m_errors;
    bool m_headDone = false;
    bool m_suspended = false;
    int m_status = 0;
    QList<QByteArray> m_lines;
  };

  /// "Files" or "Postgres", for the names of parameterised tests.
  std::string storageParamName(const testing::TestParamInfo<ServerStorage>& info);

  /// The base of the tests over HTTP, per storage mode:
  ///   INSTANTIATE_TEST_SUITE_P(Storage, MyTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
  /// SetUp starts the engine server, waits until its folder tree is ready,
  /// makes the REST object (`modelFactories()`: the real models unless
  /// overridden) and, unless `startsFrontend()` is false, starts its front
  /// end and waits until the port answers. TearDown stops the front end,
  /// destroys the object, then the server.
  class CalloryServerFixture : public testing::TestWithParam<ServerStorage>
  {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// The model constructors of the object; nothing: the real ones.
    virtual std::optional<Callory::ModelFactories> modelFactories() { return std::nullopt; }
    /// False: SetUp makes the object but does not start its front end.
    virtual bool startsFrontend() const { return true; }
    /// Called by SetUp before the server starts, for settings of its own.
    virtual void prepareServer(TandelTest::ServerFixture&) {}

    /// The front end's settings: "Host" 127.0.0.1, "Port" `port`.
    [[nodiscard]] QJsonObject frontendSettings() const;
    /// Makes the object (a new free port unless `settings` is given).
    void makeCallory(const std::optional<QJsonObject>& settings = std::nullopt);
    /// `start()`, then waits until the port takes connections; false when it
    /// did not within the time-out.
    bool startCallory();
    /// `stop()` and destroys the object (nothing without one).
    void destroyCallory();
    /// True when a TCP connection to 127.0.0.1:`port` opens now.
    [[nodiscard]] bool portAnswers() const;

    // Accounts, through the engine's user manager and account service.
    static const QString& password();
    /// A confirmed, approved user with the password `password()`.
    Tandel::User addUser(const QString& email, bool admin = false);
    /// A login token of a password sign-in of `email` (empty and a failure when refused).
    QByteArray loginToken(const QString& email);
    /// A new API token of `user` (empty and a failure when refused).
    QByteArray apiToken(const Tandel::User& user);

    /// A stored canvas of the installation's canvas type in the owner's home
    /// folder (the root when there is none), owned by `ownerId`; its id
    /// (empty and a failure when refused).
    QByteArray addCanvas(const QString& name, int32_t ownerId);

    // HTTP on 127.0.0.1:`port`.
    /// Sends `call` and waits (running Qt events) for its answer.
    HttpReply request(const HttpCall& call, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    HttpReply get(const QByteArray& path, const QByteArray& token = {});
    HttpReply send(const QByteArray& method, const QByteArray& path, const QByteArray& token, const QByteArray& body);
    /// Sends `call` and returns at once.
    std::unique_ptr<PendingReply> startRequest(const HttpCall& call,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Opens a streaming request (a "subscribe" query belongs in `path`).
    std::unique_ptr<HttpStream> openStream(const QByteArray& path, const QByteArray& token = {});

    /// Runs Qt events (the engine and the REST object) until `done` or the
    /// time-out; true when done.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::unique_ptr<TandelTest::ServerFixture> server;
    std::unique_ptr<Callory::Callory> callory;
    uint16_t port = 0;
  };

  /// Both storage modes, for INSTANTIATE_TEST_SUITE_P.
  inline auto bothStorages() { return testing::Values(ServerStorage::Files, ServerStorage::Postgres); }
} // namespace CalloryTest
