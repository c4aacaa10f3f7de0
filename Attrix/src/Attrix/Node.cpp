#include <Attrix/Node.hpp>

#include <Attrix/NodePrivate.hpp>

#include <Torvik/formats/SymbolRegistry.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/text/StringUtils.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QSet>
#include <QtCore/QString>

#include <utility>
#include <vector>

namespace
{
  /// Past this many children a node keeps a name index beside its list. Below
  /// it a walk of the list is as quick as a hash and costs no memory.
  constexpr int indexThreshold = 16;
}

namespace Attrix
{
  Torvik::SymbolRegistry g_symbolRegistry;

  Node::Node() : Attribute(), d(std::make_unique<D>(generateId())) { addAttribute(&d->idAttribute); }

  Node::Node(Node* host, const QByteArray& name) : Attribute(host, name), d(std::make_unique<D>(generateId()))
  {
    addAttribute(&d->idAttribute);
  }

  Node::Node(Node&& other) : Attribute(std::move(other)), sender_(other.sender_), d(std::make_unique<D>(other.id()))
  {
    attributes_.swap(other.attributes_);
    other.d->childIndex.reset();
    other.d->idAttribute.host_ = nullptr;
    for (auto& [name, child] : attributes_)
    {
      if (child == &other.d->idAttribute)
        child = &d->idAttribute;
      child->host_ = this;
    }
    d->idAttribute.host_ = this;
    D::rebuildIndex(*this);
    takeEventState(other);
    d->eventPassingEnabled = other.d->eventPassingEnabled;
    d->nextLinkId.store(other.d->nextLinkId.load());
  }

  Node& Node::operator=(Node&& other)
  {
    if (this == &other)
      return *this;
    Attribute::operator=(std::move(other));
    sender_ = other.sender_;
    // The children of the dropped list are not deleted; they become free
    // attributes rather than keep a host that no longer lists them.
    for (auto& [name, child] : attributes_)
      if (child != &d->idAttribute)
        child->host_ = nullptr;
    attributes_.clear();
    attributes_.swap(other.attributes_);
    // Until the list settles below, look-ups walk it.
    d->childIndex.reset();
    other.d->childIndex.reset();
    // Links towards this node and from it, and its registrations, would
    // otherwise outlive what they describe.
    releaseEventState();
    takeEventState(other);
    d->eventPassingEnabled = other.d->eventPassingEnabled;
    d->nextLinkId.store(other.d->nextLinkId.load());

    other.d->idAttribute.host_ = nullptr;
    d->idAttribute.setValue(other.id(), USER);
    d->idAttribute.setAsDefaults();
    d->idAttribute.name_ = QByteArrayLiteral("id");
    d->idAttribute.host_ = this;
    for (auto& [name, child] : attributes_)
    {
      if (child == &other.d->idAttribute)
        child = &d->idAttribute;
      child->host_ = this;
    }
    D::rebuildIndex(*this);
    return *this;
  }

  Node::~Node()
  {
    // 1. The "id" child leaves the list (its host-change listeners run).
    if (d->idAttribute.host() == this)
      d->idAttribute.removeHost();
    // 2. No new links or registrations; links towards this node are cut.
    setBeingDestroyed();
    // 3. Every target forgets this node as a source.
    {
      std::vector<EventLinkPtr> links;
      Torvik::Guard guard(d->mutex);
      links.swap(d->links);
      for (const EventLinkPtr& link : links)
        if (link->target && link->target != this)
          link->target->eventRemoveSource(this);
    }
    // 4. The children still attached belong to this node; each child's
    // destructor takes it out of the list.
    while (!attributes_.isEmpty())
      delete attributes_.front().second;
  }

  QByteArray Node::type() const { return QByteArrayLiteral("node"); }

  bool Node::isChanged() const
  {
    for (const auto& [name, child] : attributes_)
      if (child->isChanged())
        return true;
    return false;
  }

  Attribute* Node::attribute(const QByteArray& name) const
  {
    const int slash = name.indexOf('/');
    if (slash < 0)
      return D::childByName(*this, name);
    const QByteArray head = name.left(slash);
    const QByteArray rest = name.mid(slash + 1);
    Attribute* base = head == ".." ? static_cast<Attribute*>(host()) : D::childByName(*this, head);
    return base ? base->attribute(rest) : nullptr;
  }

  Attribute* Node::D::childByName(const Node& node, const QByteArray& name)
  {
    if (const NodeChildIndex* index = node.d->childIndex.get())
    {
      auto it = index->byName.constFind(name);
      if (it == index->byName.constEnd())
        return nullptr;
      if (it->count == 1)
        return it->child;
    }
    return node.attributes_.value(name, nullptr);
  }

  void Node::D::appendChild(Node& node, const QByteArray& name, Attribute* child)
  {
    node.attributes_.append(name, child);
    NodeChildIndex* index = node.d->childIndex.get();
    if (!index)
    {
      if (node.attributes_.size() > indexThreshold)
        rebuildIndex(node);
      return;
    }
    NodeChildIndex::Entry& entry = index->byName[name];
    entry.child = ++entry.count == 1 ? child : nullptr;
  }

  void Node::D::removeChild(Node& node, AttributeList::iterator it)
  {
    NodeChildIndex* index = node.d->childIndex.get();
    auto entry = index ? index->byName.find(it->first) : QHash<QByteArray, NodeChildIndex::Entry>::iterator();
    if (index && entry != index->byName.end())
    {
      --entry->count;
      if (entry->count <= 0)
      {
        index->byName.erase(entry);
      }
      else if (entry->count == 1)
      {
        // The one child left under the name is found once, here, so that
        // later look-ups of it are direct again.
        for (const auto& [childName, child] : node.attributes_)
          if (childName == it->first && child != it->second)
            entry->child = child;
      }
    }
    node.attributes_.eraseSwapLast(it);
  }

  void Node::D::rebuildIndex(Node& node)
  {
    if (node.attributes_.size() <= indexThreshold)
    {
      node.d->childIndex.reset();
      return;
    }
    auto index = std::make_unique<NodeChildIndex>();
    index->byName.reserve(node.attributes_.size());
    for (const auto& [name, child] : node.attributes_)
    {
      NodeChildIndex::Entry& entry = index->byName[name];
      entry.child = ++entry.count == 1 ? child : nullptr;
    }
    node.d->childIndex = std::move(index);
  }

  void Node::removeChildPair(AttributeList::iterator it) { D::removeChild(*this, it); }

  void Node::setAsDefaults()
  {
    for (const auto& [name, child] : attributes_)
      child->setAsDefaults();
  }

  bool Node::readElement(const ArchiveElement&) { return false; }

  void Node::attributeAdded(Attribute*) {}

  void Node::attributeRemoved(Attribute*) {}

  bool Node::addAttribute(const QByteArray& name, Attribute* attribute)
  {
    if (attribute == this)
    {
      Torvik::Trace::error("Node::addAttribute # '%s' can't be a child of itself", name.constData());
      return false;
    }
    if (attribute->host_)
      attribute->host_->removeAttribute(attribute, false);
    if (attribute->name_ != name)
      attribute->setName(name);
    D::appendChild(*this, name, attribute);
    attribute->host_ = this;
    attributeAdded_.raise(attribute);
    attributeAdded(attribute);
    attribute->emitHostChange();
    return true;
  }

  bool Node::addAttribute(Attribute* attribute) { return addAttribute(attribute->name(), attribute); }

  void Node::removeAttribute(Attribute* attribute, bool notify)
  {
    auto it = attributes_.findValue(attribute);
    if (it == attributes_.end())
    {
      Torvik::Trace::error("Node::removeAttribute # '%s' is not a child attribute of '%s'.",
                           attribute->name().constData(), name().constData());
      return;
    }
    removeChildPair(it);
    attribute->host_ = nullptr;
    attributeRemoved_.raise(attribute);
    attributeRemoved(attribute);
    if (notify)
      attribute->emitHostChange();
  }


  void Node::attributeRenamed(Attribute* child, const QByteArray& oldName, const QByteArray& newName)
  {
    if (D::childByName(*this, newName))
    {
      Torvik::Trace::error("Node::attributeRenamed # Attribute '%s' already exist", newName.constData());
      return;
    }
    // The pair of the child being renamed, which is not necessarily the first
    // pair carrying the old name when names repeat.
    auto it = attributes_.findValue(child);
    if (it == attributes_.end() || it->first != oldName)
    {
      Torvik::Trace::error("Node::attributeRenamed # No such attribute: %s", oldName.constData());
      return;
    }
    removeChildPair(it);
    D::appendChild(*this, newName, child);
  }

  void Node::clearValues(Layer layer)
  {
    for (const auto& [name, child] : attributes_)
      child->clearValue(layer);
  }

  Node* Node::findDescendantNode(const QByteArray& name)
  {
    QSet<int64_t> visited;
    return findDescendantNode(name, visited);
  }

  Node* Node::findDescendantNode(const QByteArray& name, QSet<int64_t>& visited)
  {
    const int64_t ownId = id();
    if (visited.contains(ownId))
      return nullptr;
    if (this->name() == name)
      return this;
    visited.insert(ownId);
    for (const auto& [childName, child] : attributes_)
    {
      auto* node = dynamic_cast<Node*>(child);
      if (!node)
        continue;
      if (Node* hit = node->findDescendantNode(name, visited))
        return hit;
    }
    return nullptr;
  }

  bool Node::hasAncestor(const Node& node) const
  {
    for (const Node* h = host(); h; h = h->host())
      if (h == &node)
        return true;
    return false;
  }

  void Node::merge(Node&& other)
  {
    if (&other == this)
      return;
    // 1. Children, except the other's "id".
    for (auto& [name, child] : other.attributes_)
    {
      if (child == &other.d->idAttribute)
        continue;
      attributes_.append(name, child);
      child->host_ = this;
    }
    other.attributes_.clear();
    other.d->idAttribute.host_ = nullptr;
    D::rebuildIndex(*this);
    D::rebuildIndex(other);

    // 2. Outgoing links. Their targets count this node as the source now, so
    // that either node's death cuts exactly its links.
    takeOutgoingLinks(other);
    // 3. and 4.
    d->nextLinkId.fetch_add(other.d->nextLinkId.load());
    d->outNames.unite(other.d->outNames);
    d->inNames.unite(other.d->inNames);
    // Links towards `other` and registrations owned by `other` stay with it:
    // they name `other`, and its death removes them.
  }

  void Node::debugDump()
  {
    Torvik::Trace::debug("%s {", name().constData());
    for (const auto& [childName, child] : attributes_)
    {
      if (auto* node = dynamic_cast<Node*>(child))
      {
        node->debugDump();
        continue;
      }
      Torvik::Trace::debug("\t%s = %s", childName.constData(),
                           child->asString(nullptr, CURRENT_VALUE).toUtf8().constData());
    }
    Torvik::Trace::debug("}");
  }

  int64_t Node::id() const { return d->idAttribute.value(); }

  void Node::setId(int64_t id) { d->idAttribute.setValue(id, USER); }

  int64_t Node::generateId()
  {
    static Torvik::Mutex mutex(false);
    static bool seeded = false;
    static int64_t counter = 0;
    Torvik::Guard guard(mutex);
    if (!seeded)
    {
      counter = Torvik::TimeStamp::currentTime().value();
      seeded = true;
    }
    return counter++;
  }

  std::shared_ptr<Node> Node::sharedPtr()
  {
    if (isBeingDestroyed())
      return {};
    std::shared_ptr<Node> current = d->self.load();
    if (current)
      return current;
    // The deleter does nothing: dropping the last reference never deletes
    // the node. Weak references expire once the node drops its own copy.
    std::shared_ptr<Node> fresh(this, [](Node*) {});
    if (d->self.compare_exchange_strong(current, fresh))
      return fresh;
    return current;
  }

  void Node::setBeingDestroyed()
  {
    if (beingDestroyed_.exchange(true))
      return;
    d->self.store(std::shared_ptr<Node>());
    internalRemoveListeners();
  }

  void Node::addListenedAttribute(Attribute* attribute) { d->listened.insert(attribute); }

  void Node::removeListenedAttribute(Attribute* attribute) { d->listened.erase(attribute); }
}
