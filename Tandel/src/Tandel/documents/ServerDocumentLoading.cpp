// Tandel/documents/ServerDocumentLoading.cpp - loading a document's tree from
// its store and unloading it again.
#include <Tandel/documents/ServerDocument.hpp>

#include <Tandel/documents/ServerDocumentPrivate.hpp>

namespace Tandel
{
  // Loading and unloading

  void ServerDocument::ensureLoading()
  {
    if (m_d->rootNode || dataBaseLoadingInProgress())
      return;
    const auto storage = m_d->storage.lock();
    if (!storage)
    {
      Torvik::Trace::error("ServerDocument::ensureLoading # Null DB object");
      return;
    }
    createTransientRoot();
    storage->loadDocumentFromStorage(shared_from_this());
  }

  void ServerDocument::setLoadError(const QString& reason)
  {
    m_d->loadFailed = true;
    m_d->loadError = reason;
    Torvik::Trace::error("ServerDocument::setLoadError # Document %s could not be loaded: %s",
                         m_d->documentId.constData(), reason.toUtf8().constData());
  }

  void ServerDocument::setDataBaseLoadingInProgress(bool loading)
  {
    if (m_d->dataBaseLoadingInProgress.load() == loading)
      return;
    if (loading)
    {
      // A fresh load: what the previous one reported no longer counts.
      m_d->loadFailed = false;
      m_d->loadError.clear();
      m_d->dataBaseLoadingInProgress.store(true);
      return;
    }
    m_d->dataBaseLoadingInProgress.store(false);
    m_d->deletedNodeIds.clear();
    // A document known to have a root that comes back without one was not
    // read: keeping it empty would let the next client write a new tree over
    // the stored one.
    if (!m_d->loadFailed && m_d->hasDefinedRootNode && !m_d->rootNode)
      setLoadError(QStringLiteral("The stored document could not be read"));
    if (m_d->loadFailed)
    {
      if (m_d->rootNode)
      {
        // A partly read tree is not served either.
        unsyncAssets();
        m_d->rootNode.reset();
      }
      failWaitingSubscribers();
    }
    else if (m_d->rootNode)
    {
      auto self = shared_from_this();
      toConnections(false, [&](ServerDocumentSubscriber& c) { c.writeDocumentToClient(self); });
    }
    // Each waiter runs once: the list is taken before any of them runs.
    auto waiters = std::move(m_d->loadingWaiters);
    m_d->loadingWaiters.clear();
    for (auto& waiter : waiters)
    {
      if (waiter)
        waiter();
    }
  }

  void ServerDocument::failWaitingSubscribers()
  {
    const auto connections = m_d->connections;
    for (ServerDocumentSubscriber* connection : connections)
    {
      if (!m_d->connectionSet.contains(connection))
        continue;
      removeConnection(connection);
      connection->documentLoadFailed(m_d->loadError);
    }
  }

  void ServerDocument::runWhenLoaded(std::function<void()> waiter)
  {
    if (!dataBaseLoadingInProgress())
    {
      waiter();
      return;
    }
    m_d->loadingWaiters.push_back(std::move(waiter));
  }

  bool ServerDocument::sendDocumentToNewSubscriber(ServerDocumentSubscriber* connection)
  {
    if (!connection)
      return false;
    Torvik::Trace::info("Preparing to send document id %s (%s) to connection %u (address = %s)",
                        m_d->documentId.constData(), m_d->documentType.constData(), connection->connectionId(),
                        connection->peerAddress().constData());
    addConnection(connection);
    // A document whose last load failed is read again for the new
    // subscriber; it gets the document only when that load succeeds.
    ensureLoading();
    if (dataBaseLoadingInProgress())
    {
      connection->setWaitingForDocument(true);
      return true;
    }
    if (m_d->loadFailed)
    {
      removeConnection(connection);
      connection->documentLoadFailed(m_d->loadError);
      return false;
    }
    if (m_d->rootNode)
    {
      connection->writeDocumentToClient(shared_from_this());
      return true;
    }
    if (!m_d->rootRefusal.isEmpty())
    {
      removeConnection(connection);
      connection->documentLoadFailed(m_d->rootRefusal);
      return false;
    }
    // A new document its creator has not filled yet: the tree goes out
    // when the root comes (see `setRootNode`).
    Torvik::Trace::error("ServerDocument::sendDocumentToNewSubscriber # Null root node for %s (%s, id = %u)",
                         m_d->documentId.constData(), connection->peerAddress().constData(),
                         connection->connectionId());
    return true;
  }

  void ServerDocument::scheduleUnload()
  {
    const int ms = int(s_unloadFromRAMTimeoutSeconds.load() * 1000.0f);
    std::weak_ptr<ServerDocument> weak = weak_from_this();
    if (weak.expired())
      return;
    QTimer::singleShot(ms, [weak] {
      if (auto doc = weak.lock())
        doc->checkForRemovingFromRAM();
    });
  }

  void ServerDocument::checkForRemovingFromRAM()
  {
    const auto storage = m_d->storage.lock();
    if (!storage || !m_d->connections.isEmpty() || m_d->keepInMemory)
      return;
    const double minimum = double(s_unloadFromRAMTimeoutSeconds.load()) - 1.0;
    if (m_d->lastConnectionRemovedTime.sinceSecondsD() < minimum)
      return;
    if (!m_d->rootNode && !m_d->transientRootNode)
      return;
    std::vector<QByteArray> hashes;
    for (auto it = m_d->assetNodes.constBegin(); it != m_d->assetNodes.constEnd(); ++it)
      hashes.push_back(it.key().toHex());
    (void)storage->persistReferencedAssets(m_d->documentId, hashes);
    unsyncAssets();
    std::weak_ptr<ServerNode> oldRoot = m_d->rootNode;
    m_d->rootNode.reset();
    m_d->transientRootNode.reset();
    storage->removeDocumentFromRAM(shared_from_this());
    QTimer::singleShot(1000, [oldRoot] {
      if (!oldRoot.expired())
        Torvik::Trace::error("ServerDocument::checkForRemovingFromRAM # root node has leaked");
    });
  }

} // namespace Tandel
