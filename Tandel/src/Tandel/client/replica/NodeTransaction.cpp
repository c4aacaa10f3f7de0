// Tandel/client/replica/NodeTransaction.cpp - local edit transactions of the client.
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/MonitorAttribute.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>

#include <Async/Promise.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    /// Document keys and passwords each travel as a text of at most this
    /// many bytes in the transaction end.
    constexpr int MAX_PASSWORD_FIELD = 100;

    // The object map finds attribute monitors by address, so a caller must pass the replica's own
    // attribute object; an equal copy would not be found.
    uint64_t transactionAttributeKey(const Attrix::Attribute* attribute)
    {
      return uint64_t(reinterpret_cast<uintptr_t>(attribute));
    }
  } // namespace

  // State of one transaction. An id of 0 means that none is open, either because opening failed or
  // because commit() has taken the id over. The strong replica pointer keeps the replica alive as
  // long as this object exists.
  class NodeTransaction::D
  {
  public:
    std::shared_ptr<DocumentConnectionInternal> replica;
    QString error;
    uint64_t transactionId = 0;
    uint32_t firstWriteId = 0;
    QHash<QByteArray, QString> passwords;
  };

  NodeTransaction::NodeTransaction(DocumentConnection& document) : NodeTransaction(document.internalPtr()) {}

  // Does not throw for a refused transaction: the reason goes into the error text, which turns
  // every later edit into a no-op and makes commit() return a failed future. The transaction is
  // opened only after the null and writable checks.
  NodeTransaction::NodeTransaction(std::shared_ptr<DocumentConnectionInternal> replica) : m_d(std::make_unique<D>())
  {
    m_d->replica = std::move(replica);
    if (!m_d->replica)
    {
      m_d->error = QStringLiteral("Null document");
      return;
    }
    if (m_d->replica->blockChangeTransmission())
    {
      m_d->error = QStringLiteral("Connection is not writable");
      return;
    }
    const uint64_t id = m_d->replica->beginTransaction();
    if (id == 0)
    {
      m_d->error = QStringLiteral("There is already a transaction in progress");
      return;
    }
    m_d->transactionId = id;
    // Start of the write id range that is released if the transaction does not succeed. With 100
    // here and 103 at the commit, the release call gets 100 and 103.
    m_d->firstWriteId = m_d->replica->objectMap().nextWriteId();
  }

  // Leaving scope without a commit rolls back. commit() sets the id to 0 once it hands the
  // transaction over, so this does nothing after that.
  NodeTransaction::~NodeTransaction()
  {
    if (m_d->transactionId != 0 && m_d->replica)
    {
      m_d->replica->rollbackTransaction(m_d->transactionId);
      m_d->replica->objectMap().releaseWriteIdRange(m_d->firstWriteId, m_d->replica->objectMap().nextWriteId());
    }
  }

  const QString& NodeTransaction::errorText() const { return m_d->error; }

  // Keeps the first error, which is the cause; later ones would only hide it.
  void NodeTransaction::fail(const QString& text)
  {
    if (m_d->error.isEmpty())
      m_d->error = text;
  }

  // Adds a node with its subtree. An element that already has a monitor is introduced again. A new
  // one is listed in the map first and then monitored with the parent's id as its host, so the
  // node need not be attached to the parent yet.
  void NodeTransaction::addNode(Element& node, const Element& parent)
  {
    if (!m_d->error.isEmpty())
      return;
    ClientDocumentObjectMap& map = m_d->replica->objectMap();
    if (std::shared_ptr<NodeMonitor> monitor = map.findNodeMonitorById(uint64_t(node.id())))
    {
      monitor->introduce();
      return;
    }
    auto monitor = std::make_shared<NodeMonitor>(m_d->replica.get(), QByteArray(), node.name());
    map.addItemByLocalId(uint64_t(node.id()), monitor);
    monitor->monitor(&node, true, parent.id());
    // A node the replica could not introduce (a field over its limit, an
    // unknown type) would be missing from an otherwise successful commit.
    auto item = map.findNodeEntryByInt64Id(uint64_t(node.id()));
    // A write id of 0 shows that the introduction did not go through.
    if (!item || item->writeId == 0)
      fail(QStringLiteral("Failed to add node"));
  }

  // Only sends the request, by guid. The local element is not deleted here.
  void NodeTransaction::deleteNode(const Element& node)
  {
    if (!m_d->error.isEmpty())
      return;
    std::shared_ptr<NodeMonitor> monitor = m_d->replica->objectMap().findNodeMonitorById(uint64_t(node.id()));
    if (!monitor)
    {
      fail(QStringLiteral("Internal error: NodeMonitor not found"));
      return;
    }
    auto message = std::make_shared<MessageNodeDeleteByGuid>();
    message->guid = monitor->guid();
    message->hidden = 0;
    m_d->replica->sendMessage(message);
  }

  // Reports the new host without moving the local element. A null parent is sent as 0, the same
  // value NodeMonitor uses for no host.
  void NodeTransaction::reparentNode(const Element& node, const Element* newParent)
  {
    if (!m_d->error.isEmpty())
      return;
    std::shared_ptr<NodeMonitor> monitor = m_d->replica->objectMap().findNodeMonitorById(uint64_t(node.id()));
    if (!monitor)
    {
      fail(QStringLiteral("Internal error: NodeMonitor not found"));
      return;
    }
    if (!m_d->replica->localNodeHostChanged(monitor, newParent ? newParent->id() : 0))
      fail(QStringLiteral("Internal error: localNodeHostChanged failed"));
  }

  // The target only tells which attribute is meant and keeps its local value here. The new value
  // goes into an ownerless temporary of the same type, so that the type's normal serializer can
  // produce the bytes.
  void NodeTransaction::setAttributeValue(const Attrix::AttributeLocation2f& target,
                                          const Geomi::Vector2T<float>& value)
  {
    Attrix::AttributeLocation2f temporary(nullptr, QByteArray());
    temporary.setValue(value, Attrix::Attribute::USER);
    setAttributeValueImpl(target, temporary);
  }

  void NodeTransaction::setAttributeValue(const AttributeResourcePermissions& target, const ResourcePermissions& value)
  {
    AttributeResourcePermissions temporary(nullptr, QByteArray());
    temporary.setValue(value);
    setAttributeValueImpl(target, temporary);
  }

  // Finds the target's monitor, serializes the temporary and hands the packet to the replica under
  // that monitor. Vector attributes are refused here, since their monitor is not a simple one.
  void NodeTransaction::setAttributeValueImpl(const Attrix::Attribute& target, Attrix::Attribute& temporary)
  {
    if (!m_d->error.isEmpty())
      return;
    std::shared_ptr<AttributeMonitor> monitor =
      m_d->replica->objectMap().findAttributeMonitorById(transactionAttributeKey(&target));
    if (!monitor)
    {
      fail(QStringLiteral("Internal error: AttributeMonitor not found, NodeTransaction has wrong documentConnection?"));
      return;
    }
    AttributeMonitorSimple* simple = monitor->asSimple();
    if (!simple)
    {
      fail(QStringLiteral("Internal error: AttributeMonitorSimple not found"));
      return;
    }
    Wendrel::TypeRegistry* registry = m_d->replica->typeRegistry();
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    Wendrel::Serializer serializer = registry ? registry->createSerializer(&temporary, typeId, valueSize) : nullptr;
    // Starts as false, so a missing registry, a type without a serializer and a change the replica
    // does not confirm all end in the same error.
    bool ok = false;
    if (serializer)
    {
      Wendrel::BundleCore bundle;
      Wendrel::BundleWriterCore writer(bundle);
      serializer(writer);
      m_d->replica->localAttributeSimpleChanged(*simple, bundle.packet(), &ok);
    }
    if (!ok)
      fail(QStringLiteral("Failed to change value"));
  }

  void NodeTransaction::setVectorAttributeValueImpl(const Attrix::Attribute& target, const QByteArray& bytes,
                                                    uint32_t count)
  {
    if (!m_d->error.isEmpty())
      return;
    std::shared_ptr<AttributeMonitor> monitor =
      m_d->replica->objectMap().findAttributeMonitorById(transactionAttributeKey(&target));
    if (!monitor)
    {
      fail(QStringLiteral("Internal error: AttributeMonitor not found, NodeTransaction has wrong documentConnection?"));
      return;
    }
    AttributeMonitorVectorContainer* container = monitor->asVectorContainer();
    if (!container)
    {
      fail(QStringLiteral("Internal error: AttributeMonitorVectorContainer not found"));
      return;
    }
    // Checked before sending, because the call below gives no result to test. A value exactly at
    // either limit is still accepted.
    if (uint64_t(bytes.size()) > AttributeMessageLimits::MAX_VALUE || count > AttributeMessageLimits::MAX_VECTOR_COUNT)
    {
      fail(QStringLiteral("Failed to change value"));
      return;
    }
    m_d->replica->localVectorChanged(*container, bytes, count);
  }

  // A second call for the same document replaces the earlier password.
  void NodeTransaction::useDocumentPassword(const QByteArray& document, const QString& password)
  {
    m_d->passwords.insert(document, password);
  }

  // Passwords that are already set win over the incoming ones. With A set to "x", merging A "y"
  // and B "z" leaves A at "x" and adds B "z". Into an empty table the whole set is moved.
  void NodeTransaction::useDocumentPasswords(QHash<QByteArray, QString> passwords)
  {
    if (m_d->passwords.isEmpty())
    {
      m_d->passwords = std::move(passwords);
      return;
    }
    for (auto it = passwords.cbegin(); it != passwords.cend(); ++it)
      if (!m_d->passwords.contains(it.key()))
        m_d->passwords.insert(it.key(), it.value());
  }

  // Ends the transaction and returns a future for the verdict. The password limit counts UTF-8
  // bytes, not characters: 60 characters of two bytes each make 120 bytes and fail, while exactly
  // 100 bytes pass.
  Async::Future<Async::Unit> NodeTransaction::commit()
  {
    // A key or password the transaction end cannot carry would otherwise be
    // refused when the connection writes it, after the changes went out.
    for (auto it = m_d->passwords.cbegin(); it != m_d->passwords.cend() && m_d->error.isEmpty(); ++it)
      if (it.key().size() > MAX_PASSWORD_FIELD || it.value().toUtf8().size() > MAX_PASSWORD_FIELD)
        fail(QStringLiteral("Document password is too long"));
    // Any error collected since construction ends up here, so callers may queue edits without
    // checking each one. The transaction id stays set, which leaves the rollback to the
    // destructor.
    if (!m_d->error.isEmpty())
    {
      if (m_d->transactionId != 0 && m_d->replica)
        m_d->replica->objectMap().releaseWriteIdRange(m_d->firstWriteId, m_d->replica->objectMap().nextWriteId());
      return Async::makeFuture<Async::Unit>(std::runtime_error(m_d->error.toStdString()));
    }
    // The id is cleared before the hand-over, so that destroying this object while the verdict is
    // pending does not roll back a transaction already being committed.
    const uint64_t id = m_d->transactionId;
    m_d->transactionId = 0;
    const uint32_t first = m_d->firstWriteId;
    // The end of the range is fixed now. Reading it when the verdict arrives would also release
    // ids handed out to later changes.
    const uint32_t last = m_d->replica->objectMap().nextWriteId();
    // The continuation waits on a promise that the replica holds among its
    // pending commits, so it keeps the replica only weakly: a strong handle
    // would keep the replica alive through its own promise for as long as no
    // verdict arrives. A replica that is gone has no write ids to release.
    std::weak_ptr<DocumentConnectionInternal> weakReplica = m_d->replica;
    // The continuation captures copies and no pointer to this object, so the transaction may be
    // destroyed before it runs. Write ids are released only on failure, and the result is passed
    // on either way.
    return m_d->replica->commitTransaction(id, m_d->passwords)
      .thenTry([weakReplica, first, last](Async::Try<Async::Unit>&& result) {
        if (result.hasException())
          if (const auto replica = weakReplica.lock())
            replica->objectMap().releaseWriteIdRange(first, last);
        return std::move(result).value();
      });
  }
} // namespace Tandel
