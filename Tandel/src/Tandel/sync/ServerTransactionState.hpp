// Tandel/sync/ServerTransactionState.hpp - the working state of one validated
// transaction end, shared by its actions.
//
// Made by `ServerTransaction::endWithReply` from the sending connection and
// the end message's values. Validation fills it (the items the transaction
// introduces, deletes, moves and renames), `performInTransaction` and
// `forward` read it, and the after-perform listeners run once every action
// has been applied. Since every `validate` runs before any
// `performInTransaction`, an action sees what earlier actions of the same
// transaction prepared only through this state.
#pragma once

#include <Tandel/sync/HolderT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Tandel
{
  class ServerAttribute;
  class ServerDocument;
  class ServerDocumentConnectionBase;
  class ServerNode;

  /// Main thread only. Owned by shared pointers: the transaction until its
  /// reset, a forwarded-transaction record until the verdict, and listeners.
  class ServerTransactionState
  {
  public:
    /// A canvas document made by this transaction.
    struct NewCanvas
    {
      std::shared_ptr<ServerDocument> document;
      std::shared_ptr<ServerNode> node;
      std::shared_ptr<ServerNode> parent;
    };

    /// A canvas or folder that this transaction creates, moves or renames.
    struct NodeChange
    {
      std::shared_ptr<ServerNode> node;
      /// Null: the parent is unchanged.
      std::shared_ptr<ServerNode> parent;
      /// Null: the name is unchanged.
      QString name;
      /// 1 for the first node recorded in its map, then 2, ...; 0 = unset.
      int order = 0;
    };

    /// An attribute that an introduce of this transaction names, with the
    /// node it belongs to. A new attribute of a node that already hangs in
    /// the document joins the node only when the transaction is performed,
    /// so until then it has no host of its own.
    struct IntroducedAttribute
    {
      std::shared_ptr<ServerAttribute> attribute;
      std::shared_ptr<ServerNode> node;
    };

    using Listener = std::function<void(ServerTransactionState& state)>;

    ServerTransactionState(ServerDocumentConnectionBase* connection, QHash<QByteArray, QString> endValues);
    ~ServerTransactionState();
    ServerTransactionState(const ServerTransactionState&) = delete;
    ServerTransactionState& operator=(const ServerTransactionState&) = delete;

    // Bookkeeping that the actions call.
    AttributeIdTable::HolderPtr addAttributeByReadId(uint32_t readId, uint64_t attributeId,
                                                     const std::shared_ptr<ServerAttribute>& attribute);
    AttributeIdTable::HolderPtr addAttributeByWriteId(uint32_t writeId, uint64_t attributeId,
                                                      const std::shared_ptr<ServerAttribute>& attribute);
    NodeIdTable::HolderPtr addNodeByReadId(uint32_t readId, const QByteArray& guid,
                                           const std::shared_ptr<ServerNode>& node);
    NodeIdTable::HolderPtr addNodeByWriteId(uint32_t writeId, const QByteArray& guid,
                                            const std::shared_ptr<ServerNode>& node);
    /// This transaction's tables first, then the sender's; null when unknown
    /// or deleted in this transaction.
    [[nodiscard]] std::shared_ptr<ServerNode> nodeByReadId(uint32_t readId) const;
    /// As `nodeByReadId`; a deleted node only with `includeDeleted`.
    [[nodiscard]] std::shared_ptr<ServerNode> nodeByGuid(const QByteArray& guid, bool includeDeleted = false) const;
    /// This transaction's table first, then the sender's.
    [[nodiscard]] std::shared_ptr<ServerAttribute> attributeByReadId(uint32_t readId) const;
    /// Called by the validation of an introduce: the later actions of this
    /// transaction that name `readId` (a change of the same attribute) find
    /// the attribute before the introduce has been performed, and the
    /// introduce adds this same object when it is performed.
    void addIntroducedAttribute(uint32_t readId, std::shared_ptr<ServerAttribute> attribute,
                                std::shared_ptr<ServerNode> node);
    /// The attribute an introduce of this transaction named under the
    /// sender's `readId`; a null attribute when there is none.
    [[nodiscard]] IntroducedAttribute introducedAttribute(uint32_t readId) const;
    /// The attribute that an introduce of this transaction named on `node`
    /// under `name`, or null; a second introduce of it reuses the object.
    [[nodiscard]] std::shared_ptr<ServerAttribute> introducedAttribute(const ServerNode& node,
                                                                       const QByteArray& name) const;
    void setNewRoot(std::shared_ptr<ServerNode> node);
    void markDeleted(const ServerNode& node);
    [[nodiscard]] bool isDeleted(uint64_t nodeId) const { return deletedNodeIds.contains(nodeId); }
    void addNewCanvas(std::shared_ptr<ServerDocument> document, std::shared_ptr<ServerNode> node,
                      std::shared_ptr<ServerNode> parent);
    /// The record of `node`; NotFoundError "Canvas not found" when there is none.
    [[nodiscard]] const NewCanvas& newCanvas(const ServerNode* node) const;
    void addNewQuillonAction(std::shared_ptr<ServerNode> node);
    /// Finds or adds the node's entry; a null parent or name leaves the
    /// entry's value as it is.
    void recordCanvas(const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>& parent,
                      const QString& name);
    void recordFolder(const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>& parent,
                      const QString& name);
    void recordMove(const std::shared_ptr<ServerNode>& node, std::shared_ptr<ServerNode> newParent);
    /// The parent recorded by `recordMove`, or null.
    [[nodiscard]] std::shared_ptr<ServerNode> movedTo(const ServerNode* node) const;
    void countPermissionChange() { ++permissionChangeCount; }
    [[nodiscard]] bool hasPermissionChanges() const { return permissionChangeCount != 0; }
    /// The end message's text under the key; a null string when absent.
    [[nodiscard]] QString endValue(const QByteArray& key) const;

    /// Forwarded transactions, once accepted: binds the sender's read ids of
    /// the items this transaction introduced in the sender's tables.
    void applyReadIds(ServerDocumentConnectionBase& sender) const;
    /// ... and the write ids under which they were introduced to the
    /// validating client in that connection's tables.
    void applyWriteIds(ServerDocumentConnectionBase& validating) const;

    void addAfterPerformListener(Listener listener);
    /// Runs every listener once, in the order added.
    void raiseAfterPerform();

    // Members, in the order the actions know them.
    std::vector<Listener> afterPerformEvent;
    /// The sending connection.
    ServerDocumentConnectionBase* connection = nullptr;
    std::shared_ptr<ServerNode> newRoot;
    AttributeIdTable attributeIds;
    NodeIdTable nodeIds;
    /// By the sender's read id; filled by `addIntroducedAttribute`.
    QHash<uint32_t, IntroducedAttribute> introducedAttributes;
    QSet<uint64_t> deletedNodeIds;
    std::vector<NewCanvas> newCanvases;
    std::vector<std::shared_ptr<ServerNode>> newQuillonActions;
    int permissionChangeCount = 0;
    QHash<const ServerNode*, NodeChange> canvasChanges;
    QHash<const ServerNode*, NodeChange> folderChanges;
    QHash<QByteArray, QString> endValues;
    QHash<const ServerNode*, std::shared_ptr<ServerNode>> moves;
    /// The depth below their top that the nodes this transaction introduces
    /// will have once it is performed (they hang nowhere until then).
    QHash<const ServerNode*, int> plannedDepths;
    /// Set by an action's validation: the transaction goes to the document's
    /// validating client instead of being performed here.
    bool mustForward = false;

  private:
    bool m_afterPerformRaised = false;
  };
} // namespace Tandel
