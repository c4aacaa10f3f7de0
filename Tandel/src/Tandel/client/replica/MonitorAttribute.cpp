// Tandel/client/replica/MonitorAttribute.cpp - attribute monitors of the client replica:
// value transfer both ways, undoing changes refused by another client's lock,
// and the lock states.
#include <Tandel/client/replica/MonitorAttribute.hpp>

#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/elements/AttributeGroups.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/messages/EngineMessagesAttribute.hpp>

#include <Attrix/Attribute.hpp>
#include <Attrix/Node.hpp>
#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QTimer>

#include <atomic>
#include <typeinfo>

namespace Tandel
{
  namespace
  {
    // Counts the monitors alive in the whole process, across replicas: the base constructor adds
    // one and the base destructor takes one away, so monitors of both kinds are included.
    std::atomic<uint32_t> liveAttributeMonitors{0};

    /// Time stamps count 2^-24 seconds.
    constexpr double TIME_STAMP_SECONDS = 1.0 / double(1 << 24);
  } // namespace

  AttributeMonitor::AttributeMonitor(DocumentConnectionInternal* replica) : m_replica(replica)
  {
    ++liveAttributeMonitors;
  }

  AttributeMonitor::~AttributeMonitor() { --liveAttributeMonitors; }

  QByteArray AttributeMonitor::attributeName() const { return m_attribute ? m_attribute->name() : QByteArray(); }

  uint32_t AttributeMonitor::totalAttributeMonitorCount() { return liveAttributeMonitors.load(); }

  // Cuts the monitor off from an attribute that is being destroyed. Both kinds of monitor end
  // their deleted() here, after clearing their listener id. `self` keeps the monitor alive while
  // the object map drops its reference, and the empty task posted below carries that hold past
  // this call.
  void AttributeMonitor::attributeDeleted()
  {
    std::shared_ptr<AttributeMonitor> self = shared_from_this();
    // The listener runs inside the attribute's destructor: release the last
    // reference on a later turn.
    std::shared_ptr<MainThreadExecutor> executor = m_replica ? m_replica->mainThreadExecutor() : nullptr;
    if (executor)
      executor->add([self] {});
    else
      QTimer::singleShot(10, [self] {});
    // The map key is the attribute's address, so the entry has to go before m_attribute is
    // cleared. A stale entry could otherwise be found for a later attribute allocated at the same
    // address.
    if (m_replica && m_attribute)
      m_replica->objectMap().removeAttributeByLocalId(uint64_t(reinterpret_cast<uintptr_t>(m_attribute)));
    m_attribute = nullptr;
  }

  // Compares the age of the lock with the replica's timeout; an age equal to the timeout already
  // counts as expired. With a timeout of 2 seconds, a difference of 33554432 ticks (2 * 2^24)
  // gives exactly 2.0 and returns true. Without a replica the timeout is 0.
  bool AttributeMonitor::isLockExpired(const Torvik::TimeStamp& now) const
  {
    const double seconds = double(now.value() - m_lockTime.value()) * TIME_STAMP_SECONDS;
    return seconds >= double(m_replica ? m_replica->lockTimeOutSeconds() : 0.f);
  }

  // Stores the state and tells the host node, but only on a real transition; setting the same
  // state again raises nothing. The state is stored before the event goes out, so a listener that
  // reads it back sees the new one.
  void AttributeMonitor::setLockState(int state)
  {
    if (state == m_lockState)
      return;
    m_lockState = state;
    Attrix::Node* host = m_attribute ? m_attribute->host() : nullptr;
    // The event is sent only to hosts that declare it, and its data holds the attribute's name,
    // because one host event serves all of its attributes.
    if (host && host->eventOutNames().contains("lock-status-change"))
    {
      Torvik::BinaryData data;
      data.writeString(m_attribute->name());
      host->eventSend("lock-status-change", data);
    }
  }

  // Asks the server for the lock, or renews one that this client already holds or has requested.
  // The state becomes LockRequested at once, without waiting for an answer. An attribute locked by
  // another client is left as it is.
  void AttributeMonitor::lock(const Torvik::TimeStamp& now)
  {
    if (!m_replica)
      return;
    const uint64_t localId = uint64_t(reinterpret_cast<uintptr_t>(m_attribute));
    auto item = m_replica->objectMap().findAttributeEntryByLocalId(localId);
    // A lock message names the attribute by its write id, so an attribute without one is
    // introduced by id first. The entry is then looked up again, because the first result was
    // missing or had no id.
    if (!item || item->writeId == 0)
    {
      if (!m_replica->localAttributeIntroduceOnlyId(*this))
        return;
      item = m_replica->objectMap().findAttributeEntryByLocalId(localId);
      if (!item)
        return;
    }
    switch (m_lockState)
    {
    case Unlocked:
    {
      m_lockTime = now;
      setLockState(LockRequested);
      // The replica's set of locked attributes owns a reference, so the monitor stays alive at
      // least until unlock() or another removal takes it out.
      m_replica->addLockedAttribute(shared_from_this());
      auto message = std::make_shared<MessageAttributeLock>();
      message->attributeId = item->writeId;
      message->lockHolder = m_replica->connectionId();
      m_replica->sendMessage(message);
      return;
    }
    case LockedByMe:
    case LockRequested:
      // Only the time moves on: repeated edits keep postponing the expiry that isLockExpired()
      // measures, and no further message is sent.
      m_lockTime = now;
      return;
    default:
      return;
    }
  }

  // Gives up this client's lock or pending request. A state of LockedByOther is kept, since that
  // lock is not this client's to clear. The unlock message depends only on the attribute having a
  // write id, not on the state.
  void AttributeMonitor::unlock()
  {
    if (m_lockState == LockedByMe || m_lockState == LockRequested)
      setLockState(Unlocked);
    if (!m_replica)
      return;
    auto item = m_replica->objectMap().findAttributeEntryByLocalId(uint64_t(reinterpret_cast<uintptr_t>(m_attribute)));
    if (item && item->writeId != 0)
    {
      auto message = std::make_shared<MessageAttributeUnlock>();
      message->attributeId = item->writeId;
      m_replica->sendMessage(message);
    }
    // Comes last because the set may own a reference to this monitor; nothing after this line
    // touches its members.
    m_replica->removeLockedAttribute(shared_from_this());
  }

  AttributeMonitorSimple::AttributeMonitorSimple(DocumentConnectionInternal* replica) : AttributeMonitor(replica) {}

  AttributeMonitorSimple::~AttributeMonitorSimple()
  {
    // After deleted() has run, both conditions are false, so the destructor never calls into an
    // attribute that is gone.
    if (m_attribute && m_listenerId != -1)
    {
      m_attribute->removeListener(m_listenerId);
      // The change listener's id is not stored; it is taken to be the one right after the delete
      // listener's. monitor() must therefore keep adding the two back to back, in that order.
      if (m_transmit)
        m_attribute->removeListener(m_listenerId + 1);
    }
  }

  // Binds the monitor to its attribute: adds the listeners, finds the lock group, makes the
  // codecs, takes the first snapshot and registers in the object map. The monitor must already be
  // owned by a shared_ptr, as shared_from_this() throws otherwise, and `attribute` must not be
  // null.
  void AttributeMonitorSimple::monitor(const std::shared_ptr<NodeMonitor>& nodeMonitor, Attrix::Attribute* attribute,
                                       bool introduce)
  {
    m_attribute = attribute;
    m_nodeMonitor = nodeMonitor;
    Element* host = nodeMonitor ? nodeMonitor->node() : nullptr;
    m_nodeId = host ? host->id() : 0;
    // A host with this flag bit set gets no change listener, so edits of its attribute do not
    // arrive at attributeChanged() through the attribute. The delete listener is added in either
    // case.
    m_transmit = !(host && (host->flags() & 2u));
    // The listeners hold only a weak reference; a strong one would let the attribute keep its own
    // monitor alive.
    std::weak_ptr<AttributeMonitor> weak = shared_from_this();
    m_listenerId = attribute->addListener(
      [weak] {
        if (auto self = weak.lock())
          static_cast<AttributeMonitorSimple*>(self.get())->deleted();
      },
      Attrix::Attribute::DELETE_ROLE);
    if (m_transmit)
      attribute->addListener(
        [weak] {
          if (auto self = weak.lock())
            static_cast<AttributeMonitorSimple*>(self.get())->attributeChanged();
        },
        Attrix::Attribute::CHANGE_ROLE);

    const std::shared_ptr<ElementFactory>& factory = m_replica ? m_replica->elementFactory() : nullptr;
    if (nodeMonitor && !nodeMonitor->typeId().isEmpty())
    {
      if (factory)
        if (AttributeGroupsPtr groups = factory->findAttributeGroupsForType(nodeMonitor->typeId()))
          m_lockGroup = groups->findLockGroupWithAttribute(attribute->name());
    }
    else
      Torvik::Trace::warning("AttributeMonitorSimple::monitor # %p %s No node type available from %p",
                             static_cast<void*>(this), attribute->name().constData(),
                             static_cast<void*>(nodeMonitor.get()));

    Wendrel::TypeRegistry* registry = m_replica ? m_replica->typeRegistry() : nullptr;
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    if (registry)
    {
      // createSerializer() also fills in typeId and valueSize. The deserializer is made from that
      // typeId, so it is tried only when a serializer exists and the id is not 0.
      m_serializer = registry->createSerializer(attribute, typeId, valueSize);
      if (m_serializer && typeId != 0)
        m_deserializer = registry->createDeserializer(typeId, attribute);
    }
    m_typeId = typeId;
    if (typeId == 0 || !m_serializer || !m_deserializer)
    {
      // Not synchronised: nothing of this attribute is sent or applied.
      m_serializer = nullptr;
      m_deserializer = nullptr;
      Torvik::Trace::error("AttributeMonitorSimple::monitor # Could not create valid de/serializer for \"%s\", type %s",
                           attribute->name().constData(), typeid(*attribute).name());
    }
    // The snapshot is taken even when nothing is sent: receiveValue() compares incoming bytes with
    // it, and a refused edit is rolled back to it. Without a value on the USER layer it stays as
    // it was.
    const bool hasValue = attribute->isValueDefinedOnLayer(Attrix::Attribute::USER);
    if (hasValue)
      m_lastValue = serialize();
    if (m_replica)
    {
      // Registration precedes the introduction, so that lookups by the attribute's address already
      // find this monitor while its value is being sent.
      m_replica->objectMap().addItemByLocalId(uint64_t(reinterpret_cast<uintptr_t>(attribute)), shared_from_this());
      if (hasValue && introduce && !m_replica->blockChangeTransmission() && isSynchronised())
        m_replica->localAttributeSimpleIntroduce(*this, m_lastValue);
    }
  }

  QByteArray AttributeMonitorSimple::serialize() const
  {
    if (!m_serializer)
      return QByteArray();
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    m_serializer(writer);
    return bundle.packet();
  }

  void AttributeMonitorSimple::deserialize(const QByteArray& bytes)
  {
    if (!m_deserializer)
      return;
    Wendrel::BundleReaderCore reader(bytes);
    m_deserializer(reader);
  }

  // Announces a changed value to the document monitor's listeners. It stays silent when the host
  // is not an Element or while ClientTransaction reports a transaction for that element.
  void AttributeMonitorSimple::raiseNodeChanged()
  {
    Attrix::Node* host = m_attribute ? m_attribute->host() : nullptr;
    auto* element = dynamic_cast<Element*>(host);
    if (!element || !m_replica || ClientTransaction::hasTransaction(element, 0))
      return;
    m_replica->documentMonitor().raiseNodeChanged(*element, *m_attribute);
  }

  void AttributeMonitorSimple::introduce()
  {
    if (!m_attribute || !m_replica || !isSynchronised() || !m_attribute->isValueDefinedOnLayer(Attrix::Attribute::USER))
      return;
    m_lastValue = serialize();
    m_replica->localAttributeSimpleIntroduce(*this, m_lastValue);
  }

  // Decides what becomes of a change seen on the attribute: ignored, reverted because another
  // client holds the lock, or stored, announced and sent. The order matters, since each test
  // assumes that the earlier ones have passed.
  void AttributeMonitorSimple::attributeChanged()
  {
    if (!m_replica)
      return;
    // A local change counts before anything decides whether it is sent: one
    // that is held back or reverted changed the replica all the same.
    const DocumentConnectionInternal::ChangeScope change(*m_replica);
    // receiveValue() sets m_applying while it writes, and that write triggers this listener.
    // Returning here keeps a value from the server from being sent back to it.
    if (m_applying || !m_attribute || !isSynchronised())
      return;
    std::shared_ptr<NodeMonitor> nodeMonitor = m_nodeMonitor.lock();
    if (!nodeMonitor || nodeMonitor->echoGuard())
      return;
    if (m_replica->blockChangeTransmission())
      return;
    // The revert below also writes to the attribute and comes back through this listener;
    // m_reverting stops that second pass from starting another revert.
    if (m_reverting || m_replica->affectbyCurrentTransaction(*this))
      return;
    // Another client holds the lock, so the edit is undone locally and not sent. m_lastValue still
    // holds the value from before the edit, because it is only updated further down. An empty
    // snapshot means there is no value to restore, so the USER layer is cleared instead.
    if (m_lockState == LockedByOther)
    {
      m_reverting = true;
      if (!m_lastValue.isEmpty())
        deserialize(m_lastValue);
      else
        m_attribute->clearValue(Attrix::Attribute::USER);
      raiseNodeChanged();
      m_reverting = false;
      return;
    }
    // With no value left on the USER layer there is nothing to serialize, so clearing a value is
    // not sent from here and m_lastValue keeps the previous bytes.
    if (!m_attribute->isValueDefinedOnLayer(Attrix::Attribute::USER))
      return;
    m_lastValue = serialize();
    raiseNodeChanged();
    m_replica->localAttributeSimpleChanged(*this, m_lastValue, nullptr);
    if (m_replica->useLocking())
      lockToMeAllInGroup();
  }

  // Applies a value from the server. Bytes equal to the last known value are dropped: after a
  // local edit has stored and sent some bytes, receiving the same bytes again changes nothing and
  // raises no event.
  void AttributeMonitorSimple::receiveValue(const QByteArray& bytes)
  {
    if (bytes == m_lastValue)
      return;
    m_lastValue = bytes;
    if (!m_attribute)
      return;
    m_applying = true;
    deserialize(bytes);
    // Reset before the notification, so that a listener which edits the attribute in response is
    // treated as making a local change, not as part of the received one.
    m_applying = false;
    raiseNodeChanged();
  }

  // Locks every monitored attribute of the lock group, or just this one when it has no group. One
  // time stamp is used for all, so the members' locks expire together unless one is renewed later.
  void AttributeMonitorSimple::lockToMeAllInGroup()
  {
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    if (!m_lockGroup)
    {
      lock(now);
      return;
    }
    Attrix::Node* host = m_attribute ? m_attribute->host() : nullptr;
    if (!host)
    {
      Torvik::Trace::warning("AttributeMonitor::lockToMeAllInGroup # no host node");
      return;
    }
    ClientDocumentObjectMap& map = m_replica->objectMap();
    // The first pass only checks. If any member is locked by another client, the method returns
    // before requesting anything; with a single pass, members ahead of the blocked one would
    // already have been requested.
    for (const QByteArray& name : m_lockGroup->attributes())
    {
      Attrix::Attribute* member = host->attribute(name);
      if (!member)
        continue;
      auto monitor = map.findAttributeMonitorById(uint64_t(reinterpret_cast<uintptr_t>(member)));
      if (monitor && monitor->lockState() == LockedByOther)
      {
        Torvik::Trace::error("AttributeMonitor::lockToMeAllInGroup # Someone has locked one of the target attributes");
        return;
      }
    }
    for (const QByteArray& name : m_lockGroup->attributes())
    {
      Attrix::Attribute* member = host->attribute(name);
      if (!member)
        continue;
      auto monitor = map.findAttributeMonitorById(uint64_t(reinterpret_cast<uintptr_t>(member)));
      if (monitor)
        monitor->lock(now);
      else
        Torvik::Trace::error("AttributeMonitor::lockToMeAllInGroup # No item for %s", name.constData());
    }
  }

  void AttributeMonitorSimple::deleted()
  {
    if (m_replica)
      m_replica->noteChange();
    // Marks the listeners as gone, as the attribute is already being destroyed and must not be
    // asked to remove them.
    m_listenerId = -1;
    attributeDeleted();
  }
} // namespace Tandel

#include <Tandel/client/replica/MonitorVectorLink.hpp>

namespace Tandel
{
  ClientAttributeVectorLinkBase::~ClientAttributeVectorLinkBase() = default;

  namespace
  {
    /// The link for the attribute's exact class, with its type code.
    std::shared_ptr<ClientAttributeVectorLinkBase>
    makeLink(Attrix::Attribute* attribute, AttributeMonitorVectorContainer* container, uint32_t& typeCode)
    {
      // The tag argument only carries the element type T. typeid compares the exact class, so a
      // class derived from the container gets no link. typeCode is written only on a match; for an
      // unsupported attribute the caller's value is unchanged.
      auto make = [&](auto tag) -> std::shared_ptr<ClientAttributeVectorLinkBase> {
        using T = decltype(tag);
        if (typeid(*attribute) != typeid(Attrix::AttributeVectorContainer<T>))
          return nullptr;
        typeCode = vectorTypeCode<T>();
        return std::make_shared<ClientAttributeVectorLink<T>>(container);
      };
      // Must come before the first make() call, as typeid on a dereferenced null pointer throws
      // std::bad_typeid.
      if (!attribute)
        return nullptr;
      if (auto link = make(Geomi::Vector2T<float>()))
        return link;
      if (auto link = make(int()))
        return link;
      if (auto link = make(int64_t()))
        return link;
      if (auto link = make(float()))
        return link;
      if (auto link = make(Glimra::BezierNode()))
        return link;
      return make(Torvik::ColorPMA());
    }
  } // namespace

  // Accepts the same six element types for which makeLink() builds a link, and the two lists have
  // to change together. A type listed only here would get a monitor without a link, which
  // serializes as empty and ignores received changes.
  bool AttributeMonitorVectorContainer::isSupported(const Attrix::Attribute* attribute)
  {
    if (!attribute)
      return false;
    const std::type_info& type = typeid(*attribute);
    return type == typeid(Attrix::AttributeVectorContainer<Geomi::Vector2T<float>>) ||
           type == typeid(Attrix::AttributeVectorContainer<int>) ||
           type == typeid(Attrix::AttributeVectorContainer<int64_t>) ||
           type == typeid(Attrix::AttributeVectorContainer<float>) ||
           type == typeid(Attrix::AttributeVectorContainer<Glimra::BezierNode>) ||
           type == typeid(Attrix::AttributeVectorContainer<Torvik::ColorPMA>);
  }

  AttributeMonitorVectorContainer::AttributeMonitorVectorContainer(DocumentConnectionInternal* replica)
    : AttributeMonitor(replica)
  {
  }

  AttributeMonitorVectorContainer::~AttributeMonitorVectorContainer()
  {
    if (m_attribute && m_listenerId != -1)
      m_attribute->removeListener(m_listenerId);
    // The link was given a pointer to this container, so it is released while the container's
    // members still exist.
    m_link.reset();
  }

  // Makes and attaches the typed link, then listens for deletion and registers in the object map.
  // Changes of the content come through the link, so only the delete listener is added here. As
  // with the simple monitor, a shared_ptr must already own this object.
  void AttributeMonitorVectorContainer::monitor(Attrix::Attribute* attribute, bool introduce)
  {
    m_attribute = attribute;
    m_nodeId = attribute->host() ? attribute->host()->id() : 0;
    m_link = makeLink(attribute, this, m_typeId);
    if (m_link)
      m_link->attach(attribute);
    std::weak_ptr<AttributeMonitor> weak = shared_from_this();
    m_listenerId = attribute->addListener(
      [weak] {
        if (auto self = weak.lock())
          static_cast<AttributeMonitorVectorContainer*>(self.get())->deleted();
      },
      Attrix::Attribute::DELETE_ROLE);
    if (!m_replica)
      return;
    m_replica->objectMap().addItemByLocalId(uint64_t(reinterpret_cast<uintptr_t>(attribute)), shared_from_this());
    if (!m_replica->blockChangeTransmission() && introduce)
      m_replica->localVectorIntroduce(*this);
  }

  void AttributeMonitorVectorContainer::introduce()
  {
    if (m_replica)
      m_replica->localVectorIntroduce(*this);
  }

  void AttributeMonitorVectorContainer::deleted()
  {
    if (m_replica)
      m_replica->noteChange();
    // The link lets go of the attribute first, while m_attribute is still set; attributeDeleted()
    // clears it.
    if (m_link)
      m_link->detach();
    m_listenerId = -1;
    attributeDeleted();
  }

  // Fills `bytes` with the whole vector and returns the element count; without a link it gives
  // empty bytes and 0.
  uint32_t AttributeMonitorVectorContainer::serializeAll(QByteArray& bytes) const
  {
    if (!m_link)
    {
      bytes.clear();
      return 0;
    }
    return m_link->serializeAll(bytes);
  }

  void AttributeMonitorVectorContainer::receiveVectorChange(const QByteArray& bytes, uint32_t count)
  {
    if (m_link)
      m_link->receiveVectorChange(bytes, count);
    // From now on local element edits are sent with `whole` false. The single-element receivers
    // below leave this flag alone, since they do not prove that this side has the full content.
    m_wholeContentReceived = true;
  }

  void AttributeMonitorVectorContainer::receiveElementInsert(int index, const QByteArray& bytes)
  {
    if (m_link)
      m_link->receiveElementInsert(index, bytes);
  }

  void AttributeMonitorVectorContainer::receiveElementChange(int index, const QByteArray& bytes)
  {
    if (m_link)
      m_link->receiveElementChange(index, bytes);
  }

  void AttributeMonitorVectorContainer::receiveElementErase(int index)
  {
    if (m_link)
      m_link->receiveElementErase(index);
  }

  // Handles a replacement of the whole vector. With `receiving` set the change came from the
  // server: it is still counted and announced, but not sent back.
  void vectorLinkReplaced(AttributeMonitorVectorContainer& container, Attrix::AttributeContainerBase& attribute,
                          const Attrix::AttributeEvent& event, bool receiving)
  {
    DocumentConnectionInternal* replica = container.replica();
    auto* element = dynamic_cast<Element*>(attribute.host());
    if (!replica)
      return;
    const DocumentConnectionInternal::ChangeScope change(*replica);
    if (element && !ClientTransaction::hasTransaction(element, 0))
      replica->documentMonitor().raiseNodeVectorChanged(*element, attribute, event);
    if (receiving || replica->blockChangeTransmission())
      return;
    QByteArray bytes;
    const uint32_t count = container.serializeAll(bytes);
    replica->localVectorChanged(container, bytes, count);
  }

  // Handles the insertion, change or removal of one element. Unlike vectorLinkReplaced(), it
  // announces the change without asking whether the element has a transaction.
  void vectorLinkLocalChange(AttributeMonitorVectorContainer& container, Attrix::AttributeContainerBase& attribute,
                             const Attrix::AttributeEvent& event, const QByteArray& elementBytes, bool receiving)
  {
    DocumentConnectionInternal* replica = container.replica();
    if (!replica)
      return;
    const DocumentConnectionInternal::ChangeScope change(*replica);
    if (auto* element = dynamic_cast<Element*>(attribute.host()))
      replica->documentMonitor().raiseNodeVectorChanged(*element, attribute, event);
    if (receiving || replica->blockChangeTransmission())
      return;
    const int index = int(event.value);
    // Until full content has been received, the sender is told to introduce the whole vector. An
    // insertion at index 3 then calls localVectorElementInserted() with 3 and true; after
    // receiveVectorChange() the same edit passes false.
    const bool whole = !container.wholeContentReceived();
    switch (event.type)
    {
    case Attrix::AttributeEvent::ELEMENT_INSERTED:
      replica->localVectorElementInserted(container, index, elementBytes, whole);
      return;
    case Attrix::AttributeEvent::ELEMENT_ERASED:
      replica->localVectorElementErased(container, index, whole);
      return;
    case Attrix::AttributeEvent::ELEMENT_CHANGED:
      replica->localVectorElementChanged(container, index, elementBytes, whole);
      return;
    // Other event types have been counted and announced above, but no message is sent for them.
    default:
      return;
    }
  }
} // namespace Tandel
