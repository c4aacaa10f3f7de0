// Tandel/storage/DocumentStorageJSONNodes.cpp - the file store's node and
// attribute operations.
#include <Tandel/storage/DocumentStorageJSONPrivate.hpp>

namespace Tandel
{
  // Nodes and attributes

  DocumentStorage::Done DocumentStorageJSON::addNodeToStorage(NodePtr node, NodePtr host)
  {
    // A missing node is an error, while a transient one below counts as done, since there is
    // nothing to store.
    if (!node)
      return Async::makeFuture<Async::Unit>(std::invalid_argument("No node"));
    const QByteArray documentId = documentIdOf(*node);
    // The node, its attributes, then each child subtree depth first, in the
    // order of the child maps; without recursion.
    std::vector<NodeCopy> copies;
    // Transient nodes are never stored.
    if (node->isTransientNode())
      return Async::makeFuture();
    // Each entry pairs a node with the id of its parent. Without a host the top node gets an empty
    // parent id, as the document's root does.
    std::vector<std::pair<ServerNode*, QByteArray>> stack{{node.get(), host ? host->guid() : QByteArray()}};
    while (!stack.empty())
    {
      // Copied out rather than bound by reference: the pop ends the entry's life, and later pushes
      // may move the stack's memory.
      const auto [current, parentId] = stack.back();
      stack.pop_back();
      NodeCopy copy{current->guid(), current->typeName(), current->name(), parentId, {}};
      for (const auto& [name, attribute] : current->childAttributes())
      {
        // Gives nothing for attributes that are not persistent and for simple ones never set, so
        // these leave no trace in the record.
        if (auto value = copyAttribute(*attribute))
          copy.attributes.push_back(std::move(*value));
      }
      // A parent is copied before its children, so its record exists when addNode enters a child
      // in the parent's list.
      copies.push_back(std::move(copy));
      const auto& children = current->childNodes();
      // Pushed backwards because the stack gives back the last entry first. Children A, B, C are
      // pushed as C, B, A; A is taken next, and its whole subtree is finished before B.
      for (auto it = children.rbegin(); it != children.rend(); ++it)
      {
        // Skipping a transient child also skips everything below it, as its children are never
        // pushed.
        if (!it->second->isTransientNode())
          stack.emplace_back(it->second.get(), current->guid());
      }
    }
    D* d = m_d.get();
    // The whole subtree goes as one task made of copies, so the live nodes may change or vanish
    // before the worker gets to it.
    return m_d->postChange([d, documentId, copies = std::move(copies)] {
      const StoredPtr stored = d->find(documentId);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::addSingleNodeToStorage # No document %s", documentId.constData());
        fail("No document " + documentId);
      }
      // A node that is already stored is logged and keeps its type, name and parent, but its
      // attributes are still overwritten with the copied values.
      for (const NodeCopy& copy : copies)
        d->addSingleNode(*stored, copy);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::updateParent(NodePtr node)
  {
    const QByteArray documentId = documentIdOf(*node);
    const QByteArray nodeId = node->guid();
    // Read now, after the live node has moved; the record still holds the old parent until the
    // task runs. A node without a parent gives an empty id.
    const QByteArray parentId = node->parent() ? node->parent()->guid() : QByteArray();
    D* d = m_d.get();
    return m_d->postChange([d, documentId, nodeId, parentId] {
      // The `true` marks the node as changed, which is what gets the new parent id saved. Both
      // parents are looked up with `false` and stay unmarked.
      const auto record = d->jsonNode(documentId, nodeId, true);
      if (!record)
      {
        Torvik::Trace::error("DocumentStorageJSON::updateParent # No node %s", nodeId.constData());
        fail("No node " + nodeId);
      }
      // Not null here: jsonNode would have returned no record for a missing document.
      const StoredPtr stored = d->find(documentId);
      // Only the moved node's record changes; the child lists of its
      // parents are not stored.
      if (const auto oldParent = stored->findNode(record->parentId, false))
        oldParent->removeChild(nodeId);
      // Only after the removal above, because the old id in the record is the way to the old
      // parent. For a move from P to Q: take the node off P's list, write Q into the record, add
      // it to Q's list.
      record->parentId = parentId;
      if (const auto newParent = stored->findNode(parentId, false))
        newParent->addChild(nodeId);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::deleteNode(NodePtr node)
  {
    const QByteArray documentId = documentIdOf(*node);
    // The id is taken before queueing, so the task does not need the live node, which may be gone
    // by then.
    const QByteArray nodeId = node->guid();
    D* d = m_d.get();
    // A missing document fails the future, but a node that is not found does not. Deleting P with
    // child C removes both; a later delete of C removes 0 records and still succeeds.
    return m_d->postChange([d, documentId, nodeId] {
      const StoredPtr stored = d->find(documentId);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::deleteNode # No document %s", documentId.constData());
        fail("No document " + documentId);
      }
      // The subtree goes with the node; nodes below it that the live model
      // reports afterwards are already gone.
      if (stored->removeSubtree(nodeId) == 0)
        Torvik::Trace::debug("DocumentStorageJSON::deleteNode # No node %s (already removed)", nodeId.constData());
    });
  }

  DocumentStorage::Done DocumentStorageJSON::setDocumentRootNode(DocumentPtr doc, NodePtr root)
  {
    const QByteArray documentId = doc->documentId();
    // A null root and a root with an empty id are treated alike and refused before anything is
    // queued, so the stored root stays as it was.
    const QByteArray rootId = root ? root->guid() : QByteArray();
    if (rootId.isEmpty())
    {
      Torvik::Trace::error("DocumentStorageJSON::setDocumentRootNode # Empty root node id for document %s",
                           documentId.constData());
      return Async::makeFuture<Async::Unit>(std::invalid_argument("Root node id is empty"));
    }
    D* d = m_d.get();
    // Queued with `post` rather than `postChange`, since this one writes to disk. Node changes
    // queued earlier are in the records by then and are saved with it.
    return m_d->post([d, documentId, rootId] {
      const StoredPtr stored = d->find(documentId);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::setDocumentRootNode # No document %s", documentId.constData());
        fail("No document " + documentId);
      }
      stored->setRootNodeId(rootId);
      if (!stored->save())
        fail("Could not save " + documentId);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::setAttribute(std::shared_ptr<ServerAttribute> attribute)
  {
    // The attribute must not be null. The concrete kind decides how the value is stored: as one
    // serialized value, or as joined element bytes with a count.
    if (ServerAttributeSimple* simple = attribute->asSimpleAttribute())
      return setAttributeSimple(*simple);
    if (ServerAttributeVectorContainer* vector = attribute->asVectorContainerAttribute())
      return setAttributeVector(*vector);
    // typeid needs the attribute itself; given the shared pointer, it would name the pointer's
    // type.
    const ServerAttribute& unknown = *attribute;
    Torvik::Trace::error("DocumentStorageJSON::setAttribute # Unknown attribute type %s", typeid(unknown).name());
    return Async::makeFuture<Async::Unit>(std::invalid_argument("Unknown attribute type"));
  }

  DocumentStorage::Done DocumentStorageJSON::setAttributeSimple(ServerAttributeSimple& attribute)
  {
    // Nothing to store is a success, not an error: callers need not test these conditions first.
    if (!attribute.valueHasBeenSet() || !attribute.isPersistent() || !attribute.host())
      return Async::makeFuture();
    const QByteArray documentId = documentIdOf(*attribute.host());
    const QByteArray nodeId = attribute.host()->guid();
    // `vector` is false, so setAttributeTask stores the bytes as a simple value and does not use
    // the count of 0.
    const AttributeCopy copy{attribute.name(), attribute.serializedValue(), 0, false};
    D* d = m_d.get();
    return m_d->postChange(
      [d, documentId, nodeId, copy] { d->setAttributeTask(documentId, nodeId, copy, "setAttributeSimple"); });
  }

  DocumentStorage::Done DocumentStorageJSON::setAttributeVector(ServerAttributeVectorContainer& vector)
  {
    // Unlike a simple attribute, a vector is not asked whether it was ever set: an empty one is
    // stored with a count of 0.
    if (!vector.isPersistent() || !vector.host())
      return Async::makeFuture();
    const QByteArray documentId = documentIdOf(*vector.host());
    const QByteArray nodeId = vector.host()->guid();
    // The count travels with the bytes, as it cannot be worked out from their length when elements
    // vary in size.
    const AttributeCopy copy{vector.name(), vector.values(), vector.size(), true};
    D* d = m_d.get();
    return m_d->postChange(
      [d, documentId, nodeId, copy] { d->setAttributeTask(documentId, nodeId, copy, "setAttributeVector"); });
  }

  // An element change stores the whole vector as the live container holds
  // it: elements of variable size (texts) cannot be found by byte
  // arithmetic, and the stored copy can never drift from the live one.

  DocumentStorage::Done DocumentStorageJSON::attributeVectorElementInsert(ServerAttributeVectorContainer& vector,
                                                                          int index)
  {
    // Expects the element to be in the container already: after an insert that makes 3 elements,
    // indexes 0 to 2 pass and 3 is refused. The index serves only this check, because the whole
    // vector is stored.
    if (index < 0 || uint32_t(index) >= vector.size())
    {
      Torvik::Trace::error("Index out of range in DocumentStorageJSON::attributeVectorElementInsert");
      return Async::makeFuture<Async::Unit>(std::out_of_range("attributeVectorElementInsert"));
    }
    return setAttributeVector(vector);
  }

  DocumentStorage::Done DocumentStorageJSON::attributeVectorElementChange(ServerAttributeVectorContainer& vector,
                                                                          int index)
  {
    if (index < 0 || uint32_t(index) >= vector.size())
    {
      Torvik::Trace::error("Index out of range in DocumentStorageJSON::attributeVectorElementChange");
      return Async::makeFuture<Async::Unit>(std::out_of_range("attributeVectorElementChange"));
    }
    // Persistence and host are checked there, so a valid index on a vector that is not persistent
    // ends as a success with nothing stored.
    return setAttributeVector(vector);
  }

  DocumentStorage::Done DocumentStorageJSON::attributeVectorElementErase(ServerAttributeVectorContainer& vector,
                                                                         int index)
  {
    // Called while the element is still in place: the stored value is the
    // container without it. An index beyond the elements changes nothing.
    if (index < 0 || uint32_t(index) >= vector.size() || !vector.isPersistent() || !vector.host())
      return Async::makeFuture();
    // setAttributeVector cannot be used here, as it would copy the container with the element
    // still in it. With elements e0, e1, e2 and index 1, the loop joins e0 and e2, and the count
    // becomes 2.
    QByteArray bytes;
    for (uint32_t i = 0; i < vector.size(); ++i)
    {
      if (i != uint32_t(index))
        bytes += vector.at(i);
    }
    const QByteArray documentId = documentIdOf(*vector.host());
    const QByteArray nodeId = vector.host()->guid();
    // The subtraction cannot wrap below zero, since a valid index means at least one element.
    // Erasing the last one stores empty bytes with a count of 0.
    const AttributeCopy copy{vector.name(), bytes, uint32_t(vector.size() - 1), true};
    D* d = m_d.get();
    return m_d->postChange(
      [d, documentId, nodeId, copy] { d->setAttributeTask(documentId, nodeId, copy, "attributeVectorElementErase"); });
  }
} // namespace Tandel
