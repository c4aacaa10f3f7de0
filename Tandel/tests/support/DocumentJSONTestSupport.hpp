// DocumentJSONTestSupport.hpp - a real server (file mode) with the engine's
// test node types for the document JSON tests, a sample document, and a
// client that speaks the document stream (stream 8) over an in-process
// transport pair.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <Tandel/documents/DocumentJSON.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <cstdint>
#include <memory>
#include <optional>

namespace Brisko
{
  class TransportManagerThreadToThread;
}

namespace Tandel
{
  class MessageObject;
  class ServerDocument;
  class ServerNode;
  class ServerToClientConnection;
}

namespace DocumentJSONTest
{
  /// The password of the sample document's main password.
  constexpr const char* SamplePassword = "clear-text-secret";

  /// Same types, names, attribute values and structure; ids not compared.
  void expectSameShape(const Tandel::ServerNode& expected, const Tandel::ServerNode& actual);
  /// Every node id of the tree.
  QList<QByteArray> guidsOf(const Tandel::ServerNode& root);

  /// One client of the server: a raw engine client of the fixture on an
  /// in-process pair with its connection made directly, which keeps every
  /// bundle of stream 8 and counts those of stream 0.
  class Client
  {
  public:
    Client(TandelTest::ServerFixture& fixture, int32_t userId);
    ~Client();

    /// Writes the message as a bundle of its own on stream 8.
    void send(const Tandel::MessageObject& message);
    /// The next message of that type on stream 8 (messages of other types,
    /// such as the document list pushes, are passed over), read into `T`;
    /// empty after the time-out or when it does not read.
    template <typename T>
    std::optional<T> next(uint32_t type);

    std::shared_ptr<Brisko::TransportManagerThreadToThread> clientEnd;
    std::shared_ptr<Brisko::TransportManagerThreadToThread> serverEnd;
    std::shared_ptr<Tandel::ServerToClientConnection> connection;
    QList<QByteArray> answers;
    /// Bundles on stream 0 (a shutdown notice, say).
    int controlMessages = 0;

  private:
    /// Reads the next message of the type into `message`; false on time-out
    /// or when the stream holds something else.
    bool nextMessage(uint32_t type, Tandel::MessageObject& message);
  };

  template <typename T>
  std::optional<T> Client::next(uint32_t type)
  {
    T message;
    if (!nextMessage(type, message))
      return std::nullopt;
    return message;
  }

  /// A started server in file mode with the node types of "node-test".
  class Server
  {
  public:
    Server();
    ~Server();
    [[nodiscard]] bool start();
    /// Stops the server and starts a new one on the same folders.
    [[nodiscard]] bool restart();
    [[nodiscard]] Tandel::TandelServer& server() const { return *fixture.server; }
    bool waitUntil(const std::function<bool()>& done) const { return fixture.waitUntil(done); }

    /// A stored document of type "node-test" with a main password: a root
    /// with a label, two items (a number, a text and an asset each; the
    /// first with a child) and a node with a vector of numbers. The first
    /// item's asset is in the asset store, the second's is not.
    std::shared_ptr<Tandel::ServerDocument> sampleDocument();
    /// The export of the document through `requestDocumentJSON`.
    std::optional<Tandel::DocumentJSON> exportOf(const std::shared_ptr<Tandel::ServerDocument>& document);
    Client& addClient();

    TandelTest::ServerFixture fixture{TandelTest::ServerStorage::Files};
    std::vector<std::unique_ptr<Client>> clients;
    /// The private and public hash of the stored asset, and the public hash
    /// of the one the store lacks.
    const QByteArray storedPrivate;
    const QByteArray storedAsset;
    const QByteArray missingAsset;
  };
} // namespace DocumentJSONTest
