// Tandel/client/replica/ClientActionsSync.cpp - applying the server's node, attribute,
// vector, lock and transaction messages to a client replica.
#include <Tandel/client/replica/ClientActionsSync.hpp>

#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/MonitorAttribute.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <Attrix/Attribute.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QString>

#include <stdexcept>
#include <typeinfo>

namespace Tandel
{
  namespace
  {
    // Applies received messages to the replica: performDocumentSync looks up its targets in the
    // object map by the server's 32-bit id or by guid and passes the change to their monitors.
    // Introductions fill that map, so later changes, locks and deletes depend on them; a message
    // whose target is unknown is mostly skipped. Within a transaction, actions are queued through
    // addToTransaction, and performInTransaction then runs the same code with inTransaction set.
    // Problems with the document root stop the connection, while those with a single node or
    // attribute cost just that message.
    uint64_t attributeKey(const Attrix::Attribute* attribute)
    {
      // Attributes are keyed by address, nodes by their id(). An address identifies an attribute
      // only during its lifetime, since a later object may be given the same one.
      return uint64_t(reinterpret_cast<uintptr_t>(attribute));
    }

    void stopConnection(DocumentConnectionInternal& replica, const QString& text)
    {
      // Logged first, so that the reason is on record even when the link is missing or dead. The
      // text goes in as an argument of "%s" because it can contain a type name from the server,
      // whose percent signs must not act as format codes.
      Torvik::Trace::error("%s", text.toUtf8().constData());
      if (replica.link() && replica.link()->isAlive())
        replica.link()->stopAfterError(text);
    }

    /// The node's class name without a leading "class ".
    QByteArray className(const Attrix::Node& node)
    {
      // Some compilers put "class " before the name and others do not: "class Tandel::Element"
      // loses its first 6 characters, while a name without the prefix is returned as the compiler
      // gives it.
      QByteArray name = typeid(node).name();
      if (name.startsWith("class "))
        name = name.mid(6);
      return name;
    }

    /// The host node and the named attribute of an attribute introduction;
    /// null (after the warning) when one of them is missing.
    Attrix::Attribute* introducedAttribute(DocumentConnectionInternal& replica, uint32_t nodeId, const QByteArray& name,
                                           const char* action, const char* suffix, bool namedWithClass,
                                           std::shared_ptr<NodeMonitor>* nodeMonitor)
    {
      // Three things can be missing, each with its own warning: the id may be unknown, the monitor
      // may have lost its node, or the node may have no attribute of that name.
      std::shared_ptr<NodeMonitor> monitor = replica.objectMap().findNodeByUint32Id(nodeId);
      if (!monitor)
      {
        Torvik::Trace::warning("%s::performDocumentSync # Could not find monitor for %u -> %s in %p%s", action, nodeId,
                               name.constData(), static_cast<void*>(&replica), suffix);
        return nullptr;
      }
      Element* node = monitor->node();
      if (!node)
      {
        Torvik::Trace::warning("%s::performDocumentSync # Node is null for %u in %p", action, nodeId,
                               static_cast<void*>(&replica));
        return nullptr;
      }
      Attrix::Attribute* attribute = node->attribute(name);
      if (!attribute)
      {
        if (namedWithClass)
          Torvik::Trace::warning("%s::performDocumentSync # Could not find attribute %s::%s", action,
                                 className(*node).constData(), name.constData());
        else
          Torvik::Trace::warning("%s::performDocumentSync # Could not find attribute %s", action, name.constData());
        return nullptr;
      }
      *nodeMonitor = monitor;
      // nodeMonitor has been written on this path alone, so callers must test the returned pointer
      // before they use it.
      return attribute;
    }

    AttributeMonitorSimple* simpleMonitorByReadId(DocumentConnectionInternal& replica, uint32_t id)
    {
      // The result is a bare pointer into a monitor that the object map shares, so it is good only
      // while something still holds that monitor. An unknown id and a monitor of another kind both
      // give null.
      std::shared_ptr<AttributeMonitor> monitor = replica.objectMap().findAttributeByUint32Id(id);
      return monitor ? monitor->asSimple() : nullptr;
    }

    AttributeMonitorVectorContainer* vectorMonitorByReadId(DocumentConnectionInternal& replica, uint32_t id)
    {
      std::shared_ptr<AttributeMonitor> monitor = replica.objectMap().findAttributeByUint32Id(id);
      return monitor ? monitor->asVectorContainer() : nullptr;
    }

    /// Sends the guids whose true host the replica wants to learn.
    void askForHosts(DocumentConnectionInternal& replica, QList<QByteArray> guids)
    {
      // The server's answer arrives as a ClientActionNodeRepeatHostReply, which detaches the nodes
      // concerned and hangs them under the hosts it names.
      auto query = std::make_shared<MessageNodeRepeatHostQuery>();
      query->guids = std::move(guids);
      replica.sendMessage(query);
    }
  } // namespace

  ClientNodeSyncAction::~ClientNodeSyncAction() = default;
  // Empty defaults: a derived action overrides the one that fits its target.
  void ClientNodeSyncAction::performOnHandler(ClientNodeSyncHandler&) {}
  void ClientNodeSyncAction::performDocumentSync(DocumentConnectionInternal&) {}

  // The transaction shares ownership of the action until it is applied, so the action must already
  // be held by a shared_ptr; shared_from_this throws otherwise.
  void ClientNodeSyncAction::addToTransaction(ClientTransaction& transaction) { transaction.queue(shared_from_this()); }

  // An action that does not override this counts as leaving the attribute alone.
  bool ClientNodeSyncAction::affectsAttribute(DocumentConnectionInternal&, AttributeMonitorSimple*) { return false; }

  void ClientNodeSyncAction::validate(DocumentConnectionInternal&)
  {
    // A kind of action that is validated or performed as part of a transaction must override this
    // and performInTransaction; the defaults throw with the class name, so an omission shows at
    // once.
    throw std::logic_error((actionTypeName(*this) + "::validate not implemented").toStdString());
  }

  void ClientNodeSyncAction::performInTransaction(DocumentConnectionInternal&)
  {
    throw std::logic_error((actionTypeName(*this) + "::performInTransaction not implemented").toStdString());
  }

  // Handles three cases: a guid already known gets the new server id and perhaps a host, an
  // unmonitored element already under the parent is adopted, and otherwise a new element is
  // created.
  void ClientActionNodeIntroduce::performDocumentSync(DocumentConnectionInternal& replica)
  {
    const MessageNodeIntroduce& m = m_message;
    // An introduction can arrive after the node's deletion. The guids recorded by
    // ClientActionNodeDeleteByGuid keep it from bringing the node back.
    if (replica.hasNodeBeenDeleted(m.guid))
      return;
    ClientDocumentObjectMap& map = replica.objectMap();
    auto entry = map.findElementByGuidKey(m.guid);
    std::shared_ptr<NodeMonitor> monitor = entry ? entry->item : nullptr;
    // A parentId of 0 means that no parent is named. An id the map does not know gives the same
    // null parent, and the node is then created without a host.
    std::shared_ptr<NodeMonitor> parent = m.parentId ? map.findNodeByUint32Id(m.parentId) : nullptr;
    Element* parentNode = parent ? parent->node() : nullptr;
    if (!monitor && parentNode)
    {
      // The guid is new but the name may be taken under the parent. The cast gives null both for a
      // free name and for an attribute that is not an Element.
      auto* existing = dynamic_cast<Element*>(parentNode->attribute(m.name));
      // An element without a monitor, such as one the parent made for itself, is adopted under the
      // server's guid. One that has a monitor belongs to another guid and is replaced.
      if (existing && !map.findNodeMonitorById(uint64_t(existing->id())))
      {
        Torvik::Trace::warning("ClientActionNodeIntroduce::performDocumentSync # Linking existing node %s",
                               m.name.constData());
        monitor = std::make_shared<NodeMonitor>(&replica, m.guid, m.name);
        map.addItemByReadId(m.nodeId, uint64_t(existing->id()), monitor, m.guid);
        monitor->monitor(existing);
      }
      else if (existing)
      {
        Torvik::Trace::warning("ClientActionNodeIntroduce::performDocumentSync # Removing old node %s",
                               m.name.constData());
        // The pair of calls brackets the delete, so that the replica can tell this removal from a
        // local edit. monitor stays null, and the code below creates the successor under the freed
        // name.
        replica.raiseLocalDeleteEcho();
        delete existing;
        replica.lowerLocalDeleteEcho();
      }
    }
    else if (monitor)
      map.addItemByReadId(m.nodeId, uint64_t(monitor->nodeId()), monitor, m.guid);

    if (!monitor)
    {
      // Null for an unknown type as well as for a replica without a factory.
      std::unique_ptr<Element> element =
        replica.elementFactory() ? replica.elementFactory()->create(m.typeName) : nullptr;
      if (!element)
      {
        Torvik::Trace::warning("ClientActionNodeIntroduce::performDocumentSync # Skipping unknown node type \"%s\" "
                               "(name \"%s\"). This client cannot represent it; the rest of the document is "
                               "unaffected.",
                               m.typeName.constData(), m.name.constData());
        // The id never enters the map, so attributes introduced for this node are skipped with a
        // warning, and its children are created without a host.
        return;
      }
      element->setName(m.name);
      monitor = std::make_shared<NodeMonitor>(&replica, m.guid, m.name);
      // Entered in the map before it joins the tree, so that code reacting to the new attribute
      // already finds the node known. The name is set earlier still, as the element is added under
      // it.
      map.addItemByReadId(m.nodeId, uint64_t(element->id()), monitor, m.guid);
      // Ownership leaves the unique_ptr here. With a parent the element joins the tree; without
      // one it stays unhosted until a later message gives it a place.
      Element* created = element.release();
      if (parentNode)
        parentNode->addAttribute(m.name, created);
      monitor->monitor(created);
      return;
    }

    // An existing node: move it under its parent when it has no host yet.
    monitor->setEchoGuard(true);
    Element* node = monitor->node();
    // An adopted element already has parentNode as its host and passes this by. A node with a
    // different host is left where it is; moving it is the work of ClientActionNodeHostChange.
    if (parent && node && node->host() != parentNode)
    {
      if (!parentNode)
        Torvik::Trace::warning("ClientActionNodeIntroduce::performDocumentSync # No parent node for %s %s %u",
                               m.typeName.constData(), m.name.constData(), m.parentId);
      else if (parentNode->hasAncestor(*node) || parentNode == node)
      {
        Torvik::Trace::warning("ClientActionNodeIntroduce::performDocumentSync # Cannot reparent, due to circularity "
                               "%s %s %u",
                               m.typeName.constData(), m.name.constData(), m.parentId);
        // If B sits under A and the message puts A under B, attaching would close a loop, because
        // B has A as an ancestor. The tree is left unchanged and the server is asked where both
        // nodes belong.
        askForHosts(replica, {monitor->guid(), parent->guid()});
      }
      else if (!node->host())
        parentNode->addAttribute(m.name, node);
    }
    // No branch above returns early, so the guard is lowered on each of them; an early return
    // added there would have to lower it too.
    monitor->setEchoGuard(false);
  }

  void ClientActionNodeIntroduceRoot::performDocumentSync(DocumentConnectionInternal& replica)
  {
    const MessageNodeIntroduce& m = m_message;
    // The guid is what later tells a known root from a new one, so a root without it cannot be
    // used.
    if (m.guid.isEmpty())
    {
      stopConnection(replica, QStringLiteral("ClientActionNodeIntroduceRoot::performDocumentSync # Empty node guid"));
      return;
    }
    ClientDocumentObjectMap& map = replica.objectMap();
    Element* root = replica.documentRoot();
    const QByteArray type = root && replica.elementFactory() ? replica.elementFactory()->typeId(root) : QByteArray();
    // Only a root of the same type can be kept; with none, or with another type, control goes
    // straight on to creating one.
    if (root && type == m.typeName)
    {
      std::shared_ptr<NodeMonitor> monitor = map.findNodeMonitorById(uint64_t(root->id()));
      if (monitor && monitor->guid() == m.guid)
      {
        // The same document has been introduced again, so the existing tree stays and just learns
        // the id that the server now uses for its root.
        map.addItemByReadId(m.nodeId, uint64_t(root->id()), monitor, m.guid);
        return;
      }
      // A root without a monitor is acceptable while the document is still loading and is then
      // replaced below. Once loading has ended it means that replica and map disagree, and the
      // connection is stopped.
      if (!monitor && !replica.isWaitingForDocumentEnd())
      {
        stopConnection(replica, QStringLiteral("ClientActionNodeIntroduceRoot::performDocumentSync # null monitor "
                                               "for %1")
                                  .arg(root->id()));
        return;
      }
    }
    std::unique_ptr<Element> element =
      replica.elementFactory() ? replica.elementFactory()->create(m.typeName) : nullptr;
    // An unknown type lower down costs one branch, but without a root there is nothing to hang the
    // document on, hence the stop.
    if (!element)
    {
      stopConnection(replica, QStringLiteral("ClientActionNodeIntroduceRoot::performDocumentSync # Could not create "
                                             "root node with type \"%1\". This client cannot read documents from "
                                             "this server.")
                                .arg(QString::fromUtf8(m.typeName)));
      return;
    }
    auto monitor = std::make_shared<NodeMonitor>(&replica, m.guid, m.name);
    element->setName(m.name);
    map.addItemByReadId(m.nodeId, uint64_t(element->id()), monitor, m.guid);
    Element* created = element.release();
    // Map entry and monitor come before setDocumentRoot, and the event comes last, so listeners
    // that ask for the new root find it in place and monitored.
    monitor->monitor(created);
    replica.setDocumentRoot(created);
    replica.sendNewDocumentRootEvent();
  }

  void ClientActionNodeIntruceDocumentTransientRoot::performDocumentSync(DocumentConnectionInternal& replica)
  {
    // Creates nothing: the replica already has its transient root, and the message supplies the
    // server's id and guid for it.
    std::shared_ptr<NodeMonitor> monitor = replica.transientRootMonitor();
    replica.objectMap().addItemByReadId(m_message.nodeId, uint64_t(monitor->nodeId()), monitor, m_message.guid);
  }

  void ClientActionNodeHostChange::performDocumentSync(DocumentConnectionInternal& replica)
  {
    ClientDocumentObjectMap& map = replica.objectMap();
    std::shared_ptr<NodeMonitor> host = map.findNodeByUint32Id(m_message.newParentId);
    std::shared_ptr<NodeMonitor> child = map.findNodeByUint32Id(m_message.nodeId);
    // A move in which either node is unknown or already gone is dropped without a warning.
    if (!host || !child || !host->node() || !child->node())
      return;
    Element* hostNode = host->node();
    Element* childNode = child->node();
    // Raised after the checks above, so that their early return cannot leave the guard set.
    child->setEchoGuard(true);
    // A node can go neither under itself nor under one of its own descendants.
    if (hostNode == childNode || hostNode->hasAncestor(*childNode))
    {
      Torvik::Trace::warning("ClientActionNodeHostChange::performDocumentSync # Cannot reparent, due to circularity "
                             "%s %s %u",
                             child->typeId().constData(), child->name().constData(), m_message.newParentId);
      // The current host is added where it is monitored, so that the server's answer can settle
      // that part of the tree as well.
      QList<QByteArray> guids{child->guid(), host->guid()};
      if (Attrix::Node* current = childNode->host())
        if (auto currentMonitor = map.findNodeMonitorById(uint64_t(current->id())))
          guids.append(currentMonitor->guid());
      askForHosts(replica, guids);
    }
    else if (!hostNode->attribute(childNode->name()))
      hostNode->addAttribute(childNode->name(), childNode);
    child->setEchoGuard(false);
  }

  void ClientActionNodeDelete::performDocumentSync(DocumentConnectionInternal& replica)
  {
    // This local reference keeps the monitor alive while its node is deleted and its links are
    // erased; the map's own reference goes in the last step.
    std::shared_ptr<NodeMonitor> monitor = replica.objectMap().findNodeByUint32Id(m_message.id);
    if (!monitor)
      return;
    monitor->deleteFromServer(0);
    replica.eraseAllLinks(monitor);
  }

  void ClientActionNodeDeleteByGuid::performDocumentSync(DocumentConnectionInternal& replica)
  {
    auto entry = replica.objectMap().findElementByGuidKey(m_message.guid);
    // With hidden at 0 the guid is remembered as deleted even if the node is not known here, and a
    // later introduction of it is ignored. With any other value it is not recorded, so the node
    // may be introduced again.
    if (m_message.hidden == 0)
      replica.addDeletedNodeId(m_message.guid);
    if (!entry)
      return;
    std::shared_ptr<NodeMonitor> monitor = entry->item;
    monitor->deleteFromServer(int(m_message.hidden));
    replica.eraseAllLinks(monitor);
  }

  void ClientActionNodeRepeatHostReply::performDocumentSync(DocumentConnectionInternal& replica)
  {
    ClientDocumentObjectMap& map = replica.objectMap();
    // Works in two passes because the new hosts may contradict the old tree. Say B is under A, and
    // the reply puts A under B and B under R. Taken pair by pair, the first step would be refused,
    // as B still has A as an ancestor; with both detached first, A goes under B and B under R.
    std::vector<std::pair<std::shared_ptr<NodeMonitor>, std::shared_ptr<NodeMonitor>>> detached;
    for (const auto& pair : m_message.hosts)
    {
      auto hostEntry = map.findElementByGuidKey(pair.first);
      auto nodeEntry = map.findElementByGuidKey(pair.second);
      // Each pair holds the host's guid first and the node's second. Without the node there is
      // nothing to move.
      if (!nodeEntry || !nodeEntry->item->node())
        continue;
      nodeEntry->item->node()->removeHost();
      // An unknown host is kept as null: the node has been detached all the same and stays without
      // a host after the second pass.
      detached.emplace_back(hostEntry ? hostEntry->item : nullptr, nodeEntry->item);
    }
    for (const auto& [host, node] : detached)
    {
      Element* hostNode = host ? host->node() : nullptr;
      Element* child = node->node();
      // Checked again here, as the pairs of one reply could form a loop among themselves.
      if (hostNode && child && hostNode != child && !hostNode->hasAncestor(*child))
        hostNode->addAttribute(child->name(), child);
    }
  }

  void ClientActionAttributeSimpleIntroduce::performDocumentSync(DocumentConnectionInternal& replica)
  {
    const MessageAttributeSimpleIntroduce& m = m_message;
    std::shared_ptr<NodeMonitor> nodeMonitor;
    Attrix::Attribute* attribute =
      introducedAttribute(replica, m.nodeId, m.name, "ClientActionAttributeSimpleIntroduce", "", true, &nodeMonitor);
    if (!attribute)
      return;
    ClientDocumentObjectMap& map = replica.objectMap();
    std::shared_ptr<AttributeMonitor> monitor = map.findAttributeMonitorById(attributeKey(attribute));
    AttributeMonitorSimple* simple = nullptr;
    // On first sight of the attribute a monitor is made and entered in the map before it starts to
    // watch; a known attribute merely gets the server's id added.
    if (!monitor)
    {
      auto made = std::make_shared<AttributeMonitorSimple>(&replica);
      map.addItemByReadId(m.attributeId, attributeKey(attribute), made);
      made->monitor(nodeMonitor, attribute, false);
      simple = made.get();
      monitor = made;
    }
    else
    {
      map.addItemByReadId(m.attributeId, attributeKey(attribute), monitor);
      simple = monitor->asSimple();
    }
    // The attribute may already have a monitor of another kind; the value is then not applied.
    if (!simple)
      return;
    simple->receiveValue(m.value);
    // Outside a transaction receiveValue is the whole step. Inside one introduce() follows at
    // once, so inTransaction has to be set before this method runs.
    if (inTransaction)
      simple->introduce();
  }

  bool ClientActionAttributeSimpleIntroduce::affectsAttribute(DocumentConnectionInternal& replica,
                                                              AttributeMonitorSimple* attribute)
  {
    std::shared_ptr<NodeMonitor> monitor = replica.objectMap().findNodeByUint32Id(m_message.nodeId);
    // Resolved through node id and name, since the attribute's own id may enter the map only when
    // this action is applied. Comparing addresses then tells whether both mean the same attribute.
    return monitor && monitor->node() && attribute && attribute->attribute() &&
           monitor->node()->attribute(m_message.name) == attribute->attribute();
  }

  void ClientActionAttributeSimpleIntroduce::validate(DocumentConnectionInternal& replica)
  {
    if (ClientAttributeActionsValidator::s_validator)
    {
      std::shared_ptr<NodeMonitor> monitor = replica.objectMap().findNodeByUint32Id(m_message.nodeId);
      // The validator refuses by throwing. It must be ready for a null node, which it gets when
      // the node id is not in the map.
      ClientAttributeActionsValidator::s_validator->validateAttributeSimpleIntroduce(
        monitor ? monitor->node() : nullptr, m_message.name, m_message.value);
    }
  }

  void ClientActionAttributeSimpleIntroduce::performInTransaction(DocumentConnectionInternal& replica)
  {
    // Never cleared again, so the action remains a transactional one from here on.
    inTransaction = true;
    performDocumentSync(replica);
  }

  // Gives the server's id to an attribute that the replica already monitors; no value is applied.
  // Later changes can then find the attribute by that id.
  void ClientActionAttributeIntroduceOnlyId::performDocumentSync(DocumentConnectionInternal& replica)
  {
    const MessageAttributeIntroduceOnlyId& m = m_message;
    std::shared_ptr<NodeMonitor> nodeMonitor;
    Attrix::Attribute* attribute = introducedAttribute(
      replica, m.nodeId, m.name, "ClientActionAttributeIntroduceOnlyId", " (#2)", false, &nodeMonitor);
    if (!attribute)
      return;
    std::shared_ptr<AttributeMonitor> monitor = replica.objectMap().findAttributeMonitorById(attributeKey(attribute));
    // No monitor is made here, unlike in the introductions that carry a value; the id stays
    // unknown, and changes sent under it will not be applied.
    if (!monitor)
    {
      const auto& node = *nodeMonitor->node();
      Torvik::Trace::error("ClientActionAttributeIntroduceOnlyId::performDocumentSync # No attribute %s in %s",
                           m.name.constData(), typeid(node).name());
      return;
    }
    replica.objectMap().addItemByReadId(m.attributeId, attributeKey(attribute), monitor);
  }

  void ClientActionAttributeSimpleChange::performDocumentSync(DocumentConnectionInternal& replica)
  {
    // The id must have been mapped by an earlier introduction. An attribute monitored as a vector
    // also ends in the warning, as it has no simple monitor.
    AttributeMonitorSimple* simple = simpleMonitorByReadId(replica, m_message.attributeId);
    if (!simple)
    {
      Torvik::Trace::warning("ClientActionAttributeSimpleChange::performDocumentSync # Could not find attribute %u",
                             m_message.attributeId);
      return;
    }
    simple->receiveValue(m_message.value);
    if (inTransaction)
      simple->introduce();
  }

  bool ClientActionAttributeSimpleChange::affectsAttribute(DocumentConnectionInternal& replica,
                                                           AttributeMonitorSimple* attribute)
  {
    // The null test matters: an unknown id also gives null, and the comparison alone would call
    // two nulls a match.
    return attribute && simpleMonitorByReadId(replica, m_message.attributeId) == attribute;
  }

  void ClientActionAttributeSimpleChange::validate(DocumentConnectionInternal& replica)
  {
    if (!ClientAttributeActionsValidator::s_validator)
      return;
    AttributeMonitorSimple* simple = simpleMonitorByReadId(replica, m_message.attributeId);
    Attrix::Attribute* attribute = simple ? simple->attribute() : nullptr;
    // An unknown id does not skip the check: the validator is still asked about the value, with a
    // null node and an empty name.
    ClientAttributeActionsValidator::s_validator->validateAttributeSimpleChange(
      attribute ? attribute->host() : nullptr, attribute ? attribute->name() : QByteArray(), m_message.value);
  }

  void ClientActionAttributeSimpleChange::performInTransaction(DocumentConnectionInternal& replica)
  {
    inTransaction = true;
    performDocumentSync(replica);
  }

  void ClientActionAttributeLock::performDocumentSync(DocumentConnectionInternal& replica)
  {
    std::shared_ptr<AttributeMonitor> monitor = replica.objectMap().findAttributeByUint32Id(m_message.attributeId);
    if (!monitor)
      return;
    // Compares the holder with this client's own connection id: on connection 7, a lock held by 7
    // becomes LockedByMe and one held by 9 LockedByOther.
    monitor->setLockState(m_message.lockHolder == replica.connectionId() ? AttributeMonitor::LockedByMe
                                                                         : AttributeMonitor::LockedByOther);
  }

  void ClientActionAttributeUnlock::performDocumentSync(DocumentConnectionInternal& replica)
  {
    std::shared_ptr<AttributeMonitor> monitor = replica.objectMap().findAttributeByUint32Id(m_message.attributeId);
    // The message unlocks whoever held the lock; the previous state is not consulted.
    if (monitor)
      monitor->setLockState(AttributeMonitor::Unlocked);
  }

  void ClientActionAttributeVectorIntroduceFull::performDocumentSync(DocumentConnectionInternal& replica)
  {
    const MessageAttributeVectorIntroduceFull& m = m_message;
    std::shared_ptr<NodeMonitor> nodeMonitor;
    Attrix::Attribute* attribute = introducedAttribute(
      replica, m.nodeId, m.name, "ClientActionAttributeVectorIntroduceFull", "", false, &nodeMonitor);
    if (!attribute)
      return;
    ClientDocumentObjectMap& map = replica.objectMap();
    std::shared_ptr<AttributeMonitor> monitor = map.findAttributeMonitorById(attributeKey(attribute));
    if (!monitor)
    {
      // Asked only for an attribute without a monitor. An unsupported one gets no map entry, so
      // later element messages for its id find nothing and are ignored.
      if (!AttributeMonitorVectorContainer::isSupported(attribute))
      {
        Torvik::Trace::warning("ClientActionAttributeVectorIntroduceFull::performDocumentSync # %s is not a vector "
                               "this client synchronises",
                               m.name.constData());
        return;
      }
      auto made = std::make_shared<AttributeMonitorVectorContainer>(&replica);
      map.addItemByReadId(m.attributeId, attributeKey(attribute), made);
      made->monitor(attribute, false);
      monitor = made;
    }
    else
      map.addItemByReadId(m.attributeId, attributeKey(attribute), monitor);
    // The full content is applied to new and known vectors alike. A monitor of another kind has
    // been given the id but receives no values.
    if (AttributeMonitorVectorContainer* container = monitor->asVectorContainer())
      container->receiveVectorChange(m.values, m.count);
  }

  void ClientActionAttributeVectorElementInsert::performDocumentSync(DocumentConnectionInternal& replica)
  {
    // An id that is unknown or belongs to a simple attribute is passed over without a warning,
    // here and in the three actions that follow, unlike in ClientActionAttributeSimpleChange.
    if (AttributeMonitorVectorContainer* container = vectorMonitorByReadId(replica, m_message.attributeId))
      container->receiveElementInsert(int(m_message.index), m_message.value);
  }

  void ClientActionAttributeVectorElementChange::performDocumentSync(DocumentConnectionInternal& replica)
  {
    if (AttributeMonitorVectorContainer* container = vectorMonitorByReadId(replica, m_message.attributeId))
      container->receiveElementChange(int(m_message.index), m_message.value);
  }

  void ClientActionAttributeVectorChange::performDocumentSync(DocumentConnectionInternal& replica)
  {
    // Uses the same call as the full introduction; the values are packed in one block, so the
    // count has to travel with them.
    if (AttributeMonitorVectorContainer* container = vectorMonitorByReadId(replica, m_message.attributeId))
      container->receiveVectorChange(m_message.values, m_message.count);
  }

  void ClientActionAttributeVectorElementErase::performDocumentSync(DocumentConnectionInternal& replica)
  {
    if (AttributeMonitorVectorContainer* container = vectorMonitorByReadId(replica, m_message.attributeId))
      container->receiveElementErase(int(m_message.index));
  }

  void ClientActionTransactionBegin::performDocumentSync(DocumentConnectionInternal& replica)
  {
    // Opens the transaction on the replica; the ClientTransaction then takes the following actions
    // through their addToTransaction.
    replica.receiveTransactionBegin(m_message.transactionId);
  }

  void ClientActionTransactionEnd::performDocumentSync(DocumentConnectionInternal&)
  {
    // The end has an effect only through addToTransaction. Arriving here means that it was handled
    // as an ordinary sync action, which is a programming error.
    throw std::invalid_argument("ClientActionTransactionEnd::performDocumentSync # Do not call!");
  }

  void ClientActionTransactionEnd::addToTransaction(ClientTransaction& transaction)
  {
    // Overrides the default, which would queue the action: the end closes the transaction instead.
    // A non-zero requestResponse selects the variant that also replies, and the id is passed on in
    // both cases.
    if (m_message.requestResponse != 0)
      transaction.endWithReply(m_message.transactionId);
    else
      transaction.end(m_message.transactionId);
  }

  void ClientActionTransactionResponse::performDocumentSync(DocumentConnectionInternal& replica)
  {
    // The message is handed over whole; what the response means for the replica's transactions is
    // decided there.
    replica.processTransactionResponse(m_message);
  }
} // namespace Tandel
