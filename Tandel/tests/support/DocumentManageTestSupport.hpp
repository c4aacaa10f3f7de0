// DocumentManageTestSupport.hpp - what the document management tests share:
// a real engine server (file mode or PostgreSQL) with the document types the
// requests treat specially, and a raw engine client over TCP that logs in
// as guest and speaks the document stream (8) in its wire form, encoded and
// decoded here word by word, apart from the server's own codecs.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace RawEngine
{
  class Client;
}

namespace Tandel
{
  class ServerDocument;
  class ServerToClientConnection;
} // namespace Tandel

namespace DocManageTest
{
  constexpr int32_t MAIN = 0;
  constexpr int32_t ACCESS = 1;

  // Requests of the document stream, each one whole bundle.
  QByteArray newDocument(const QString& password, uint32_t wireId, const QString& name, const QByteArray& type,
                         const QByteArray& documentId);
  QByteArray changeState(const QByteArray& documentId, const QByteArray& state, int32_t flags, const QString& password,
                         int32_t passwordType, int32_t requestId);
  /// 407 load, 408 save, 411 verify password and 421 delete share one layout.
  QByteArray simpleRequest(uint32_t type, const QByteArray& documentId, const QString& password, int32_t passwordType,
                           int32_t requestId);
  QByteArray changePassword(const QByteArray& documentId, const QString& current, const QString& newPassword,
                            int32_t passwordType, int32_t requestId);
  QByteArray changeName(const QByteArray& documentId, const QString& newName, const QString& password,
                        int32_t requestId);

  constexpr uint32_t LOAD = 407;
  constexpr uint32_t SAVE = 408;
  constexpr uint32_t VERIFY = 411;
  constexpr uint32_t DELETE = 421;

  /// One server message of the document stream; fields its type does not
  /// carry stay empty.
  struct Reply
  {
    uint32_t type = 0;
    QByteArray documentId;
    QString text;
    int32_t result = 0;
    int32_t requestId = 0;
    uint32_t wireId = 0;
    QString name;
    /// 406: the state name; 403: the state of the single entry.
    QByteArray state;
    /// 403: full-list flag and the ids of its entries.
    int32_t fullList = 0;
    QList<QByteArray> entryIds;
    /// 403: the password flags of the last entry.
    bool hasMainPassword = false;
    bool hasAccessPassword = false;
  };

  /// Decodes one delivery of stream 8; a message this decoder does not know
  /// or bytes that do not read end the list with a reply of type 0.
  QList<Reply> decodeDocumentStream(const QByteArray& bundle);

  /// A guest client over TCP to 127.0.0.1: a raw engine client of the
  /// server fixture whose stream 8 is decoded into `received`.
  class Client
  {
  public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Connects a raw client of `fixture`, runs the handshake and waits
    /// until the server has made the client connection; false on any
    /// failure or time-out.
    bool connectTo(TandelTest::ServerFixture& fixture);
    bool send(const QByteArray& bundle);
    /// The next change response (412) with the request id.
    std::optional<Reply> changeResponse(int32_t requestId, int timeoutMs = 30000);
    /// The next new-document response (405) whose wire id matches.
    std::optional<Reply> newResponse(uint32_t wireId, int timeoutMs = 30000);
    /// The first message received so far (or within the time) that `match` takes.
    std::optional<Reply> waitFor(const std::function<bool(const Reply&)>& match, int timeoutMs = 30000);
    /// The server's connection of this client.
    [[nodiscard]] std::shared_ptr<Tandel::ServerToClientConnection> connection() const;
    [[nodiscard]] bool isClosedByServer() const;

    /// Every stream-8 message in arrival order (taken ones are removed).
    QList<Reply> received;

  private:
    /// Owned by the fixture.
    RawEngine::Client* m_engine = nullptr;
    std::weak_ptr<Tandel::ServerToClientConnection> m_connection;
  };

  /// A started server with the document types "server-test", "client-state",
  /// "personal-folder", "zorv-tessary" (canvases), "server-index" and
  /// "manage-guarded" (free for a test's own operators).
  class World
  {
  public:
    explicit World(TandelTest::ServerStorage storage = TandelTest::ServerStorage::Files,
                   const std::function<void(Tandel::Settings&)>& adjust = {});
    ~World();
    [[nodiscard]] bool started() const { return m_started; }
    [[nodiscard]] Tandel::TandelServer& server() const;

    /// A document of `type` with a root node, listed and stored; the
    /// passwords are hashed on the calling thread (tests only).
    std::shared_ptr<Tandel::ServerDocument> addDocument(const QByteArray& type, const QString& name,
                                                        const QString& mainPassword = QString(),
                                                        const QString& accessPassword = QString());
    /// The registry's "server-index" document (made and listed when there is none).
    std::shared_ptr<Tandel::ServerDocument> serverIndexDocument();
    /// A new logged-in client; null on failure.
    Client* addClient();
    /// Waits until the store has written everything queued so far.
    bool flushStorage();
    /// Stops the server and starts a new one over the same store.
    bool restart();
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000) const;

    TandelTest::ServerFixture fixture;

  private:
    std::vector<std::unique_ptr<Client>> m_clients;
    bool m_started = false;
  };
} // namespace DocManageTest
