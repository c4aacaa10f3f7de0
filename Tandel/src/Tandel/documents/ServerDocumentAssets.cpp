// Tandel/documents/ServerDocumentAssets.cpp - the asset nodes of a document.
#include <Tandel/documents/ServerDocument.hpp>

#include <Tandel/documents/ServerDocumentPrivate.hpp>

namespace Tandel
{
  // Asset nodes

  const ServerDocument::AssetNodeItem* ServerDocument::assetNodeItem(const QByteArray& publicHash) const
  {
    // The result points into `assetNodes` itself, so it dangles once that entry is erased, for
    // example by `unsyncAssets`. Look it up again rather than store it.
    const auto it = m_d->assetNodes.constFind(publicHash);
    return it == m_d->assetNodes.constEnd() ? nullptr : &it.value();
  }

  QList<QByteArray> ServerDocument::assetNodeHashes() const { return m_d->assetNodes.keys(); }

  void ServerDocument::syncAssets()
  {
    // Runs once per loaded tree: a set `assetRootNode` means the assets are already synced, and
    // `unsyncAssets` clears it again.
    if (m_d->assetRootNode || !m_d->rootNode)
      return;
    const auto server = m_d->server.lock();
    const auto store = server ? server->assetStorage() : nullptr;
    // Nothing has been changed up to here, so a call without a server or store can simply be
    // repeated later.
    if (!store)
      return;
    const ServerDocumentActingScope everyone(*this, nullptr);
    auto assets = std::make_shared<ServerNode>(this);
    assets->setTypeName("asset_container");
    assets->setName("assets");
    assets->setGuid(generateUuid());
    assets->setIsTransientNode(true);
    m_d->assetRootNode = assets;
    // Container and store must both be set before the walk. `syncAssetNode` takes its items from
    // this store and leaves an attribute untracked when either is missing.
    m_d->assetStorage = store;
    createTransientRoot();
    // While the flag is set, new asset nodes skip `recalcSize`, which goes over the whole
    // container. With 500 assets the size is summed once below instead of 500 times.
    m_d->buildingAssetList = true;
    buildAssetList(m_d->rootNode);
    m_d->buildingAssetList = false;
    recalcSize();
    m_d->transientRootNode->addChildNode(assets, true);
    std::weak_ptr<ServerDocument> weak = weak_from_this();
    const auto executor = server->mainThreadExecutor();
    // The store holds this listener, so it captures the document weakly and does not keep it in
    // memory.
    auto listener = [weak](std::shared_ptr<AssetStorageItem> item) {
      auto doc = weak.lock();
      if (!doc || !item)
        return;
      const auto it = doc->m_d->assetNodes.find(item->publicHash);
      // No attribute of this document refers to the item, so there is no node to update.
      if (it == doc->m_d->assetNodes.end())
        return;
      const ServerDocumentActingScope everyone(*doc, nullptr);
      doc->syncAssetNode(it.value(), item);
    };
    // Changes are applied on the main thread; without an executor the store
    // must report them there itself.
    store->onItemChanged.addListener(std::weak_ptr<void>(weak), executor.get(), std::move(listener));
  }

  void ServerDocument::unsyncAssets()
  {
    if (!m_d->assetRootNode)
      return;
    const ServerDocumentActingScope everyone(*this, nullptr);
    if (m_d->transientRootNode)
      m_d->transientRootNode->removeChildNode(m_d->assetRootNode->name());
    m_d->assetRootNode.reset();
    if (const auto store = m_d->assetStorage.lock())
      store->onItemChanged.removeListeners(std::weak_ptr<void>(weak_from_this()));
    m_d->assetStorage.reset();
    // The keys of `assetAttributes` and the lists in `assetNodes` are raw attribute pointers. The
    // unload and failed-load paths therefore call this before they release the root node.
    m_d->assetNodes.clear();
    m_d->assetAttributes.clear();
  }

  void ServerDocument::buildAssetList(const std::shared_ptr<ServerNode>& top)
  {
    // An explicit stack instead of recursion, so a deep tree cannot exhaust the call stack. `top`
    // must not be null.
    std::vector<ServerNode*> pending{top.get()};
    while (!pending.empty())
    {
      ServerNode* node = pending.back();
      pending.pop_back();
      for (const auto& [name, attribute] : node->childAttributes())
      {
        const ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
        if (!simple || !isAssetAttribute(*simple) || !simple->valueHasBeenSet())
          continue;
        const QByteArray hash = assetHashOf(*simple);
        if (!hash.isEmpty())
          syncAssetNode(hash, *simple);
      }
      // Depth first, children in the node's order.
      const auto& children = node->childNodes();
      // The stack is popped from the back, so children go on in reverse: for A, B, C the pushes
      // are C, B, A and A is visited first.
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        pending.push_back(it->second.get());
    }
  }

  void ServerDocument::syncAssetNode(const QByteArray& newHash, const ServerAttributeSimple& attribute)
  {
    // Two records must agree: `assetAttributes` gives the hash each attribute points at, and that
    // hash's entry lists the attribute. An attribute going from H1 to H2 is first taken off H1's
    // list, which drops H1's node if the list is now empty, and is then entered under H2.
    const auto known = m_d->assetAttributes.constFind(&attribute);
    if (known != m_d->assetAttributes.constEnd() && !known.value().isEmpty())
    {
      const QByteArray oldHash = known.value();
      if (oldHash == newHash)
        return;
      const auto entry = m_d->assetNodes.find(oldHash);
      if (entry != m_d->assetNodes.end())
      {
        auto& list = entry.value().attributes;
        list.erase(std::remove(list.begin(), list.end(), &attribute), list.end());
        if (list.empty())
        {
          // No longer referenced: the node goes, and every client is told.
          const std::shared_ptr<ServerNode> node = entry.value().node;
          // The erase ends both `entry` and `list`. The shared pointer copied above keeps the node
          // alive for the calls that follow.
          m_d->assetNodes.erase(entry);
          if (m_d->assetRootNode)
            m_d->assetRootNode->removeChildNode(node->name());
          nodeDeleted(node);
          toConnections(false, [&](ServerDocumentSubscriber& c) { c.forgetIntroducedNodeRecursive(node); });
        }
      }
    }
    // An empty hash means that the attribute refers to no asset any more, so only the old
    // reference had to be undone.
    if (newHash.isEmpty())
    {
      m_d->assetAttributes.remove(&attribute);
      if (!m_d->buildingAssetList)
        recalcSize();
      return;
    }
    auto entry = m_d->assetNodes.find(newHash);
    if (entry == m_d->assetNodes.end())
    {
      const auto store = m_d->assetStorage.lock();
      const auto item = store ? store->item(newHash) : nullptr;
      if (!item || !m_d->assetRootNode)
      {
        // Not tracked; the attribute no longer points at its old asset.
        m_d->assetAttributes.remove(&attribute);
        return;
      }
      AssetNodeItem fresh;
      fresh.attributes.push_back(&attribute);
      fresh.node = std::make_shared<ServerNode>(this);
      fresh.node->setTypeName("asset_node");
      fresh.node->setName(newHash.toHex());
      fresh.node->setGuid(generateUuid());
      fresh.node->setIsTransientNode(true);
      entry = m_d->assetNodes.insert(newHash, fresh);
      // The node gets its size and state before it joins the container below, so it is complete
      // when it is added.
      syncAssetNode(entry.value(), item);
      m_d->assetAttributes.insert(&attribute, newHash);
      m_d->assetRootNode->addChildNode(entry.value().node, true);
      // The size changes only with a new node. A second attribute on the same hash takes the path
      // below and adds nothing: two references to a 300-byte asset count 300.
      if (!m_d->buildingAssetList)
        recalcSize();
      return;
    }
    auto& list = entry.value().attributes;
    // Each attribute is listed once, since an empty list is what decides that the node goes.
    if (std::find(list.begin(), list.end(), &attribute) == list.end())
      list.push_back(&attribute);
    m_d->assetAttributes.insert(&attribute, newHash);
  }

  void ServerDocument::syncAssetNode(AssetNodeItem& entry, const std::shared_ptr<AssetStorageItem>& item)
  {
    // Serves both a fresh node and a later change: `write` updates an attribute that exists and
    // creates one that does not.
    entry.item = item;
    ServerNode& node = *entry.node;
    auto write = [&](const QByteArray& name, uint32_t type, const QVariant& value) {
      const QByteArray bytes = encodeVariant(m_d->typeRegistry, type, value);
      if (const auto existing = node.childAttribute(name))
      {
        ServerAttributeSimple* simple = existing->asSimpleAttribute();
        if (!simple)
          throw std::runtime_error("'" + name.toStdString() + "' is not a simple attribute");
        simple->setSerializedValue(bytes, ServerAttributeSimple::ServerClientId);
        return;
      }
      node.addChildAttribute(std::make_shared<ServerAttributeSimple>(this, name, bytes, type), true);
    };
    write("size", TypeUInt64, QVariant::fromValue<qulonglong>(item->size));
    write("received-size", TypeUInt64, QVariant::fromValue<qulonglong>(item->receivedSize.load()));
    write("original-filename", TypeText, item->originalFilename);
    // The order decides the state: a verified item is Ready even if a writer is still attached, an
    // unverified one is Receiving while its writer lives, and anything else is Idle.
    if (item->verified)
    {
      write("server-state", TypeUInt32, uint32_t(AssetNode::Ready));
      return;
    }
    if (const auto writer = item->writer.lock())
    {
      // Written only in this branch. Ready and Idle leave the last value in place, so it says
      // something only together with Receiving.
      write("connection-id", TypeUInt32, writer->connectionId());
      write("server-state", TypeUInt32, uint32_t(AssetNode::Receiving));
      return;
    }
    write("server-state", TypeUInt32, uint32_t(AssetNode::Idle));
  }

  void ServerDocument::recalcSize()
  {
    if (!m_d->assetRootNode)
      return;
    uint64_t sum = 0;
    for (const auto& [name, child] : m_d->assetRootNode->childNodes())
    {
      // Counts the bytes that have arrived, not the full size: an asset of 1000 bytes with 400
      // received adds 400. A child without a set value adds nothing.
      const auto attribute = child->childAttribute("received-size");
      const ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
      if (simple && simple->valueHasBeenSet())
        sum += simple->asVariant().toULongLong();
    }
    setSize(sum);
  }
} // namespace Tandel
