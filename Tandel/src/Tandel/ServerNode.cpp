// Tandel/ServerNode.cpp - the nodes of server documents.
#include <Tandel/ServerNode.hpp>

#include <Tandel/DocumentStorage.hpp>
#include <Tandel/EngineUtils.hpp>
#include <Tandel/ServerAttribute.hpp>
#include <Tandel/ServerDocument.hpp>
#include <Tandel/ServerNodeOperator.hpp>

#include <Torvik/Trace.hpp>

#include <algorithm>
#include <atomic>

namespace Tandel
{
  namespace
  {
    // Maintains the node tree of a document. addChildNode and addChildAttribute set the links
    // first, then run the node's hooks, and only with `record` go on to the document and the
    // storage. Whether a node is attached or stored is not cached: it is worked out by climbing
    // the parent pointers, so the links must be right before those questions are asked. Walks over
    // a subtree keep their own stack, so depth does not consume the call stack. The counter below
    // is shared by all nodes of the process and is atomic because trees may be built on another
    // thread.
    std::atomic<uint32_t> s_nodeCount{0};
  } // namespace

  ServerNode::ServerNode(ServerDocument* document) : m_id(ServerAttribute::generateId())
  {
    setDocument(document);
    ++s_nodeCount;
  }

  ServerNode::~ServerNode()
  {
    for (auto& [name, attribute] : m_attributes)
    {
      // The attribute may outlive this node or have moved to another host already; only a pointer
      // that still leads here is cleared.
      if (attribute && attribute->host() == this)
        attribute->setHost(nullptr);
    }
    // Deep trees are torn down with an explicit stack, never by recursion:
    // a node whose last owner is this stack has its children moved here
    // before it goes.
    std::vector<std::shared_ptr<ServerNode>> pending;
    for (auto& [name, child] : m_children)
    {
      if (child->m_parent == this)
        child->m_parent = nullptr;
      // Moving leaves a null entry in the map, so the map no longer counts as an owner. The
      // use_count test below depends on that.
      pending.push_back(std::move(child));
    }
    m_children.clear();
    while (!pending.empty())
    {
      std::shared_ptr<ServerNode> node = std::move(pending.back());
      pending.pop_back();
      // Another owner keeps this node, so its subtree stays whole. With A over B over C and B also
      // held elsewhere, destroying A finds a count of 2 for B, and B keeps C.
      if (node.use_count() != 1)
        continue;
      for (auto& [name, child] : node->m_children)
      {
        if (child->m_parent == node.get())
          child->m_parent = nullptr;
        pending.push_back(std::move(child));
      }
      // The node goes out of scope with no children left, so its own destructor has nothing to
      // descend into.
      node->m_children.clear();
    }
    --s_nodeCount;
  }

  uint32_t ServerNode::totalNodeCount()
  {
    return s_nodeCount.load();
  }

  ServerDocument* ServerNode::document() const
  {
    // An expired weak pointer proves the document gone only if it was shared when it was set.
    // Otherwise the plain pointer is returned as it is, and whoever set it must keep the document
    // alive.
    if (m_documentShared && m_documentLife.expired())
      return nullptr;
    return m_document;
  }

  void ServerNode::setDocument(ServerDocument* document)
  {
    m_document = document;
    m_documentLife = document ? document->weak_from_this() : std::weak_ptr<ServerDocument>();
    // weak_from_this is empty for a document that no shared_ptr owns yet; the flag records which
    // of the two cases this was.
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
        // A child that already has the wanted flag is skipped together with everything below it.
        if (child->m_transient != transient)
          pending.push_back(child.get());
      }
    }
  }

  const ServerNode* ServerNode::topmost() const
  {
    const ServerNode* top = this;
    while (top->m_parent)
      top = top->m_parent;
    return top;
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

  // The flag of the topmost node, not of this one, selects which root to compare with. A node
  // without a parent is its own topmost, so a detached subtree gives false.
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
    return !m_transient && doc && doc->documentState() == DocumentStateActiveAutosave;
  }

  std::shared_ptr<DocumentStorage> ServerNode::persistentStorage() const
  {
    if (!recordPersistentChanges())
      return nullptr;
    const ServerDocument* doc = document();
    // Transient nodes were excluded above, so the stored root is the only one to compare with. A
    // detached subtree stops here and is not written.
    if (doc->rootNode().get() != topmost())
      return nullptr;
    return doc->documentStorage();
  }

  // The child is listed under the name it has now, so the name must be set beforehand and stay the
  // same while it is listed: leaving a parent looks it up by that name.
  void ServerNode::addChildNode(std::shared_ptr<ServerNode> child, bool record)
  {
    if (!child || child.get() == this || child->m_parent == this)
      return;
    const auto existing = m_children.find(child->m_name);
    if (existing != m_children.end() && existing->second != child)
      Torvik::Trace::error("ServerNode::addChildNode # Overwriting child node \"%s\"", child->m_name.constData());
    // Has to happen while the child still knows its old parent. The parent's hooks see the removal
    // before this node's hooks see the arrival.
    if (ServerNode* oldParent = child->m_parent)
      oldParent->removeChildNode(child->m_name);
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
    m_children[child->m_name] = child;
    child->m_parent = this;
    // Iterates over a copy, because a hook may add another operator and reallocate the list. One
    // added now is first called for the next change.
    const auto hooks = m_operators;
    for (const auto& op : hooks)
      op->childNodeAdded(child);
    if (!record)
      return;
    // Recorded additions need this node to be owned by a shared_ptr; unrecorded ones return
    // earlier and do not.
    auto self = shared_from_this();
    if (ServerDocument* doc = document())
      doc->childNodeAdded(self, child);
    // Asks the child, which can climb to the root only because its parent was set above. The
    // result is null unless the document autosaves and the child hangs below its stored root.
    if (const auto storage = child->persistentStorage())
      (void)storage->addNodeToStorage(child, self);
  }

  void ServerNode::removeChildNode(const QByteArray& name)
  {
    const auto it = m_children.find(name);
    if (it == m_children.end())
      return;
    // This reference keeps the child alive after the map entry is erased, until the hooks have
    // seen it.
    std::shared_ptr<ServerNode> child = it->second;
    m_children.erase(it);
    // A detached child keeps its document; its parent is gone.
    if (child->m_parent == this)
      child->m_parent = nullptr;
    const auto hooks = m_operators;
    for (const auto& op : hooks)
      op->childNodeRemoved(child);
  }

  void ServerNode::addChildAttribute(std::shared_ptr<ServerAttribute> attribute, bool record)
  {
    if (!attribute)
      return;
    attribute->setDocument(document());
    attribute->setHost(this);
    const auto it = m_attributes.find(attribute->name());
    if (it != m_attributes.end())
    {
      // The replaced attribute may live on elsewhere, so it must not keep pointing to a node that
      // no longer lists it.
      if (it->second && it->second != attribute && it->second->host() == this)
        it->second->setHost(nullptr);
      it->second = attribute;
    }
    else
    {
      m_attributes.append(attribute->name(), attribute);
    }
    // On a detached node the attribute is linked but nobody is told, even with `record`.
    if (!isAttached())
      return;
    const auto hooks = m_operators;
    for (const auto& op : hooks)
      op->childAttributeAdded(attribute);
    if (!record)
      return;
    if (ServerDocument* doc = document())
      doc->childAttributeAdded(shared_from_this(), attribute);
    if (const auto storage = persistentStorage())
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

  void ServerNode::addOperator(std::shared_ptr<ServerNodeOperator> op)
  {
    m_operators.push_back(op);
    // Hands out a shared pointer to this node, so operators cannot be added from the constructor
    // or to a node that no shared_ptr owns.
    op->addedToNode(shared_from_this());
  }

  bool ServerNode::hasOperator(const std::shared_ptr<ServerNodeOperator>& op) const
  {
    return std::find(m_operators.begin(), m_operators.end(), op) != m_operators.end();
  }

  void ServerNode::recreateGuidRecursive()
  {
    std::vector<std::shared_ptr<ServerNode>> pending{shared_from_this()};
    while (!pending.empty())
    {
      std::shared_ptr<ServerNode> node = std::move(pending.back());
      pending.pop_back();
      // The old guid is saved first because the document receives both: the node with its new
      // guid, and the one it replaces.
      const QByteArray oldId = node->m_guid;
      node->m_guid = generateUuid();
      if (ServerDocument* doc = node->document())
        doc->nodeGuidRecreated(node, oldId);
      // Children in map order: pushed in reverse so the first pops first.
      for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
        pending.push_back(it->second);
    }
  }

  // The node itself is not counted: two children, one of them with a child of its own, give 3.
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

  // Includes this node's own attributes, unlike the child count: 2 here and 3 on a child give 5.
  int ServerNode::attributeCountRecursive() const
  {
    int count = 0;
    std::vector<const ServerNode*> pending{this};
    while (!pending.empty())
    {
      const ServerNode* node = pending.back();
      pending.pop_back();
      count += node->m_attributes.size();
      for (const auto& [name, child] : node->m_children)
        pending.push_back(child.get());
    }
    return count;
  }

  // `indent` is the number of ". " pairs, so 2 prints ". . " before the node and one pair more
  // before its attributes.
  void ServerNode::debugDump(int indent) const
  {
    std::vector<std::pair<const ServerNode*, int>> pending{{this, indent}};
    while (!pending.empty())
    {
      const auto [node, depth] = pending.back();
      pending.pop_back();
      const QByteArray dots = QByteArray(". ").repeated(depth);
      Torvik::Trace::info("%sNode: %s (%s) %s", dots.constData(), node->m_name.constData(),
                          node->m_typeName.constData(), node->m_guid.constData());
      for (const auto& [name, attribute] : node->m_attributes)
        Torvik::Trace::info("%s. Attribute: %s", dots.constData(), name.constData());
      // Pushed in reverse so that children print in name order: of a and b, b goes in first, and a
      // comes out with its whole subtree before b.
      for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
        pending.emplace_back(it->second.get(), depth + 1);
    }
  }
} // namespace Tandel
