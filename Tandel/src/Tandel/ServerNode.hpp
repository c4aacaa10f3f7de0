// Tandel/ServerNode.hpp - one node of a server document's tree.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <map>
#include <memory>

namespace Tandel
{
  class ServerAttribute;
  class ServerDocument;

  class ServerNode : public std::enable_shared_from_this<ServerNode>
  {
  public:
    ServerNode(const std::shared_ptr<ServerDocument>& document, const QByteArray& id, const QByteArray& typeName,
               const QByteArray& name);
    ~ServerNode();
    ServerNode(const ServerNode&) = delete;
    ServerNode& operator=(const ServerNode&) = delete;

    [[nodiscard]] const QByteArray& id() const { return m_id; }
    [[nodiscard]] const QByteArray& typeName() const { return m_typeName; }
    [[nodiscard]] const QByteArray& name() const { return m_name; }
    [[nodiscard]] ServerNode* parent() const { return m_parent; }
    [[nodiscard]] std::shared_ptr<ServerDocument> document() const { return m_document.lock(); }

    /// In the order they were added.
    [[nodiscard]] const QList<std::shared_ptr<ServerAttribute>>& attributes() const { return m_attributes; }
    [[nodiscard]] std::shared_ptr<ServerAttribute> attribute(const QByteArray& name) const;
    /// Ordered by id.
    [[nodiscard]] const std::map<QByteArray, std::shared_ptr<ServerNode>>& childNodes() const { return m_children; }

    /// `record` true also writes the attribute to the document's storage.
    void addChildAttribute(std::shared_ptr<ServerAttribute> attribute, bool record);
    /// `record` true also writes the node (and its subtree) to the storage.
    void addChildNode(std::shared_ptr<ServerNode> node, bool record);
    /// Detaches the child; `record` true also deletes it from the storage.
    void removeChildNode(const QByteArray& id, bool record);
    [[nodiscard]] int childNodeCountRecursive() const;
    void debugDump(int indent) const;

  private:
    std::weak_ptr<ServerDocument> m_document;
    QByteArray m_id;
    QByteArray m_typeName;
    QByteArray m_name;
    ServerNode* m_parent = nullptr;
    QList<std::shared_ptr<ServerAttribute>> m_attributes;
    std::map<QByteArray, std::shared_ptr<ServerNode>> m_children;
  };
} // namespace Tandel
