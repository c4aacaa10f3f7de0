// Tandel/documents/ServerNode.hpp - one node of a server document's tree.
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
#include <optional>
#include <vector>

namespace Attrix
{
  class Attribute;
  class Node;
}

namespace Tandel
{
  class DocumentStorage;
  class ServerAttribute;
  class ServerAttributeSimple;
  struct ServerAttributeTypeDefinition;
  class ServerDocument;
  class ServerNodeOperator;
  class ServerNodeTypeDefinition;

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
    /// `guidHash(guid())`, taken when the guid is set: the key of the guid
    /// tables the node is listed in (the document's, its connections').
    [[nodiscard]] uint64_t guidHash() const { return m_guidHash; }
    void setGuid(const QByteArray& guid);
    /// The same with the guid's `guidHash`, for a caller that holds it.
    void setGuid(const QByteArray& guid, uint64_t hash);
    [[nodiscard]] const QByteArray& typeName() const { return m_typeName; }
    /// The same as `typeName`: a type of the document's node-type table.
    [[nodiscard]] const QByteArray& type() const { return m_typeName; }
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

    /// Where a child of a name is listed or would be: what `childPlace`
    /// found, for one `addChildNode` of a child of that name to take
    /// instead of walking the children again while they stay unchanged.
    struct ChildPlace
    {
      /// The node whose children were looked at; null for no place.
      const ServerNode* owner = nullptr;
      QByteArray name;
      Children::iterator place;
      /// The children's change count it was found at.
      uint32_t changes = 0;
      /// The child listed under the name then; null when there was none.
      std::shared_ptr<ServerNode> child;
    };
    [[nodiscard]] ChildPlace childPlace(const QByteArray& name);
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
    /// `persistentStorage()`, but only when the document's node types declare
    /// this node's type, and not as transient: storage names its tables after
    /// node types, so a type the document does not know never reaches it
    /// (logged).
    [[nodiscard]] std::shared_ptr<DocumentStorage> persistentStorageForNode() const;
    /// `persistentStorageForNode()`, but only when the node type also
    /// declares the attribute (name and a comparable value type) as
    /// persistent; storage names its columns after attributes. An undeclared
    /// attribute is logged; a declared not-persistent one is skipped quietly.
    [[nodiscard]] std::shared_ptr<DocumentStorage> persistentStorageFor(const ServerAttribute& attribute) const;

    /// The definition of this node's type in the document's node-type table
    /// (the type with "-" read as "_"); null without a table or for an
    /// undeclared type. Quiet.
    [[nodiscard]] const ServerNodeTypeDefinition* nodeTypeDefinition() const;
    /// The declared definition of the attribute for this node's type when
    /// `typeId` is comparable with it; null otherwise. A document without a
    /// node-type table, or one lacking this node's type, is logged.
    [[nodiscard]] const ServerAttributeTypeDefinition* attributeTypeDefinition(const QByteArray& attributeName,
                                                                               uint32_t typeId) const;
    /// `type` equals "canvas_document" / "server_index_folder".
    [[nodiscard]] bool isCanvasDocument() const;
    [[nodiscard]] bool isFolder() const;
    /// True when `node` is the parent, the parent's parent, and so on; a node
    /// is not its own ancestor.
    [[nodiscard]] bool hasAncestor(const ServerNode* node) const;
    /// How many parents the node has up to its topmost ancestor (0 for a
    /// node without parent). Amortised constant: see `topmost`.
    [[nodiscard]] int depth() const;

    /// Moves `child` here (from its old parent), giving it this node's
    /// document and transient flag. `record` also tells the document and
    /// stores the child. Nothing happens when this node is already its parent.
    void addChildNode(std::shared_ptr<ServerNode> child, bool record);
    /// The same, taking `hint` (from this node's `childPlace` for the
    /// child's name) while the children have not changed since; a place
    /// found at another node is not taken.
    void addChildNode(std::shared_ptr<ServerNode> child, bool record, const ChildPlace& hint);
    /// Detaches the child of that name and tells this node's hooks; neither
    /// the document nor the storage is told.
    void removeChildNode(const QByteArray& name);
    /// Makes this node the attribute's host (an attribute the node type
    /// declares not persistent is marked so); an attribute of the same name
    /// is replaced in its place. When attached: this node's hooks, then with
    /// `record` the document, then the storage (`persistentStorageFor`).
    void addChildAttribute(std::shared_ptr<ServerAttribute> attribute, bool record);
    /// Removes the attribute of that name; tells nobody.
    void removeChildAttribute(const QByteArray& name);
    /// Moves the node under `newParent` (null: only detaches it). Tells the
    /// document first (before anything moves), then detaches it from the old
    /// parent, adds it to the new one without a second notification, and
    /// stores the new parent. Nothing happens when the parent stays.
    void changeParentNode(std::shared_ptr<ServerNode> newParent);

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
    /// Prints the subtree to standard output: "Node: name (type)" lines and
    /// "Attribute: name" lines, each behind one ". " per level.
    void debugDump(int indent) const;
    /// A plain toolkit node tree of this subtree (the caller owns it): each
    /// child node as a child attribute, each simple attribute decoded into a
    /// toolkit attribute of its type (types the default registry does not
    /// know, and values that do not decode, are left out and logged).
    /// Vector attributes are left out.
    [[nodiscard]] std::unique_ptr<Attrix::Node> toAttrixNode() const;

    // Typed values. A getter is empty when there is no attribute of that
    // name, it is not simple, it never had a value, or its bytes do not
    // decode as the asked type. A setter writes on behalf of the server
    // itself (`ServerAttribute::ServerClientId`), so a lock held by a client
    // makes it a silent no-op; an existing attribute that is not simple
    // throws std::runtime_error "'name' is not a simple attribute"; a missing
    // one is created and added with `record` true. Instances exist for
    // QString (text, 35), int (integer, 9), int64_t (bigint, 11) and bool
    // (boolean, 1).
    template <typename T>
    [[nodiscard]] std::optional<T> attributeValue(const QByteArray& name) const;
    template <typename T>
    std::shared_ptr<ServerAttributeSimple> setAttributeValue(const QByteArray& name, const T& value);

    [[nodiscard]] std::optional<QString> stringAttributeValue(const QByteArray& name) const
    {
      return attributeValue<QString>(name);
    }
    [[nodiscard]] std::optional<int> intAttributeValue(const QByteArray& name) const
    {
      return attributeValue<int>(name);
    }
    [[nodiscard]] std::optional<int64_t> int64AttributeValue(const QByteArray& name) const
    {
      return attributeValue<int64_t>(name);
    }
    [[nodiscard]] std::optional<bool> boolAttributeValue(const QByteArray& name) const
    {
      return attributeValue<bool>(name);
    }
    std::shared_ptr<ServerAttributeSimple> setStringAttributeValue(const QByteArray& name, const QString& value)
    {
      return setAttributeValue<QString>(name, value);
    }
    std::shared_ptr<ServerAttributeSimple> setIntAttributeValue(const QByteArray& name, int value)
    {
      return setAttributeValue<int>(name, value);
    }
    std::shared_ptr<ServerAttributeSimple> setInt64AttributeValue(const QByteArray& name, int64_t value)
    {
      return setAttributeValue<int64_t>(name, value);
    }
    std::shared_ptr<ServerAttributeSimple> setBoolAttributeValue(const QByteArray& name, bool value)
    {
      return setAttributeValue<bool>(name, value);
    }

    static uint32_t totalNodeCount();

  private:
    /// The topmost ancestor (the node itself without parent). Each node
    /// caches its topmost ancestor and depth, stamped with the process-wide
    /// count of the changes that cut or join subtrees; a stale stamp is
    /// renewed by one walk up to the nearest node with a current one, which
    /// renews every node on the way. A leaf added under a node with a
    /// current stamp takes its parent's figures, so growing a tree costs
    /// the same at any depth.
    [[nodiscard]] const ServerNode* topmost() const;
    /// Renews the stamps of this node and its ancestors where stale.
    void renewPlace() const;

    QByteArray m_guid;
    uint64_t m_guidHash;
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
    /// Raised by every insertion into and removal from `m_children`: a
    /// `ChildPlace` found before is stale once it differs.
    uint32_t m_childChanges = 0;
    std::vector<std::shared_ptr<ServerNodeOperator>> m_operators;
    QMap<QString, QVariant> m_metadata;
    // The cached place in the tree (see `topmost`).
    mutable const ServerNode* m_top = nullptr;
    mutable int m_depth = 0;
    mutable uint64_t m_placeStamp = 0;
  };
} // namespace Tandel
