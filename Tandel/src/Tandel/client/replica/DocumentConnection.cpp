// Tandel/client/replica/DocumentConnection.cpp
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/elements/AssetContainer.hpp>
#include <Tandel/elements/AssetNode.hpp>
#include <Tandel/elements/Element.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>

namespace Tandel
{
  // Moving empties the source to a null connection and id 0, so of the two guards only the new one
  // still ends the transaction. With id 7, the old guard's destructor sees 0 and returns, and the
  // new one calls endTransaction(7) once.
  DocumentConnection::TransactionGuard::TransactionGuard(TransactionGuard&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)), m_id(std::exchange(other.m_id, 0))
  {
  }

  DocumentConnection::TransactionGuard::~TransactionGuard()
  {
    // m_connection is a raw pointer that does not keep the handle alive, so a guard with a nonzero
    // id must be destroyed before its DocumentConnection.
    if (m_id != 0 && m_connection)
      m_connection->endTransaction(m_id);
  }

  DocumentConnection::DocumentConnection()
  {
    // The events are declared in the constructor, so they exist before create() passes the handle
    // to the replica.
    eventAddOut("before-document-root-node-updated");
    eventAddOut("document-root-node-updated");
    eventAddOut("state-changed");
    eventAddOut("document-complete");
    eventAddOut("document-ready");
    eventAddOut("error-message");
  }

  DocumentConnection::~DocumentConnection()
  {
    // The replica is still null here when create() threw before storing it.
    if (m_replica)
    {
      // The replica was built with raw pointers to this handle, and internalPtr() lets others
      // share it, so it can outlive the handle. Its host is therefore reset first, before close()
      // runs and before this object's reference is dropped.
      m_replica->resetHost();
      m_replica->close();
    }
    m_replica.reset();
  }

  std::shared_ptr<DocumentConnection> DocumentConnection::create(std::shared_ptr<ReplicaLink> link,
                                                                 std::shared_ptr<ElementFactory> factory,
                                                                 const std::shared_ptr<DocumentInfo>& info,
                                                                 Element* root)
  {
    // The constructor is private, which rules out make_shared. The handle must be owned by a
    // shared_ptr from the start because the info node below takes a weak reference to it.
    std::shared_ptr<DocumentConnection> handle(new DocumentConnection());
    // `link` is passed on as it is and moved only at the end, because the handle keeps it too;
    // `factory` is not needed again and is moved here.
    auto replica = DocumentConnectionInternal::create(handle.get(), handle.get(), link, std::move(factory), root);
    replica->setDocumentInfo(info);
    // The info node attaches itself to the root through its parent argument. It refers to the
    // handle weakly, so a node in the tree does not keep the handle alive.
    if (replica->transientRoot())
      new ClientRootInfoNode(replica->transientRoot(), handle);
    // Until this assignment the handle has no replica, and most of its methods dereference
    // m_replica unchecked, so nothing called earlier in create() may use them.
    handle->m_replica = std::move(replica);
    handle->m_link = std::move(link);
    return handle;
  }

  // Closing does not drop m_replica, so the forwarding methods still have an object to call
  // afterwards.
  void DocumentConnection::close() { m_replica->close(); }
  uint64_t DocumentConnection::beginTransaction() { return m_replica->beginTransaction(); }
  void DocumentConnection::endTransaction(uint64_t id) { m_replica->endTransaction(id); }
  DocumentConnection::TransactionGuard DocumentConnection::transaction()
  {
    return TransactionGuard(this, beginTransaction());
  }
  void DocumentConnection::setState(ConnectionState state) { m_replica->setState(state); }
  ConnectionState DocumentConnection::state() const { return m_replica->connectionState(); }
  bool DocumentConnection::isComplete() const { return m_replica->isComplete(); }
  uint64_t DocumentConnection::revision() const { return m_replica->revision(); }
  bool DocumentConnection::isApplyingChange() const { return m_replica->isApplying(); }

  void DocumentConnection::setViewOnly(bool viewOnly)
  {
    // The flag lives in the handle, not in the replica. It is stored before the change is noted,
    // so whoever reacts to the new revision reads the new value. Setting the same value again also
    // notes a change.
    m_viewOnly = viewOnly;
    m_replica->noteChange();
  }
  bool DocumentConnection::isCreatingTransaction() const { return m_replica->isCreatingTransaction(); }
  bool DocumentConnection::isPerformingTransaction() const { return m_replica->isPerformingTransaction(); }
  bool DocumentConnection::isInternalRootNode(const Element* element) const
  {
    return m_replica->isInternalRootNode(element);
  }
  bool DocumentConnection::isViewOnly() const { return m_viewOnly; }
  std::shared_ptr<DocumentInfo> DocumentConnection::documentInfo() const { return m_replica->documentInfo(); }
  DocumentMonitor& DocumentConnection::documentMonitor() const { return m_replica->documentMonitor(); }

  Element& DocumentConnection::documentRoot() const
  {
    Element* root = m_replica->documentRoot();
    // The result is a reference, so a missing root cannot be reported as null and throws instead.
    // Callers that may run before the root exists must expect std::logic_error.
    if (!root)
      throw std::logic_error("DocumentConnection::documentRoot # no root yet");
    return *root;
  }

  Element& DocumentConnection::transientRoot() const
  {
    Element* root = m_replica->transientRoot();
    if (!root)
      throw std::logic_error("DocumentConnection::transientRoot # no transient root");
    return *root;
  }

  Element* DocumentConnection::myTransientNode() const { return m_replica->myTransientNode(); }

  void DocumentConnection::setMyTransientNode(Element* node) { m_replica->setMyTransientNode(node); }

  uint32_t DocumentConnection::peerConnectionId(const Element* element)
  {
    return DocumentConnectionInternal::peerConnectionId(element);
  }

  Element* DocumentConnection::peerTransientNode(uint32_t connectionId) const
  {
    Element* root = m_replica->transientRoot();
    if (!root)
      return nullptr;
    // The cast gives null both when the root has no attribute of that name and when the attribute
    // is not an Element.
    return dynamic_cast<Element*>(root->attribute(DocumentConnectionInternal::clientTransientNodeName(connectionId)));
  }

  AssetNode* DocumentConnection::assetNode(const QByteArray& publicHash) const
  {
    const AssetContainer* container = AssetContainer::of(m_replica->transientRoot());
    return container ? container->assetNode(publicHash) : nullptr;
  }

  QByteArray DocumentConnection::elementGuid(const Element& element) const
  {
    // The lookup goes by the element's id, not by its address.
    const auto monitor = m_replica->objectMap().findNodeMonitorById(uint64_t(element.id()));
    return monitor ? monitor->guid() : QByteArray();
  }

  Element* DocumentConnection::findElementByGuid(const QByteArray& guid) const
  {
    const auto entry = m_replica->objectMap().findElementByGuidKey(guid);
    // An entry can exist without an item; that counts as not found.
    return entry && entry->item ? entry->item->node() : nullptr;
  }

  Element* DocumentConnection::findFirstElementByName(const QByteArray& name) const
  {
    const auto monitor = m_replica->objectMap().findFirstByName(name);
    return monitor ? monitor->node() : nullptr;
  }

  AttributeLockStatus DocumentConnection::lockStatus(Attrix::Attribute& attribute) const
  {
    return m_replica->lockStatus(attribute);
  }

  void DocumentConnection::setLock(Attrix::Attribute& attribute, bool lock, const Torvik::TimeStamp& time)
  {
    m_replica->setLock(attribute, lock, time);
  }

  void DocumentConnection::setLockTimeout(float seconds) { m_replica->setLockTimeout(seconds); }

  void DocumentConnection::setAsset(Attrix::AttributeAsset& attribute, const std::shared_ptr<AssetStorageItem>& item,
                                    std::shared_ptr<Async::Promise<Async::Unit>> done)
  {
    // A null item does not return early: the replica gets empty hashes, size 0 and an empty file
    // name, together with `done`, so the caller's promise is still handed on.
    m_replica->setAsset(attribute, item ? item->privateHash : QByteArray(), item ? item->publicHash : QByteArray(),
                        item ? item->size : 0, item ? item->originalFilename : QString(), std::move(done));
  }

  void DocumentConnection::loadDocumentFromPersistentStorage() { m_replica->loadDocumentFromPersistentStorage(); }

  void DocumentConnection::saveDocumentToPersistentStorage() { m_replica->saveDocumentToPersistentStorage(); }

  void DocumentConnection::setElementFactory(std::shared_ptr<ElementFactory> factory)
  {
    // A null factory is only logged; it still replaces the current one.
    if (!factory)
      Torvik::Trace::warning("DocumentConnection::setElementFactory # Setting a null factory");
    m_replica->setElementFactory(std::move(factory));
  }

  std::shared_ptr<MainThreadExecutor> DocumentConnection::mainThreadExecutor() const
  {
    return m_link ? m_link->mainThreadExecutor() : nullptr;
  }

  std::shared_ptr<ClientDocumentConnectionVideoStreams> DocumentConnection::videoStreams() const
  {
    // The replica is checked here because it is null until create() has stored it.
    return m_replica ? m_replica->videoStreams() : nullptr;
  }

  std::shared_ptr<ClientToServerConnection> DocumentConnection::connection() const
  {
    return m_link ? m_link->connection() : nullptr;
  }

  void DocumentConnection::deliverEventToPeers(const Element&, const QByteArray&, const Torvik::BinaryData&, uint32_t)
  {
  }

  std::shared_ptr<DocumentConnection> Element::documentConnection() const
  {
    return ClientRootInfoNode::findDocumentConnection(*this);
  }

  template <>
  Element* Element::findByGuid<Element>(const QByteArray& guid) const
  {
    // An empty guid stops here, so neither the guid lookup nor the name lookup below runs with an
    // empty key.
    if (guid.isEmpty())
      return nullptr;
    const std::shared_ptr<DocumentConnection> connection = documentConnection();
    if (!connection)
      return nullptr;
    if (Element* found = connection->findElementByGuid(guid))
      return found;
    // A guid match wins; otherwise the same text is tried as a node name. For example, "Chart"
    // finds the element named "Chart" when no element has that guid, so a result does not prove
    // that the guid exists.
    return connection->findFirstElementByName(guid);
  }

  // This element only selects the document: the search covers the whole replica, not just the
  // nodes below this one. Without a connection the result is null.
  Element* Element::findFirstByName(const QByteArray& name) const
  {
    const std::shared_ptr<DocumentConnection> connection = documentConnection();
    return connection ? connection->findFirstElementByName(name) : nullptr;
  }

  ClientRootInfoNode::ClientRootInfoNode(Attrix::Node* parent, const std::shared_ptr<DocumentConnection>& connection)
    : Attrix::Node(parent, NAME), m_connection(connection)
  {
    setSerializable(false);
  }

  ClientRootInfoNode::~ClientRootInfoNode() = default;

  // The result is null once the last shared owner of the handle is gone. That already holds while
  // ~DocumentConnection runs, so elements find no connection while the replica is being closed
  // there.
  std::shared_ptr<DocumentConnection> ClientRootInfoNode::documentConnection() const { return m_connection.lock(); }

  ClientRootInfoNode* ClientRootInfoNode::find(const Attrix::Node& node)
  {
    const Attrix::Node* top = &node;
    // Climbs host by host until a node has none, so the cost grows with depth. An element two
    // levels below the top takes two steps; a detached element is its own top and normally yields
    // null, since the info node is looked up only on the top node.
    while (top->host())
      top = top->host();
    return dynamic_cast<ClientRootInfoNode*>(top->attribute(NAME));
  }

  std::shared_ptr<DocumentConnection> ClientRootInfoNode::findDocumentConnection(const Attrix::Node& node)
  {
    ClientRootInfoNode* info = find(node);
    return info ? info->documentConnection() : nullptr;
  }
} // namespace Tandel
