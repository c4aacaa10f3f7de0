// The node actions (20 to 24, 26, 27): introducing roots, nodes and transient
// nodes, moving and deleting nodes, and the repeat-host query.
//
// Outside a transaction (and one by one at a plain transaction end) an
// expected failure is a log line, and the client is told the server's view
// where it would otherwise keep a wrong one: a refused introduction gets a
// delete of its guid back, a refused move the node's real parent. Inside a
// validated transaction every refusal throws and the transaction end turns
// it into the response's code; `validate` changes nothing but the state.
//
// A persistent node needs a type that the document's node types declare:
// storage names its tables after node types, and the other clients' views
// are built from the same declarations.
#include <Tandel/sync/actions/ServerActionNodeDeleteByGuid.hpp>
#include <Tandel/sync/actions/ServerActionNodeHostChange.hpp>
#include <Tandel/sync/actions/ServerActionNodeIntroduce.hpp>
#include <Tandel/sync/actions/ServerActionNodeIntroduceClientTransientNode.hpp>
#include <Tandel/sync/actions/ServerActionNodeIntroduceDocumentTransientRoot.hpp>
#include <Tandel/sync/actions/ServerActionNodeIntroduceRoot.hpp>
#include <Tandel/sync/actions/ServerActionNodeRepeatHostQuery.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>
#include <Tandel/sync/actions/ServerActionNodeRules.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <stdexcept>
#include <string>

namespace Tandel
{
  namespace
  {
    /// What the subscribers of a document without a root learn when its
    /// first root is refused.
    const QString RootRefusedText = QStringLiteral("The document's root node was refused");

    constexpr uint32_t IntegerType = Wendrel::WireTypeId::Int32;

    /// The node the message introduces; `hash` is the `guidHash` of its guid.
    std::shared_ptr<ServerNode> makeNode(ServerDocumentConnection& sender, const MessageNodeIntroduce& m, uint64_t hash)
    {
      auto node = std::make_shared<ServerNode>(sender.document().get());
      node->setGuid(m.guid, hash);
      node->setTypeName(m.typeName);
      node->setName(m.name);
      return node;
    }

    std::shared_ptr<ServerNode> makeNode(ServerDocumentConnection& sender, const MessageNodeIntroduce& m)
    {
      return makeNode(sender, m, guidHash(m.guid));
    }

    /// A new root of a "client-state" document remembers which connection
    /// created the document: its creator rules are decided by that.
    void markCreator(ServerDocumentConnection& sender, ServerNode& root)
    {
      const auto document = sender.document();
      if (document && document->documentType() == "client-state")
        root.setMetadata(QStringLiteral("creator_connection_id"), QVariant(uint(sender.connectionId())));
    }

    /// A stored node needs a type that the document's node types declare; a
    /// transient node (memory only) may have an undeclared type. A declared
    /// type must agree with the node on being transient: the other clients'
    /// views are built from the declarations.
    bool hasDeclaredType(const ServerNode& node)
    {
      const ServerNodeTypeDefinition* definition = node.nodeTypeDefinition();
      if (!definition)
        return node.isTransientNode();
      return definition->isTransient() == node.isTransientNode();
    }

    QByteArray undeclaredTypeText(const ServerNode& node, const ServerDocumentConnection& sender)
    {
      const auto document = sender.document();
      const QByteArray documentType = document ? document->documentType() : QByteArray();
      if (!node.nodeTypeDefinition())
        return "Node type \"" + node.typeName() + "\" is not declared by document type \"" + documentType + "\"";
      return "Node type \"" + node.typeName() + "\" of document type \"" + documentType + "\" is " +
             (node.isTransientNode() ? "not transient" : "transient");
    }

    /// The owner rule: when the node's type declares an integer "owner", it
    /// is set to the sending user's id. Returns the attribute, or null.
    std::shared_ptr<ServerAttributeSimple> applyOwnerRule(ServerDocumentConnection& sender, ServerNode& node)
    {
      const ServerNodeTypeDefinition* definition = node.nodeTypeDefinition();
      if (!definition)
        return nullptr;
      const ServerAttributeTypeDefinition* owner = definition->attributeTypeDefinition("owner", IntegerType);
      if (!owner || owner->type != IntegerType)
        return nullptr;
      return node.setIntAttributeValue("owner", int(sender.actingUserId()));
    }

    /// A child of `parent` under the node's name that is not the node itself:
    /// adding the node would silently replace it and its subtree.
    bool nameIsTaken(const std::shared_ptr<ServerNode>& existing, const ServerNode& node,
                     const ServerTransactionState* state = nullptr)
    {
      if (!existing || existing.get() == &node)
        return false;
      return !state || !state->isDeleted(existing->id());
    }
    bool nameIsTaken(const ServerNode& parent, const ServerNode& node, const ServerTransactionState* state = nullptr)
    {
      return nameIsTaken(parent.childNode(node.name()), node, state);
    }

    /// A new node never takes a guid that names a node of the document: the
    /// stores keep one row per guid and the explicit permissions are keyed
    /// by it, so the newcomer would take over the other node's place, rights
    /// and owner. The sender's known nodes are re-mapped before this is asked.
    bool guidIsTaken(const ServerDocument& document, const QByteArray& guid)
    {
      return document.findNodeByGuid(guid) != nullptr;
    }
    bool guidIsTaken(const ServerDocument& document, const QByteArray& guid, uint64_t hash)
    {
      return document.findNodeByGuid(guid, hash) != nullptr;
    }

    /// In the folder tree, explicit entries outlive a deleted node (and the
    /// document's memory of the deletion ends with the process): a node
    /// made under such a guid would be given rights its creator never set.
    bool guidHasPermissionEntries(const ServerDocumentConnection& sender, const ServerDocument& document,
                                  const QByteArray& guid)
    {
      const PermissionManager* manager = sender.permissionManager();
      if (!manager || !document.perNodePermissionChecking())
        return false;
      const AccessControlList entries = manager->permissionOverrides(guid);
      return !entries.users.empty() || !entries.groups.empty();
    }

    const char* const GuidTakenText = "Node guid is taken";

    std::shared_ptr<ServerNode> sharedParentOf(const ServerNode& node)
    {
      ServerNode* parent = node.parent();
      return parent ? parent->shared_from_this() : nullptr;
    }

    /// The checks of an introduced node's own fields that no document allows
    /// to fail: another client would be unable to receive the node.
    bool hasNameAndType(const MessageNodeIntroduce& m) { return !m.name.isEmpty() && !m.typeName.isEmpty(); }

    /// The stores keep a tree to this depth below the root (the root is
    /// depth 0); a deeper node would be lost at the next load.
    constexpr int MaxDepth = JSONStorageDocument::MaxNodeDepth;

    std::string tooDeepText()
    {
      return "it would lie deeper than " + std::to_string(MaxDepth) + " levels below the root";
    }

    /// The depth a node introduced under `parent` gets; within a transaction
    /// a parent the transaction introduces itself counts at its planned depth.
    int depthUnder(const ServerNode* parent, const ServerTransactionState* state = nullptr)
    {
      if (!parent)
        return 0;
      if (state)
      {
        const auto planned = state->plannedDepths.constFind(parent);
        if (planned != state->plannedDepths.constEnd())
          return planned.value() + 1;
      }
      return parent->depth() + 1;
    }
  } // namespace

  // ---------------------------------------------------------------------
  // 20

  ServerActionNodeIntroduceRoot::ServerActionNodeIntroduceRoot()
    : ActionT(MessageNodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT))
  {
  }

  void ServerActionNodeIntroduceRoot::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const MessageNodeIntroduce& m = m_message;
    if (m.guid.isEmpty())
    {
      sender.stopClientAfterError(QStringLiteral("Trying to introduce a root node with empty guid"));
      return;
    }
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (!document)
      return;
    if (const std::shared_ptr<ServerNode>& root = document->rootNode())
    {
      if (root->guid() != m.guid)
        throw std::invalid_argument("ServerActionNodeIntroduceRoot::performDocumentSync # replacing root(!)");
      sender.nodeIds().addItemByReadId(m.nodeId, m.guid, root->id(), root);
      return;
    }

    if (guidIsTaken(*document, m.guid))
    {
      Torvik::Trace::warning("ServerActionNodeIntroduceRoot::performDocumentSync # %u # Root %s refused: a node of "
                             "the document has its guid",
                             sender.connectionId(), m.guid.constData());
      return;
    }
    const std::shared_ptr<ServerNode> node = makeNode(sender, m);
    markCreator(sender, *node);
    if (!sender.isAllowed(MESSAGE_NODE_INTRODUCE_ROOT, node, nullptr))
      return;
    if (!hasDeclaredType(*node))
    {
      Torvik::Trace::warning("ServerActionNodeIntroduceRoot::performDocumentSync # %u # %s", sender.connectionId(),
                             undeclaredTypeText(*node, sender).constData());
      document->rootIntroductionRefused(RootRefusedText);
      return;
    }
    sender.nodeIds().addItemByReadId(m.nodeId, m.guid, node->id(), node);
    const std::shared_ptr<ServerAttributeSimple> owner = applyOwnerRule(sender, *node);
    if (!document->setRootNode(node))
    {
      // A document whose stored tree could not be read keeps it.
      sender.nodeIds().forget(node->id());
      return;
    }
    sender.rootAddedToDocument();
    if (owner)
      sender.attributeSimpleChanged(owner);
  }

  void ServerActionNodeIntroduceRoot::validate(ServerDocumentConnection& sender, ServerTransactionState& state)
  {
    const MessageNodeIntroduce& m = m_message;
    if (m.guid.isEmpty())
      throw std::logic_error("Trying to introduce a root node with empty guid");
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (!document)
      throw std::logic_error("Document not found");
    if (const std::shared_ptr<ServerNode>& root = document->rootNode())
    {
      if (root->guid() != m.guid)
        throw std::invalid_argument("Can't replace document root");
      state.addNodeByReadId(m.nodeId, m.guid, root);
      return;
    }
    // Validated again before it is performed: the node made the first time
    // is checked again, not made twice.
    std::shared_ptr<ServerNode> node = state.nodeIds.itemByReadId(m.nodeId);
    if (!node || node->guid() != m.guid || node != state.newRoot)
    {
      if (guidIsTaken(*document, m.guid))
        throw DuplicateError(GuidTakenText);
      node = makeNode(sender, m);
      markCreator(sender, *node);
    }
    if (!sender.isAllowed(MESSAGE_NODE_INTRODUCE_ROOT, node, nullptr))
      throw PermissionDeniedError("Permission denied");
    if (!hasDeclaredType(*node))
    {
      document->rootIntroductionRefused(RootRefusedText);
      throw std::invalid_argument(undeclaredTypeText(*node, sender).toStdString());
    }
    state.addNodeByReadId(m.nodeId, m.guid, node);
    state.setNewRoot(node);
  }

  void ServerActionNodeIntroduceRoot::performInTransaction(ServerDocumentConnection& sender,
                                                           ServerTransactionState& state)
  {
    validate(sender, state);
    const MessageNodeIntroduce& m = m_message;
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (const std::shared_ptr<ServerNode>& root = document->rootNode())
    {
      sender.nodeIds().addItemByReadId(m.nodeId, m.guid, root->id(), root);
      return;
    }
    const std::shared_ptr<ServerNode> node = state.nodeByReadId(m.nodeId);
    if (!node)
      throw std::logic_error("Root not found");
    const std::shared_ptr<ServerAttributeSimple> owner = applyOwnerRule(sender, *node);
    if (!document->setRootNode(node))
      throw std::runtime_error("Document refused the new root");
    // The client goes on using its id for the root after the transaction.
    sender.nodeIds().addItemByReadId(m.nodeId, m.guid, node->id(), node);
    sender.rootAddedToDocument();
    if (owner)
      sender.attributeSimpleChanged(owner);
  }

  void ServerActionNodeIntroduceRoot::validateForward(ServerDocumentConnection& sender, ServerDocumentConnection&,
                                                      ServerTransactionState& state)
  {
    validate(sender, state);
  }

  void ServerActionNodeIntroduceRoot::forward(ServerDocumentConnection&, ServerDocumentConnection&,
                                              ServerTransactionState&)
  {
  }

  // ---------------------------------------------------------------------
  // 21

  ServerActionNodeIntroduceClientTransientNode::ServerActionNodeIntroduceClientTransientNode()
    : ActionT(MessageNodeIntroduce(MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE))
  {
  }

  void ServerActionNodeIntroduceClientTransientNode::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const MessageNodeIntroduce& m = m_message;
    if (m.guid.isEmpty())
    {
      sender.stopClientAfterError(QStringLiteral("Trying to introduce a transient node with empty guid"));
      return;
    }
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (!document)
      return;
    if (sender.clientTransientRoot())
    {
      Torvik::Trace::error("ServerActionNodeIntroduceClientTransientNode::performDocumentSync # %u # Client already "
                           "has a transient node, %s refused",
                           sender.connectionId(), m.guid.constData());
      return;
    }
    if (!hasNameAndType(m))
    {
      Torvik::Trace::warning("ServerActionNodeIntroduceClientTransientNode::performDocumentSync # %u # Transient node "
                             "%s lacks its name or type",
                             sender.connectionId(), m.guid.constData());
      return;
    }
    // Every client's transient node hangs under the document's transient
    // root by its name: one client must not replace another's.
    document->createTransientRoot();
    if (document->transientRootNode()->childNode(m.name))
    {
      Torvik::Trace::warning("ServerActionNodeIntroduceClientTransientNode::performDocumentSync # %u # Name \"%s\" "
                             "is taken under the transient root",
                             sender.connectionId(), m.name.constData());
      return;
    }
    if (guidIsTaken(*document, m.guid))
    {
      Torvik::Trace::warning("ServerActionNodeIntroduceClientTransientNode::performDocumentSync # %u # Transient node "
                             "%s refused: a node of the document has its guid",
                             sender.connectionId(), m.guid.constData());
      return;
    }
    const std::shared_ptr<ServerNode> node = makeNode(sender, m);
    node->setIsTransientNode(true);
    if (!hasDeclaredType(*node))
    {
      Torvik::Trace::warning("ServerActionNodeIntroduceClientTransientNode::performDocumentSync # %u # %s",
                             sender.connectionId(), undeclaredTypeText(*node, sender).constData());
      return;
    }
    sender.nodeIds().addItemByReadId(m.nodeId, m.guid, node->id(), node);
    sender.setClientTransientRoot(node);
  }

  // ---------------------------------------------------------------------
  // 22

  ServerActionNodeIntroduceDocumentTransientRoot::ServerActionNodeIntroduceDocumentTransientRoot()
    : ActionT(MessageNodeIntroduce(MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT))
  {
  }

  void ServerActionNodeIntroduceDocumentTransientRoot::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const MessageNodeIntroduce& m = m_message;
    if (m.guid.isEmpty())
    {
      sender.stopClientAfterError(QStringLiteral("Trying to introduce a transient root with empty guid"));
      return;
    }
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (!document)
      return;
    document->createTransientRoot();
    const std::shared_ptr<ServerNode>& root = document->transientRootNode();
    sender.nodeIds().addItemByReadId(m.nodeId, m.guid, root->id(), root);
  }

  // ---------------------------------------------------------------------
  // 23

  ServerActionNodeIntroduce::ServerActionNodeIntroduce() : ActionT(MessageNodeIntroduce(MESSAGE_NODE_INTRODUCE)) {}

  void ServerActionNodeIntroduce::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const MessageNodeIntroduce& m = m_message;
    if (m.guid.isEmpty())
    {
      sender.stopClientAfterError(QStringLiteral("Trying to introduce a node with empty guid"));
      return;
    }
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (!document)
      return;
    // Both guid tables take the guid's hash taken once here, and their
    // cache misses are asked for together.
    const uint64_t hash = guidHash(m.guid);
    sender.nodeIds().byGuid.prefetch(hash);
    document->prefetchNodeByGuid(hash);
    if (document->hasNodeBeenDeleted(m.guid))
    {
      sender.sendNodeDeleteByGuid(m.guid);
      return;
    }
    if (const std::shared_ptr<ServerNode> known = sender.nodeIds().nodeByGuid(m.guid, hash))
    {
      if (known->typeName() != m.typeName)
        throw std::logic_error("ServerActionNodeIntroduce::performDocumentSync # type mismatch");
      sender.nodeIds().addItemByReadId(m.nodeId, m.guid, known->id(), known);
      return;
    }
    if (document->perNodePermissionChecking())
    {
      Torvik::Trace::error("ServerActionNodeIntroduce # Tried to create a new node outside a transaction [type: %s]",
                           m.typeName.constData());
      return;
    }
    // A node the client was never given (another client's transient node,
    // one of a type this client cannot hold): its guid is not the client's
    // to use, and the client is told to drop its copy.
    if (guidIsTaken(*document, m.guid, hash))
    {
      Torvik::Trace::warning("ServerActionNodeIntroduce::performDocumentSync # %u # Node %s refused: a node of the "
                             "document has its guid",
                             sender.connectionId(), m.guid.constData());
      sender.sendNodeDeleteByGuid(m.guid);
      return;
    }

    const std::shared_ptr<ServerNode> parent = m.parentId != 0 ? sender.nodeByReadId(m.parentId) : nullptr;
    if (depthUnder(parent.get()) > MaxDepth)
    {
      Torvik::Trace::warning("ServerActionNodeIntroduce::performDocumentSync # %u # Node %s refused: %s",
                             sender.connectionId(), m.guid.constData(), tooDeepText().c_str());
      sender.sendNodeDeleteByGuid(m.guid);
      return;
    }
    const std::shared_ptr<ServerNode> node = makeNode(sender, m, hash);
    if (parent && parent->isTransientNode())
      node->setIsTransientNode(true);
    // The parent's children are walked once: for the name check and for
    // the place the node is added at.
    const ServerNode::ChildPlace place = parent ? parent->childPlace(node->name()) : ServerNode::ChildPlace{};
    if (!hasNameAndType(m) || !hasDeclaredType(*node) || (parent && nameIsTaken(place.child, *node)))
    {
      Torvik::Trace::warning("ServerActionNodeIntroduce::performDocumentSync # %u # Node %s refused: %s",
                             sender.connectionId(), m.guid.constData(),
                             !hasNameAndType(m)        ? "it lacks its name or type"
                             : !hasDeclaredType(*node) ? undeclaredTypeText(*node, sender).constData()
                                                       : "its name is taken under the parent");
      sender.sendNodeDeleteByGuid(m.guid);
      return;
    }
    if (!sender.isAllowed(MESSAGE_NODE_INTRODUCE, node, parent))
    {
      sender.sendNodeDeleteByGuid(m.guid);
      return;
    }
    sender.nodeIds().addItemByReadId(m.nodeId, m.guid, node->id(), node);
    std::shared_ptr<ServerAttributeSimple> owner;
    if (!parent || !parent->isTransientNode())
      owner = applyOwnerRule(sender, *node);
    if (parent)
    {
      parent->addChildNode(node, true, place);
      if (owner)
        sender.attributeSimpleChanged(owner);
    }
    (void)sender.ensureThatNodeIsIntroduced(node, false, false, false);
  }

  void ServerActionNodeIntroduce::validate(ServerDocumentConnection& sender, ServerTransactionState& state)
  {
    const MessageNodeIntroduce& m = m_message;
    if (m.guid.isEmpty())
      throw std::logic_error("Empty GUID");
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (!document)
      throw std::logic_error("Document not found");
    if (document->hasNodeBeenDeleted(m.guid))
      throw std::invalid_argument("Node has been deleted");
    if (const std::shared_ptr<ServerNode> known = state.nodeByGuid(m.guid))
    {
      if (known->typeName() != m.typeName)
        throw std::logic_error("Type mismatch");
      state.addNodeByReadId(m.nodeId, m.guid, known);
      return;
    }
    // Known to the sender, the node was re-mapped above; any other node of
    // the document under this guid (one hidden from the sender, or one this
    // transaction deletes) is not the sender's to take over.
    if (guidIsTaken(*document, m.guid) || guidHasPermissionEntries(sender, *document, m.guid))
      throw DuplicateError(GuidTakenText);

    const std::shared_ptr<ServerNode> parent = m.parentId != 0 ? state.nodeByReadId(m.parentId) : nullptr;
    // A parent the sender names but the server no longer has (deleted by
    // another client, or part of a tree a reload replaced) would leave the
    // node outside the document, answered as applied and then lost.
    if (m.parentId != 0 && !parent)
      throw NotFoundError(QStringLiteral("Parent node %1 not found").arg(m.parentId).toStdString());
    const int depth = depthUnder(parent.get(), &state);
    if (depth > MaxDepth)
      throw std::invalid_argument("Node refused: " + tooDeepText());
    const std::shared_ptr<ServerNode> node = makeNode(sender, m);
    if (parent && parent->isTransientNode())
      node->setIsTransientNode(true);
    if (!hasNameAndType(m))
      throw std::invalid_argument("Node lacks its name or type");
    if (!hasDeclaredType(*node))
      throw std::invalid_argument(undeclaredTypeText(*node, sender).toStdString());
    if (parent && nameIsTaken(*parent, *node, &state))
      throw std::invalid_argument("Node name is taken under the parent");
    NodeRules::checkCreationPlace(parent);
    if (!sender.isAllowed(MESSAGE_NODE_INTRODUCE, node, parent))
      throw PermissionDeniedError("Permission denied");
    NodeRules::applyCreationRules(sender, state, node, parent);
    state.addNodeByReadId(m.nodeId, m.guid, node);
    state.plannedDepths.insert(node.get(), depth);
  }

  void ServerActionNodeIntroduce::performInTransaction(ServerDocumentConnection& sender, ServerTransactionState& state)
  {
    validate(sender, state);
    const MessageNodeIntroduce& m = m_message;
    if (const std::shared_ptr<ServerNode> known = sender.nodeIds().nodeByGuid(m.guid))
    {
      sender.nodeIds().addItemByReadId(m.nodeId, m.guid, known->id(), known);
      return;
    }
    const std::shared_ptr<ServerNode> node = state.nodeByReadId(m.nodeId);
    if (!node)
      throw std::logic_error("Node not found");
    // A forwarded transaction is applied after its verdict arrives; another
    // client may have taken the guid meanwhile.
    if (const std::shared_ptr<ServerDocument> document = sender.document())
    {
      const std::shared_ptr<ServerNode> holder = document->findNodeByGuid(m.guid);
      if (holder && holder != node)
        throw DuplicateError(GuidTakenText);
    }
    const std::shared_ptr<ServerNode> parent = m.parentId != 0 ? sender.nodeByReadId(m.parentId) : nullptr;
    sender.nodeIds().addItemByReadId(m.nodeId, m.guid, node->id(), node);
    if (parent)
      parent->addChildNode(node, true);
    if (node->isCanvasDocument())
      NodeRules::registerCanvasDocument(sender, state, node);
    else if (node->isFolder())
      NodeRules::auditCreateFolder(sender, *node, parent.get());
    (void)sender.ensureThatNodeIsIntroduced(node, false, false, false);
  }

  void ServerActionNodeIntroduce::validateForward(ServerDocumentConnection& sender,
                                                  ServerDocumentConnection& validating, ServerTransactionState& state)
  {
    validate(sender, state);
    std::shared_ptr<ServerNode> node = validating.nodeIds().nodeByGuid(m_message.guid);
    if (!node)
      node = state.nodeByReadId(m_message.nodeId);
    if (!node)
      throw std::logic_error("Node not found");
    if (!validating.isNodeSupportedByClient(node))
      throw std::logic_error("Node is not supported by validating connection");
  }

  void ServerActionNodeIntroduce::forward(ServerDocumentConnection&, ServerDocumentConnection&, ServerTransactionState&)
  {
  }

  // ---------------------------------------------------------------------
  // 24

  void ServerActionNodeHostChange::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const MessageNodeHostChange& m = m_message;
    const std::shared_ptr<ServerNode> newParent = m.newParentId != 0 ? sender.nodeByReadId(m.newParentId) : nullptr;
    const std::shared_ptr<ServerNode> node = sender.nodeByReadId(m.nodeId);
    if (!node)
      throw std::logic_error(QStringLiteral("Node %1 not found").arg(m.nodeId).toStdString());
    const std::shared_ptr<ServerNode> parent = sharedParentOf(*node);
    // A move under the node itself or one of its descendants would make the
    // tree a loop: the client is told where the node really is.
    if (newParent && (newParent == node || newParent->hasAncestor(node.get())))
    {
      Torvik::Trace::warning("ServerActionNodeHostChange::performDocumentSync # %u # Refused to move %s below itself",
                             sender.connectionId(), node->guid().constData());
      if (parent)
        sender.parentChange(node, parent);
      return;
    }
    if (m.newParentId != 0 && !newParent)
    {
      if (!parent)
        throw std::logic_error(QStringLiteral("New parent node %1 not found").arg(m.newParentId).toStdString());
      Torvik::Trace::info("ServerActionNodeHostChange::performDocumentSync # %u # new parent has been lost, "
                          "reparenting to old (%s >>> %s)",
                          sender.connectionId(), parent->name().constData(), node->name().constData());
      sender.parentChange(node, parent);
      return;
    }
    // A move must neither replace a sibling of the same name nor carry a
    // node between the stored and the transient part of the document.
    const bool sameKind = !newParent || newParent->isTransientNode() == node->isTransientNode();
    const bool allowed = sameKind && !(newParent && nameIsTaken(*newParent, *node)) &&
                         sender.isAllowed(MESSAGE_NODE_HOST_CHANGE, node, newParent);
    if (allowed)
    {
      node->changeParentNode(newParent);
      return;
    }
    sender.parentChange(node, parent);
  }

  void ServerActionNodeHostChange::validate(ServerDocumentConnection& sender, ServerTransactionState& state)
  {
    NodeRules::validateMove(sender, state, m_message.nodeId, m_message.newParentId);
  }

  void ServerActionNodeHostChange::performInTransaction(ServerDocumentConnection& sender, ServerTransactionState& state)
  {
    validate(sender, state);
    const MessageNodeHostChange& m = m_message;
    const std::shared_ptr<ServerNode> newParent = m.newParentId != 0 ? sender.nodeByReadId(m.newParentId) : nullptr;
    const std::shared_ptr<ServerNode> node = sender.nodeByReadId(m.nodeId);
    if (!node)
      throw std::logic_error("Node not found");
    const std::shared_ptr<ServerNode> oldParent = sharedParentOf(*node);
    node->changeParentNode(newParent);
    NodeRules::auditMove(sender, *node, oldParent.get(), newParent.get());
  }

  // ---------------------------------------------------------------------
  // 26

  void ServerActionNodeDeleteByGuid::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const QByteArray& guid = m_message.guid;
    const NodeIdTable::HolderPtr holder = sender.nodeIds().holderByGuid(guid);
    if (!holder)
    {
      Torvik::Trace::warning("ServerActionNodeDeleteByGuid::performDocumentSync # no item with guid %s",
                             guid.constData());
      return;
    }
    const std::shared_ptr<ServerNode> node = holder->item;
    if (!node)
      throw std::logic_error("Node not found");
    if (node->isRootNode() || node->isDocumentTransientRootNode())
      throw std::invalid_argument("Cannot delete root node");
    if (!sender.isAllowed(MESSAGE_NODE_DELETE_BY_GUID, node, nullptr))
      return;
    if (ServerNode* parent = node->parent())
      parent->removeChildNode(node->name());
    else
      Torvik::Trace::warning("ServerActionNodeDeleteByGuid::performDocumentSync # node %s lacks parent",
                             guid.constData());
    if (const std::shared_ptr<ServerDocument> document = sender.document())
      document->nodeDeleted(node);
  }

  void ServerActionNodeDeleteByGuid::validate(ServerDocumentConnection& sender, ServerTransactionState& state)
  {
    const std::shared_ptr<ServerNode> node = state.nodeByGuid(m_message.guid, true);
    if (!node)
      throw std::logic_error("Node not found");
    if (node->isRootNode() || node->isDocumentTransientRootNode())
      throw std::invalid_argument("Cannot delete root node");
    if (!node->parent())
      throw std::logic_error("Node doesn't have a parent");
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (document && document->documentType() == "client-state")
      NodeRules::validateCreator(sender, state);
    if (!sender.isAllowed(MESSAGE_NODE_DELETE_BY_GUID, node, nullptr))
      throw PermissionDeniedError("Permission denied");
    NodeRules::validateDeletion(sender, state, node);
  }

  void ServerActionNodeDeleteByGuid::performInTransaction(ServerDocumentConnection& sender,
                                                          ServerTransactionState& state)
  {
    validate(sender, state);
    const std::shared_ptr<ServerNode> node = sender.nodeIds().nodeByGuid(m_message.guid);
    if (!node)
      throw std::logic_error("Node not found");
    const std::shared_ptr<ServerNode> parent = sharedParentOf(*node);
    if (!parent)
      throw std::logic_error("Node doesn't have a parent");
    NodeRules::deleteNodeRecursive(sender, parent, node);
  }

  // ---------------------------------------------------------------------
  // 27

  void ServerActionNodeRepeatHostQuery::performDocumentSync(ServerDocumentConnection& sender)
  {
    MessageNodeRepeatHostReply reply;
    for (const QByteArray& guid : std::as_const(m_message.guids))
    {
      const NodeIdTable::HolderPtr holder = sender.nodeIds().holderByGuid(guid);
      if (!holder || !holder->item)
        continue;
      const ServerNode* parent = holder->item->parent();
      reply.hosts.append({parent ? parent->guid() : QByteArray(), holder->item->guid()});
    }
    if (!reply.hosts.isEmpty())
      sender.sendMessage(reply);
  }
} // namespace Tandel
