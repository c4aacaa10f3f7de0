// Tandel/documents/ServerDocumentGuids.cpp - the document's look-up of its nodes
// by guid.
//
// The stores key a document's rows by node guid and the permission manager
// keys explicit entries by it, so an introduction must never give a second
// node a guid that the document already holds. The look-up is a hash from
// guid to node, built by one walk of the tree on the first call after a new
// root and then kept by the notifications of added, moved and re-guided
// nodes. Entries are not removed when a node leaves the tree; each one is
// checked when it is read instead.
#include <Tandel/documents/ServerDocument.hpp>

#include <Tandel/documents/ServerDocumentPrivate.hpp>

#include <vector>

namespace Tandel
{
  namespace
  {
    void addSubtree(QHash<QByteArray, std::weak_ptr<ServerNode>>& index, const std::shared_ptr<ServerNode>& top)
    {
      if (!top)
        return;
      // An explicit stack: trees from files and peers may be deep.
      std::vector<const ServerNode*> pending{top.get()};
      index.insert(top->guid(), top);
      while (!pending.empty())
      {
        const ServerNode* node = pending.back();
        pending.pop_back();
        for (const auto& [name, child] : node->childNodes())
        {
          index.insert(child->guid(), child);
          pending.push_back(child.get());
        }
      }
    }
  } // namespace

  void ServerDocument::D::indexGuids(const std::shared_ptr<ServerNode>& top) const
  {
    if (guidIndexBuilt)
      addSubtree(guidIndex, top);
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
    const auto old = guidIndex.constFind(oldGuid);
    if (old != guidIndex.constEnd() && old.value().lock() == node)
      guidIndex.erase(old);
    guidIndex.insert(node->guid(), node);
  }

  std::shared_ptr<ServerNode> ServerDocument::findNodeByGuid(const QByteArray& guid) const
  {
    if (guid.isEmpty())
      return nullptr;
    if (!m_d->guidIndexBuilt)
    {
      m_d->guidIndex.clear();
      m_d->guidIndexBuilt = true;
      addSubtree(m_d->guidIndex, m_d->rootNode);
      addSubtree(m_d->guidIndex, m_d->transientRootNode);
    }
    const auto it = m_d->guidIndex.constFind(guid);
    if (it == m_d->guidIndex.constEnd())
      return nullptr;
    std::shared_ptr<ServerNode> node = it.value().lock();
    if (node && node->guid() == guid && node->document() == this && node->isAttached())
      return node;
    // Deleted, detached or re-guided since it was added.
    m_d->guidIndex.erase(it);
    return nullptr;
  }
} // namespace Tandel
