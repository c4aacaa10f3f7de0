// Tandel/client/replica/ReplicaSenders.cpp - the replica's local change senders, its
// transient nodes, attribute locks and asset set requests.
//
// A local change becomes one node-sync message named by write ids. An object
// without a write id is introduced first (its host before it), so the server
// always knows every id a message names. Nothing is sent while change
// transmission is blocked (not yet connected, uploading, or deleting).
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>

#include <Tandel/client/replica/MonitorAttribute.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesNode.hpp>

#include <Async/Promise.hpp>
#include <Attrix/Attribute.hpp>
#include <Attrix/AttributeAsset.hpp>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    uint64_t sendersAttributeKey(const Attrix::Attribute* attribute)
    {
      return uint64_t(reinterpret_cast<uintptr_t>(attribute));
    }

    const QByteArray TRANSIENT_PREFIX = "client_transient_root_";

    /// Fields over their wire maximum are refused here, when the change is
    /// made: the connection would refuse the message when writing it, after
    /// the caller had been told the change went out.
    bool fits(const char* operation, const char* field, qsizetype size, qsizetype maximum)
    {
      if (size <= maximum)
        return true;
      Torvik::Trace::error("DocumentConnectionInternal::%s # %s of %lld bytes is over the limit of %lld", operation,
                           field, (long long)size, (long long)maximum);
      return false;
    }

    bool nodeFits(const NodeMonitor& monitor)
    {
      return fits("localNodeIntroduce", "Guid", monitor.guid().size(), NodeMessageLimits::MAX_GUID) &&
             fits("localNodeIntroduce", "Type name", monitor.typeId().size(), NodeMessageLimits::MAX_TYPE_NAME) &&
             fits("localNodeIntroduce", "Name", monitor.name().size(), NodeMessageLimits::MAX_NAME);
    }

    bool attributeFits(const char* operation, const QByteArray& name, qsizetype valueSize)
    {
      return fits(operation, "Name", name.size(), AttributeMessageLimits::MAX_NAME) &&
             fits(operation, "Value", valueSize, AttributeMessageLimits::MAX_VALUE);
    }
  } // namespace

  bool DocumentConnectionInternal::localNodeIntroduce(const std::shared_ptr<NodeMonitor>& monitor)
  {
    if (blockChangeTransmission())
      return false;
    Element* node = monitor->node();
    auto item = m_objectMap.addItemByLocalId(uint64_t(monitor->nodeId()), monitor);
    if (item->writeId != 0)
      return true;
    MessageType type = MESSAGE_NODE_INTRODUCE;
    if (node && node == m_documentRoot)
      type = MESSAGE_NODE_INTRODUCE_ROOT;
    else if (node && node == m_myTransientNode)
      type = MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE;
    else if (node && node == m_transientRoot)
      type = MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT;
    if (monitor->typeId().isEmpty())
    {
      Torvik::Trace::error("DocumentConnectionInternal::localNodeIntroduce # Node type is not known");
      return false;
    }
    if (!nodeFits(*monitor))
      return false;
    uint32_t hostWriteId = 0;
    if (type == MESSAGE_NODE_INTRODUCE)
    {
      const int64_t hostId = monitor->hostId();
      if (hostId == 0)
        return false;
      auto hostItem = m_objectMap.findNodeEntryByInt64Id(uint64_t(hostId));
      if (!hostItem)
      {
        Torvik::Trace::error("DocumentConnectionInternal::localNodeIntroduce # host cannot be found");
        return false;
      }
      if (hostItem->writeId == 0 && !localNodeIntroduce(hostItem->item))
        return false;
      hostWriteId = hostItem->writeId;
    }
    const uint32_t writeId = m_objectMap.takeWriteId();
    m_objectMap.addItemByWriteId(writeId, uint64_t(monitor->nodeId()), monitor, monitor->guid());
    auto message = std::make_shared<MessageNodeIntroduce>(type);
    message->guid = monitor->guid();
    message->nodeId = writeId;
    message->parentId = hostWriteId;
    message->typeName = monitor->typeId();
    message->name = monitor->name();
    sendMessage(message);
    return true;
  }

  bool DocumentConnectionInternal::localNodeHostChanged(const std::shared_ptr<NodeMonitor>& monitor, int64_t newHostId)
  {
    if (blockChangeTransmission())
      return false;
    Element* node = monitor->node();
    if (node && node->host() == m_transientRoot)
      return false;
    auto item = m_objectMap.findNodeEntryByInt64Id(uint64_t(monitor->nodeId()));
    if (!item || item->writeId == 0)
    {
      if (!localNodeIntroduce(monitor))
        return false;
      item = m_objectMap.findNodeEntryByInt64Id(uint64_t(monitor->nodeId()));
    }
    uint32_t hostWriteId = 0;
    if (newHostId != 0)
    {
      auto hostItem = m_objectMap.findNodeEntryByInt64Id(uint64_t(newHostId));
      if (!hostItem)
      {
        Torvik::Trace::error("DocumentConnectionInternal::localNodeHostChanged # The new host is not there yet");
        return false;
      }
      if (hostItem->writeId == 0 && !localNodeIntroduce(hostItem->item))
        return false;
      hostWriteId = hostItem->writeId;
    }
    auto message = std::make_shared<MessageNodeHostChange>();
    message->newParentId = hostWriteId;
    message->nodeId = item->writeId;
    sendMessage(message);
    return true;
  }

  void DocumentConnectionInternal::localNodeDeleted(const std::shared_ptr<NodeMonitor>& monitor)
  {
    if (blockChangeTransmission())
      return;
    // A node the server never had (its introduction was refused, a canvas
    // creation over the quota, and its write id released; nothing of the
    // server's names it) goes without a word: the server would find no such
    // node and take the deletion for a change outside a transaction.
    const auto entry = m_objectMap.findNodeEntryByInt64Id(uint64_t(monitor->nodeId()));
    if (entry && entry->writeId == 0 && entry->readId == 0 && entry->earlierWriteIds.empty() &&
        entry->earlierReadIds.empty())
    {
      eraseAllLinks(monitor);
      return;
    }
    auto message = std::make_shared<MessageNodeDeleteByGuid>();
    message->guid = monitor->guid();
    message->hidden = 0;
    sendMessage(message);
    eraseAllLinks(monitor);
  }

  void DocumentConnectionInternal::eraseAllLinks(const std::shared_ptr<NodeMonitor>& monitor)
  {
    m_objectMap.removeNode(uint64_t(monitor->nodeId()), monitor->guid());
  }

  uint32_t DocumentConnectionInternal::attributeHostWriteId(AttributeMonitor& monitor, const char* missingText,
                                                            bool checkEchoGuard)
  {
    auto hostItem = m_objectMap.findNodeEntryByInt64Id(uint64_t(monitor.nodeId()));
    if (!hostItem)
    {
      Torvik::Trace::error("%s", missingText);
      return 0;
    }
    if (checkEchoGuard && hostItem->item->echoGuard())
      return 0;
    if (hostItem->writeId == 0 && !localNodeIntroduce(hostItem->item))
      return 0;
    return hostItem->writeId;
  }

  std::shared_ptr<AttributeMonitor> DocumentConnectionInternal::shared(AttributeMonitor& monitor)
  {
    return monitor.shared_from_this();
  }

  void DocumentConnectionInternal::localAttributeIntroduce(AttributeMonitor& monitor)
  {
    if (AttributeMonitorSimple* simple = monitor.asSimple())
    {
      localAttributeSimpleIntroduce(*simple, simple->lastValue());
      return;
    }
    if (AttributeMonitorVectorContainer* container = monitor.asVectorContainer())
    {
      localVectorIntroduce(*container);
      return;
    }
    Torvik::Trace::error("DocumentConnectionInternal::localAttributeIntroduce # Unknown type");
  }

  bool DocumentConnectionInternal::localAttributeSimpleIntroduce(AttributeMonitorSimple& monitor,
                                                                 const QByteArray& value)
  {
    if (!attributeFits("localAttributeSimpleIntroduce", monitor.attributeName(), value.size()))
      return false;
    const uint32_t hostWriteId = attributeHostWriteId(
      monitor, "DocumentConnectionInternal::localAttributeSimpleIntroduce # Host monitor is missing", true);
    if (hostWriteId == 0)
      return false;
    const uint64_t key = sendersAttributeKey(monitor.attribute());
    auto item = m_objectMap.addItemByLocalId(key, shared(monitor));
    if (item->writeId == 0)
      item = m_objectMap.addItemByWriteId(m_objectMap.takeWriteId(), key, shared(monitor));
    auto message = std::make_shared<MessageAttributeSimpleIntroduce>();
    message->attributeId = item->writeId;
    message->nodeId = hostWriteId;
    message->typeId = monitor.typeId();
    message->name = monitor.attributeName();
    message->value = value;
    sendMessage(message);
    return true;
  }

  bool DocumentConnectionInternal::localAttributeIntroduceOnlyId(AttributeMonitor& monitor)
  {
    if (!attributeFits("localAttributeIntroduceOnlyId", monitor.attributeName(), 0))
      return false;
    const uint32_t hostWriteId = attributeHostWriteId(
      monitor, "DocumentConnectionInternal::localAttributeIntroduceOnlyId # Host monitor is missing", false);
    if (hostWriteId == 0)
      return false;
    const uint64_t key = sendersAttributeKey(monitor.attribute());
    auto item = m_objectMap.addItemByLocalId(key, shared(monitor));
    if (item->writeId == 0)
      item = m_objectMap.addItemByWriteId(m_objectMap.takeWriteId(), key, shared(monitor));
    auto message = std::make_shared<MessageAttributeIntroduceOnlyId>();
    message->attributeId = item->writeId;
    message->nodeId = hostWriteId;
    message->typeId = monitor.typeId();
    message->name = monitor.attributeName();
    sendMessage(message);
    return true;
  }

  void DocumentConnectionInternal::localAttributeSimpleChanged(AttributeMonitorSimple& monitor, const QByteArray& value,
                                                               bool* ok)
  {
    auto item = m_objectMap.findAttributeEntryByLocalId(sendersAttributeKey(monitor.attribute()));
    if (item && item->writeId != 0)
    {
      if (!attributeFits("localAttributeSimpleChanged", QByteArray(), value.size()))
      {
        if (ok)
          *ok = false;
        return;
      }
      auto message = std::make_shared<MessageAttributeSimpleChange>();
      message->attributeId = item->writeId;
      message->value = value;
      sendMessage(message);
      if (ok)
        *ok = true;
      return;
    }
    const bool introduced = localAttributeSimpleIntroduce(monitor, value);
    if (ok)
      *ok = introduced;
  }

  QByteArray DocumentConnectionInternal::clientTransientNodeName(uint32_t connectionId)
  {
    return TRANSIENT_PREFIX + QByteArray::number(int32_t(connectionId));
  }

  uint32_t DocumentConnectionInternal::peerConnectionId(const Element* element)
  {
    if (!element || !element->name().startsWith(TRANSIENT_PREFIX))
      return 0;
    bool ok = false;
    const int32_t id = element->name().mid(TRANSIENT_PREFIX.size()).toInt(&ok);
    return ok ? uint32_t(id) : 0;
  }

  void DocumentConnectionInternal::setMyTransientNode(Element* node)
  {
    if (!m_link || !m_link->isAlive())
    {
      Torvik::Trace::error("DocumentConnectionInternal::setMyTransientNode # null connection");
      return;
    }
    if (m_deletingDocument)
    {
      Torvik::Trace::error("DocumentConnectionInternal::setMyTransientNode This will fail");
      return;
    }
    if (!m_uploadPending)
      transientRootMonitor();
    if (!node->name().isEmpty())
      Torvik::Trace::warning("DocumentConnectionInternal::setMyTransientNode # Name should be empty");
    m_myTransientNode = node;
    m_transientRoot->addAttribute(clientTransientNodeName(m_connectionId), node);
    guardRoot(node);
  }

  std::shared_ptr<NodeMonitor> DocumentConnectionInternal::transientRootMonitor()
  {
    if (auto monitor = m_objectMap.findNodeMonitorById(uint64_t(m_transientRoot->id())))
      return monitor;
    auto monitor = std::make_shared<NodeMonitor>(this, QByteArray(), m_transientRoot->name());
    m_objectMap.addItemByLocalId(uint64_t(m_transientRoot->id()), monitor);
    monitor->monitor(m_transientRoot, true);
    return monitor;
  }

  void DocumentConnectionInternal::setLock(Attrix::Attribute& attribute, bool lock, const Torvik::TimeStamp& time)
  {
    auto monitor = m_objectMap.findAttributeMonitorById(sendersAttributeKey(&attribute));
    if (!monitor)
    {
      Torvik::Trace::error("Lock failed, no monitor");
      return;
    }
    if (lock)
      monitor->lock(time);
    else
      monitor->unlock();
  }

  static_assert(int(AttributeUnlocked) == AttributeMonitor::Unlocked &&
                int(AttributeLockedByMe) == AttributeMonitor::LockedByMe &&
                int(AttributeLockRequested) == AttributeMonitor::LockRequested &&
                int(AttributeLockedByOther) == AttributeMonitor::LockedByOther);

  AttributeLockStatus DocumentConnectionInternal::lockStatus(Attrix::Attribute& attribute) const
  {
    auto monitor = m_objectMap.findAttributeMonitorById(sendersAttributeKey(&attribute));
    return monitor ? AttributeLockStatus(monitor->lockState()) : AttributeUnlocked;
  }

  void DocumentConnectionInternal::releaseOldLocks(const Torvik::TimeStamp& now)
  {
    std::vector<std::shared_ptr<AttributeMonitor>> expired;
    for (const auto& monitor : m_lockedAttributes)
      if (monitor->isLockExpired(now))
        expired.push_back(monitor);
    for (const auto& monitor : expired)
      monitor->unlock();
  }

  void DocumentConnectionInternal::setAsset(Attrix::AttributeAsset& attribute, const QByteArray& privateHash,
                                            const QByteArray& publicHash, uint64_t size, const QString& fileName,
                                            std::shared_ptr<Async::Promise<Async::Unit>> promise)
  {
    const std::string failure = ("Failed to set asset to " + attribute.name()).toStdString();
    auto monitor = m_objectMap.findAttributeMonitorById(sendersAttributeKey(&attribute));
    if (!monitor)
    {
      Torvik::Trace::error("DocumentConnectionInternal::setAsset # Failed to find attribute monitor");
      promise->setException(std::runtime_error(failure));
      return;
    }
    if (!localAttributeIntroduceOnlyId(*monitor))
    {
      Torvik::Trace::error("Failed to introduce attribute");
      promise->setException(std::runtime_error(failure));
      return;
    }
    const uint32_t writeId = m_objectMap.findAttributeEntryByLocalId(sendersAttributeKey(&attribute))->writeId;
    const uint32_t sequence = m_nextAssetSetSequence++;
    if (privateHash.isEmpty() && !publicHash.isEmpty() && m_protocolVersion >= 30100)
    {
      auto message = std::make_shared<MessageAssetDuplicate>();
      message->requestId = sequence;
      message->attributeId = writeId;
      message->publicHash = publicHash;
      sendMessage(message);
    }
    else
    {
      auto message = std::make_shared<MessageAssetSet>();
      message->requestId = sequence;
      message->attributeId = writeId;
      message->fileName = fileName;
      message->privateHash = privateHash;
      message->size = size;
      sendMessage(message);
    }
    m_pendingAssetSets.insert(sequence, [promise](const MessageAssetSetResponse& response, const QString& text) {
      // The refusal carries no text of its own: the server refuses what the
      // user may not change.
      if (response.status == 2)
        promise->setException(
          std::runtime_error(text.isEmpty() ? std::string("Permission denied") : text.toStdString()));
      else
        promise->setValue(Async::Unit());
    });
  }

  void DocumentConnectionInternal::processAssetSetResponse(const MessageAssetSetResponse& response)
  {
    auto it = m_pendingAssetSets.find(response.requestId);
    if (it == m_pendingAssetSets.end())
    {
      Torvik::Trace::error("Unexpected MessageAssetSetResponse with seq #%u (next: #%u)", response.requestId,
                           m_nextAssetSetSequence);
      return;
    }
    auto callback = std::move(it.value());
    m_pendingAssetSets.erase(it);
    callback(response, QString());
  }
} // namespace Tandel

#include <Tandel/messages/EngineMessagesVector.hpp>

namespace Tandel
{
  bool DocumentConnectionInternal::localVectorIntroduce(AttributeMonitorVectorContainer& container)
  {
    QByteArray bytes;
    const uint32_t count = container.serializeAll(bytes);
    return localVectorIntroduce(container, bytes, count);
  }

  bool DocumentConnectionInternal::localVectorIntroduce(AttributeMonitorVectorContainer& container,
                                                        const QByteArray& bytes, uint32_t count)
  {
    if (!attributeFits("localVectorIntroduce", container.attributeName(), bytes.size()))
      return false;
    const uint32_t hostWriteId = attributeHostWriteId(
      container, "DocumentConnectionInternal::localVectorIntroduce # Host monitor is missing", false);
    if (hostWriteId == 0)
      return false;
    const uint32_t writeId = m_objectMap.takeWriteId();
    m_objectMap.addItemByWriteId(writeId, sendersAttributeKey(container.attribute()), shared(container));
    auto message = std::make_shared<MessageAttributeVectorIntroduceFull>();
    message->nodeId = hostWriteId;
    message->attributeId = writeId;
    message->typeId = container.typeId();
    message->name = container.attributeName();
    message->count = count;
    message->values = bytes;
    sendMessage(message);
    return true;
  }

  void DocumentConnectionInternal::localVectorChanged(AttributeMonitorVectorContainer& container,
                                                      const QByteArray& bytes, uint32_t count)
  {
    if (!attributeFits("localVectorChanged", QByteArray(), bytes.size()))
      return;
    auto item = m_objectMap.findAttributeEntryByLocalId(sendersAttributeKey(container.attribute()));
    if (!item || item->writeId == 0)
    {
      localVectorIntroduce(container, bytes, count);
      return;
    }
    auto message = std::make_shared<MessageAttributeVectorChanged>();
    message->attributeId = item->writeId;
    message->count = count;
    message->values = bytes;
    sendMessage(message);
  }

  namespace
  {
    /// The write id an element message names: introduces the vector first
    /// when it has none. 0 when nothing more is to be sent.
    template <typename Replica>
    uint32_t elementWriteId(Replica& replica, AttributeMonitorVectorContainer& container, bool introduceWhole)
    {
      auto item = replica.objectMap().findAttributeEntryByLocalId(sendersAttributeKey(container.attribute()));
      if (item && item->writeId != 0)
        return item->writeId;
      if (introduceWhole)
      {
        // The whole content already holds the change.
        replica.localVectorIntroduce(container);
        return 0;
      }
      if (!replica.localAttributeIntroduceOnlyId(container))
        return 0;
      item = replica.objectMap().findAttributeEntryByLocalId(sendersAttributeKey(container.attribute()));
      return item ? item->writeId : 0;
    }
  } // namespace

  void DocumentConnectionInternal::localVectorElementInserted(AttributeMonitorVectorContainer& container, int index,
                                                              const QByteArray& bytes, bool introduceWhole)
  {
    const uint32_t writeId = elementWriteId(*this, container, introduceWhole);
    if (writeId == 0)
      return;
    auto message = std::make_shared<MessageAttributeVectorElementInsert>();
    message->attributeId = writeId;
    message->index = uint32_t(index);
    message->value = bytes;
    sendMessage(message);
  }

  void DocumentConnectionInternal::localVectorElementChanged(AttributeMonitorVectorContainer& container, int index,
                                                             const QByteArray& bytes, bool introduceWhole)
  {
    const uint32_t writeId = elementWriteId(*this, container, introduceWhole);
    if (writeId == 0)
      return;
    auto message = std::make_shared<MessageAttributeVectorElementChanged>();
    message->attributeId = writeId;
    message->index = uint32_t(index);
    message->value = bytes;
    sendMessage(message);
  }

  void DocumentConnectionInternal::localVectorElementErased(AttributeMonitorVectorContainer& container, int index,
                                                            bool introduceWhole)
  {
    const uint32_t writeId = elementWriteId(*this, container, introduceWhole);
    if (writeId == 0)
      return;
    auto message = std::make_shared<MessageAttributeVectorElementErased>();
    message->attributeId = writeId;
    message->index = uint32_t(index);
    sendMessage(message);
  }
} // namespace Tandel
