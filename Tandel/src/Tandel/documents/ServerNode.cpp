// Tandel/documents/ServerNode.cpp - the nodes of server documents.
#include <Tandel/documents/ServerNode.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/GuidTable.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNodeOperator.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>
#include <Torvik/log/Trace.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Implements the nodes of a document tree: a node owns its children in a map ordered by name
    // and points back to its parent with a plain pointer. Adding a child links it first, then
    // tells the node's operators, then the document, and writes to the storage last, since the
    // storage look-up depends on the finished link. Whether a node is stored depends on its
    // topmost ancestor, which is cached with its depth under a stamp; raising one process-wide
    // counter makes the cached places stale. Walks down a subtree use an explicit stack, so a deep
    // tree does not use up the call stack.
    std::atomic<uint32_t> s_nodeCount{0};
    // Counts the changes after which a cached topmost ancestor or depth may
    // be wrong: a subtree cut from its parent, or a node with children put
    // under a new one. Stamps start at 1, so a new node's 0 is stale.
    std::atomic<uint64_t> s_placeChanges{1};

    // Makes the cached places of the whole process stale in one step, without visiting the moved
    // subtree. The cost is that nodes of other trees renew theirs as well on their next query.
    void placesChanged() { s_placeChanges.fetch_add(1, std::memory_order_relaxed); }

    // Node types are named with "_" in the definition files (and tables).
    // A name without "-" is handed back shared: replacing in place would
    // copy it (an allocation on every look-up of a node's type).
    QByteArray definitionName(const QByteArray& type)
    {
      // For example "canvas-document" is looked up as "canvas_document".
      if (!type.contains('-'))
        return type;
      QByteArray name = type;
      name.replace('-', '_');
      return name;
    }

    // The process-wide registry with the default types, for `toAttrixNode`.
    const Wendrel::TypeRegistry& defaultRegistry()
    {
      // Built on the first call and kept until the process ends; the language makes the
      // initialisation of a local static thread-safe.
      static const Wendrel::TypeRegistry registry;
      return registry;
    }
  } // namespace

  ServerNode::ServerNode(ServerDocument* document)
    : m_guidHash(Tandel::guidHash(m_guid)), m_id(ServerAttribute::generateId())
  {
    // Goes through the setter so that the document's lifetime is recorded along with the pointer.
    setDocument(document);
    ++s_nodeCount;
  }

  void ServerNode::setGuid(const QByteArray& guid) { setGuid(guid, Tandel::guidHash(guid)); }

  // For a caller that has the hash already. It must be the `guidHash` of the same guid; nothing
  // here checks it.
  void ServerNode::setGuid(const QByteArray& guid, uint64_t hash)
  {
    m_guid = guid;
    m_guidHash = hash;
  }

  ServerNode::~ServerNode()
  {
    // Attributes are shared and may outlive the node, so their pointer back to it is cleared. One
    // that has meanwhile been given to another host is left alone.
    for (auto& [name, attribute] : m_attributes)
    {
      if (attribute && attribute->host() == this)
        attribute->setHost(nullptr);
    }
    // Deep trees are torn down with an explicit stack, never by recursion:
    // a node whose last owner is this stack has its children moved here
    // before it goes.
    std::vector<std::shared_ptr<ServerNode>> pending;
    // Children that have other owners live on with this node possibly cached as their topmost
    // ancestor; the raised counter makes them look again.
    if (!m_children.empty())
      placesChanged();
    for (auto& [name, child] : m_children)
    {
      if (child->m_parent == this)
        child->m_parent = nullptr;
      pending.push_back(std::move(child));
    }
    m_children.clear();
    while (!pending.empty())
    {
      std::shared_ptr<ServerNode> node = std::move(pending.back());
      pending.pop_back();
      // Someone else still owns this node, so its subtree stays whole and only this reference
      // goes. With a count of 1 the stack is the last owner and takes over the children, so the
      // node dies childless and its destructor has nothing to descend into.
      if (node.use_count() != 1)
        continue;
      for (auto& [name, child] : node->m_children)
      {
        if (child->m_parent == node.get())
          child->m_parent = nullptr;
        pending.push_back(std::move(child));
      }
      node->m_children.clear();
    }
    --s_nodeCount;
  }

  uint32_t ServerNode::totalNodeCount() { return s_nodeCount.load(); }

  ServerDocument* ServerNode::document() const
  {
    // A document that was shared when it was set is checked for life, and null is returned once it
    // has gone. For one that was not yet shared the plain pointer comes back unchecked, so its
    // owner has to outlive the use.
    if (m_documentShared && m_documentLife.expired())
      return nullptr;
    return m_document;
  }

  void ServerNode::setDocument(ServerDocument* document)
  {
    m_document = document;
    // `weak_from_this` is empty while no shared pointer owns the document, for example inside its
    // constructor. `m_documentShared` records which case holds, because an empty weak pointer and
    // one whose document has died both count as expired.
    m_documentLife = document ? document->weak_from_this() : std::weak_ptr<ServerDocument>();
    m_documentShared = !m_documentLife.expired();
  }

  std::shared_ptr<ServerNode> ServerNode::childNode(const QByteArray& name) const
  {
    const auto it = m_children.find(name);
    return it == m_children.end() ? nullptr : it->second;
  }

  std::shared_ptr<ServerAttribute> ServerNode::childAttribute(const QByteArray& name) const
  {
    return m_attributes.value(name);
  }

  void ServerNode::setIsTransientNode(bool transient)
  {
    // Parent and children carry the same flag, as `addChildNode` gives it to what it links. A node
    // that already has the wanted value therefore needs no walk, and the loop below skips matching
    // children with their subtrees.
    if (m_transient == transient)
      return;
    std::vector<ServerNode*> pending{this};
    while (!pending.empty())
    {
      ServerNode* node = pending.back();
      pending.pop_back();
      node->m_transient = transient;
      for (const auto& [name, child] : node->m_children)
      {
        if (child->m_transient != transient)
          pending.push_back(child.get());
      }
    }
  }

  // Brings the cached topmost ancestor and depth up to date; it is const because they are only a
  // cache. With A above B above C, all stale, a call on C collects C and B, makes A its own top at
  // depth 0, then sets B to 1 and C to 2. If B is current already, only C is renewed.
  void ServerNode::renewPlace() const
  {
    const uint64_t stamp = s_placeChanges.load(std::memory_order_relaxed);
    if (m_placeStamp == stamp)
      return;
    // Up to the first node whose place is current (or the top), then down
    // again, renewing each node from its parent.
    std::vector<const ServerNode*> path;
    const ServerNode* up = this;
    // Stops at the first current node, so repeated queries in an unchanged tree do not climb to
    // the top again.
    while (up->m_placeStamp != stamp && up->m_parent)
    {
      path.push_back(up);
      up = up->m_parent;
    }
    if (up->m_placeStamp != stamp)
    {
      up->m_top = up;
      up->m_depth = 0;
      up->m_placeStamp = stamp;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it)
    {
      const ServerNode* node = *it;
      // Going through the path backwards visits parents before children, so the parent's values
      // read here are already renewed.
      node->m_top = node->m_parent->m_top;
      node->m_depth = node->m_parent->m_depth + 1;
      node->m_placeStamp = stamp;
    }
  }

  const ServerNode* ServerNode::topmost() const
  {
    renewPlace();
    return m_top;
  }

  int ServerNode::depth() const
  {
    renewPlace();
    return m_depth;
  }

  bool ServerNode::isRootNode() const
  {
    const ServerDocument* doc = document();
    return doc && doc->rootNode().get() == this;
  }

  bool ServerNode::isDocumentTransientRootNode() const
  {
    const ServerDocument* doc = document();
    return doc && doc->transientRootNode().get() == this;
  }

  // True when the chain of parents ends at the document's root, or at its transient root for a
  // transient node. A node cut from the tree is its own topmost ancestor, so it gives false
  // although it still has its document.
  bool ServerNode::isAttached() const
  {
    const ServerDocument* doc = document();
    if (!doc)
      return false;
    const ServerNode* top = topmost();
    if (top->m_transient)
      return doc->transientRootNode().get() == top;
    return doc->rootNode().get() == top;
  }

  bool ServerNode::recordPersistentChanges() const
  {
    const ServerDocument* doc = document();
    // Only a document in the autosave state records its changes; in other states, and for
    // transient nodes, nothing is written.
    return !m_transient && doc && doc->documentState() == DocumentStateActiveAutosave;
  }

  std::shared_ptr<DocumentStorage> ServerNode::persistentStorage() const
  {
    if (!recordPersistentChanges())
      return nullptr;
    const ServerDocument* doc = document();
    // A detached subtree has no storage. The cheaper tests of flag and state come first, so the
    // climb to the top is made only when they pass.
    if (doc->rootNode().get() != topmost())
      return nullptr;
    return doc->documentStorage();
  }

  const ServerNodeTypeDefinition* ServerNode::nodeTypeDefinition() const
  {
    const ServerDocument* doc = document();
    const auto types = doc ? doc->nodeTypes() : nullptr;
    return types ? types->findType(definitionName(m_typeName)) : nullptr;
  }

  const ServerAttributeTypeDefinition* ServerNode::attributeTypeDefinition(const QByteArray& attributeName,
                                                                           uint32_t typeId) const
  {
    const ServerDocument* doc = document();
    const auto types = doc ? doc->nodeTypes() : nullptr;
    if (!types)
    {
      Torvik::Trace::error("ServerNode::attributeTypeDefinition # Document lacks type model");
      return nullptr;
    }
    const QByteArray name = definitionName(m_typeName);
    const ServerNodeTypeDefinition* type = types->findType(name);
    if (!type)
    {
      Torvik::Trace::error("ServerNode::attributeTypeDefinition # Document lacks node type \"%s\"", name.constData());
      return nullptr;
    }
    return type->attributeTypeDefinition(attributeName, typeId);
  }

  // Narrows `persistentStorage` by the node's type: a type declared transient is quietly left out,
  // an undeclared one is refused with an error line. A storage that comes back therefore implies
  // that a definition exists.
  std::shared_ptr<DocumentStorage> ServerNode::persistentStorageForNode() const
  {
    auto storage = persistentStorage();
    if (!storage)
      return nullptr;
    const ServerNodeTypeDefinition* definition = nodeTypeDefinition();
    if (definition && definition->isTransient())
      return nullptr;
    if (!definition)
    {
      const ServerDocument* doc = document();
      Torvik::Trace::error("ServerNode::persistentStorageForNode # Node type \"%s\" is not declared by document type "
                           "\"%s\", node %s not stored",
                           m_typeName.constData(), doc ? doc->documentType().constData() : "", m_guid.constData());
      return nullptr;
    }
    return storage;
  }

  std::shared_ptr<DocumentStorage> ServerNode::persistentStorageFor(const ServerAttribute& attribute) const
  {
    if (!attribute.isPersistent())
      return nullptr;
    auto storage = persistentStorageForNode();
    if (!storage)
      return nullptr;
    // The definition can be used without a null check, because `persistentStorageForNode` gives a
    // storage only for a declared node type.
    const ServerAttributeTypeDefinition* definition =
      nodeTypeDefinition()->attributeTypeDefinition(attribute.name(), attribute.type());
    if (!definition)
    {
      Torvik::Trace::error("ServerNode::persistentStorageFor # Attribute \"%s\" of type %u is not declared for node "
                           "type \"%s\", not stored",
                           attribute.name().constData(), attribute.type(), m_typeName.constData());
      return nullptr;
    }
    // Both have to agree before an attribute is stored: the attribute's own flag, tested first,
    // and the declaration in the node type.
    return definition->persistent ? storage : nullptr;
  }

  bool ServerNode::isCanvasDocument() const { return m_typeName == "canvas_document"; }

  bool ServerNode::isFolder() const { return m_typeName == "server_index_folder"; }

  // Looks at proper ancestors only: a node is not its own ancestor, and null is nobody's.
  bool ServerNode::hasAncestor(const ServerNode* node) const
  {
    if (!node)
      return false;
    for (const ServerNode* up = m_parent; up; up = up->m_parent)
    {
      if (up == node)
        return true;
      // A parent chain never loops through a node twice; stop if it does.
      if (up == this)
        return false;
    }
    return false;
  }

  // Looks a name up once for a caller that may add a child under it next. The place holds an
  // iterator into the child map, so it carries the owner, the name and the change count by which
  // `addChildNode` can tell whether it still applies.
  ServerNode::ChildPlace ServerNode::childPlace(const QByteArray& name)
  {
    ChildPlace found{this, name, m_children.lower_bound(name), m_childChanges, nullptr};
    if (found.place != m_children.end() && found.place->first == name)
      found.child = found.place->second;
    return found;
  }

  void ServerNode::addChildNode(std::shared_ptr<ServerNode> child, bool record)
  {
    // The empty place fails the owner test, so the map is searched there.
    addChildNode(std::move(child), record, ChildPlace{});
  }

  // With `record` false the child is linked and the operators are told, but neither the document
  // nor the storage hears of it. A null child, the node itself or a child already below this node
  // is ignored.
  void ServerNode::addChildNode(std::shared_ptr<ServerNode> child, bool record, const ChildPlace& hint)
  {
    if (!child || child.get() == this || child->m_parent == this)
      return;
    // A node under its own subtree would make the tree a loop (only a node
    // with children can be an ancestor, which keeps building chains linear).
    if (!child->m_children.empty() && hasAncestor(child.get()))
    {
      Torvik::Trace::error("ServerNode::addChildNode # Node \"%s\" cannot become a child of its own descendant \"%s\"",
                           child->m_name.constData(), m_name.constData());
      return;
    }
    // A node has one parent at a time, so it leaves the old one first. The shared pointer taken by
    // value keeps it alive between the two.
    if (ServerNode* oldParent = child->m_parent)
      oldParent->removeChildNode(child->m_name);
    // The whole subtree has to change over, attributes included, since each node and attribute
    // keeps a document pointer of its own.
    if (child->m_document != m_document)
    {
      // The subtree moves to this node's document.
      std::vector<ServerNode*> pending{child.get()};
      while (!pending.empty())
      {
        ServerNode* node = pending.back();
        pending.pop_back();
        node->setDocument(m_document);
        for (auto& [name, attribute] : node->m_attributes)
          attribute->setDocument(m_document);
        for (const auto& [name, next] : node->m_children)
          pending.push_back(next.get());
      }
    }
    child->setIsTransientNode(m_transient);
    // One look-up of the ordered map finds the child's place and whether its
    // name is taken (a node under many children pays it on every add); the
    // caller's, when the children have not changed since it looked.
    const bool hinted = hint.owner == this && hint.changes == m_childChanges && hint.name == child->m_name;
    const auto place = hinted ? hint.place : m_children.lower_bound(child->m_name);
    // Raised on each link and unlink, which is what ends the validity of places handed out
    // earlier.
    ++m_childChanges;
    if (place != m_children.end() && place->first == child->m_name)
    {
      if (place->second != child)
        Torvik::Trace::error("ServerNode::addChildNode # Overwriting child node \"%s\"", child->m_name.constData());
      place->second = child;
    }
    else
    {
      // The place is the lower bound of the name, so the map can insert next to it without a
      // second search.
      m_children.emplace_hint(place, child->m_name, child);
    }
    child->m_parent = this;
    if (!child->m_children.empty())
    {
      // Its whole subtree gets a new topmost ancestor.
      placesChanged();
    }
    else
    {
      // A leaf carries its parent's place: no walk to the top.
      renewPlace();
      // The parent was renewed just before, so its stamp is the current one. For a parent at depth
      // 3 the leaf gets depth 4 and the same topmost ancestor, and the process-wide counter stays
      // as it is, which leaves other cached places valid.
      child->m_top = m_top;
      child->m_depth = m_depth + 1;
      child->m_placeStamp = m_placeStamp;
    }
    // A copy, because an operator may add further operators to this node while it is being told.
    const auto hooks = m_operators;
    for (const auto& op : hooks)
      op->childNodeAdded(child);
    if (!record)
      return;
    auto self = shared_from_this();
    if (ServerDocument* doc = document())
      doc->childNodeAdded(self, child);
    // Asked of the child and only after linking: before that the child would be its own topmost
    // ancestor and would get no storage.
    if (const auto storage = child->persistentStorageForNode())
      (void)storage->addNodeToStorage(child, self);
  }

  // Unlinks the child and tells the operators, but neither the document nor the storage; a caller
  // that deletes the node for good has to see to those. An unknown name does nothing.
  void ServerNode::removeChildNode(const QByteArray& name)
  {
    const auto it = m_children.find(name);
    if (it == m_children.end())
      return;
    // This reference keeps the child alive after the map entry is gone, until the operators have
    // been told.
    std::shared_ptr<ServerNode> child = it->second;
    m_children.erase(it);
    ++m_childChanges;
    // A detached child keeps its document; its parent is gone.
    if (child->m_parent == this)
    {
      child->m_parent = nullptr;
      // Needed for a leaf as well: its cached place would otherwise still name the old root, and
      // `isAttached` would go on answering true.
      placesChanged();
    }
    const auto hooks = m_operators;
    for (const auto& op : hooks)
      op->childNodeRemoved(child);
  }

  // Puts the attribute under its own name and replaces one that is there already; the replaced one
  // loses its host unless it is the same object.
  void ServerNode::addChildAttribute(std::shared_ptr<ServerAttribute> attribute, bool record)
  {
    if (!attribute)
      return;
    attribute->setDocument(document());
    attribute->setHost(this);
    // A column the node type declares not persistent is never stored, also
    // not with the rows a store writes for a whole new subtree.
    if (const ServerNodeTypeDefinition* type = nodeTypeDefinition())
    {
      // The flag is only ever lowered here: an attribute that is already marked not persistent
      // stays so, whatever its declaration says.
      const ServerAttributeTypeDefinition* definition =
        type->attributeTypeDefinition(attribute->name(), attribute->type());
      if (definition && !definition->persistent)
        attribute->setPersistent(false);
    }
    const auto it = m_attributes.find(attribute->name());
    if (it != m_attributes.end())
    {
      if (it->second && it->second != attribute && it->second->host() == this)
        it->second->setHost(nullptr);
      it->second = attribute;
    }
    else
    {
      m_attributes.append(attribute->name(), attribute);
    }
    // A subtree under construction ends here: operators, document and storage are told only of
    // attributes on a node that hangs in the document's tree.
    if (!isAttached())
      return;
    const auto hooks = m_operators;
    for (const auto& op : hooks)
      op->childAttributeAdded(attribute);
    if (!record)
      return;
    if (ServerDocument* doc = document())
      doc->childAttributeAdded(shared_from_this(), attribute);
    // Comes last, after host, map entry and document are up to date, and gives null when the
    // attribute or its node is not to be stored.
    if (const auto storage = persistentStorageFor(*attribute))
      (void)storage->setAttribute(attribute);
  }

  void ServerNode::removeChildAttribute(const QByteArray& name)
  {
    const auto it = m_attributes.find(name);
    if (it == m_attributes.end())
      return;
    if (it->second && it->second->host() == this)
      it->second->setHost(nullptr);
    m_attributes.eraseSwapLast(it);
  }

  // Moves the node with its subtree; a null parent detaches it. Moving it below itself is refused
  // before anything has changed.
  void ServerNode::changeParentNode(std::shared_ptr<ServerNode> newParent)
  {
    if (newParent.get() == m_parent)
      return;
    if (newParent && (newParent.get() == this || newParent->hasAncestor(this)))
    {
      Torvik::Trace::error("ServerNode::changeParentNode # Node \"%s\" cannot move below itself", m_name.constData());
      return;
    }
    // Holds the node while it has no parent: the removal below may drop the last other reference
    // to it.
    auto self = shared_from_this();
    if (ServerDocument* doc = document())
      doc->parentChange(self, newParent);
    if (ServerNode* oldParent = m_parent)
      oldParent->removeChildNode(m_name);
    if (newParent)
      newParent->addChildNode(self, false);
    // Asked after the move, so the new place decides. A node that was detached or went into a
    // transient tree gets no storage, and no change of parent is written.
    if (const auto storage = persistentStorageForNode())
      (void)storage->updateParent(self);
  }

  void ServerNode::addOperator(std::shared_ptr<ServerNodeOperator> op)
  {
    m_operators.push_back(op);
    // The operator is in the list before it is told, so `hasOperator` is already true inside the
    // call. The node must be owned by a shared pointer by now, otherwise `shared_from_this`
    // throws.
    op->addedToNode(shared_from_this());
  }

  bool ServerNode::hasOperator(const std::shared_ptr<ServerNodeOperator>& op) const
  {
    return std::find(m_operators.begin(), m_operators.end(), op) != m_operators.end();
  }

  // Gives this node and its whole subtree new guids. Names stay as they are, so the keys of the
  // child maps remain right; the document gets the old id with each node and can replace it in its
  // own records.
  void ServerNode::recreateGuidRecursive()
  {
    std::vector<std::shared_ptr<ServerNode>> pending{shared_from_this()};
    while (!pending.empty())
    {
      std::shared_ptr<ServerNode> node = std::move(pending.back());
      pending.pop_back();
      const QByteArray oldId = node->m_guid;
      node->setGuid(generateUuid());
      if (ServerDocument* doc = node->document())
        doc->nodeGuidRecreated(node, oldId);
      // Children in map order: pushed in reverse so the first pops first.
      for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
        pending.push_back(it->second);
    }
  }

  // Does not count the node itself: with two children, one of which has a child of its own, the
  // result is 3.
  int ServerNode::childNodeCountRecursive() const
  {
    int count = 0;
    std::vector<const ServerNode*> pending{this};
    while (!pending.empty())
    {
      const ServerNode* node = pending.back();
      pending.pop_back();
      for (const auto& [name, child] : node->m_children)
      {
        ++count;
        pending.push_back(child.get());
      }
    }
    return count;
  }

  int ServerNode::attributeCountRecursive() const
  {
    int count = 0;
    std::vector<const ServerNode*> pending{this};
    while (!pending.empty())
    {
      const ServerNode* node = pending.back();
      pending.pop_back();
      // Unlike the count of child nodes, this one includes the starting node's own attributes.
      count += node->m_attributes.size();
      for (const auto& [name, child] : node->m_children)
        pending.push_back(child.get());
    }
    return count;
  }

  void ServerNode::debugDump(int indent) const
  {
    // A negative indent counts as 0. A node at depth 2 is printed behind ". . ", and its
    // attributes one step further in.
    std::vector<std::pair<const ServerNode*, int>> pending{{this, std::max(indent, 0)}};
    while (!pending.empty())
    {
      const auto [node, depth] = pending.back();
      pending.pop_back();
      const QByteArray dots = QByteArray(". ").repeated(depth);
      std::printf("%sNode: %s (%s)\n", dots.constData(), node->m_name.constData(), node->m_typeName.constData());
      for (const auto& [name, attribute] : node->m_attributes)
        std::printf("%s. Attribute: %s\n", dots.constData(), name.constData());
      // Pushed in reverse, so the first child pops first and the output follows the order of the
      // map, each subtree directly below its node.
      for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
        pending.emplace_back(it->second.get(), depth + 1);
    }
    std::fflush(stdout);
  }

  // Copies names, child nodes and simple attributes into a new tree that the caller owns. What
  // cannot be copied is left out, and the rest of the tree is still built.
  std::unique_ptr<Attrix::Node> ServerNode::toAttrixNode() const
  {
    const Wendrel::TypeRegistry& registry = defaultRegistry();
    auto top = std::make_unique<Attrix::Node>();
    // Built with an explicit stack: trees come from clients and files.
    std::vector<std::pair<const ServerNode*, Attrix::Node*>> pending{{this, top.get()}};
    while (!pending.empty())
    {
      const auto [node, target] = pending.back();
      pending.pop_back();
      target->setName(node->m_name);
      for (const auto& [name, child] : node->m_children)
      {
        auto* copy = new Attrix::Node();
        copy->setName(child->m_name);
        // A target that accepts the copy takes it over; a refused one is deleted here, and its
        // subtree is skipped because it is never pushed.
        if (!target->addAttribute(copy))
        {
          delete copy;
          continue;
        }
        pending.emplace_back(child.get(), copy);
      }
      for (const auto& [name, attribute] : node->m_attributes)
      {
        // Attributes that are not simple have no single serialized value to read and are passed
        // over without a log line.
        ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
        if (!simple)
          continue;
        std::unique_ptr<Attrix::Attribute> value(registry.createAttribute(simple->type()));
        const Wendrel::Deserializer reader =
          value ? registry.createDeserializer(simple->type(), value.get()) : Wendrel::Deserializer();
        if (!reader)
        {
          Torvik::Trace::warning(
            "ServerNode::toAttrixNode # Attribute %s has type %u unknown to the registry, left out", name.constData(),
            simple->type());
          continue;
        }
        try
        {
          // An attribute whose value was never set is still added, with the default value of its
          // type.
          if (simple->valueHasBeenSet())
          {
            Wendrel::BundleReaderCore in(simple->serializedValue());
            reader(in);
          }
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::warning("ServerNode::toAttrixNode # Attribute %s does not decode (%s), left out",
                                 name.constData(), e.what());
          continue;
        }
        // Ownership passes only when the target accepts the attribute; after a refusal the unique
        // pointer frees it.
        if (target->addAttribute(name, value.get()))
          (void)value.release();
      }
    }
    return top;
  }

  template <typename T>
  std::optional<T> ServerNode::attributeValue(const QByteArray& name) const
  {
    const std::shared_ptr<ServerAttribute> attribute = childAttribute(name);
    ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
    // A missing attribute and one that is not simple give the same empty result, so a caller
    // cannot tell them apart here.
    if (!simple)
      return std::nullopt;
    return simple->value<T>();
  }

  template <typename T>
  std::shared_ptr<ServerAttributeSimple> ServerNode::setAttributeValue(const QByteArray& name, const T& value)
  {
    // The value travels in a temporary attribute of the matching type, which serves both to update
    // an existing attribute and to create a new one.
    Attrix::AttributeT<T> temporary;
    temporary.setValue(value, Attrix::Attribute::USER);
    const std::shared_ptr<ServerAttribute> existing = childAttribute(name);
    if (existing)
    {
      ServerAttributeSimple* simple = existing->asSimpleAttribute();
      if (!simple)
        throw std::runtime_error("'" + name.toStdString() + "' is not a simple attribute");
      // The existing object is kept and only its value changes, so references to it held elsewhere
      // stay good. The change is marked as the server's own, not a client's.
      simple->setValueFromAttr(temporary, ServerAttribute::ServerClientId);
      return std::static_pointer_cast<ServerAttributeSimple>(existing);
    }
    auto created = ServerAttributeSimple::createAttr(document(), name, temporary);
    // Added with recording, so on an attached node the document is told and the attribute is
    // stored if its type allows.
    addChildAttribute(created, true);
    return created;
  }

  // The template bodies are in this source file, so other sources can link only against the types
  // instantiated here. A further value type needs its own pair of lines.
  template std::optional<QString> ServerNode::attributeValue<QString>(const QByteArray&) const;
  template std::optional<int> ServerNode::attributeValue<int>(const QByteArray&) const;
  template std::optional<int64_t> ServerNode::attributeValue<int64_t>(const QByteArray&) const;
  template std::optional<bool> ServerNode::attributeValue<bool>(const QByteArray&) const;
  template std::shared_ptr<ServerAttributeSimple> ServerNode::setAttributeValue<QString>(const QByteArray&,
                                                                                         const QString&);
  template std::shared_ptr<ServerAttributeSimple> ServerNode::setAttributeValue<int>(const QByteArray&, const int&);
  template std::shared_ptr<ServerAttributeSimple> ServerNode::setAttributeValue<int64_t>(const QByteArray&,
                                                                                         const int64_t&);
  template std::shared_ptr<ServerAttributeSimple> ServerNode::setAttributeValue<bool>(const QByteArray&, const bool&);
} // namespace Tandel
