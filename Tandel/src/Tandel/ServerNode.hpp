// Tandel/ServerNode.hpp - one node of a server document's tree.
//
// A node owns its child nodes (ordered by name) and its attributes (in
// attribute order); children and attributes point back with plain pointers.
// Structural changes fire the node's hooks, tell the document and, for the
// stored part of an autosaving document, reach the storage.
#pragma once

#include <Attrix/ArrayMap.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Tandel
{
  class DocumentStorage;
  class ServerAttribute;
  class ServerDocument;
  class ServerNodeOperator;

  /// Used on the main thread only, like its document (a store's loader
  /// builds a new tree on its own thread before handing the root over).
  class ServerNode : public std::enable_shared_from_this<ServerNode>
  {
  public:
    using Attributes = Attrix::ArrayMap<QByteArray, std::shared_ptr<ServerAttribute>>;
    using Children = std::map<QByteArray, std::shared_ptr<ServerNode>>;

    /// Empty guid, type and name; a fresh runtime id.
    explicit ServerNode(ServerDocument* document);
    ~ServerNode();
    ServerNode(const ServerNode&) = delete;
    ServerNode& operator=(const ServerNode&) = delete;

    /// Process-wide serial number from `ServerAttribute::generateId`.
    [[nodiscard]] uint64_t id() const { return m_id; }
    /// The node's UUID text: its identity in storage and on the wire.
    [[nodiscard]] const QByteArray& guid() const { return m_guid; }
    void setGuid(const QByteArray& guid) { m_guid = guid; }
    [[nodiscard]] const QByteArray& typeName() const { return m_typeName; }
    void setTypeName(const QByteArray& typeName) { m_typeName = typeName; }
    /// The key under which the parent lists the node.
    [[nodiscard]] const QByteArray& name() const { return m_name; }
    void setName(const QByteArray& name) { m_name = name; }

    /// Null when never set or when the document no longer exists.
    [[nodiscard]] ServerDocument* document() const;
    void setDocument(ServerDocument* document);
    [[nodiscard]] ServerNode* parent() const { return m_parent; }

    /// By name, byte-wise.
    [[nodiscard]] const Children& childNodes() const { return m_children; }
    [[nodiscard]] std::shared_ptr<ServerNode> childNode(const QByteArray& name) const;
    /// In attribute order.
    [[nodiscard]] const Attributes& childAttributes() const { return m_attributes; }
    [[nodiscard]] std::shared_ptr<ServerAttribute> childAttribute(const QByteArray& name) const;

    [[nodiscard]] bool isTransientNode() const { return m_transient; }
    /// Sets the flag on the node and its whole subtree (nothing when equal).
    void setIsTransientNode(bool transient);
    [[nodiscard]] bool isRootNode() const;
    [[nodiscard]] bool isDocumentTransientRootNode() const;
    /// The topmost ancestor is the document's root (or, for a transient top,
    /// the document's transient root).
    [[nodiscard]] bool isAttached() const;
    /// Not transient, and the document is in state active_autosave.
    [[nodiscard]] bool recordPersistentChanges() const;
    /// The document's storage when changes are recorded and the node hangs
    /// below the document root; null otherwise.
    [[nodiscard]] std::shared_ptr<DocumentStorage> persistentStorage() const;

    /// Moves `child` here (from its old parent), giving it this node's
    /// document and transient flag. `record` also tells the document and
    /// stores the child. Nothing happens when this node is already its parent.
    void addChildNode(std::shared_ptr<ServerNode> child, bool record);
    /// Detaches the child of that name and tells this node's hooks; neither
    /// the document nor the storage is told.
    void removeChildNode(const QByteArray& name);
    /// Makes this node the attribute's host; an attribute of the same name is
    /// replaced in its place. When attached: hooks, and with `record` the
    /// document and the storage.
    void addChildAttribute(std::shared_ptr<ServerAttribute> attribute, bool record);
    /// Removes the attribute of that name; tells nobody.
    void removeChildAttribute(const QByteArray& name);

    /// Appends the hook, then calls its `addedToNode`.
    void addOperator(std::shared_ptr<ServerNodeOperator> op);
    [[nodiscard]] bool hasOperator(const std::shared_ptr<ServerNodeOperator>& op) const;

    /// Server-side values, never stored nor sent.
    [[nodiscard]] QVariant metadata(const QString& key) const { return m_metadata.value(key); }
    void setMetadata(const QString& key, const QVariant& value) { m_metadata.insert(key, value); }

    /// New guids for the node and its subtree, each reported to the document.
    void recreateGuidRecursive();

    [[nodiscard]] int childNodeCountRecursive() const;
    [[nodiscard]] int attributeCountRecursive() const;
    void debugDump(int indent) const;

    static uint32_t totalNodeCount();

  private:
    [[nodiscard]] const ServerNode* topmost() const;

    QByteArray m_guid;
    QByteArray m_typeName;
    QByteArray m_name;
    uint64_t m_id;
    ServerDocument* m_document = nullptr;
    std::weak_ptr<ServerDocument> m_documentLife;
    bool m_documentShared = false;
    ServerNode* m_parent = nullptr;
    Attributes m_attributes;
    Children m_children;
    bool m_transient = false;
    std::vector<std::shared_ptr<ServerNodeOperator>> m_operators;
    QMap<QString, QVariant> m_metadata;
  };
} // namespace Tandel
