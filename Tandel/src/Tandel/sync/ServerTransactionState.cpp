/*
 * Holds what the actions of one transaction prepare for each other between validation and
 * performing. Lookups ask the transaction's own tables first and fall back to those of the sending
 * connection, and node lookups then filter out ids marked as deleted. Created, moved and renamed
 * nodes are collected in maps keyed by node address, where repeated records of one node merge into
 * one entry. At the end the collected ids can be copied into the connections' tables, and the
 * after-perform listeners run in a single round.
 */
#include <Tandel/sync/ServerTransactionState.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sync/ServerDocumentConnectionBase.hpp>

#include <utility>

namespace Tandel
{
  namespace
  {
    void record(QHash<const ServerNode*, ServerTransactionState::NodeChange>& map,
                const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>& parent, const QString& name)
    {
      // Leaving before the map is touched keeps a null key out of it, since the lookup below
      // inserts an entry for a key it doesn't find.
      if (!node)
        return;
      ServerTransactionState::NodeChange& entry = map[node.get()];
      entry.node = node;
      // The lookup above has already inserted the entry, so the map's size is the node's position
      // counted from 1: the first node gets 1, the second 2. A later record of the same node finds
      // a nonzero order and keeps its place.
      if (entry.order == 0)
        entry.order = int(map.size());
      if (parent)
        entry.parent = parent;
      // A null string means unchanged, but an empty one is a name that was sent, so the test must
      // not be isEmpty. Recording parent P with a null name and then a null parent with the name
      // "A" leaves one entry holding both P and "A".
      if (!name.isNull())
        entry.name = name;
    }
  }

  // The sender is kept as a plain pointer and is not owned, so it must outlive the lookups that
  // fall back to it. When it is null, those lookups search this transaction's tables alone.
  ServerTransactionState::ServerTransactionState(ServerDocumentConnectionBase* sender,
                                                 QHash<QByteArray, QString> values)
    : connection(sender), endValues(std::move(values))
  {
  }

  ServerTransactionState::~ServerTransactionState() = default;

  AttributeIdTable::HolderPtr
  ServerTransactionState::addAttributeByReadId(uint32_t readId, uint64_t attributeId,
                                               const std::shared_ptr<ServerAttribute>& attribute)
  {
    return attributeIds.addItemByReadId(readId, attributeId, attribute);
  }

  AttributeIdTable::HolderPtr
  ServerTransactionState::addAttributeByWriteId(uint32_t writeId, uint64_t attributeId,
                                                const std::shared_ptr<ServerAttribute>& attribute)
  {
    return attributeIds.addItemByWriteId(writeId, attributeId, attribute);
  }

  NodeIdTable::HolderPtr ServerTransactionState::addNodeByReadId(uint32_t readId, const QByteArray& guid,
                                                                 const std::shared_ptr<ServerNode>& node)
  {
    // The node's id is read here, at the time of the call; a null node is passed on with id 0
    // instead of being dereferenced.
    return nodeIds.addItemByReadId(readId, guid, node ? node->id() : 0, node);
  }

  NodeIdTable::HolderPtr ServerTransactionState::addNodeByWriteId(uint32_t writeId, const QByteArray& guid,
                                                                  const std::shared_ptr<ServerNode>& node)
  {
    return nodeIds.addItemByWriteId(writeId, guid, node ? node->id() : 0, node);
  }

  std::shared_ptr<ServerNode> ServerTransactionState::nodeByReadId(uint32_t readId) const
  {
    std::shared_ptr<ServerNode> node = nodeIds.itemByReadId(readId);
    if (!node && connection)
      node = connection->nodeIds().itemByReadId(readId);
    // The filter comes after both lookups because the sender's table can still bind a node that an
    // earlier action of this transaction marked as deleted.
    if (node && deletedNodeIds.contains(node->id()))
      return nullptr;
    return node;
  }

  std::shared_ptr<ServerNode> ServerTransactionState::nodeByGuid(const QByteArray& guid, bool includeDeleted) const
  {
    std::shared_ptr<ServerNode> node = nodeIds.nodeByGuid(guid);
    if (!node && connection)
      node = connection->nodeIds().nodeByGuid(guid);
    if (node && !includeDeleted && deletedNodeIds.contains(node->id()))
      return nullptr;
    return node;
  }

  // Deleted nodes are not considered here: an attribute is returned even when its node is marked
  // as deleted, so a caller that cares has to look at the node.
  std::shared_ptr<ServerAttribute> ServerTransactionState::attributeByReadId(uint32_t readId) const
  {
    std::shared_ptr<ServerAttribute> attribute = attributeIds.itemByReadId(readId);
    if (!attribute && connection)
      attribute = connection->attributeIds().itemByReadId(readId);
    return attribute;
  }

  void ServerTransactionState::addIntroducedAttribute(uint32_t readId, std::shared_ptr<ServerAttribute> attribute,
                                                      std::shared_ptr<ServerNode> node)
  {
    if (!attribute || !node)
      return;
    // A second record under the same read id replaces the first.
    introducedAttributes.insert(readId, IntroducedAttribute{std::move(attribute), std::move(node)});
  }

  ServerTransactionState::IntroducedAttribute ServerTransactionState::introducedAttribute(uint32_t readId) const
  {
    return introducedAttributes.value(readId);
  }

  std::shared_ptr<ServerAttribute> ServerTransactionState::introducedAttribute(const ServerNode& node,
                                                                               const QByteArray& name) const
  {
    // The table is keyed by read id, so a search by node and name has to walk all of it. Nodes are
    // compared by address, and the attribute can be dereferenced because addIntroducedAttribute
    // refuses null ones.
    for (auto it = introducedAttributes.cbegin(); it != introducedAttributes.cend(); ++it)
    {
      if (it->node.get() == &node && it->attribute->name() == name)
        return it->attribute;
    }
    return nullptr;
  }

  void ServerTransactionState::setNewRoot(std::shared_ptr<ServerNode> node) { newRoot = std::move(node); }

  void ServerTransactionState::markDeleted(const ServerNode& node) { deletedNodeIds.insert(node.id()); }

  void ServerTransactionState::addNewCanvas(std::shared_ptr<ServerDocument> document, std::shared_ptr<ServerNode> node,
                                            std::shared_ptr<ServerNode> parent)
  {
    newCanvases.push_back(NewCanvas{std::move(document), std::move(node), std::move(parent)});
  }

  // The reference points into the newCanvases vector, so don't keep it across a call of
  // addNewCanvas, which may move the elements.
  const ServerTransactionState::NewCanvas& ServerTransactionState::newCanvas(const ServerNode* node) const
  {
    for (const NewCanvas& canvas : newCanvases)
    {
      if (canvas.node.get() == node)
        return canvas;
    }
    throw NotFoundError("Canvas not found");
  }

  void ServerTransactionState::addNewQuillonAction(std::shared_ptr<ServerNode> node)
  {
    newQuillonActions.push_back(std::move(node));
  }

  void ServerTransactionState::recordCanvas(const std::shared_ptr<ServerNode>& node,
                                            const std::shared_ptr<ServerNode>& parent, const QString& name)
  {
    record(canvasChanges, node, parent, name);
  }

  void ServerTransactionState::recordFolder(const std::shared_ptr<ServerNode>& node,
                                            const std::shared_ptr<ServerNode>& parent, const QString& name)
  {
    record(folderChanges, node, parent, name);
  }

  // The last move recorded for a node wins. The map holds the new parent but not the moved node,
  // whose address serves only as the key.
  void ServerTransactionState::recordMove(const std::shared_ptr<ServerNode>& node,
                                          std::shared_ptr<ServerNode> newParent)
  {
    if (node)
      moves.insert(node.get(), std::move(newParent));
  }

  std::shared_ptr<ServerNode> ServerTransactionState::movedTo(const ServerNode* node) const
  {
    return moves.value(node);
  }

  QString ServerTransactionState::endValue(const QByteArray& key) const
  {
    auto it = endValues.constFind(key);
    return it == endValues.constEnd() ? QString() : it.value();
  }

  void ServerTransactionState::applyReadIds(ServerDocumentConnectionBase& sender) const
  {
    NodeIdTable& nodes = sender.nodeIds();
    for (auto it = nodeIds.byReadId.cbegin(); it != nodeIds.byReadId.cend(); ++it)
    {
      // Guid and id are taken from the node itself, so only the read id comes from this
      // transaction's table.
      const std::shared_ptr<ServerNode>& node = it.value()->item;
      nodes.addItemByReadId(it.key(), node->guid(), node->id(), node);
    }
    AttributeIdTable& attributes = sender.attributeIds();
    for (auto it = attributeIds.byReadId.cbegin(); it != attributeIds.byReadId.cend(); ++it)
      attributes.addItemByReadId(it.key(), it.value()->item->id(), it.value()->item);
  }

  void ServerTransactionState::applyWriteIds(ServerDocumentConnectionBase& validating) const
  {
    // Write ids go to another connection than the read ids above, so the two tables must not be
    // mixed up.
    NodeIdTable& nodes = validating.nodeIds();
    for (auto it = nodeIds.byWriteId.cbegin(); it != nodeIds.byWriteId.cend(); ++it)
    {
      const std::shared_ptr<ServerNode>& node = it.value()->item;
      nodes.addItemByWriteId(it.key(), node->guid(), node->id(), node);
    }
    AttributeIdTable& attributes = validating.attributeIds();
    for (auto it = attributeIds.byWriteId.cbegin(); it != attributeIds.byWriteId.cend(); ++it)
      attributes.addItemByWriteId(it.key(), it.value()->item->id(), it.value()->item);
  }

  void ServerTransactionState::addAfterPerformListener(Listener listener)
  {
    // An empty function would throw when raiseAfterPerform calls it, so it is dropped here.
    if (listener)
      afterPerformEvent.push_back(std::move(listener));
  }

  void ServerTransactionState::raiseAfterPerform()
  {
    if (m_afterPerformRaised)
      return;
    // Set before the loop, so that a listener that raises the event again returns at once instead
    // of starting a nested round.
    m_afterPerformRaised = true;
    // A listener may add listeners; they run in this round too.
    for (size_t i = 0; i < afterPerformEvent.size(); ++i)
    {
      // The copy is needed because a listener that adds another can make the vector reallocate,
      // which would destroy the function while it runs. Looping by index instead of iterator has
      // the same reason.
      Listener listener = afterPerformEvent[i];
      listener(*this);
    }
  }
} // namespace Tandel
