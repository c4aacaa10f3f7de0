// DocConnTestSupport.hpp - the client side of the node-sync stream for the
// document-connection tests: a decoder of what the server sends on stream 2
// (read with the engine's own MessageReader) into short readable lines, an
// encoder of the messages a client sends, and a receiver that collects the
// lines of one transport end.
#pragma once

#include <Brisko/TransportReceiver.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <functional>
#include <memory>

#include "support/ServerTestSupport.hpp"

#include <QtCore/QMap>

#include <vector>

namespace Brisko
{
  class TransportManager;
  class TransportManagerThreadToThread;
}

namespace RawEngine
{
  class Client;
}

namespace Tandel
{
  class ServerAttribute;
  class ServerAttributeSimple;
  class ServerDocument;
  class ServerDocumentConnection;
  class ServerNode;
  class ServerNodeSyncHandler;
  class ServerToClientConnection;
  class TandelServer;
}

namespace DocConnTest
{
  /// One bundle as lines, one per message:
  ///   "active <wire>", "doc-begin", "doc-end", "tb <id>", "te <id> <reply>",
  ///   "response <id> <result> <code> <text>",
  ///   "root|troot|node <guid> w<w> p<parent> <type> <name>",
  ///   "host p<parent> w<node>", "delete <guid> <hidden>",
  ///   "attr w<w> h<host> <type> <name> <hex value>", "attr-id w<w> h<host> <type> <name>",
  ///   "set w<w> <hex>", "lock w<w> <holder>", "unlock w<w>",
  ///   "vec h<host> w<w> <type> <name> <count> <hex>", "vins|vset w<w> <index> <hex>",
  ///   "vchange w<w> <count> <hex>", "verase w<w> <index>".
  /// A message the decoder does not know, or bytes that do not read, end the
  /// list with "error <text>".
  QStringList decodeNodeSync(const QByteArray& bundle);

  /// Lines without the transaction brackets and announcements: what a test
  /// usually compares.
  QStringList withoutBrackets(const QStringList& lines);

  /// Builds a bundle of client messages.
  class NodeSyncBundle
  {
  public:
    NodeSyncBundle& active(uint32_t wireId);
    NodeSyncBundle& transactionBegin(uint64_t id);
    NodeSyncBundle& transactionEnd(uint64_t id, int32_t reply);
    /// 20, 21, 22 or 23.
    NodeSyncBundle& nodeIntroduce(uint32_t type, const QByteArray& guid, uint32_t id, uint32_t parent,
                                  const QByteArray& typeName, const QByteArray& name);
    NodeSyncBundle& attributeSimpleChange(uint32_t id, const QByteArray& value);
    NodeSyncBundle& attributeLock(uint32_t id);
    NodeSyncBundle& attributeUnlock(uint32_t id);
    NodeSyncBundle& documentEnd();
    /// Any raw 32-bit words (a message the server does not know, a cut one).
    NodeSyncBundle& raw(const QByteArray& bytes);
    NodeSyncBundle& word(uint32_t value);
    /// A length-prefixed text padded to a whole word.
    NodeSyncBundle& text(const QByteArray& value);
    NodeSyncBundle& hostChange(uint32_t newParent, uint32_t node);
    NodeSyncBundle& deleteByGuid(const QByteArray& guid);

    [[nodiscard]] const QByteArray& bytes() const { return m_bytes; }

  private:
    QByteArray m_bytes;
  };

  /// Collects the decoded lines of every bundle that arrives on stream 2 of
  /// a transport end (and counts what arrives on the others).
  class NodeSyncRecorder : public Brisko::TransportReceiver
  {
  public:
    NodeSyncRecorder() = default;
    ~NodeSyncRecorder() override;
    void receiveData(int stream, const QByteArray& data) override;
    /// Binds this recorder to stream 2 of `transport` (and keeps it).
    void attach(std::shared_ptr<Brisko::TransportManager> transport);

    QStringList lines;
    /// One entry per bundle, in arrival order.
    QList<QStringList> bundles;
    int otherStreamMessages = 0;
    /// Called for every bundle on another stream (the handshake, say).
    std::function<void(int, const QByteArray&)> onOtherStream;
    std::shared_ptr<Brisko::TransportManager> transport;
  };

  /// One client of a real engine server: a raw engine client on an
  /// in-process transport pair with its client connection made directly,
  /// whose stream 2 goes to the recorder.
  struct Client
  {
    /// Owned by the server fixture that made it.
    RawEngine::Client* engine = nullptr;
    std::shared_ptr<Brisko::TransportManagerThreadToThread> clientEnd;
    std::shared_ptr<Brisko::TransportManagerThreadToThread> serverEnd;
    std::shared_ptr<Tandel::ServerToClientConnection> connection;
    std::unique_ptr<NodeSyncRecorder> recorder;

    [[nodiscard]] Tandel::ServerNodeSyncHandler& handler() const;
    [[nodiscard]] uint32_t id() const;
    /// Subscribes the client to the document under the wire id and writes
    /// the document to it.
    std::shared_ptr<Tandel::ServerDocumentConnection> open(const std::shared_ptr<Tandel::ServerDocument>& document,
                                                           uint32_t wireId, bool viewOnly = false);
    /// Sends client messages on stream 2.
    void send(const NodeSyncBundle& bundle) const;
  };

  /// A client of `fixture` (`ServerFixture::addInProcessClient`) with the
  /// data-model versions `migrations`, as user `userId`, its node-sync lines
  /// recorded; `name` names the transport ends.
  std::unique_ptr<Client> attachClient(TandelTest::ServerFixture& fixture, const QMap<QByteArray, int32_t>& migrations,
                                       int32_t userId, const QByteArray& name);

  /// A running engine server (file mode) with canvas-like test documents.
  class World
  {
  public:
    World();
    ~World();
    [[nodiscard]] bool started() const { return m_started; }

    /// A document of type "docconn-test" with a root; the node types are
    /// "item" (attributes "value" number, "label" text, "points" vector of
    /// numbers), "future" (from module "future-model" version 9, which the
    /// clients do not have) and the transient "pointer".
    std::shared_ptr<Tandel::ServerDocument> makeDocument(const QByteArray& id);
    /// `migrations` are the data-model versions the client announces.
    Client& addClient(const QMap<QByteArray, int32_t>& migrations = {});
    /// Runs the Qt events until every transport end has delivered.
    void settle();
    /// Hands the bundle to the client's node-sync handler on stream 2, then
    /// settles: the connection handles its bundles in slices of bounded
    /// time, so on a busy machine a bundle's rest can wait for a later turn
    /// of the event loop.
    void receive(Client& client, const QByteArray& bundle);
    [[nodiscard]] Tandel::TandelServer& server() const;

    std::unique_ptr<TandelTest::ServerFixture> fixture;
    std::vector<std::unique_ptr<Client>> clients;

  private:
    bool m_started = false;
  };

  /// A child node of `parent` (attached and reported to the document).
  std::shared_ptr<Tandel::ServerNode> addNode(const std::shared_ptr<Tandel::ServerNode>& parent, const QByteArray& name,
                                              const QByteArray& type = "item");
  /// A 32-bit number attribute "value" (type 9) with a value.
  std::shared_ptr<Tandel::ServerAttributeSimple> addNumber(const std::shared_ptr<Tandel::ServerNode>& node,
                                                           const QByteArray& name, int32_t value);
  QByteArray numberBytes(int32_t value);
  QString numberHex(int32_t value);

  /// Spins the Qt event loop until `done` or the time is up (by default a
  /// generous 20 s: the CI machine is slow); returns `done()`.
  using TestSupport::waitUntil;

  // Added for the permission, transaction and limit tests.

  /// A document like `World::makeDocument` (same node types and root) of
  /// another document type ("zorv-tessary", "client-state", "server-index").
  std::shared_ptr<Tandel::ServerDocument> makeTypedDocument(World& world, const QByteArray& id,
                                                            const QByteArray& documentType);
  /// Binds the client's id `readId` to the attribute, as its own
  /// introduction would.
  void bindAttributeReadId(Tandel::ServerDocumentConnection& connection, uint32_t readId,
                           const std::shared_ptr<Tandel::ServerAttribute>& attribute);
  /// MESSAGE_TRANSACTION_RESPONSE as a validating client sends it.
  NodeSyncBundle& appendTransactionResponse(NodeSyncBundle& bundle, uint64_t id, int32_t result, const QByteArray& text,
                                            int32_t code);
  /// MESSAGE_ATTRIBUTE_VECTOR_CHANGE.
  NodeSyncBundle& appendVectorChange(NodeSyncBundle& bundle, uint32_t id, uint32_t count, const QByteArray& values);
  /// The lines of `lines` that start with `prefix`.
  QStringList linesStartingWith(const QStringList& lines, const QString& prefix);
  /// What follows "response <id> " in the first such line of `lines` (a
  /// transaction's response as the recorder writes it); "none" when none came.
  QString responseOf(const QStringList& lines, uint64_t id);
} // namespace DocConnTest
