// DocHandlerTestSupport.hpp - a client of the document stream (stream 8) for
// tests against a real engine server: a raw engine client that connects
// through the server's own intake and handshake over an in-process
// transport pair, sends document
// requests, and decodes what the server sends on streams 8 (document
// answers and pushes), 2 (node sync, as DocConnTest lines) and 0 (handshake
// and shutdown notices).
#pragma once

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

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
  class ServerDocumentHandler;
  class ServerToClientConnection;
  class TandelServer;
} // namespace Tandel

namespace DocHandlerTest
{
  /// The bytes of one or more client messages (type first), as sent on
  /// stream 8.
  QByteArray encode(const Tandel::MessageObject& message);

  // Request builders.
  QByteArray subscribe(const QByteArray& documentId, uint32_t wireId, const QString& password = QString(),
                       Tandel::DocumentPasswordType type = Tandel::DocumentPasswordMain);
  QByteArray unsubscribe(uint32_t wireId);
  QByteArray requestListAll();

  /// One message the server sent on stream 8, read with the engine's message
  /// classes. `message` is null when the type is not one the server sends.
  struct Answer
  {
    uint32_t type = 0;
    std::shared_ptr<Tandel::MessageObject> message;

    template <typename M>
    [[nodiscard]] const M* as() const
    {
      return dynamic_cast<const M*>(message.get());
    }
  };

  /// Reads every message of one stream-8 delivery; the error text when the
  /// bytes do not read or carry a type the server never sends.
  std::optional<QList<Answer>> decodeDocumentStream(const QByteArray& bundle, QString* error = nullptr);

  /// A client connection to `server`, from its own transport end. Wait
  /// functions run the calling thread's Qt events (the server's too).
  class Client
  {
  public:
    explicit Client(const std::shared_ptr<Tandel::TandelServer>& server);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Runs the handshake (protocol 3.2.0); true once the server has made
    /// the client connection.
    bool connect(int timeoutMs = 20000);
    /// The server's object of this client; null before `connect` or after
    /// the server dropped it.
    [[nodiscard]] std::shared_ptr<Tandel::ServerToClientConnection> connection() const;
    /// Its document handler; null when none.
    [[nodiscard]] std::shared_ptr<Tandel::ServerDocumentHandler> documentHandler() const;
    [[nodiscard]] uint32_t connectionId() const { return m_connectionId; }

    /// Sends bytes on a stream (8 unless said otherwise).
    void send(const QByteArray& bundle, int stream = 8) const;
    void send(const Tandel::MessageObject& message) const { send(encode(message)); }

    /// Waits for the next stream-8 message of `type` and takes it out of the
    /// queue (the others stay); nullopt after the time-out.
    std::optional<Answer> waitFor(uint32_t type, int timeoutMs = 20000);
    /// The same, as its message class.
    template <typename M>
    std::optional<M> waitFor(uint32_t type, int timeoutMs = 20000)
    {
      const auto answer = waitFor(type, timeoutMs);
      if (!answer || !answer->as<M>())
        return std::nullopt;
      return *answer->as<M>();
    }
    /// The subscribe answer for a document id.
    std::optional<Tandel::MessageDocumentSubscribeResponse> waitSubscribed(int timeoutMs = 20000);
    /// Subscribes and waits for the answer.
    std::optional<Tandel::MessageDocumentSubscribeResponse>
    subscribeAndWait(const QByteArray& documentId, uint32_t wireId, const QString& password = QString(),
                     Tandel::DocumentPasswordType type = Tandel::DocumentPasswordMain, int timeoutMs = 20000);
    /// Asks for a new document of `type` under `wireId` and waits for the
    /// answer.
    std::optional<Tandel::MessageDocumentNewResponse> createAndWait(const QByteArray& documentId, uint32_t wireId,
                                                                    const QString& name, const QByteArray& type,
                                                                    int timeoutMs = 20000);

    /// Waits until the node-sync lines hold `line` (a DocConnTest line such
    /// as "doc-end").
    bool waitForNodeSyncLine(const QString& line, int timeoutMs = 20000);
    /// The reason of the server's MESSAGE_CONNECTION_SHUTDOWN, once it came.
    std::optional<QString> waitForShutdown(int timeoutMs = 20000);
    /// Runs the events for `ms` and tells whether nothing arrived on stream 8
    /// meanwhile (only for "nothing is sent").
    bool quietFor(int ms);

    /// Stream-8 messages not taken by a wait, in arrival order.
    QList<Answer> documentMessages;
    /// Stream-8 deliveries that did not decode (with the reason).
    QStringList documentErrors;
    /// Node-sync lines (DocConnTest::decodeNodeSync) of every stream-2 bundle.
    QStringList nodeSyncLines;
    /// Reasons of the shutdown notices received on stream 0.
    QStringList shutdownReasons;
    /// The ids of the flush answers received on stream 10, in arrival order.
    QList<uint32_t> flushAnswers;

    /// Records a bundle that arrived on streams 0, 2, 8 or 10.
    void receiveData(int stream, const QByteArray& data);

  private:
    std::weak_ptr<Tandel::TandelServer> m_server;
    std::unique_ptr<RawEngine::Client> m_engine;
    uint32_t m_connectionId = 0;
    int m_handshakeMessages = 0;
    bool m_credentialsAnswered = false;
  };

  /// A document of the test type "server-test" with a root node, listed in
  /// the server's registry (not stored). Passwords are hashed when not empty.
  std::shared_ptr<Tandel::ServerDocument> addDocument(Tandel::TandelServer& server, const QByteArray& id,
                                                      const QString& name,
                                                      Tandel::DocumentState state = Tandel::DocumentStateActiveAutosave,
                                                      const QString& mainPassword = QString(),
                                                      const QString& accessPassword = QString());

  /// Runs the Qt events until `done` or the time is up (20 s by default);
  /// returns `done()`.
  using TestSupport::waitUntil;
} // namespace DocHandlerTest
