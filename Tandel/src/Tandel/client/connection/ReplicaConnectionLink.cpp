// Tandel/client/connection/ReplicaConnectionLink.cpp - the replica's link to the client
// connection that carries its document, and the opening of a document
// connection over one.
#include <Tandel/client/connection/ClientDocumentHandler.hpp>

#include <Tandel/client/connection/ClientNodeSyncHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ClientVideoStreamHandler.hpp>
#include <Tandel/client/connection/ConnectionManagerInternal.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/messages/MessageObject.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    /// Holds the connection weakly: a gone connection is one failed lock.
    class ConnectionReplicaLink : public ReplicaLink
    {
    public:
      // Both arguments may be null. A null connection gives a weak pointer that never locks, so
      // the queries below return their fallback values and the commands do nothing.
      ConnectionReplicaLink(const std::shared_ptr<ClientToServerConnectionInternal>& connection,
                            std::shared_ptr<DocumentInfo> info)
        : m_connection(connection), m_info(std::move(info))
      {
      }

      bool isAlive() const override { return bool(m_connection.lock()); }
      uint32_t connectionId() const override
      {
        auto c = m_connection.lock();
        // 0 stands for "no connection" here, as it does for the protocol version and the wire id
        // below.
        return c ? c->connectionId() : 0;
      }
      uint32_t protocolVersion() const override
      {
        auto c = m_connection.lock();
        return c ? c->protocolVersion() : 0;
      }
      ConnectionState state() const override
      {
        auto c = m_connection.lock();
        // A connection that is gone reads as failed for good, so the replica sees a final state
        // and not one that might still recover.
        return c ? c->state() : ConnectionStateFailedPermanent;
      }
      uint32_t documentWireId() const override
      {
        auto c = m_connection.lock();
        // Looks up an id that already exists; 0 also covers a replica without a DocumentInfo,
        // whose document id could not be asked for.
        return c && m_info ? c->existingDocumentWireId(m_info->documentId()) : 0;
      }
      void send(uint32_t wireId, std::shared_ptr<MessageObject> message) override
      {
        auto c = m_connection.lock();
        // A message sent after the connection has gone is dropped, and the caller is not told;
        // isAlive() is the way to find out beforehand.
        if (!c)
          return;
        c->setConnectionActive(wireId);
        c->enqueueMessage(2, std::move(message));
      }
      void stopAfterError(const QString& text) override
      {
        if (auto c = m_connection.lock())
          c->stopAfterError(text);
      }
      void closeDocument(DocumentConnectionInternal& replica, uint32_t wireId) override
      {
        // The locked pointer keeps the connection alive through both steps. The document handler
        // is given the replica itself, the sync handler just its wire id, and either handler may
        // be absent without holding up the other.
        auto c = m_connection.lock();
        if (!c)
          return;
        if (auto handler = c->documentHandler())
          handler->closeDocumentConnection(replica);
        if (auto sync = c->nodeSyncHandler())
          sync->removeDocumentConnection(wireId);
      }
      void loadDocument() override
      {
        auto c = m_connection.lock();
        // The handler is null when the connection, the info or the handler itself is missing, and
        // the request then lapses. The result of the call is discarded, so the replica learns
        // nothing of the outcome from here.
        if (auto handler = c && m_info ? c->documentHandler() : nullptr)
          (void)handler->loadDocumentFromStorage(m_info->documentId(), QString(), DocumentPasswordMain);
      }
      void saveDocument() override
      {
        auto c = m_connection.lock();
        if (auto handler = c && m_info ? c->documentHandler() : nullptr)
          (void)handler->saveDocumentToStorage(m_info->documentId(), QString(), DocumentPasswordMain);
      }
      std::shared_ptr<MainThreadExecutor> mainThreadExecutor() const override
      {
        auto c = m_connection.lock();
        auto manager = c ? c->manager() : nullptr;
        return manager ? manager->mainThreadExecutor() : nullptr;
      }
      Wendrel::TypeRegistry* typeRegistry() const override
      {
        auto c = m_connection.lock();
        auto manager = c ? c->manager() : nullptr;
        // The registry belongs to the manager and the returned pointer does not prolong the
        // manager's life, so it must not be kept beyond it.
        return manager ? &manager->typeRegistry() : nullptr;
      }
      std::shared_ptr<ClientToServerConnection> connection() const override
      {
        auto c = m_connection.lock();
        ClientToServerConnection* facade = c ? c->facade() : nullptr;
        // weak_from_this().lock() gives null when no shared_ptr owns the facade or its last owner
        // is letting go, where shared_from_this() would throw.
        return facade ? facade->weak_from_this().lock() : nullptr;
      }
      std::shared_ptr<VideoStreamHandler> videoStreamHandler() const override
      {
        auto c = m_connection.lock();
        return c ? c->videoStreamHandler() : nullptr;
      }

    private:
      std::weak_ptr<ClientToServerConnectionInternal> m_connection;
      std::shared_ptr<DocumentInfo> m_info;
    };
  } // namespace

  // Joins the parts of a document connection: a link over the client connection, the element
  // factory the manager has for the document's type, and a listener that passes the connection's
  // state changes on to the replica. Connection and info may both be null; the handle is created
  // all the same.
  std::shared_ptr<DocumentConnection>
  ClientDocumentHandler::openDocumentConnection(const std::shared_ptr<ClientToServerConnectionInternal>& connection,
                                                const std::shared_ptr<DocumentInfo>& info, Element* root)
  {
    std::shared_ptr<ElementFactory> factory;
    // Without a connection or a manager the factory stays null and no warning is written; the
    // warning is for a manager that does not know the type.
    if (auto manager = connection ? connection->manager() : nullptr)
    {
      factory = manager->findElementFactory(info ? info->documentType() : QByteArray());
      // The document handler sets the factory again once the subscription is
      // known; a replica without one receives nothing but its own frames.
      if (!factory)
        Torvik::Trace::warning("DocumentConnectionInternal::init # No factory for type \"%s\"",
                               info ? info->documentType().constData() : "");
    }
    auto handle = DocumentConnection::create(std::make_shared<ConnectionReplicaLink>(connection, info),
                                             std::move(factory), info, root);
    // Listens on the public connection object where there is one and otherwise on the internal
    // part. With a null connection the second cast yields null, and no listener is added.
    Attrix::Node* publicNode = connection && connection->facade() ? static_cast<Attrix::Node*>(connection->facade())
                                                                  : static_cast<Attrix::Node*>(connection.get());
    if (publicNode)
    {
      // The listener is added without an owner to remove it by, so it may outlast the replica. The
      // weak pointer turns a late event into a no-op and avoids keeping the replica alive.
      std::weak_ptr<DocumentConnectionInternal> weak = handle->internalPtr();
      publicNode->eventAddListener("state-changed", [weak] {
        if (auto self = weak.lock())
          self->connectionStateChanged();
      });
    }
    return handle;
  }
} // namespace Tandel
