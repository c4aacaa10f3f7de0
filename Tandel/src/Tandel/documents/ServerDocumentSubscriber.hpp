// Tandel/documents/ServerDocumentSubscriber.hpp - what a server document needs of one
// client's open document (the document connection): the calls of its change
// fan-out, of loading and of its connection bookkeeping.
//
// The document connection of the engine server implements it; the document
// keeps plain pointers and learns of a connection's end through the delete
// listener the connection offers.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <memory>

class QString;

namespace Tandel
{
  class ClientConnection;
  class ServerAttribute;
  class ServerAttributeSimple;
  class ServerAttributeVectorContainer;
  class ServerDocument;
  class ServerDocumentConnectionVideoStreams;
  class ServerNode;

  class ServerDocumentSubscriber
  {
  public:
    virtual ~ServerDocumentSubscriber();

    [[nodiscard]] virtual uint32_t connectionId() const = 0;
    /// The client connection this document connection belongs to.
    [[nodiscard]] virtual const ClientConnection* client() const = 0;
    /// For log lines.
    [[nodiscard]] virtual QByteArray peerAddress() const = 0;

    /// A hint while the fan-out serves the subscribers before this one:
    /// step 1 asks for the subscriber's own state, each later step (called
    /// two subscribers later, when the step before has arrived) for the next
    /// part of what a change sent to it reaches (its client connection, the
    /// transport, the stream's buffer). A fan-out to a thousand connections
    /// so waits for the memory of several subscribers at once instead of one
    /// after the other. Only reads what the calling thread owns. Nothing by
    /// default.
    virtual void prefetchForChange(int /*step*/) const {}

    // Change fan-out.
    virtual void attributeSimpleChanged(const std::shared_ptr<ServerAttributeSimple>& attribute) = 0;
    virtual void attributeVectorChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container) = 0;
    virtual void attributeVectorElementChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                               int index) = 0;
    virtual void attributeVectorElementErased(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                              int index) = 0;
    virtual void attributeVectorElementInserted(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                                int index) = 0;
    virtual void childAttributeAdded(const std::shared_ptr<ServerNode>& node,
                                     const std::shared_ptr<ServerAttribute>& attribute) = 0;
    virtual void childNodeAdded(const std::shared_ptr<ServerNode>& parent,
                                const std::shared_ptr<ServerNode>& child) = 0;
    virtual void parentChange(const std::shared_ptr<ServerNode>& node,
                              const std::shared_ptr<ServerNode>& newParent) = 0;
    virtual void nodeDeleted(const std::shared_ptr<ServerNode>& node) = 0;
    virtual void attributeLocked(const std::shared_ptr<ServerAttribute>& attribute) = 0;
    virtual void attributeUnLocked(const std::shared_ptr<ServerAttribute>& attribute) = 0;
    virtual void deliverEventToNode(const std::shared_ptr<ServerNode>& node, const QByteArray& event,
                                    const QByteArray& data) = 0;
    virtual void sendTransactionBegin(uint64_t id) = 0;
    virtual void sendTransactionEnd(uint64_t id) = 0;
    /// Forgets the ids introduced to the client for the node and its subtree.
    virtual void forgetIntroducedNodeRecursive(const std::shared_ptr<ServerNode>& node) = 0;

    // Loading.
    /// Sends the whole tree and ends the waiting mark.
    virtual void writeDocumentToClient(const std::shared_ptr<ServerDocument>& document) = 0;
    /// While set, the connection introduces nothing to its client.
    virtual void setWaitingForDocument(bool waiting) = 0;
    /// True once the client has the tree (sent, or a new document it fills
    /// itself).
    [[nodiscard]] virtual bool isDocumentWritten() const = 0;
    /// The document could not be loaded: the subscription ends with `reason`.
    virtual void documentLoadFailed(const QString& reason) = 0;

    /// This client's view of the document's live video streams; null when it
    /// has none (a subscriber without a video-stream handler).
    [[nodiscard]] virtual std::shared_ptr<ServerDocumentConnectionVideoStreams> videoStreams() const { return nullptr; }

    // Lifetime.
    /// `callback` runs when the connection goes away, until removed.
    virtual void addDeleteListener(ServerDocument* document, std::function<void()> callback) = 0;
    virtual void removeDeleteListener(ServerDocument* document) = 0;
  };
} // namespace Tandel
