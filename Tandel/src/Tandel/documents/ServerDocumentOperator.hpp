// Tandel/documents/ServerDocumentOperator.hpp - server-side rules attached to one
// document; every hook does nothing by default.
#pragma once

#include <QtCore/QByteArray>

#include <memory>

class QString;

namespace Tandel
{
  class ClientConnection;
  class ServerDocument;
  class ServerDocumentSubscriber;
  class ServerNode;
  class StorageServer;

  /// The document calls every operator of its list, in list order, for each
  /// event, on the main thread. `connectionAdded` / `connectionRemoved` get
  /// the document connection (its interface as the document sees it).
  class ServerDocumentOperator
  {
  public:
    ServerDocumentOperator() = default;
    virtual ~ServerDocumentOperator();
    ServerDocumentOperator(const ServerDocumentOperator&) = delete;
    ServerDocumentOperator& operator=(const ServerDocumentOperator&) = delete;

    virtual void addedToDocument(std::shared_ptr<ServerDocument> document);
    /// False refuses the client; `reason` may say why. True by default.
    virtual bool permitDocumentConnection(ClientConnection& client, std::shared_ptr<StorageServer> server,
                                          QString& reason);
    virtual void connectionAdded(ServerDocumentSubscriber* connection);
    virtual void connectionRemoved(ServerDocumentSubscriber* connection);
    virtual void rootNodeUpdated();
    virtual void childNodeAdded(const std::shared_ptr<ServerNode>& parent, const std::shared_ptr<ServerNode>& child);
    /// Before the node moves. Note the order: the new parent comes first.
    virtual void nodeParentChanged(const std::shared_ptr<ServerNode>& newParent,
                                   const std::shared_ptr<ServerNode>& node);
    virtual void nodeDeleted(const std::shared_ptr<ServerNode>& node);
    virtual void nodeGuidRecreated(const std::shared_ptr<ServerNode>& node, const QByteArray& oldId);
  };
} // namespace Tandel
