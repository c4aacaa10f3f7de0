// Fabrel/items/AssetFile.cpp - resolving, binding and setting an item's asset.
#include <Fabrel/items/AssetFile.hpp>

#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/elements/AssetContainer.hpp>

#include <Wendrel/TypeRegistry.hpp>

#include <Attrix/Node.hpp>
#include <Attrix/Reference.hpp>

#include <Async/Promise.hpp>

#include <atomic>
#include <stdexcept>

namespace Fabrel
{
  namespace
  {
    /// Tells a running chain whether the attribute still exists: a delete
    /// listener on the attribute clears the pointer; the guard removes its
    /// listener when it goes first.
    class AttributeGuard
    {
    public:
      // The listener captures the guard's own address, which is why the guard cannot be copied and
      // is shared through a pointer by the steps of a chain.
      explicit AttributeGuard(AssetFile* attribute) : m_attribute(attribute)
      {
        m_listener = attribute->addListener([this] { m_attribute = nullptr; }, Attrix::Attribute::DELETE_ROLE);
      }
      ~AttributeGuard()
      {
        // A null pointer means the attribute is gone and its listener list with it, so there is
        // nothing to remove.
        if (m_attribute)
          m_attribute->removeListener(m_listener);
      }
      AttributeGuard(const AttributeGuard&) = delete;
      AttributeGuard& operator=(const AttributeGuard&) = delete;

      // Null once the attribute was deleted; ask again in each step instead of keeping the result
      // across steps.
      AssetFile* get() const { return m_attribute; }

    private:
      AssetFile* m_attribute;
      int m_listener = -1;
    };

    using DonePromise = std::shared_ptr<Async::Promise<Async::Unit>>;
    using ItemPromise = std::shared_ptr<Async::Promise<AssetFile::ItemPtr>>;
  }

  // Document, store and item are held weakly, so an attribute does not keep any of them alive and
  // each use must lock and test first. The two guards own the listeners: those are registered with
  // a weak reference to the guard, and dropping the guard silences them all at once.
  struct AssetFile::D
  {
    StateEvent onStateChanged;
    Attrix::AttributeT<QString> localPath;
    std::weak_ptr<Tandel::DocumentConnection> connection;
    std::weak_ptr<Tandel::AssetStorage> store;
    // Held strongly because the listeners are registered with its raw pointer.
    std::shared_ptr<Tandel::MainThreadExecutor> executor;
    std::weak_ptr<Tandel::AssetStorage::Item> item;
    /// Owner of the store and item listeners; replaced to make them inert.
    std::atomic<std::shared_ptr<Attrix::Reference>> itemGuard;
    /// Owner of the document and node listeners.
    std::atomic<std::shared_ptr<Attrix::Reference>> lifeGuard;
    // Not owned. The delete listener clears it, so it is non-null only while the node exists.
    Tandel::AssetNode* node = nullptr;
    int nodeDeleteListener = -1;
    // Becomes true when initialize has run with a non-empty hash; until then a change of value
    // runs initialize again.
    bool bound = false;
    /// The waiting set operation, run by initialize with (store, document).
    std::function<void(std::shared_ptr<Tandel::AssetStorage>, std::shared_ptr<Tandel::DocumentConnection>)>
      pendingOperation;
    ItemPromise pendingItemPromise;
    // Belongs to the newest set operation only until startSet takes it over; after that the
    // running chain is its sole holder.
    DonePromise donePromise;
  };

  AssetFile::AssetFile(Attrix::Node& host, const QByteArray& name)
    : Attrix::AttributeAsset(&host, name, QString()), m_d(std::make_unique<D>())
  {
    // The attribute listens to itself, so a value arriving from the server is resolved without
    // help from the owner.
    addListener([this] { valueChanged(); }, CHANGE_ROLE);
  }

  AssetFile::AssetFile(const QByteArray& name)
    : Attrix::AttributeAsset(nullptr, name, QString()), m_d(std::make_unique<D>())
  {
    addListener([this] { valueChanged(); }, CHANGE_ROLE);
  }

  AssetFile::~AssetFile()
  {
    // The node may live longer than the attribute and its listener captures this, so it is removed
    // explicitly; the remaining listeners fall silent when their guards are dropped below.
    if (m_d->node && m_d->nodeDeleteListener >= 0)
      m_d->node->removeListener(m_d->nodeDeleteListener);
    m_d->pendingOperation = nullptr;
    m_d->donePromise.reset();
    m_d->pendingItemPromise.reset();
    m_d->lifeGuard.store(nullptr);
    m_d->item.reset();
    m_d->itemGuard.store(nullptr);
  }

  AssetFile::StateEvent& AssetFile::onStateChanged() { return m_d->onStateChanged; }
  Attrix::AttributeT<QString>& AssetFile::localPath() { return m_d->localPath; }
  const Attrix::AttributeT<QString>& AssetFile::localPath() const { return m_d->localPath; }

  // An empty value gives an empty array, which the code below uses as its test for no asset. The
  // value "0aff" gives the two bytes 0x0a and 0xff.
  QByteArray AssetFile::publicHashBin() const { return QByteArray::fromHex(value().toUtf8()); }

  QString AssetFile::publicHashHex() const { return value(); }

  QString AssetFile::publicHashHexShort() const
  {
    const QByteArray hash = publicHashBin();
    // Keeps the no-asset case an empty string without asking for a short form of nothing.
    if (hash.isEmpty())
      return QString();
    return QString::fromLatin1(Tandel::shortHexHash(hash));
  }

  Tandel::AssetNode::ClientState AssetFile::state() const
  {
    return m_d->node ? m_d->node->clientState() : Tandel::AssetNode::ClientState::NotInitialized;
  }

  Tandel::AssetNode* AssetFile::assetNode() const { return m_d->node; }

  AssetFile::ItemPtr AssetFile::item() const { return m_d->item.lock(); }

  void AssetFile::registerType(Wendrel::TypeRegistry& registry)
  {
    registry.copySerializer<Attrix::AttributeAsset, AssetFile>();
  }

  // Binds the store side first, then starts a waiting set operation, then looks for the node. It
  // may run more than once: valueChanged calls it again while no hash has been bound. The
  // connection must be owned by a shared pointer, since shared_from_this is used.
  void AssetFile::initialize(Tandel::DocumentConnection& connection)
  {
    std::shared_ptr<Tandel::DocumentConnection> document = connection.shared_from_this();
    m_d->connection = document;
    // Stays null when the client connection or its manager is missing. The value then resolves to
    // no local path and a waiting operation goes on waiting.
    std::shared_ptr<Tandel::AssetStorage> store;
    if (auto client = connection.connection())
      if (auto manager = client->connectionManager())
        store = manager->assetStorage();
    // Must precede the operation below, because startSet prefers the executor stored here.
    bindStore(store, connection.mainThreadExecutor());
    if (m_d->pendingOperation && store)
    {
      // Taken out of its slot before it runs, so that a set made meanwhile does not find it there
      // and treat it as still waiting.
      auto operation = std::move(m_d->pendingOperation);
      m_d->pendingOperation = nullptr;
      // The operation holds its own reference; a later set no longer
      // interrupts it.
      m_d->pendingItemPromise.reset();
      operation(store, document);
    }
    // With an empty hash there is no node to look for and bound stays false, so the first hash to
    // arrive leads back here through valueChanged.
    if (!publicHashBin().isEmpty())
    {
      findAssetNode(connection);
      m_d->bound = true;
    }
  }

  void AssetFile::bindStore(const std::shared_ptr<Tandel::AssetStorage>& store,
                            std::shared_ptr<Tandel::MainThreadExecutor> executor)
  {
    m_d->store = store;
    m_d->executor = std::move(executor);
    // Resolving again also drops the listeners made for a previously bound store.
    updateListeners();
  }

  void AssetFile::valueChanged()
  {
    // Covers a document that was joined before the item had an asset. Initialize resolves the
    // value itself through bindStore, hence the early return.
    if (!m_d->bound)
      if (auto connection = m_d->connection.lock())
      {
        initialize(*connection);
        return;
      }
    updateListeners();
  }

  // Starts from nothing each time and ends in one of three states: nothing to resolve, listening
  // to the found item, or listening to the store until the item appears.
  void AssetFile::updateListeners()
  {
    m_d->item.reset();
    // Silences the listeners of the previous hash before new ones are added; otherwise an old item
    // could still change localPath.
    m_d->itemGuard.store(nullptr);
    const std::shared_ptr<Tandel::AssetStorage> store = m_d->store.lock();
    const QByteArray hash = publicHashBin();
    // All three are needed: a store to search, an executor to deliver its events, and a hash to
    // search for.
    if (!store || !m_d->executor || hash.isEmpty())
    {
      m_d->localPath.clearValue(USER);
      return;
    }
    const std::weak_ptr<Attrix::Reference> owner = Attrix::Reference::ensure(m_d->itemGuard);
    Async::Executor* executor = m_d->executor.get();
    if (ItemPtr found = store->item(hash))
    {
      m_d->item = found;
      // The callback locks the weak pointer instead of capturing the item, which would let the
      // item's own event keep it alive. If the item has expired, the hash is resolved afresh.
      found->onChanged.addListener(owner, executor, [this] {
        if (ItemPtr current = m_d->item.lock())
          updateItem(current);
        else
          updateListeners();
      });
      // The listener reports later changes only, so the present state is applied at once.
      updateItem(found);
      return;
    }
    m_d->localPath.clearValue(USER);
    // The store reports changes of all its items, so the hash is compared first. A match runs the
    // whole resolution again, which replaces this listener with one on the item.
    store->onItemChanged.addListener(owner, executor, [this, hash](ItemPtr changed) {
      if (changed && changed->publicHash == hash)
        updateListeners();
    });
  }

  void AssetFile::updateItem(const ItemPtr& item)
  {
    // The path follows the flag both ways: it is published when the item is verified and withdrawn
    // if a later change finds it unverified.
    if (item->verified.load())
      m_d->localPath.setValue(item->filePath, USER);
    else
      m_d->localPath.clearValue(USER);
  }

  // Either binds the node right away or leaves a listener behind that does so later, so a caller
  // must test m_d->node to learn which happened.
  void AssetFile::findAssetNode(Tandel::DocumentConnection& connection)
  {
    const QByteArray hash = publicHashBin();
    // The server keeps the document's asset nodes under its transient root.
    Tandel::AssetContainer* container = Tandel::AssetContainer::of(&connection.transientRoot());
    // The document root is tried only when the transient root has no container; a container that
    // merely lacks the node leads to the waiting listener.
    if (!container)
      container = Tandel::AssetContainer::of(&connection.documentRoot());
    if (container)
      if (Tandel::AssetNode* node = container->assetNode(hash))
      {
        initAssetNode(node);
        return;
      }
    // The node is not there yet: bind it once its own initialisation
    // reports it (every asset node raises the document's event).
    const std::weak_ptr<Attrix::Reference> owner = Attrix::Reference::ensure(m_d->lifeGuard);
    // The hash is read when the event arrives, not when the listener was added, so a value changed
    // in between is respected. The test for an existing node prevents a second binding.
    connection.assetNodeInitialized.addListener(owner, [this](Tandel::Element* element) {
      auto* node = dynamic_cast<Tandel::AssetNode*>(element);
      if (!m_d->node && node && node->publicHashBin() == publicHashBin())
        initAssetNode(node);
    });
  }

  void AssetFile::initAssetNode(Tandel::AssetNode* node)
  {
    m_d->node = node;
    m_d->nodeDeleteListener = node->addListener([this] { assetNodeDeleted(); }, DELETE_ROLE);
    // The waiting listeners go; the node's own events carry the state.
    m_d->lifeGuard.store(nullptr);
    // A fresh owner is needed because the line above silenced everything tied to the old one.
    const std::weak_ptr<Attrix::Reference> owner = Attrix::Reference::ensure(m_d->lifeGuard);
    node->clientStateChanged().addListener(
      owner, [this](Tandel::AssetNode::ClientState state, std::pair<uint64_t, uint64_t> progress, QString message) {
        m_d->onStateChanged.raise(state, progress, message);
      });
    // The node may have reached its state before the listener was added, so that state is passed
    // on now or subscribers would miss it.
    if (node->clientState() != Tandel::AssetNode::ClientState::NotInitialized)
      m_d->onStateChanged.raise(node->clientState(), node->progress(), node->errorMessage());
  }

  void AssetFile::assetNodeDeleted()
  {
    // Cleared before the search, because the waiting listener binds only while no node is set. The
    // listener number goes too, as it belonged to the deleted node.
    m_d->node = nullptr;
    m_d->nodeDeleteListener = -1;
    m_d->lifeGuard.store(nullptr);
    if (auto connection = m_d->connection.lock())
      findAssetNode(*connection);
    // When the search bound a replacement, initAssetNode has already dealt with its state, so the
    // reset is raised only if none was found.
    if (!m_d->node)
      m_d->onStateChanged.raise(Tandel::AssetNode::ClientState::NotInitialized, {0, 0}, QString());
  }

  // Common path of all set operations. With store and document at hand the step starts at once;
  // otherwise it is stored with a promise for its item, and initialize runs it later. Both futures
  // are valid for the caller in either case.
  AssetFile::SetAssetFuture AssetFile::queueItem(ImportStep step)
  {
    // Only a waiting operation is interrupted. One that has started has left this slot and owns
    // its promises, so it runs on beside the new one.
    if (m_d->pendingOperation)
    {
      const std::runtime_error interrupted("Operation interrupted");
      if (m_d->pendingItemPromise && !m_d->pendingItemPromise->isFulfilled())
        m_d->pendingItemPromise->setException(interrupted);
      if (m_d->donePromise && !m_d->donePromise->isFulfilled())
        m_d->donePromise->setException(interrupted);
      m_d->pendingItemPromise.reset();
      m_d->donePromise.reset();
      m_d->pendingOperation = nullptr;
    }
    m_d->donePromise = std::make_shared<Async::Promise<Async::Unit>>();
    SetAssetFuture result{Async::Future<ItemPtr>(), m_d->donePromise->getFuture()};
    const std::shared_ptr<Tandel::AssetStorage> store = m_d->store.lock();
    const std::shared_ptr<Tandel::DocumentConnection> connection = m_d->connection.lock();
    // Both are required: the store performs the import and the document carries the request to the
    // server.
    if (store && connection)
    {
      result.item = startSet(connection, step(store));
      return result;
    }
    m_d->pendingItemPromise = std::make_shared<Async::Promise<ItemPtr>>();
    result.item = m_d->pendingItemPromise->getFuture();
    // The local copy goes into the closure because initialize resets the member before it runs the
    // operation.
    ItemPromise itemPromise = m_d->pendingItemPromise;
    m_d->pendingOperation = [this, step, itemPromise](std::shared_ptr<Tandel::AssetStorage> s,
                                                      std::shared_ptr<Tandel::DocumentConnection> c) {
      // Forwards the outcome to the future handed out earlier, value or exception alike. Capturing
      // this is sound here because the destructor discards an operation that never ran.
      startSet(std::move(c), step(std::move(s))).thenTry([itemPromise](Async::Try<ItemPtr>&& outcome) {
        if (itemPromise->isFulfilled())
          return;
        if (outcome.hasException())
          itemPromise->setException(std::move(outcome).exception());
        else
          itemPromise->setValue(outcome.value());
      });
    };
    return result;
  }

  // Waits for the item, then asks the document to set it. The item future ends with the import and
  // the handover of the request; done ends with the answer or with the first error.
  Async::Future<AssetFile::ItemPtr> AssetFile::startSet(std::shared_ptr<Tandel::DocumentConnection> connection,
                                                        Async::Future<ItemPtr> item)
  {
    auto guard = std::make_shared<AttributeGuard>(this);
    // Moved into the chain so that a later queueItem can install its own promise without
    // disturbing this one.
    DonePromise done = std::move(m_d->donePromise);
    m_d->donePromise.reset();
    std::weak_ptr<Tandel::DocumentConnection> weakConnection = connection;
    // A raw pointer to the main-thread executor, so the steps below run where the attribute is
    // used and the guard can be tested there.
    Async::Executor* executor = m_d->executor ? m_d->executor.get() : connection->mainThreadExecutor().get();
    return std::move(item)
      .via(executor)
      .thenValue([guard, weakConnection, done](ItemPtr stored) {
        AssetFile* attribute = guard->get();
        // The attribute may have been deleted while the import ran; throwing sends the case to the
        // error step, which fails both futures.
        if (!attribute)
          throw std::runtime_error("Asset was deleted");
        std::shared_ptr<Tandel::DocumentConnection> document = weakConnection.lock();
        if (!document || !document->internal())
        {
          // The import itself succeeded, so the item is still returned; only done reports that the
          // request could not be sent.
          done->setException(std::runtime_error(("Failed to set asset to " + attribute->name()).toStdString()));
          return stored;
        }
        document->setAsset(*attribute, stored, done);
        return stored;
      })
      .thenError([done](Async::ExceptionWrapper error) -> ItemPtr {
        // Done may already have been settled by an earlier step, and a promise takes only one
        // result. Throwing again keeps the item future failed too.
        if (!done->isFulfilled())
          done->setException(error);
        error.throw_exception();
      });
  }

  AssetFile::SetAssetFuture AssetFile::setAsset(ItemPtr item)
  {
    // Nothing has to be imported, so the step ignores the store and returns a finished future. A
    // null item takes the same path and clears the reference.
    return queueItem([item](std::shared_ptr<Tandel::AssetStorage>) { return Async::makeFuture(item); });
  }

  AssetFile::SetAssetFuture AssetFile::setAssetFromBuffer(const QByteArray& data, const QString& name)
  {
    // Data and name are captured by value, so they stay valid however long the operation waits for
    // a document.
    return queueItem(
      [data, name](std::shared_ptr<Tandel::AssetStorage> store) { return store->importData(data, name); });
  }

  AssetFile::SetAssetFuture AssetFile::setAssetFromFile(const QString& path, const QString& name)
  {
    return queueItem([path, name](std::shared_ptr<Tandel::AssetStorage> store) {
      return store->importFile(path, name, Tandel::AssetStorage::ImportCopy);
    });
  }

  AssetFile::SetAssetFuture AssetFile::setAssetFromTemporaryFile(const QString& path, const QString& name)
  {
    return queueItem([path, name](std::shared_ptr<Tandel::AssetStorage> store) {
      return store->importFile(path, name, Tandel::AssetStorage::ImportMove);
    });
  }

  AssetFile::SetAssetFuture AssetFile::setAssetFromOpenFile(std::shared_ptr<QFile> file, const QString& name)
  {
    return queueItem([file = std::move(file), name](std::shared_ptr<Tandel::AssetStorage> store) {
      return store->importOpenFile(file, name);
    });
  }

  // Goes through the same queue, so it also interrupts a waiting set; the returned futures are
  // dropped and a failure is not reported here.
  void AssetFile::reset() { setAsset(nullptr); }
} // namespace Fabrel
