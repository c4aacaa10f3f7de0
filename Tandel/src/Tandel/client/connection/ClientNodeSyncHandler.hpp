// Tandel/client/connection/ClientNodeSyncHandler.hpp - the receiver of stream 2 (node
// sync) of one client connection: buffers what arrives, decodes it into
// node-sync actions in the connection's processing pass and applies them to
// itself or to the replica the server last selected; keeps the connection's
// open replicas by document wire id. Main thread only.
#pragma once

#include <Tandel/base/ObjectFactoryT.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <Brisko/TransportReceiver.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <deque>
#include <memory>

namespace Tandel
{
  class ClientNodeSyncAction;
  class ClientToServerConnectionInternal;
  class DocumentConnectionInternal;
  class MessageReader;

  /// Message type to node-sync action class.
  class ClientNodeSyncActionFactory : public ObjectFactoryT<uint32_t, ClientNodeSyncAction>
  {
  public:
    template <typename T>
    bool addFactory(MessageType type)
    {
      return registerType<T>(uint32_t(type));
    }
  };

  class ClientNodeSyncHandler : public Brisko::TransportReceiver
  {
  public:
    explicit ClientNodeSyncHandler(ClientToServerConnectionInternal* connection);
    ~ClientNodeSyncHandler() override;

    /// Stream 2 only; buffers the bytes, decoding waits for the pass.
    void receiveData(int stream, const QByteArray& bytes) override;
    /// Decodes everything buffered, then applies actions until the queue is
    /// empty or the deadline has passed. A bundle that does not decode stops
    /// the connection.
    void processIncomingMessages(Torvik::TimeStamp deadline);
    [[nodiscard]] bool hasPendingActions() const;

    void addDocumentConnection(uint32_t wireId, std::shared_ptr<DocumentConnectionInternal> replica);
    void removeDocumentConnection(uint32_t wireId);
    [[nodiscard]] std::shared_ptr<DocumentConnectionInternal> findDocumentConnection(uint32_t wireId) const;
    void setCurrentDocumentConnection(uint32_t wireId);
    [[nodiscard]] uint32_t currentWireId() const;
    void closeAllDocumentConnections();
    void releaseOldLocks();

    [[nodiscard]] ClientToServerConnectionInternal* connection() const;
    [[nodiscard]] ClientNodeSyncActionFactory& actionFactory();

  private:
    /// Counts a change on every replica of this connection.
    void noteChangeOfEveryReplica();

    class D;
    std::unique_ptr<D> m_d;
  };

  /// Registers the node-sync actions the client understands.
  void registerClientNodeSyncActions(ClientNodeSyncActionFactory& factory);
} // namespace Tandel
