// Tandel/ServerDocument.cpp - documents, nodes and attributes of the server.
#include <Tandel/ServerDocument.hpp>

#include <Tandel/DocumentStorage.hpp>
#include <Tandel/ServerAttribute.hpp>
#include <Tandel/ServerDocuments.hpp>
#include <Tandel/ServerNode.hpp>
#include <Tandel/ServerNodeTypes.hpp>
#include <Tandel/StorageServer.hpp>

#include <Torvik/Trace.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QMap>
#include <QtCore/QVariant>

#include <condition_variable>
#include <mutex>

namespace Tandel
{
  DocumentStorage::~DocumentStorage() = default;
  StorageServer::~StorageServer() = default;

  void ServerDocumentPassword::set(const QByteArray& scheme, const QByteArray& salt, const QByteArray& hash)
  {
    m_scheme = scheme;
    m_salt = salt;
    m_hash = hash;
  }

  // Returns a copy, so changing the result does not change the document; a type that is neither
  // main nor access gives a default-constructed password, not an error.
  ServerDocumentPassword ServerDocumentPasswords::password(int type) const
  {
    if (type == DocumentPasswordMain)
      return m_main;
    if (type == DocumentPasswordAccess)
      return m_access;
    return ServerDocumentPassword();
  }

  // `loadMutex` guards `loading` alone. The other fields have no lock here, so callers must see to
  // it that one thread does not change them while another uses them.
  class ServerDocument::D
  {
  public:
    Wendrel::TypeRegistry* registry = nullptr;
    QByteArray id;
    QString name;
    QByteArray type;
    int version = 0;
    DocumentState state = DocumentStateActiveAutosave;
    Torvik::TimeStamp created;
    Torvik::TimeStamp modified;
    uint64_t size = 0;
    // Says that a root has been defined for the document, not that `root` is in memory;
    // setModifiedTimestamp and setSize write to the storage only when it is true.
    bool definedRoot = false;
    std::shared_ptr<ServerNode> root;
    ServerDocumentPasswords passwords;
    std::shared_ptr<ServerDocumentNodeTypes> nodeTypes;
    std::shared_ptr<DocumentStorage> storage;

    mutable std::mutex loadMutex;
    mutable std::condition_variable loadCondition;
    bool loading = false;
  };

  ServerDocument::ServerDocument(Wendrel::TypeRegistry* registry) : m_d(std::make_unique<D>())
  {
    m_d->registry = registry;
  }

  ServerDocument::~ServerDocument() = default;

  std::shared_ptr<ServerDocument> ServerDocument::create(Wendrel::TypeRegistry* registry)
  {
    return std::shared_ptr<ServerDocument>(new ServerDocument(registry));
  }

  // None of the setters in this block writes to the storage; setModifiedTimestamp and setSize
  // below do.
  const QByteArray& ServerDocument::documentId() const { return m_d->id; }
  void ServerDocument::setDocumentId(const QByteArray& id) { m_d->id = id; }
  const QString& ServerDocument::documentName() const { return m_d->name; }
  void ServerDocument::setDocumentName(const QString& name) { m_d->name = name; }
  const QByteArray& ServerDocument::documentType() const { return m_d->type; }
  void ServerDocument::setDocumentType(const QByteArray& type) { m_d->type = type; }
  int ServerDocument::documentVersion() const { return m_d->version; }
  void ServerDocument::setDocumentVersion(int version) { m_d->version = version; }
  DocumentState ServerDocument::documentState() const { return m_d->state; }
  void ServerDocument::setDocumentState(DocumentState state) { m_d->state = state; }
  Torvik::TimeStamp ServerDocument::createdTimestamp() const { return m_d->created; }
  void ServerDocument::setCreatedTimestamp(Torvik::TimeStamp stamp) { m_d->created = stamp; }
  Torvik::TimeStamp ServerDocument::modifiedTimestamp() const { return m_d->modified; }
  uint64_t ServerDocument::size() const { return m_d->size; }
  bool ServerDocument::hasDefinedRootNode() const { return m_d->definedRoot; }
  void ServerDocument::setHasDefinedRootNode(bool defined) { m_d->definedRoot = defined; }
  std::shared_ptr<ServerNode> ServerDocument::rootNode() const { return m_d->root; }
  ServerDocumentPasswords& ServerDocument::passwords() { return m_d->passwords; }
  const ServerDocumentPasswords& ServerDocument::passwords() const { return m_d->passwords; }
  std::shared_ptr<ServerDocumentNodeTypes> ServerDocument::nodeTypes() const { return m_d->nodeTypes; }
  void ServerDocument::setNodeTypes(std::shared_ptr<ServerDocumentNodeTypes> types) { m_d->nodeTypes = std::move(types); }
  Wendrel::TypeRegistry* ServerDocument::typeRegistry() const { return m_d->registry; }
  std::shared_ptr<DocumentStorage> ServerDocument::storage() const { return m_d->storage; }
  void ServerDocument::setStorage(std::shared_ptr<DocumentStorage> storage) { m_d->storage = std::move(storage); }

  void ServerDocument::setModifiedTimestamp(Torvik::TimeStamp stamp)
  {
    m_d->modified = stamp;
    // While a load is running, the values set here would otherwise go straight back to the
    // storage. The result of the update is dropped, so the new value stays in memory whatever the
    // storage returns.
    if (m_d->storage && !dataBaseLoadingInProgress() && m_d->definedRoot)
      (void)m_d->storage->updateDocumentMetadata(*this);
  }

  void ServerDocument::setSize(uint64_t size)
  {
    m_d->size = size;
    // Same conditions as for the timestamp. Each setter issues its own update, so setting size and
    // timestamp in turn writes the metadata twice.
    if (m_d->storage && !dataBaseLoadingInProgress() && m_d->definedRoot)
      (void)m_d->storage->updateDocumentMetadata(*this);
  }

  void ServerDocument::setRootNode(std::shared_ptr<ServerNode> root)
  {
    m_d->root = std::move(root);
    // A null root leaves the flag as it was, so letting go of the node tree does not make the
    // document count as one without a root.
    if (m_d->root)
      m_d->definedRoot = true;
  }

  bool ServerDocument::dataBaseLoadingInProgress() const
  {
    std::lock_guard lock(m_d->loadMutex);
    return m_d->loading;
  }

  // Whoever passes true must pass false on every way out of the load, failures included; until
  // then waiters run into their timeout and the metadata setters write nothing.
  void ServerDocument::setDataBaseLoadingInProgress(bool loading)
  {
    std::lock_guard lock(m_d->loadMutex);
    m_d->loading = loading;
    if (!loading)
      m_d->loadCondition.notify_all();
  }

  bool ServerDocument::waitForDatabaseLoad(std::chrono::milliseconds timeout) const
  {
    std::unique_lock lock(m_d->loadMutex);
    // The predicate is tested before waiting, so this returns true at once when no load is
    // running, even if none ever started. False means that the load was still going on at the
    // timeout.
    return m_d->loadCondition.wait_for(lock, timeout, [this] { return !m_d->loading; });
  }

  // Nodes

  ServerNode::ServerNode(const std::shared_ptr<ServerDocument>& document, const QByteArray& id,
                         const QByteArray& typeName, const QByteArray& name)
    : m_document(document)
    , m_id(id)
    , m_typeName(typeName)
    , m_name(name)
  {
  }

  ServerNode::~ServerNode()
  {
    // Deep trees are torn down with an explicit stack, never by recursion.
    std::vector<std::shared_ptr<ServerNode>> pending;
    // Moving the pointers out leaves null entries in the map, so it has to be cleared right after.
    for (auto& [id, child] : m_children)
      pending.push_back(std::move(child));
    m_children.clear();
    while (!pending.empty())
    {
      std::shared_ptr<ServerNode> node = std::move(pending.back());
      pending.pop_back();
      // Only a node that this stack alone owns is taken apart; one that is also held elsewhere
      // keeps its subtree. For a chain root, A, B: A is popped, B moves to the stack, and A dies
      // childless at the end of the pass, so its own destructor has nothing to walk.
      if (node.use_count() == 1)
      {
        for (auto& [id, child] : node->m_children)
          pending.push_back(std::move(child));
        node->m_children.clear();
      }
    }
  }

  std::shared_ptr<ServerAttribute> ServerNode::attribute(const QByteArray& name) const
  {
    // Names are not checked for duplicates when attributes are added; if two share a name, the one
    // added first is found.
    for (const auto& attribute : m_attributes)
    {
      if (attribute->name() == name)
        return attribute;
    }
    return nullptr;
  }

  void ServerNode::addChildAttribute(std::shared_ptr<ServerAttribute> attribute, bool record)
  {
    // The host is set before the storage call, so the storage can reach the node through the
    // attribute. `attribute` must not be null.
    attribute->setHost(this);
    m_attributes << attribute;
    const auto doc = document();
    if (record && doc && doc->storage())
      (void)doc->storage()->setAttribute(attribute);
  }

  void ServerNode::addChildNode(std::shared_ptr<ServerNode> node, bool record)
  {
    node->m_parent = this;
    // A node whose id is already present takes the place of the earlier child under that key.
    m_children[node->id()] = node;
    const auto doc = document();
    // shared_from_this needs this node to be owned by a shared_ptr already, so a node on the stack
    // or still under construction cannot record children. If the document is gone or has no
    // storage, only memory changes.
    if (record && doc && doc->storage())
      (void)doc->storage()->addNodeToStorage(node, shared_from_this());
  }

  void ServerNode::removeChildNode(const QByteArray& id, bool record)
  {
    const auto it = m_children.find(id);
    if (it == m_children.end())
      return;
    // This copy keeps the node alive after the map entry is erased, so that it can still be handed
    // to the storage. By then its parent is null, and deleteNode cannot find the former parent
    // through it.
    std::shared_ptr<ServerNode> node = it->second;
    m_children.erase(it);
    node->m_parent = nullptr;
    const auto doc = document();
    if (record && doc && doc->storage())
      (void)doc->storage()->deleteNode(node);
  }

  int ServerNode::childNodeCountRecursive() const
  {
    // The node itself is not counted: with two children, one of which has three of its own, the
    // result is 5. The explicit stack keeps deep trees from using up the call stack.
    int count = 0;
    std::vector<const ServerNode*> pending{this};
    while (!pending.empty())
    {
      const ServerNode* node = pending.back();
      pending.pop_back();
      for (const auto& [id, child] : node->m_children)
      {
        ++count;
        pending.push_back(child.get());
      }
    }
    return count;
  }

  void ServerNode::debugDump(int indent) const
  {
    std::vector<std::pair<const ServerNode*, int>> pending{{this, indent}};
    while (!pending.empty())
    {
      const auto [node, depth] = pending.back();
      pending.pop_back();
      Torvik::Trace::info("%*s%s %s (%s)", depth * 2, "", node->m_typeName.constData(), node->m_id.constData(),
                          node->m_name.constData());
      // Pushed in reverse because the stack hands out the last entry first: children a and b go in
      // as b, a, so a and its whole subtree are printed before b. A depth of 3 indents by 6
      // spaces.
      for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
        pending.emplace_back(it->second.get(), depth + 1);
    }
  }

  // Attributes

  ServerAttribute::ServerAttribute(const std::shared_ptr<ServerDocument>& document, const QByteArray& name,
                                   unsigned int type)
    : m_document(document)
    , m_name(name)
    , m_type(type)
  {
  }

  ServerAttribute::~ServerAttribute() = default;

  namespace
  {
    QVariant readVariant(const std::shared_ptr<ServerDocument>& doc, unsigned int type, const QByteArray& bytes)
    {
      // A document that is already gone, a missing registry and a type without a reader all end in
      // the same way: an error in the log and an invalid variant.
      Wendrel::TypeRegistry* registry = doc ? doc->typeRegistry() : nullptr;
      const Wendrel::VariantDeserializer reader = registry ? registry->createVariantDeserializer(type) : nullptr;
      if (!reader)
      {
        Torvik::Trace::error("ServerAttributeSimple::asVariant # Lacking serializer for %u", type);
        return QVariant();
      }
      Wendrel::BundleReaderCore in(bytes);
      return reader(in);
    }

    // The encoded length of the value at `offset`, or 0 when the bytes end first.
    int elementLength(const QByteArray& bytes, int offset, unsigned int fixedSize)
    {
      // A result of 0 can only mean failure, since even an empty variable-size element takes up
      // the 4 bytes of its count.
      const int left = bytes.size() - offset;
      if (fixedSize > 0)
      {
        const int length = int(Wendrel::BundleCore::align4(fixedSize));
        // The data bytes must all be there, but the padding behind them may be cut short at the
        // end. With a size of 6 padded to 8, 7 bytes left give 7 and 5 bytes left give 0.
        return left >= int(fixedSize) ? std::min(length, left) : 0;
      }
      if (left < 4)
        return 0;
      uint32_t count = 0;
      // Copied with memcpy because the offset need not be aligned for a 32-bit read; the count is
      // taken in the host's byte order.
      std::memcpy(&count, bytes.constData() + offset, 4);
      // `left` is at least 4 here, so the subtraction cannot wrap. Huge counts are turned away
      // before the int arithmetic below. With 11 bytes left and a count of 5, the padded length of
      // 12 is cut to 11.
      if (count > uint32_t(left - 4))
        return 0;
      return std::min(int(4 + Wendrel::BundleCore::align4(count)), left);
    }
  } // namespace

  ServerAttributeSimple::ServerAttributeSimple(const std::shared_ptr<ServerDocument>& document, const QByteArray& name,
                                               const QByteArray& serialized, unsigned int type)
    : ServerAttribute(document, name, type)
    , m_bytes(serialized)
  {
    if (!serialized.isEmpty())
      markValueSet();
  }

  void ServerAttributeSimple::setSerialized(const QByteArray& bytes, bool record)
  {
    m_bytes = bytes;
    // Unlike the constructor, this marks the value as set even when `bytes` is empty. Equal bytes
    // are not filtered out, so with `record` they are written again.
    markValueSet();
    const auto doc = document();
    if (record && doc && doc->storage())
      (void)doc->storage()->setAttributeSimple(*this);
  }

  QVariant ServerAttributeSimple::asVariant() const
  {
    return readVariant(document(), type(), m_bytes);
  }

  ServerAttributeVectorContainer::ServerAttributeVectorContainer(const std::shared_ptr<ServerDocument>& document,
                                                                 const QByteArray& name, const QByteArray& serialized,
                                                                 int count, unsigned int type)
    : ServerAttribute(document, name, type)
  {
    // A vector counts as set from the start, even with no elements.
    markValueSet();
    Wendrel::TypeRegistry* registry = document ? document->typeRegistry() : nullptr;
    // Without a registry this is just a default-constructed iterator of the right type; the next
    // line tests `registry` first, so it is not compared.
    const auto sizeIt = registry ? registry->valueSizes.find(elementType()) : decltype(registry->valueSizes.end())();
    // 0 stands for variable size, which is also what a type missing from `valueSizes` is taken
    // for.
    const unsigned int fixedSize = registry && sizeIt != registry->valueSizes.end() ? sizeIt->second : 0;
    int offset = 0;
    for (int i = 0; i < count && offset < serialized.size(); ++i)
    {
      const int length = elementLength(serialized, offset, fixedSize);
      if (length == 0)
        break;
      m_elements << serialized.mid(offset, length);
      offset += length;
    }
    // Elements read before a failure are kept. With size 4, count 3 and 10 bytes, the elements at
    // 0 and 4 are read, the 2 bytes at 8 are too few, and "2 of 3" is logged. Bytes left over
    // after `count` elements are logged too.
    if (m_elements.size() != count || offset != serialized.size())
      Torvik::Trace::error("ServerAttributeVectorContainer # %s: %d of %d elements readable", name.constData(),
                           int(m_elements.size()), count);
  }

  QByteArray ServerAttributeVectorContainer::values() const
  {
    QByteArray all;
    // Elements are joined as they stand. elementInsert and elementChange do not check their bytes,
    // so each must be one whole padded encoding if the result is to split again.
    for (const QByteArray& element : m_elements)
      all += element;
    return all;
  }

  QVariant ServerAttributeVectorContainer::elementAsVariant(int index) const
  {
    // value() gives empty bytes for an index out of range, whereas element() requires a valid one.
    return readVariant(document(), elementType(), m_elements.value(index));
  }

  void ServerAttributeVectorContainer::elementInsert(int index, const QByteArray& bytes, bool record)
  {
    // An index out of range is moved to the nearest end: with 3 elements, 9 appends at 3 and -1
    // inserts at 0. The storage gets the corrected index, so both sides agree on the position.
    index = std::clamp(index, 0, size());
    m_elements.insert(index, bytes);
    const auto doc = document();
    if (record && doc && doc->storage())
      (void)doc->storage()->attributeVectorElementInsert(*this, index);
  }

  void ServerAttributeVectorContainer::elementChange(int index, const QByteArray& bytes, bool record)
  {
    // Unlike an insert, a change at an index out of range is ignored, in memory and in the
    // storage.
    if (index < 0 || index >= size())
      return;
    m_elements[index] = bytes;
    const auto doc = document();
    if (record && doc && doc->storage())
      (void)doc->storage()->attributeVectorElementChange(*this, index);
  }

  void ServerAttributeVectorContainer::elementErase(int index, bool record)
  {
    if (index < 0 || index >= size())
      return;
    const auto doc = document();
    // The storage gets only the container and the index, so it must be called while the element is
    // still in place; after removeAt the index would mean the next element or none.
    if (record && doc && doc->storage())
      (void)doc->storage()->attributeVectorElementErase(*this, index);
    m_elements.removeAt(index);
  }

  // The registry of documents

  class ServerDocuments::D
  {
  public:
    std::shared_ptr<ServerDocumentTypes> types;
    // Ordered by id, which is therefore also the order of documents(). `listingMutex` covers
    // `listing` only, not this map.
    QMap<QByteArray, std::shared_ptr<ServerDocument>> documents;
    mutable std::mutex listingMutex;
    mutable std::condition_variable listingCondition;
    bool listing = false;
  };

  ServerDocuments::ServerDocuments(std::shared_ptr<ServerDocumentTypes> types) : m_d(std::make_unique<D>())
  {
    m_d->types = std::move(types);
  }

  ServerDocuments::~ServerDocuments() = default;

  std::shared_ptr<ServerDocumentTypes> ServerDocuments::documentTypes() const
  {
    return m_d->types;
  }

  // Works like the load flag of a document: each true must be followed by a false, or
  // waitForListing runs into its timeout.
  void ServerDocuments::setDbListingInProgress(bool listing)
  {
    std::lock_guard lock(m_d->listingMutex);
    m_d->listing = listing;
    if (!listing)
      m_d->listingCondition.notify_all();
  }

  bool ServerDocuments::dbListingInProgress() const
  {
    std::lock_guard lock(m_d->listingMutex);
    return m_d->listing;
  }

  bool ServerDocuments::waitForListing(std::chrono::milliseconds timeout) const
  {
    std::unique_lock lock(m_d->listingMutex);
    // Returns true at once when no listing is running, which includes the time before the first
    // one starts.
    return m_d->listingCondition.wait_for(lock, timeout, [this] { return !m_d->listing; });
  }

  bool ServerDocuments::addDocument(std::shared_ptr<ServerDocument> document, bool)
  {
    // The id and the node types must be set before a document is added. The id is copied as the
    // key, so a later setDocumentId does not move the entry. A duplicate id is refused and the
    // first document stays.
    if (!document || !document->nodeTypes() || m_d->documents.contains(document->documentId()))
      return false;
    m_d->documents.insert(document->documentId(), std::move(document));
    return true;
  }

  std::shared_ptr<ServerDocument> ServerDocuments::document(const QByteArray& id) const
  {
    // An unknown id gives a null pointer.
    return m_d->documents.value(id);
  }

  QList<std::shared_ptr<ServerDocument>> ServerDocuments::documents() const
  {
    // The list is a copy that shares ownership: documents added later do not appear in it, and
    // those in it stay alive as long as it does.
    return m_d->documents.values();
  }

  Async::Future<Async::Unit> ServerDocuments::init()
  {
    return Async::makeFuture();
  }
} // namespace Tandel
