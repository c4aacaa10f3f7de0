// ServerDocumentConnection.cpp - construction and lifetime of a document
// connection, its id tables, the routing of the client's actions, held
// locks, forwarded transactions and the end of the connection.
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <QtCore/QString>

#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentConnectionVideoStreams.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ForwardedTransaction.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnectionPrivate.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>
#include <Tandel/sync/ServerTransaction.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>
#include <vector>

namespace Tandel
{
  // The writer is handed the client's statistics and protocol version once, here, while the
  // connection's own `protocolVersion()` asks the client again at each call.
  ServerDocumentConnection::D::D(ServerNodeSyncHandler* handler_, ClientConnection* client_,
                                 std::shared_ptr<ServerDocument> document_, uint32_t wireId, bool viewOnly_)
    : handler(handler_),
      client(client_),
      document(std::move(document_)),
      documentWireId(wireId),
      viewOnly(viewOnly_),
      writer(bundle, ClientAccess::statistics(client_), ClientAccess::protocolVersion(client_))
  {
  }

  // Building takes two steps because `initialize` needs `weak_from_this`, which yields an empty
  // pointer until a shared pointer owns the object. Registered from the constructor, every
  // listener would find no connection and do nothing.
  std::shared_ptr<ServerDocumentConnection> ServerDocumentConnection::create(ServerNodeSyncHandler* handler,
                                                                             ClientConnection* client,
                                                                             std::shared_ptr<ServerDocument> document,
                                                                             uint32_t documentWireId, bool viewOnly)
  {
    // Refused before anything is built: with a client present, `initialize` reads the document's
    // type without a null check, and later methods such as `rootAddedToDocument` dereference it
    // too.
    if (!document)
      throw std::invalid_argument("ServerDocumentConnection::create # Null document");
    // The constructor is private, so `std::make_shared` could not call it; plain `new` inside a
    // member function can. Taking ownership here is also what makes `weak_from_this` and
    // `shared_from_this` work.
    std::shared_ptr<ServerDocumentConnection> connection(
      new ServerDocumentConnection(handler, client, std::move(document), documentWireId, viewOnly));
    // If a registration throws, the local shared pointer destroys the connection, and the
    // destructor takes out the listeners that were already added.
    connection->initialize();
    return connection;
  }

  ServerDocumentConnection::ServerDocumentConnection(ServerNodeSyncHandler* handler, ClientConnection* client,
                                                     std::shared_ptr<ServerDocument> document, uint32_t documentWireId,
                                                     bool viewOnly)
    : m_d(std::make_unique<D>(handler, client, std::move(document), documentWireId, viewOnly))
  {
    // The server is held for this block only, so the connection does not keep it alive. When it is
    // already gone, both members keep their defaults, and code that uses the permission manager
    // has to check for null.
    if (const std::shared_ptr<StorageServer> server = ClientAccess::server(client))
    {
      m_d->permissionManager = server->permissionManager();
      m_d->documentStorage = server->db();
    }
    // Created in the body, once `m_d` and the engine services are set, because it receives a
    // pointer to this connection.
    m_d->transaction = std::make_unique<ServerTransaction>(this);
  }

  namespace
  {
    /// Calls `listener` with the connection while it lives; an exception is
    /// logged and goes no further (the event's other listeners still run).
    template <typename Listener>
    auto guardedListener(const std::weak_ptr<ServerDocumentConnection>& weak, const char* name, Listener listener)
    {
      // The weak pointer is captured by value: a shared one would let the event's listener list
      // keep the connection alive. `name` is captured as a bare pointer, so callers must pass a
      // string literal or text that lives as long as the listener.
      return [weak, name, listener](const std::shared_ptr<ServerNode>& node) {
        // The lock holds the connection for the whole call, so it cannot be destroyed halfway even
        // if the listener causes its last other owner to let go.
        const std::shared_ptr<ServerDocumentConnection> self = weak.lock();
        if (!self)
          return;
        try
        {
          listener(*self, node);
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::error("ServerDocumentConnection::%s # %u # Caught exception %s", name, self->connectionId(),
                               e.what());
        }
      };
    }
  } // namespace

  void ServerDocumentConnection::initialize()
  {
    // Every listener is tied to the listener owner, so none runs once the
    // connection is gone. The permission manager reports changed rights of a
    // folder-tree node (a canvas connection may turn view-only or editable);
    // the client connection reports what its user may see of the folder tree
    // (the tree itself, and the canvases that client states name).
    const std::weak_ptr<ServerDocumentConnection> weak = weak_from_this();
    // A token separate from the connection itself. In the destructor the connection's own weak
    // pointer has already expired, but `listenerOwner` still lives and can name the listeners to
    // remove.
    const std::weak_ptr<void> owner(m_d->listenerOwner);
    // Only a canvas's connection acts on changed rights
    // (`onPermissionsChanged`): the others stay off the server-wide list,
    // whose every raise would call them and whose every removal would
    // search past them.
    if (m_d->permissionManager && m_d->document && m_d->document->documentType() == "zorv-tessary")
      m_d->permissionManager->permissionsChanged.addListener(
        owner, guardedListener(weak, "onPermissionsChanged",
                               [](ServerDocumentConnection& self, const std::shared_ptr<ServerNode>& node) {
                                 self.onPermissionsChanged(node);
                               }));
    // Everything below belongs to the client; the permission listener above does not, so it is
    // registered even without one.
    if (!m_d->client)
      return;
    // The adapter between the client's video messages for this document and
    // the document's live video streams, tagged with the document's wire id.
    if (auto handler = m_d->client->videoStreamHandler(); handler && m_d->document && m_d->document->videoStreams())
    {
      // Made only when both the client's handler and the document's streams exist; otherwise the
      // member stays null, and users of `videoStreams()` must expect that.
      m_d->videoStreams =
        std::make_shared<ServerDocumentConnectionVideoStreams>(std::move(handler), m_d->document->videoStreams());
      m_d->videoStreams->setDocumentWireId(m_d->documentWireId);
    }
    // At most one of the two listeners is added. Both hang on the same client event, but each
    // handler makes sense for its own document type; for any other type, a canvas included,
    // nothing is registered with the client.
    const QByteArray& type = m_d->document->documentType();
    if (type == "server-index")
      m_d->client->nodePermissionsChanged.addListener(
        owner, guardedListener(weak, "onIndexNodeChanged",
                               [](ServerDocumentConnection& self, const std::shared_ptr<ServerNode>& node) {
                                 self.onIndexNodeChanged(node);
                               }));
    else if (type == "client-state")
      m_d->client->nodePermissionsChanged.addListener(
        owner, guardedListener(weak, "onCanvasNodeChanged",
                               [](ServerDocumentConnection& self, const std::shared_ptr<ServerNode>& node) {
                                 self.onCanvasNodeChanged(node);
                               }));
  }

  // This body releases no locks and answers no forwarded transactions: that is the work of
  // `finish`, which the owner has to call before letting the connection go.
  ServerDocumentConnection::~ServerDocumentConnection()
  {
    // Each callback removes this connection from its document; a callback
    // may remove its own entry, so the map is taken over first.
    m_d->destroying = true;
    if (m_d->client)
      (void)m_d->client->nodePermissionsChanged.removeListeners(std::weak_ptr<void>(m_d->listenerOwner));
    // The permission manager goes with its server; while the server still
    // has it, this connection's listener leaves it now rather than at its
    // next change.
    if (m_d->permissionManager)
    {
      // The stored manager is a plain pointer that may outlive its target. It is compared with the
      // one the living server reports before it is dereferenced; if the server is gone or has
      // another manager, the pointer is left alone.
      const std::shared_ptr<StorageServer> server = ClientAccess::server(m_d->client);
      if (server && server->permissionManager() == m_d->permissionManager)
        (void)m_d->permissionManager->permissionsChanged.removeListeners(std::weak_ptr<void>(m_d->listenerOwner));
    }
    auto listeners = std::move(m_d->deleteListeners);
    // A moved-from map is valid but has unspecified contents, so it is emptied explicitly. A
    // callback that calls `removeDeleteListener` then finds no entry, and `destroying` keeps that
    // from being logged as an error.
    m_d->deleteListeners.clear();
    for (auto& [document, callback] : listeners)
    {
      (void)document;
      // `addDeleteListener` stores whatever it is given, so an entry may be an empty function, and
      // calling that would throw. Callbacks must not throw either: an exception leaving a
      // destructor ends the process.
      if (callback)
        callback();
    }
  }

  // Identity

  uint32_t ServerDocumentConnection::connectionId() const { return ClientAccess::connectionId(m_d->client); }

  const ClientConnection* ServerDocumentConnection::client() const { return m_d->client; }

  ClientConnection* ServerDocumentConnection::clientConnection() const { return m_d->client; }

  ServerNodeSyncHandler* ServerDocumentConnection::nodeSyncHandler() const { return m_d->handler; }

  QByteArray ServerDocumentConnection::peerAddress() const { return ClientAccess::peerAddress(m_d->client); }

  std::shared_ptr<ServerDocument> ServerDocumentConnection::document() const { return m_d->document; }

  uint32_t ServerDocumentConnection::protocolVersion() const { return ClientAccess::protocolVersion(m_d->client); }

  ServerDocumentConnection& ServerDocumentConnection::documentConnection() { return *this; }

  std::weak_ptr<ServerDocumentConnectionBase> ServerDocumentConnection::weakConnection()
  {
    // Valid only while a shared pointer owns the connection; during construction or destruction
    // `shared_from_this` throws `std::bad_weak_ptr`. The caller gets a weak pointer and so does
    // not prolong the connection's life.
    return std::static_pointer_cast<ServerDocumentConnectionBase>(shared_from_this());
  }

  uint32_t ServerDocumentConnection::documentWireId() const { return m_d->documentWireId; }

  std::shared_ptr<ServerDocumentConnectionVideoStreams> ServerDocumentConnection::videoStreams() const
  {
    return m_d->videoStreams;
  }

  PermissionManager* ServerDocumentConnection::permissionManager() const { return m_d->permissionManager; }

  bool ServerDocumentConnection::isViewOnly() const { return m_d->viewOnly; }

  void ServerDocumentConnection::setViewOnly(bool viewOnly) { m_d->viewOnly = viewOnly; }

  // Id tables

  uint32_t ServerDocumentConnection::nextWriteId() const { return m_d->nextWriteId; }

  uint32_t ServerDocumentConnection::takeNextWriteId()
  {
    // Tested before the counter is read, so once the range is used up every later call throws and
    // the state stays as it is.
    if (m_d->writeIdsExhausted)
      throw std::overflow_error("ServerDocumentConnection::takeNextWriteId # No write ids left");
    const uint32_t id = m_d->nextWriteId;
    // The last value is still handed out once. With `nextWriteId` at 4294967295 this call returns
    // 4294967295 and sets the flag, and the next one throws. Incrementing instead would wrap to 0,
    // the value that means "not introduced", and then repeat ids from 1.
    if (id == UINT32_MAX)
      m_d->writeIdsExhausted = true;
    else
      ++m_d->nextWriteId;
    return id;
  }

  uint32_t ServerDocumentConnection::nodeWriteId(const ServerNode& node) const
  {
    return m_d->nodes.writeIdOf(node.id());
  }

  uint32_t ServerDocumentConnection::attributeWriteId(const ServerAttribute& attribute) const
  {
    return m_d->attributes.writeIdOf(attribute.id());
  }

  std::shared_ptr<ServerNode> ServerDocumentConnection::nodeByReadId(uint32_t readId) const
  {
    return m_d->nodes.itemByReadId(readId);
  }

  std::shared_ptr<ServerAttribute> ServerDocumentConnection::attributeByReadId(uint32_t readId) const
  {
    return m_d->attributes.itemByReadId(readId);
  }

  // Nodes and attributes draw from one counter but live in separate tables. If a node got 1 and
  // its attribute 2, write id 2 finds nothing here and has to be looked up with
  // `attributeByWriteId`.
  std::shared_ptr<ServerNode> ServerDocumentConnection::nodeByWriteId(uint32_t writeId) const
  {
    return m_d->nodes.itemByWriteId(writeId);
  }

  std::shared_ptr<ServerAttribute> ServerDocumentConnection::attributeByWriteId(uint32_t writeId) const
  {
    return m_d->attributes.itemByWriteId(writeId);
  }

  std::shared_ptr<ServerNode> ServerDocumentConnection::nodeByGuid(const QByteArray& guid) const
  {
    return m_d->nodes.nodeByGuid(guid);
  }

  NodeIdTable& ServerDocumentConnection::nodeIds() { return m_d->nodes; }

  const NodeIdTable& ServerDocumentConnection::nodeIds() const { return m_d->nodes; }

  AttributeIdTable& ServerDocumentConnection::attributeIds() { return m_d->attributes; }

  const AttributeIdTable& ServerDocumentConnection::attributeIds() const { return m_d->attributes; }

  // Enters the node under its write id, guid and server-side id together, so that all the lookups
  // agree. The counter is not touched, and the node must not be null.
  void ServerDocumentConnection::bindNodeWriteId(const std::shared_ptr<ServerNode>& node, uint32_t writeId)
  {
    (void)m_d->nodes.addItemByWriteId(writeId, node->guid(), node->id(), node);
  }

  // As for nodes, but without a guid: attributes are found by write id, read id or their own id.
  void ServerDocumentConnection::bindAttributeWriteId(const std::shared_ptr<ServerAttribute>& attribute,
                                                      uint32_t writeId)
  {
    (void)m_d->attributes.addItemByWriteId(writeId, attribute->id(), attribute);
  }

  // Known means that the table holds an entry for the node's id; forgetting the node makes it
  // unknown again, and it can then be introduced anew.
  bool ServerDocumentConnection::isNodeKnownToClient(const ServerNode& node) const
  {
    return m_d->nodes.holderById(node.id()) != nullptr;
  }

  // Drops this one node. Its attributes and subtree keep their entries, so a caller removing a
  // whole branch has to forget those as well.
  void ServerDocumentConnection::forgetNode(const ServerNode& node) { (void)m_d->nodes.forget(node.id()); }

  void ServerDocumentConnection::forgetAttribute(const ServerAttribute& attribute)
  {
    (void)m_d->attributes.forget(attribute.id());
  }

  // The client's transactions

  ServerTransaction& ServerDocumentConnection::transaction() { return *m_d->transaction; }

  void ServerDocumentConnection::addForwardedTransaction(uint64_t forwardedId, const ForwardedTransaction& record)
  {
    // Checked first because the insert would silently replace the earlier record, and `finish`
    // could then no longer answer that transaction.
    if (m_d->forwardedTransactions.contains(forwardedId))
      throw std::logic_error("ServerDocumentConnection already has forwarded transaction with the same ID");
    m_d->forwardedTransactions.insert(forwardedId, record);
  }

  // Returns a copy, so the caller may remove the entry and go on using the record.
  std::optional<ForwardedTransaction> ServerDocumentConnection::forwardedTransaction(uint64_t forwardedId) const
  {
    auto it = m_d->forwardedTransactions.constFind(forwardedId);
    if (it == m_d->forwardedTransactions.constEnd())
      return std::nullopt;
    return it.value();
  }

  void ServerDocumentConnection::removeForwardedTransaction(uint64_t forwardedId)
  {
    // An unknown id is ignored, so removing twice does no harm.
    m_d->forwardedTransactions.remove(forwardedId);
  }

  bool ServerDocumentConnection::hasForwardedTransactions() const { return !m_d->forwardedTransactions.empty(); }

  // Held locks

  void ServerDocumentConnection::addHeldLock(const std::shared_ptr<ServerAttribute>& attribute)
  {
    // This only records the lock for `finish`; it does not lock the attribute. The entry shares
    // ownership, so the attribute lives until its lock is released. Adding it twice still needs
    // just one removal.
    if (attribute)
      m_d->lockedAttributes.insert(attribute);
  }

  void ServerDocumentConnection::removeHeldLock(const std::shared_ptr<ServerAttribute>& attribute)
  {
    m_d->lockedAttributes.erase(attribute);
  }

  void ServerDocumentConnection::addLockedAttribute(const std::shared_ptr<ServerAttribute>& attribute)
  {
    addHeldLock(attribute);
  }

  void ServerDocumentConnection::removeLockedAttribute(const std::shared_ptr<ServerAttribute>& attribute)
  {
    removeHeldLock(attribute);
  }

  bool ServerDocumentConnection::holdsLock(const ServerAttribute& attribute) const
  {
    // The set is keyed by shared pointer and the caller has only a reference, so the entries are
    // compared by address one by one.
    for (const auto& held : m_d->lockedAttributes)
    {
      if (held.get() == &attribute)
        return true;
    }
    return false;
  }

  // Document bookkeeping

  void ServerDocumentConnection::rootAddedToDocument()
  {
    ServerDocument& document = *m_d->document;
    if (document.hasDefinedRootNode())
    {
      Torvik::Trace::warning("ServerDocumentConnection::rootAddedToDocument # Document %s already has a root",
                             document.documentId().constData());
      return;
    }
    // Set before the server is consulted, so the mark stands even when the server is gone, and a
    // nested call during the distribution below stops at the check above.
    document.setHasDefinedRootNode(true);
    const std::shared_ptr<StorageServer> server = ClientAccess::server(m_d->client);
    if (!server)
      return;
    if (const std::shared_ptr<ServerDocuments> documents = server->documents())
      documents->distributeDocumentInfo(m_d->document);
    // The document's info is distributed in any case, but it is stored only when its root records
    // persistent changes. The root is tested as well, because the mark set above does not prove
    // that the pointer is there.
    if (document.rootNode() && document.rootNode()->recordPersistentChanges())
      document.addToStorage(server->db());
  }

  void ServerDocumentConnection::setClientTransientRoot(std::shared_ptr<ServerNode> node)
  {
    if (m_d->clientTransientRoot)
    {
      Torvik::Trace::error("ServerDocumentConnection::setClientTransientRoot # Already has a transient root");
      return;
    }
    // A null node is ignored without a log entry, and a later call may still set the root.
    if (!node)
      return;
    // Recorded before the document gets it, so `clientTransientRoot()` already answers if the
    // document calls back during the add. `finish` needs this pointer to take the node out again.
    m_d->clientTransientRoot = node;
    m_d->document->addClientTransientNode(std::move(node));
  }

  const std::shared_ptr<ServerNode>& ServerDocumentConnection::clientTransientRoot() const
  {
    return m_d->clientTransientRoot;
  }

  void ServerDocumentConnection::addDeleteListener(ServerDocument* document, std::function<void()> callback)
  {
    // One callback per document: a second registration replaces the first. The pointer serves as a
    // key here and is not dereferenced.
    m_d->deleteListeners[document] = std::move(callback);
  }

  void ServerDocumentConnection::removeDeleteListener(ServerDocument* document)
  {
    // While the connection goes, each document removes its own listener,
    // which has already run.
    if (m_d->deleteListeners.erase(document) == 0 && !m_d->destroying)
      Torvik::Trace::error("ServerDocumentConnection::removeDeleteListener # Could not find listener");
  }

  // Each step empties its member before working on it, so a repeated or nested call finds nothing
  // left to do. Each step also has its own error handling, so a failure in one does not keep the
  // next from running.
  void ServerDocumentConnection::finish()
  {
    const uint32_t id = connectionId();
    // 1. Every lock the client still holds is released; the document tells
    //    the remaining clients.
    auto locked = std::move(m_d->lockedAttributes);
    // The loop runs over the local copy. Should unlocking call back into `removeHeldLock`, it
    // meets this empty set and cannot invalidate the iteration.
    m_d->lockedAttributes.clear();
    for (const auto& attribute : locked)
    {
      // The handler sits inside the loop, so one attribute that fails to unlock does not leave the
      // rest locked.
      try
      {
        (void)attribute->unlockFromClient(id);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("ServerDocumentHandler::finish # Caught A exception %s", e.what());
      }
    }
    // 2. The client's transient root leaves the document.
    if (std::shared_ptr<ServerNode> root = std::move(m_d->clientTransientRoot))
    {
      m_d->clientTransientRoot.reset();
      try
      {
        // The node may already be detached, in which case there is no parent to remove it from.
        // The local `root` keeps it alive after the parent lets go, since the document is still
        // told about it next.
        if (ServerNode* parent = root->parent())
          parent->removeChildNode(root->name());
        m_d->document->nodeDeleted(root);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("ServerDocumentHandler::finish # Caught B exception %s", e.what());
      }
    }
    // 3. Transactions forwarded here for validation are answered as failed:
    //    their validating client is gone.
    std::vector<ForwardedTransaction> forwarded;
    // The records are copied out and the table emptied before any answer goes out, so code reached
    // from the answers sees `hasForwardedTransactions()` as false and cannot change the list being
    // worked on. `std::as_const` keeps the Qt container from detaching during the loop.
    for (const ForwardedTransaction& record : std::as_const(m_d->forwardedTransactions))
      forwarded.push_back(record);
    m_d->forwardedTransactions.clear();
    try
    {
      failForwardedTransactions(forwarded);
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::error("ServerDocumentHandler::finish # Caught C exception %s", e.what());
    }
  }
} // namespace Tandel
