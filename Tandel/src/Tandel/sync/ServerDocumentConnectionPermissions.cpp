// ServerDocumentConnectionPermissions.cpp - what a client may change, what it
// may see, and what its data-model versions understand.
//
// Canvases and the other shared documents know only the view-only rule; the
// folder tree ("server-index"), marker-card action documents
// ("quillon-action") and client states ("client-state") decide per node and
// per attribute, asking the permission manager for the user's rights.
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <QtCore/QString>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnectionPrivate.hpp>

#include <Torvik/log/Trace.hpp>

#include <iterator>
#include <stdexcept>
#include <variant>
#include <vector>

namespace Tandel
{
  namespace
  {
    constexpr int64_t GuestUserId = 100;

    /// A per-node document type that no rule below names: nothing is
    /// allowed rather than everything.
    bool refuseWithoutRules(uint32_t messageType)
    {
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # No per-node rules for message type 0x%x",
                           messageType);
      return false;
    }

    /// The text value of a node's attribute; none when it is missing, not
    /// simple or was never set.
    std::optional<QString> textValue(const ServerNode& node, const QByteArray& name)
    {
      const std::shared_ptr<ServerAttribute> attribute = node.childAttribute(name);
      const ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
      if (!simple || !simple->valueHasBeenSet())
        return std::nullopt;
      return simple->stringValue();
    }

    /// Whether `node` is `entry` or one of its ancestors.
    bool isAtOrAbove(const ServerNode& node, const ServerNode& entry)
    {
      for (const ServerNode* up = &entry; up; up = up->parent())
      {
        if (up == &node)
          return true;
      }
      return false;
    }

    bool isVectorMessage(uint32_t messageType)
    {
      return messageType >= MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL &&
             messageType <= MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED;
    }

    /// The definition of the node's type for a support check; null when the
    /// node is supported whatever the client knows (no type, or a transient
    /// node of a type the document does not define). The texts of what it
    /// throws name `caller`.
    const ServerNodeTypeDefinition* typeForSupportCheck(const ServerDocument& document, const ServerNode& node,
                                                        const char* caller)
    {
      if (node.typeName().isEmpty())
        return nullptr;
      const std::shared_ptr<ServerDocumentNodeTypes> types = document.nodeTypes();
      const ServerNodeTypeDefinition* definition = types ? types->findType(node.typeName()) : nullptr;
      if (!definition)
      {
        if (node.isTransientNode())
          return nullptr;
        throw std::invalid_argument(
          (QByteArray("ServerDocumentConnection::") + caller + " # Didn't find type for " + node.typeName())
            .toStdString());
      }
      if (definition->isTransient() != node.isTransientNode())
        throw std::invalid_argument(
          (QByteArray("ServerDocumentConnection::") + caller + " # transient/normal type error with " + node.typeName())
            .toStdString());
      return definition;
    }

    /// Whether the client announced `module` at `version` or later; a
    /// definition without a module is known to every client.
    bool clientKnowsModule(const ClientConnection* client, const QByteArray& module, uint32_t version)
    {
      if (module.isEmpty())
        return true;
      const std::optional<uint32_t> announced = ClientAccess::migrationVersion(client, module);
      return announced && *announced >= version;
    }

    /// The changes of the folder tree that a right of the user decides.
    enum class IndexRight
    {
      RenameFolder,
      UpdateCanvas,
      UpdateLinkSharing,
      LockPreview,
      UpdatePreview,
      ModifyOther,
      CreateCanvas,
      CreateFolder,
      MoveCanvas,
      MoveCanvasToFolder,
      MoveFolder,
      MoveFolderToFolder,
      DeleteCanvas,
      DeleteFolder,
    };

    /// The node a right is asked on: the node changed (the host of a changed
    /// attribute), or the folder it goes to.
    enum class RightOn
    {
      Subject,
      Destination,
    };

    /// What the refusal's warning names after the user.
    enum class Detail
    {
      Nothing,
      SubjectGuid,
      DestinationGuid,
      SubjectAndDestinationGuids,
      FolderNamesAndGuids,
      TypeAndAttribute,
    };

    /// No right allows the change.
    struct NoRight
    {};

    struct IndexRightRule
    {
      IndexRight change;
      std::variant<NoRight, DocumentAction, FolderAction> right;
      RightOn on;
      /// A node that is not in the tree yet passes: it arrives with its
      /// folder, whose own introduction was checked.
      bool detachedPasses;
      /// The warning of a refusal: the user's id and name, then `detail`.
      const char* warning;
      Detail detail;
    };

    /// One row per change, in the order of `IndexRight`.
    constexpr IndexRightRule s_indexRightRules[] = {
      {IndexRight::RenameFolder, FolderAction::Rename, RightOn::Subject, true,
       "User %d (%s) doesn't have permission to rename a canvas folder %s", Detail::SubjectGuid},
      {IndexRight::UpdateCanvas, DocumentAction::EditContent, RightOn::Subject, false,
       "User %d (%s) doesn't have permission to update canvas", Detail::Nothing},
      {IndexRight::UpdateLinkSharing, DocumentAction::EditSettings, RightOn::Subject, false,
       "User %d (%s) doesn't have permission to update canvas link sharing settings", Detail::Nothing},
      {IndexRight::LockPreview, DocumentAction::EditContent, RightOn::Subject, false,
       "User %d (%s) doesn't have permission to lock canvas_document/preview", Detail::Nothing},
      {IndexRight::UpdatePreview, DocumentAction::EditContent, RightOn::Subject, false,
       "User %d (%s) doesn't have permission to update canvas preview", Detail::Nothing},
      {IndexRight::ModifyOther, NoRight{}, RightOn::Subject, false,
       "User %d (%s) doesn't have permission to modify %s/%s", Detail::TypeAndAttribute},
      {IndexRight::CreateCanvas, FolderAction::CreateCanvas, RightOn::Destination, true,
       "User %d (%s) doesn't have permission to create a canvas in folder %s", Detail::DestinationGuid},
      {IndexRight::CreateFolder, FolderAction::CreateFolder, RightOn::Destination, true,
       "User %d (%s) doesn't have permission to create a folder in folder %s", Detail::DestinationGuid},
      {IndexRight::MoveCanvas, DocumentAction::Move, RightOn::Subject, false,
       "User %d (%s) doesn't have permission to move the canvas node %s", Detail::SubjectGuid},
      {IndexRight::MoveCanvasToFolder, FolderAction::MoveCanvas, RightOn::Destination, false,
       "User %d (%s) doesn't have permission to move the canvas node %s to folder %s",
       Detail::SubjectAndDestinationGuids},
      {IndexRight::MoveFolder, FolderAction::Move, RightOn::Subject, false,
       "User %d (%s) doesn't have permission to move the folder %s", Detail::SubjectGuid},
      {IndexRight::MoveFolderToFolder, FolderAction::MoveFolder, RightOn::Destination, false,
       "User %d (%s) doesn't have permission to move folder %s (%s) to folder %s (%s)", Detail::FolderNamesAndGuids},
      {IndexRight::DeleteCanvas, DocumentAction::Delete, RightOn::Subject, false,
       "User %d (%s) doesn't have permission to delete canvas node %s", Detail::SubjectGuid},
      {IndexRight::DeleteFolder, FolderAction::Delete, RightOn::Subject, false,
       "User %d (%s) doesn't have permission to delete folder %s", Detail::SubjectGuid},
    };

    constexpr bool rulesFollowTheirOrder()
    {
      if (std::size(s_indexRightRules) != size_t(IndexRight::DeleteFolder) + 1)
        return false;
      for (size_t i = 0; i < std::size(s_indexRightRules); ++i)
      {
        if (size_t(s_indexRightRules[i].change) != i)
          return false;
      }
      return true;
    }
    static_assert(rulesFollowTheirOrder(), "one row per change of IndexRight, in its order");

    QByteArray folderName(const ServerNode& node)
    {
      return node.stringAttributeValue("folder-name").value_or(QString()).toUtf8();
    }

    /// Whether the user holds the right that `change` needs; when not, logs
    /// the change's warning. `destination` is non-null for the changes whose
    /// right or warning names it.
    bool holdsIndexRight(IndexRight change, const PermissionManager& permissions, const ActingUser& user,
                         const ServerNode& subject, const ServerNode* destination, const QByteArray& attributeName)
    {
      const IndexRightRule& rule = s_indexRightRules[size_t(change)];
      const ServerNode& target = rule.on == RightOn::Subject ? subject : *destination;
      if (rule.detachedPasses && !target.isAttached())
        return true;
      const auto* documentAction = std::get_if<DocumentAction>(&rule.right);
      if (documentAction && permissions.isAllowed(user, *documentAction, target))
        return true;
      const auto* folderAction = std::get_if<FolderAction>(&rule.right);
      if (folderAction && permissions.isAllowed(user, *folderAction, target))
        return true;
      const int userId = int(user.user.id);
      const QByteArray userName = user.user.fullName.toUtf8();
      switch (rule.detail)
      {
      case Detail::Nothing:
        Torvik::Trace::warning(rule.warning, userId, userName.constData());
        return false;
      case Detail::SubjectGuid:
        Torvik::Trace::warning(rule.warning, userId, userName.constData(), subject.guid().constData());
        return false;
      case Detail::DestinationGuid:
        Torvik::Trace::warning(rule.warning, userId, userName.constData(), destination->guid().constData());
        return false;
      case Detail::SubjectAndDestinationGuids:
        Torvik::Trace::warning(rule.warning, userId, userName.constData(), subject.guid().constData(),
                               destination->guid().constData());
        return false;
      case Detail::FolderNamesAndGuids:
        Torvik::Trace::warning(rule.warning, userId, userName.constData(), folderName(subject).constData(),
                               subject.guid().constData(), folderName(*destination).constData(),
                               destination->guid().constData());
        return false;
      case Detail::TypeAndAttribute:
        Torvik::Trace::warning(rule.warning, userId, userName.constData(), subject.typeName().constData(),
                               attributeName.constData());
        return false;
      }
      // Every detail returns above.
      return false;
    }
  } // namespace

  bool ServerDocumentConnection::isAllowed(uint32_t messageType, const std::shared_ptr<ServerAttribute>& attribute,
                                           const std::shared_ptr<ServerNode>& givenHost)
  {
    std::shared_ptr<ServerNode> host = givenHost;
    if (!host && attribute && attribute->host())
      host = attribute->host()->shared_from_this();
    if (!host || !attribute)
    {
      Torvik::Trace::info("ServerDocumentConnection::isAllowed # Attribute host missing");
      return false;
    }
    const ServerDocument& document = *m_d->document;
    if (m_d->viewOnly)
      return document.documentType() == "zorv-tessary" && host->isTransientNode();
    if (!document.perNodePermissionChecking())
      return true;
    // No per-node rule names the vector messages: they are refused in these
    // documents whatever the user's rights, also without a permission manager.
    if (isVectorMessage(messageType))
    {
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # Vector change of %s refused in a %s document",
                           attribute->name().constData(), document.documentType().constData());
      return false;
    }
    const std::shared_ptr<StorageServer> server = ClientAccess::server(m_d->client);
    if (!server)
    {
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # null server");
      return false;
    }
    if (!m_d->permissionManager)
      return true;
    const QByteArray& type = document.documentType();
    if (type == "quillon-action")
      return messageType == MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE && !host->isAttached();
    if (type == "client-state")
      return true;
    if (type != "server-index")
      return refuseWithoutRules(messageType);
    return isIndexAttributeChangeAllowed(messageType, *attribute, *host);
  }

  bool ServerDocumentConnection::isIndexAttributeChangeAllowed(uint32_t messageType, const ServerAttribute& attribute,
                                                               const ServerNode& host) const
  {
    const QByteArray& nodeType = host.typeName();
    const QByteArray& name = attribute.name();
    const bool canvas = nodeType == "canvas_document";
    const auto holds = [&](IndexRight change) {
      return holdsIndexRight(change, *m_d->permissionManager, m_d->client->actingUser(), host, nullptr, name);
    };
    switch (messageType)
    {
    case MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE:
    case MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID:
    case MESSAGE_ATTRIBUTE_SIMPLE_CHANGE:
      if ((nodeType == "server_index_folder" || nodeType == "server_index") && name == "folder-name")
        return holds(IndexRight::RenameFolder);
      if (canvas && name == "canvas-id")
      {
        Torvik::Trace::error("ServerDocumentConnection::isAllowed # canvas_document/canvas-id can't be modified");
        return false;
      }
      if (canvas && (name == "preview" || name == "canvas-name" || name == "initial-main-password" ||
                     name == "initial-access-password"))
        return holds(IndexRight::UpdateCanvas);
      if (canvas && name == "link-permission")
        return holds(IndexRight::UpdateLinkSharing);
      return holds(IndexRight::ModifyOther);
    case MESSAGE_ATTRIBUTE_LOCK:
    case MESSAGE_ATTRIBUTE_UNLOCK:
      if (canvas && name == "preview")
        return holds(IndexRight::LockPreview);
      Torvik::Trace::info("ServerDocumentConnection::isAllowed # Can't lock %s", name.constData());
      return false;
    case MESSAGE_ASSET_SET:
      return canvas && name == "preview" && holds(IndexRight::UpdatePreview);
    default:
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # Unexpected message type: 0x%x", messageType);
      return false;
    }
  }

  bool ServerDocumentConnection::isAllowed(uint32_t messageType, const std::shared_ptr<ServerNode>& node,
                                           const std::shared_ptr<ServerNode>& newHost)
  {
    if (!node)
      return false;
    const ServerDocument& document = *m_d->document;
    if (m_d->viewOnly)
    {
      // A node being introduced takes its transient flag from the parent it
      // is introduced under, which it has not joined yet.
      const bool transient =
        node->isTransientNode() || (messageType == MESSAGE_NODE_INTRODUCE && newHost && newHost->isTransientNode());
      return document.documentType() == "zorv-tessary" && transient;
    }
    if (!document.perNodePermissionChecking())
      return true;
    const std::shared_ptr<StorageServer> server = ClientAccess::server(m_d->client);
    if (!server)
    {
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # null server");
      return false;
    }
    if (!m_d->permissionManager)
      return true;
    if (document.documentType() == "quillon-action")
      return isActionNodeChangeAllowed(messageType, *node, newHost.get(), *server);
    if (document.documentType() == "client-state")
      return true;
    if (document.documentType() != "server-index")
      return refuseWithoutRules(messageType);
    return isIndexNodeChangeAllowed(messageType, *node, newHost.get());
  }

  bool ServerDocumentConnection::isActionNodeChangeAllowed(uint32_t messageType, const ServerNode& node,
                                                           const ServerNode* host, StorageServer& server) const
  {
    switch (messageType)
    {
    case MESSAGE_NODE_INTRODUCE_ROOT:
    case MESSAGE_NODE_HOST_CHANGE:
      return false;
    case MESSAGE_NODE_INTRODUCE:
      return host != nullptr;
    case MESSAGE_NODE_DELETE_BY_GUID:
    {
      // Deleting a marker-card action needs the edit right on the canvas it
      // targets; a target that is not loaded decides nothing.
      const std::optional<QString> target = textValue(node, "target");
      if (!target)
        return false;
      const std::shared_ptr<ServerDocuments> documents = server.documents();
      const std::shared_ptr<ServerDocument> targetDocument =
        documents ? documents->findDocumentById(target->toUtf8()) : nullptr;
      if (!targetDocument)
        return true;
      return m_d->permissionManager->isAllowed(m_d->client->actingUser(), DocumentAction::EditContent, *targetDocument);
    }
    default:
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # Unexpected message type: 0x%x", messageType);
      return false;
    }
  }

  bool ServerDocumentConnection::isIndexNodeChangeAllowed(uint32_t messageType, const ServerNode& node,
                                                          const ServerNode* host) const
  {
    const QByteArray& nodeType = node.typeName();
    const bool canvas = nodeType == "canvas_document";
    const bool folder = nodeType == "server_index_folder";
    const auto isFolderOrIndex = [](const ServerNode& candidate) {
      return candidate.typeName() == "server_index_folder" || candidate.typeName() == "server_index";
    };
    const auto holds = [&](IndexRight change) {
      return holdsIndexRight(change, *m_d->permissionManager, m_d->client->actingUser(), node, host, QByteArray());
    };
    switch (messageType)
    {
    case MESSAGE_NODE_INTRODUCE_ROOT:
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # User tried to (re)create %s root",
                           m_d->document->documentType().constData());
      return false;
    case MESSAGE_NODE_INTRODUCE:
      if (!host)
        return true;
      if (!isFolderOrIndex(*host))
      {
        Torvik::Trace::error(
          "ServerDocumentConnection::isAllowed # MESSAGE_NODE_INTRODUCE - unexpected host node type %s",
          host->typeName().constData());
        return false;
      }
      if (canvas)
        return holds(IndexRight::CreateCanvas);
      if (folder)
        return holds(IndexRight::CreateFolder);
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # MESSAGE_NODE_INTRODUCE - unexpected nodes type %s",
                           nodeType.constData());
      return false;
    case MESSAGE_NODE_HOST_CHANGE:
      if (!host)
      {
        Torvik::Trace::error("ServerDocumentConnection::isAllowed # User tried to detach node");
        return false;
      }
      if (!isFolderOrIndex(*host))
      {
        Torvik::Trace::error(
          "ServerDocumentConnection::isAllowed # MESSAGE_NODE_HOST_CHANGE - unexpected host node type %s",
          host->typeName().constData());
        return false;
      }
      // The right on the node moved is asked first; its refusal is the one logged.
      if (canvas)
        return holds(IndexRight::MoveCanvas) && holds(IndexRight::MoveCanvasToFolder);
      if (folder)
        return holds(IndexRight::MoveFolder) && holds(IndexRight::MoveFolderToFolder);
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # MESSAGE_NODE_HOST_CHANGE - unexpected nodes type %s",
                           nodeType.constData());
      return false;
    case MESSAGE_NODE_DELETE_BY_GUID:
      if (canvas)
        return holds(IndexRight::DeleteCanvas);
      if (folder)
        return holds(IndexRight::DeleteFolder);
      Torvik::Trace::error(
        "ServerDocumentConnection::isAllowed # MESSAGE_NODE_DELETE_BY_GUID - unexpected nodes type %s",
        nodeType.constData());
      return false;
    default:
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # Unexpected message type: 0x%x", messageType);
      return false;
    }
  }

  bool ServerDocumentConnection::isNodeVisibleToClient(const std::shared_ptr<ServerNode>& node) const
  {
    if (!node)
      return false;
    if (node->isTransientNode())
      return true;
    if (m_d->document->documentType() != "server-index")
      return true;
    if (!ClientAccess::server(m_d->client))
    {
      Torvik::Trace::error("ServerDocumentConnection::isNodeVisibleToClient # null server");
      return false;
    }
    if (!m_d->permissionManager)
      return true;
    return m_d->client && m_d->permissionManager->isNodeVisibleToUser(m_d->client->actingUser(), *node);
  }

  bool ServerDocumentConnection::isAttributeVisibleToClient(const std::shared_ptr<ServerAttribute>& attribute) const
  {
    if (!attribute)
      return false;
    const QByteArray& type = m_d->document->documentType();
    const ServerNode* host = attribute->host();
    if (type == "server-index" && attribute->name() == "email" && host && host->isTransientNode() &&
        host->typeName() == "user")
      return ClientAccess::userId(m_d->client) != GuestUserId;
    if (type != "client-state" || attribute->name() != "canvas-id")
      return true;
    const std::shared_ptr<StorageServer> server = ClientAccess::server(m_d->client);
    if (!server)
    {
      Torvik::Trace::error("ServerDocumentConnection::isAttributeVisibleToClient # null server");
      return false;
    }
    if (!m_d->permissionManager)
      return false;
    const ServerAttributeSimple* simple = attribute->asSimpleAttribute();
    if (!simple)
    {
      Torvik::Trace::error("ServerDocumentConnection::isAttributeVisibleToClient # wrong type for canvas-id attribute");
      return false;
    }
    // A client state names a canvas by its id: the client learns the id only
    // while its user may see the canvas's entry in the folder tree. A hidden
    // one is remembered under the entry, so that a later share shows it.
    const std::optional<QString> canvasId =
      simple->valueHasBeenSet() ? simple->stringValue() : std::optional<QString>();
    if (!canvasId)
      return false;
    ServerIndex* const index = server->serverIndex();
    const std::shared_ptr<ServerNode> entry = index ? index->findNodeForCanvas(canvasId->toUtf8()) : nullptr;
    if (!entry)
      return false;
    D::CanvasReferences& references = m_d->canvasReferences[entry->id()];
    references.entry = entry;
    references.attributes.insert(attribute);
    return m_d->client && m_d->permissionManager->isNodeVisibleToUser(m_d->client->actingUser(), *entry);
  }

  bool ServerDocumentConnection::isNodeSupportedByClient(const std::shared_ptr<ServerNode>& node) const
  {
    if (!node)
      return true;
    const ServerNodeTypeDefinition* definition = typeForSupportCheck(*m_d->document, *node, "isNodeSupportedByClient");
    return !definition || clientKnowsModule(m_d->client, definition->module(), definition->version());
  }

  bool ServerDocumentConnection::isAttributeSupportedByClient(const std::shared_ptr<ServerNode>& host,
                                                              const std::shared_ptr<ServerAttribute>& attribute) const
  {
    if (!host || !attribute)
      return false;
    const ServerNodeTypeDefinition* definition =
      typeForSupportCheck(*m_d->document, *host, "isAttributeSupportedByClient");
    if (!definition)
      return true;
    // The attribute's own definition decides, not its node type's.
    const int index = definition->indexOfAttribute(attribute->name());
    if (index < 0)
      return false;
    const ServerAttributeTypeDefinition& column = definition->attribute(index);
    return clientKnowsModule(m_d->client, column.module, column.version);
  }

  bool ServerDocumentConnection::isAttributeSupportedByClient(const std::shared_ptr<ServerAttribute>& attribute) const
  {
    if (!attribute || !attribute->host())
      return false;
    return isAttributeSupportedByClient(attribute->host()->shared_from_this(), attribute);
  }

  void ServerDocumentConnection::onIndexNodeChanged(const std::shared_ptr<ServerNode>& node)
  {
    if (!node || node->document() != m_d->document.get())
      return;
    if (isNodeVisibleToClient(node))
    {
      (void)ensureThatNodeIsIntroduced(node, true, true, false);
      return;
    }
    // The highest ancestor that the client may not see either leaves the
    // client's view with its subtree.
    std::shared_ptr<ServerNode> top = node;
    for (ServerNode* parent = top->parent(); parent; parent = parent->parent())
    {
      std::shared_ptr<ServerNode> up = parent->shared_from_this();
      if (isNodeVisibleToClient(up))
        break;
      top = std::move(up);
    }
    if (nodeWriteId(*top) != 0)
      hideNode(top);
  }

  void ServerDocumentConnection::onPermissionsChanged(const std::shared_ptr<ServerNode>& node)
  {
    // Only a canvas's own rights make a connection view-only. They come from
    // its entry and from every folder above it, so a change on any of them
    // counts: a right taken away on a folder stays taken away on the canvases
    // in it.
    if (!node || !m_d->client || m_d->document->documentType() != "zorv-tessary")
      return;
    const QByteArray& documentId = m_d->document->documentId();
    const bool isEntry =
      node->typeName() == "canvas_document" && textValue(*node, "canvas-id").value_or(QString()).toUtf8() == documentId;
    if (!isEntry)
    {
      if (node->typeName() != "server_index_folder" && node->typeName() != "server_index")
        return;
      std::shared_ptr<ServerNode> entry = m_d->canvasEntry.lock();
      if (!entry || textValue(*entry, "canvas-id").value_or(QString()).toUtf8() != documentId)
      {
        const std::shared_ptr<StorageServer> server = ClientAccess::server(m_d->client);
        ServerIndex* const index = server ? server->serverIndex() : nullptr;
        entry = index ? index->findNodeForCanvas(documentId) : nullptr;
        m_d->canvasEntry = entry;
      }
      if (!entry || !isAtOrAbove(*node, *entry))
        return;
    }
    else
    {
      m_d->canvasEntry = node;
    }
    const bool viewOnly =
      !m_d->permissionManager->isAllowed(m_d->client->actingUser(), DocumentAction::EditContent, *m_d->document);
    if (viewOnly != m_d->viewOnly)
      Torvik::Trace::info("ServerDocumentConnection::onPermissionsChanged # %u # Document %s is now %s", connectionId(),
                          documentId.constData(), viewOnly ? "view-only" : "editable");
    m_d->viewOnly = viewOnly;
  }

  void ServerDocumentConnection::onCanvasNodeChanged(const std::shared_ptr<ServerNode>& node)
  {
    if (!node || !node->document() || node->document()->documentType() != "server-index")
      return;
    const QByteArray& type = node->typeName();
    const bool canvas = type == "canvas_document";
    if (!canvas && type != "server_index_folder" && type != "server_index")
      return;
    // The canvases whose rights may have changed: the entry itself, or every
    // one below the folder. Their attributes are taken over first; the
    // visibility check of each records it anew, and dead references go.
    std::vector<std::shared_ptr<ServerAttribute>> attributes;
    for (auto it = m_d->canvasReferences.begin(); it != m_d->canvasReferences.end();)
    {
      const std::shared_ptr<ServerNode> entry = it->second.entry.lock();
      const bool affected = canvas ? it->first == node->id() : (entry && isAtOrAbove(*node, *entry));
      if (!affected && entry)
      {
        ++it;
        continue;
      }
      if (affected)
      {
        for (const std::weak_ptr<ServerAttribute>& weak : it->second.attributes)
        {
          if (std::shared_ptr<ServerAttribute> attribute = weak.lock())
            attributes.push_back(std::move(attribute));
        }
      }
      it = m_d->canvasReferences.erase(it);
    }
    for (const std::shared_ptr<ServerAttribute>& attribute : attributes)
    {
      // A canvas the client knows of and may still see needs nothing sent;
      // one it may no longer see reaches it once more with an empty id and
      // is forgotten; one it may now see is introduced with its value.
      if (attributeWriteId(*attribute) != 0 && isAttributeVisibleToClient(attribute))
        continue;
      (void)ensureThatAttributeIsIntroduced(attribute, true, false);
    }
  }
} // namespace Tandel
