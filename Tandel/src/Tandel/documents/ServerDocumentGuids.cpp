// Tandel/documents/ServerDocumentGuids.cpp - the document's look-up of its nodes
// by guid.
//
// The stores key a document's rows by node guid and the permission manager
// keys explicit entries by it, so an introduction must never give a second
// node a guid that the document already holds. The look-up is a guid table
// (GuidTable.hpp) from guid to node, built by one walk of the tree on the
// first call after a new root and then kept by the notifications of added,
// moved and re-guided nodes. Entries are not removed when a node leaves the
// tree; each one is checked when it is read instead.
#include <Tandel/documents/ServerDocument.hpp>

#include <Tandel/documents/ServerDocumentPrivate.hpp>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace Tandel
{
  namespace
  {
    using GuidIndex = GuidTable<std::weak_ptr<ServerNode>>;
    /// Entries the index has room for at least once made (64 KiB).
    constexpr size_t MinimumGuidIndex = 1024;

    /// The nodes of the subtrees, tops first.
    std::vector<const ServerNode*> nodesOf(std::initializer_list<const ServerNode*> tops)
    {
      std::vector<const ServerNode*> nodes;
      for (const ServerNode* top : tops)
      {
        if (top)
          nodes.push_back(top);
      }
      // An explicit walk over the list itself: trees from files and peers
      // may be deep.
      for (size_t next = 0; next < nodes.size(); ++next)
      {
        for (const auto& [name, child] : nodes[next]->childNodes())
          nodes.push_back(child.get());
      }
      return nodes;
    }

    void addNodes(GuidIndex& index, const std::vector<const ServerNode*>& nodes)
    {
      index.reserve(index.size() + nodes.size());
      for (const ServerNode* node : nodes)
        index.insert(node->guid(), node->guidHash(), std::const_pointer_cast<ServerNode>(node->shared_from_this()));
    }
  } // namespace

  void ServerDocument::D::indexGuids(const std::shared_ptr<ServerNode>& top) const
  {
    if (!guidIndexBuilt || !top)
      return;
    // A leaf, what nearly every addition is, needs no walk.
    if (top->childNodes().empty())
      guidIndex.insert(top->guid(), top->guidHash(), top);
    else
      addNodes(guidIndex, nodesOf({top.get()}));
  }

  void ServerDocument::D::resetGuidIndex()
  {
    guidIndex.clear();
    guidIndexBuilt = false;
  }

  void ServerDocument::D::guidChanged(const std::shared_ptr<ServerNode>& node, const QByteArray& oldGuid)
  {
    if (!guidIndexBuilt || !node)
      return;
    guidIndex.eraseUnless(oldGuid, guidHash(oldGuid),
                          [&](const std::weak_ptr<ServerNode>& listed) { return listed.lock() != node; });
    guidIndex.insert(node->guid(), node->guidHash(), node);
  }

  std::shared_ptr<ServerNode> ServerDocument::findNodeByGuid(const QByteArray& guid) const
  {
    return findNodeByGuid(guid, guidHash(guid));
  }

  void ServerDocument::prefetchNodeByGuid(uint64_t hash) const
  {
    if (m_d->guidIndexBuilt)
      m_d->guidIndex.prefetch(hash);
  }

  std::shared_ptr<ServerNode> ServerDocument::findNodeByGuid(const QByteArray& guid, uint64_t hash) const
  {
    if (guid.isEmpty())
      return nullptr;
    if (!m_d->guidIndexBuilt)
    {
      // Made with room for twice the document's nodes: a document that
      // grows while it is open does not grow the table step by step (each
      // step moves every entry into new memory).
      m_d->guidIndex.clear();
      m_d->guidIndexBuilt = true;
      const std::vector<const ServerNode*> nodes = nodesOf({m_d->rootNode.get(), m_d->transientRootNode.get()});
      m_d->guidIndex.reserve(std::max<size_t>(2 * nodes.size(), MinimumGuidIndex));
      addNodes(m_d->guidIndex, nodes);
    }
    const std::weak_ptr<ServerNode>* listed = m_d->guidIndex.find(guid, hash);
    if (!listed)
      return nullptr;
    std::shared_ptr<ServerNode> node = listed->lock();
    if (node && node->guid() == guid && node->document() == this && node->isAttached())
      return node;
    // Deleted, detached or re-guided since it was added.
    m_d->guidIndex.erase(guid, hash);
    return nullptr;
  }
} // namespace Tandel
