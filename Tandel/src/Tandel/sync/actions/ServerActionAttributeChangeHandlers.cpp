// The change handlers of the server index's canvas entries and folders and
// the rules of client states. Refusals throw during validation, so a refused
// change leaves the document as it was; the handlers' `apply` runs inside
// an accepted transaction.
#include <Tandel/sync/actions/ServerActionAttributeChangeHandlers.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>
#include <Tandel/sync/actions/ServerActionNodeRules.hpp>

#include <Attrix/AttributeT.hpp>
#include <Torvik/log/Trace.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QStringList>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Used both to look up the text deserializer and to create new text attributes in
    // bindSimpleAttribute, so one value has to serve reading and storing.
    constexpr uint32_t HandlersTextType = 35;
    constexpr uint32_t SizeType = 50;
    // Counted in UTF-8 bytes, not characters: 250 letters of two bytes each just fit, while 251
    // make 502 bytes and are refused.
    constexpr int MaxCanvasNameBytes = 500;
    constexpr int HandlersInternalServerUserId = 2;
    constexpr int HandlersGuestUserId = 100;

    // The static user gives the returned reference something lasting to refer to when the sender
    // has no client connection; permission questions are then asked for a default-constructed
    // user.
    const ActingUser& actingUserOf(ServerDocumentConnection& sender)
    {
      static const ActingUser nobody;
      ClientConnection* client = sender.clientConnection();
      return client ? client->actingUser() : nobody;
    }

    std::shared_ptr<StorageServer> handlersStorageServerOf(ServerDocumentConnection& sender)
    {
      ClientConnection* client = sender.clientConnection();
      return client ? client->storageServer() : nullptr;
    }

    // Follows the entry's "canvas-id" to the canvas document itself. Null comes back when the id
    // is missing or empty, when there is no storage server or document list, or when the lookup
    // finds nothing, so callers must decide what a missing canvas means for them.
    std::shared_ptr<ServerDocument> canvasOfEntry(ServerDocumentConnection& sender, const ServerNode& entry)
    {
      const std::optional<QString> id = entry.stringAttributeValue("canvas-id");
      if (!id || id->isEmpty())
        return nullptr;
      const std::shared_ptr<StorageServer> server = handlersStorageServerOf(sender);
      const std::shared_ptr<ServerDocuments> documents = server ? server->documents() : nullptr;
      return documents ? documents->findDocumentById(id->toUtf8()) : nullptr;
    }

    /// A rename without the rename right is still allowed for a node inside
    /// a trash folder that this transaction moves out of every trash folder,
    /// when the user may edit it.
    void checkRenameRight(ServerDocumentConnection& sender, const ServerTransactionState& state, const ServerNode& node,
                          bool allowed)
    {
      if (allowed)
        return;
      // A result of 0 means the node lies in no trash folder, so the exception for restored nodes
      // can't apply.
      if (ServerIndex::isInTrashFolder(&node) == 0)
        throw PermissionDeniedError("Permission denied");
      // This finds only a move that has already been recorded in this transaction, so the move has
      // to be validated before the rename.
      const std::shared_ptr<ServerNode> target = state.movedTo(&node);
      PermissionManager* permissions = sender.permissionManager();
      // The target must neither be a trash folder nor lie inside one: moving a node from one trash
      // folder into a subfolder of another doesn't count as restoring it. The manager is used
      // without a null check because both callers get here only when they have one.
      const bool restored = target && ServerIndex::isTrashFolder(target.get()) == 0 &&
                            ServerIndex::isInTrashFolder(target.get()) == 0 &&
                            permissions->hasPermission(actingUserOf(sender), Permission::Edit, node, nullptr);
      if (!restored)
        throw PermissionDeniedError("Permission denied");
    }

    /// The explicit-permissions part shared by canvas entries and folders.
    template <typename Handler>
    std::unique_ptr<ChangeHandler> permissionOverridesHandler(const AttributeChange& change, int kind)
    {
      // The count lives in the transaction's state and is shared by canvases and folders, so after
      // an accepted override on a canvas, one on a folder is refused too.
      if (change.state.hasPermissionChanges())
        throw PermissionDeniedError("Only one node permissions overrides can be changed in the transaction");
      auto handler = std::make_unique<Handler>();
      // Decided at compile time, so the folder handler needs no document member.
      if constexpr (std::is_same_v<Handler, CanvasDocumentChangeHandler>)
        handler->document = canvasOfEntry(change.sender, *change.node);
      handler->permissions = decodePermissionOverrides(change.value);
      validatePermissionOverrides(change.sender, *change.node, kind, handler->permissions);
      handler->hasPermissions = true;
      handler->attributeName = change.name;
      handler->attributeId = change.attributeId;
      // Counted only after decoding and validation have passed, since either of them may throw.
      change.state.countPermissionChange();
      return handler;
    }

    void applyPermissionOverrides(ServerDocumentConnection& sender, const std::shared_ptr<ServerNode>& node,
                                  const ResourcePermissions& permissions, const QByteArray& name, uint32_t attributeId)
    {
      // The attribute is looked up after this call, so the read id is bound to the attribute as
      // the manager leaves it. Without such an attribute the sender's id stays unbound.
      if (PermissionManager* manager = sender.permissionManager())
        manager->setPermissionOverrides(actingUserOf(sender), permissions, node);
      if (const std::shared_ptr<ServerAttribute> attribute = node->childAttribute(name))
        sender.attributeIds().addItemByReadId(attributeId, attribute->id(), attribute);
    }

    Permission linkLevel(const QString& value)
    {
      if (value == QLatin1String("View"))
        return Permission::View;
      if (value == QLatin1String("Edit"))
        return Permission::Edit;
      // The caller has already limited the value to None, View and Edit, so only "None" gets here
      // from it.
      return Permission::None;
    }

    /// Checks a link-permission value and, once per change, registers the
    /// notification and audit record that follow the stored value.
    void linkPermissionFollowUp(const AttributeChange& change)
    {
      const QString value = decodeStringValue(change.sender, change.value);
      if (value != QLatin1String("None") && value != QLatin1String("View") && value != QLatin1String("Edit"))
        throw std::invalid_argument("Invalid value for link-permission");
      const std::optional<QString> canvasId = change.node->stringAttributeValue("canvas-id");
      if (!canvasId)
        throw std::runtime_error("Failed to find canvas-id when setting link-permission");
      // The checks above run for repeated changes as well; only the registration below is skipped,
      // or the notification and the audit record would come twice.
      if (change.repeated)
        return;
      // A weak pointer keeps the waiting listener from holding the connection alive. If the
      // connection is gone when the transaction has been performed, neither the notification nor
      // the audit record is made.
      std::weak_ptr<ServerDocumentConnection> weakSender = change.sender.shared_from_this();
      std::shared_ptr<ServerNode> node = change.node;
      // The id and the value are copied into the listener because it runs after this call, when
      // the change it was given may no longer exist.
      change.state.addAfterPerformListener([weakSender, node, id = *canvasId, value](ServerTransactionState&) {
        const std::shared_ptr<ServerDocumentConnection> sender = weakSender.lock();
        if (!sender || !sender->clientConnection())
          return;
        PermissionManager* manager = sender->permissionManager();
        if (!manager)
          return;
        manager->permissionsChanged.raise(node);
        manager->auditLog().logSetCanvasLinkPermission(sender->clientConnection()->actingUser(), id,
                                                       permissionToStr(linkLevel(value)));
      });
    }
  } // namespace

  // ---------------------------------------------------------------------
  // Helpers

  QString decodeStringValue(ServerDocumentConnection& sender, const QByteArray& value)
  {
    // The document is needed for its type registry, which supplies the deserializer; the text
    // itself isn't looked up in it.
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (!document)
      throw std::logic_error("Document not found");
    Attrix::AttributeT<QString> target;
    // The deserializer is created with a pointer to the local attribute and fills it when it is
    // called below, so the attribute must outlive that call.
    const Wendrel::Deserializer reader = document->typeRegistry().createDeserializer(HandlersTextType, &target);
    if (!reader)
      throw std::invalid_argument("Text type is not registered");
    Wendrel::BundleReaderCore in(value);
    reader(in);
    // An empty text that was sent is an empty value, never a missing one:
    // the name rules refuse the first and fill in the second.
    if (target.value().isNull())
      return QString(QLatin1String(""));
    return target.value();
  }

  ResourcePermissions decodePermissionOverrides(const QByteArray& value)
  {
    // A temporary attribute does the parsing, so the stored form of permissions is known only to
    // that class's read.
    AttributeResourcePermissions attribute;
    Wendrel::BundleReaderCore in(value);
    attribute.read(in);
    return attribute.value();
  }

  void validatePermissionOverrides(ServerDocumentConnection& sender, const ServerNode& node, int kind,
                                   const ResourcePermissions& permissions)
  {
    PermissionManager* manager = sender.permissionManager();
    // Without a manager no right can be established, so the change is refused rather than let
    // through.
    if (!manager)
      throw PermissionDeniedError("Permission denied");
    const ActingUser& user = actingUserOf(sender);
    // Kind 0 is a canvas and every other value a folder. The flag picks the matching set of
    // actions in each of the checks below.
    const bool canvas = kind == 0;
    if (canvas ? !manager->isAllowed(user, DocumentAction::EditSettings, node)
               : !manager->isAllowed(user, FolderAction::EditPermissions, node))
      throw PermissionDeniedError("Permission denied");
    // The comparison comes first so that resending the present flag needs no extra right. If the
    // flag is true now, sending true passes, while sending false needs SetEditorsCanShare.
    if (permissions.editorsCanShare != manager->editorsCanShare(node) &&
        (canvas ? !manager->isAllowed(user, DocumentAction::SetEditorsCanShare, node)
                : !manager->isAllowed(user, FolderAction::SetEditorsCanShare, node)))
      throw PermissionDeniedError("Attempt to change \"editors can share\" was denied");
    std::optional<int32_t> newOwner;
    for (const auto& [id, entry] : permissions.users)
      if (entry.permission == Permission::Owner)
        newOwner = id;
    // Overrides without an owner entry don't touch the ownership, so the remaining checks are
    // skipped.
    if (!newOwner)
      return;
    // The present owner is taken from the node's effective permissions, not from the overrides
    // that were sent.
    std::optional<int32_t> owner;
    for (const auto& [id, entry] : manager->effectivePermissions(node).users)
      if (entry.permission == Permission::Owner)
      {
        owner = id;
        break;
      }
    // A node with no owner at all is reported as a logic error, not as a denied permission,
    // because there is nothing to compare the new owner with.
    if (!owner)
      throw std::logic_error("Can't find node owner");
    // Naming the present owner again is not a change: with owner 7, sending 7 passes without the
    // ChangeOwner right, while sending 9 needs it.
    if (*owner != *newOwner && (canvas ? !manager->isAllowed(user, DocumentAction::ChangeOwner, node)
                                       : !manager->isAllowed(user, FolderAction::ChangeOwner, node)))
      throw PermissionDeniedError("Attempt to change owner was denied");
  }

  std::shared_ptr<ServerAttributeSimple> bindSimpleAttribute(ServerDocumentConnection& sender,
                                                             const std::shared_ptr<ServerNode>& node,
                                                             const QByteArray& name, uint32_t attributeId)
  {
    // An existing attribute is reused, so the node doesn't get a second one of the same name.
    // Either way the sender's id is bound, so that later messages using that id find the
    // attribute.
    std::shared_ptr<ServerAttribute> attribute = node->childAttribute(name);
    if (attribute)
    {
      // Null tells the caller that the name is taken by an attribute of another kind; nothing has
      // been bound then. The check also makes the static cast below valid.
      if (!attribute->asSimpleAttribute())
        return nullptr;
      sender.attributeIds().addItemByReadId(attributeId, attribute->id(), attribute);
      return std::static_pointer_cast<ServerAttributeSimple>(attribute);
    }
    // No value is set on a new attribute here; a caller that needs one has to set it, as the
    // folder handler does.
    auto created = std::make_shared<ServerAttributeSimple>(sender.document().get(), name, HandlersTextType);
    sender.attributeIds().addItemByReadId(attributeId, created->id(), created);
    node->addChildAttribute(created, false);
    return created;
  }

  // ---------------------------------------------------------------------
  // Canvas entries

  std::unique_ptr<ChangeHandler> CanvasDocumentChangeHandler::create(const AttributeChange& change)
  {
    // Runs during validation and sorts the change by attribute name. Null means that this class
    // has nothing to apply for it; a returned handler carries what apply needs later, or is marked
    // noOp when the work is already done.
    const std::shared_ptr<ServerNode>& node = change.node;
    if (!node || node->typeName() != "canvas_document")
      return nullptr;
    ServerTransactionState& state = change.state;
    ServerDocumentConnection& sender = change.sender;
    const QByteArray& name = change.name;

    if (name == "canvas-name")
    {
      auto handler = std::make_unique<CanvasDocumentChangeHandler>();
      handler->document = canvasOfEntry(sender, *node);
      PermissionManager* manager = sender.permissionManager();
      // An entry whose canvas isn't found skips this check, but if it hangs in the index it is
      // refused with NotFoundError below.
      if (handler->document && manager)
        checkRenameRight(sender, state, *node,
                         manager->isAllowed(actingUserOf(sender), DocumentAction::Rename, *handler->document));
      const QString newName = decodeStringValue(sender, change.value);
      if (newName.toUtf8().size() > MaxCanvasNameBytes)
        throw std::invalid_argument("Canvas name is too long");
      // A parent tells an entry that already hangs in the index from one that this transaction is
      // still creating. The first is only prepared here and renamed in apply; the second can be
      // filled at once.
      if (node->parent())
      {
        // The null parent leaves the recorded parent alone, so a move and a rename of one entry in
        // the same transaction end up in one record.
        state.recordCanvas(node, nullptr, newName);
        handler->newName = newName;
        if (!handler->document)
          throw NotFoundError("Canvas not found");
        // The password is taken from the end message's values, where the canvas's document id is
        // the key; without such a value a null string is passed.
        NodeRules::checkCanvasPassword(sender, *handler->document, state.endValue(handler->document->documentId()));
      }
      else
      {
        // Throws NotFoundError when this transaction did not create a canvas for the entry, so a
        // loose entry of other origin can't be named.
        state.newCanvas(node.get()).document->setDocumentName(newName);
        bindSimpleAttribute(sender, node, name, change.attributeId);
        handler->noOp = true;
      }
      handler->attributeName = name;
      handler->attributeId = change.attributeId;
      return handler;
    }
    if (name == "initial-main-password" || name == "initial-access-password")
    {
      // The lookup also limits this to canvases made by the same transaction; for an existing
      // canvas it throws, so its passwords can't be changed through these attributes.
      const ServerTransactionState::NewCanvas& canvas = state.newCanvas(node.get());
      const QString password = decodeStringValue(sender, change.value);
      const std::shared_ptr<StorageServer> server = handlersStorageServerOf(sender);
      // An empty password passes on every server. One with text needs a storage server that uses
      // canvas passwords, and having no server counts as not allowed.
      if (!password.isEmpty() && !(server && server->useCanvasPasswords()))
        throw std::invalid_argument("Password-protected canvases are not allowed");
      const DocumentPasswordType type = name == "initial-main-password" ? DocumentPasswordMain : DocumentPasswordAccess;
      // The record is fetched, changed and stored back under the same type, so the other password
      // of the canvas is not replaced.
      ServerDocumentPassword record = canvas.document->passwords().password(type);
      record.setPassword(password);
      canvas.document->passwords().setPassword(record, type);
      auto handler = std::make_unique<CanvasDocumentChangeHandler>();
      handler->noOp = true;
      return handler;
    }
    if (name == "new-resolution")
    {
      const ServerTransactionState::NewCanvas& canvas = state.newCanvas(node.get());
      // The bytes are taken over as they were sent, without decoding, and become "size" on the
      // root node of the new canvas. The entry itself gets no attribute for them.
      auto size =
        std::make_shared<ServerAttributeSimple>(canvas.document.get(), QByteArray("size"), change.value, SizeType);
      canvas.document->rootNode()->addChildAttribute(size, false);
      auto handler = std::make_unique<CanvasDocumentChangeHandler>();
      handler->noOp = true;
      return handler;
    }
    if (name == "link-permission")
    {
      // Only the check and the follow-up are done here. Null is returned because apply has no step
      // for this attribute.
      linkPermissionFollowUp(change);
      return nullptr;
    }
    if (name == "permission-overrides")
      return permissionOverridesHandler<CanvasDocumentChangeHandler>(change, 0);
    return nullptr;
  }

  void CanvasDocumentChangeHandler::apply(ServerDocumentConnection& sender, const std::shared_ptr<ServerNode>& node)
  {
    // For these handlers the work was done during validation, on items the transaction itself
    // creates.
    if (noOp)
      return;
    if (attributeName == "canvas-name" && document)
    {
      // Read before the rename, because the audit record below needs both names.
      const QString oldName = document->documentName();
      document->setDocumentName(newName);
      const std::shared_ptr<StorageServer> server = handlersStorageServerOf(sender);
      // Must follow the rename, so that the document passed on already has its new name.
      if (const std::shared_ptr<ServerDocuments> documents = server ? server->documents() : nullptr)
        documents->distributeDocumentInfo(document);
      bindSimpleAttribute(sender, node, attributeName, attributeId);
      if (PermissionManager* manager = sender.permissionManager())
        manager->auditLog().logRenameResource(actingUserOf(sender), CanvasOrFolder::Canvas,
                                              QString::fromUtf8(document->documentId()), oldName, newName);
      return;
    }
    // The flag is set only after the overrides were decoded and checked, so a handler without them
    // never writes empty permissions.
    if (attributeName == "permission-overrides" && hasPermissions)
      applyPermissionOverrides(sender, node, permissions, attributeName, attributeId);
  }

  // ---------------------------------------------------------------------
  // Folders

  std::unique_ptr<ChangeHandler> ServerIndexFolderChangeHandler::create(const AttributeChange& change)
  {
    const std::shared_ptr<ServerNode>& node = change.node;
    if (!node || node->typeName() != "server_index_folder")
      return nullptr;
    ServerDocumentConnection& sender = change.sender;
    if (change.name == "folder-name")
    {
      auto handler = std::make_unique<ServerIndexFolderChangeHandler>();
      handler->attributeName = change.name;
      handler->attributeId = change.attributeId;
      handler->newName = decodeStringValue(sender, change.value);
      // Recorded for new and existing folders alike, so that the checks at the transaction's end
      // see both. A denied rename still throws below and refuses the change.
      change.state.recordFolder(node, nullptr, handler->newName);
      if (node->parent())
      {
        if (PermissionManager* manager = sender.permissionManager())
          checkRenameRight(sender, change.state, *node,
                           manager->isAllowed(actingUserOf(sender), FolderAction::Rename, *node));
      }
      else
      {
        // A new folder has no parent yet, so its name is written now, in the serialized form in
        // which it was sent. If the name belongs to an attribute that isn't simple, null comes
        // back and nothing is written.
        if (const auto attribute = bindSimpleAttribute(sender, node, change.name, change.attributeId))
          attribute->setSerializedValue(change.value, 0);
        handler->noOp = true;
      }
      return handler;
    }
    if (change.name == "permission-overrides")
      return permissionOverridesHandler<ServerIndexFolderChangeHandler>(change, 1);
    return nullptr;
  }

  void ServerIndexFolderChangeHandler::apply(ServerDocumentConnection& sender, const std::shared_ptr<ServerNode>& node)
  {
    if (noOp)
      return;
    if (attributeName == "folder-name")
    {
      // Must be read before the new value is set. A folder that had no name is logged with a null
      // string as its old one.
      const QString oldName = node->stringAttributeValue("folder-name").value_or(QString());
      // The call returns the attribute that holds the name, and the sender's read id is bound to
      // it for later changes.
      const auto attribute = node->setStringAttributeValue("folder-name", newName);
      sender.attributeIds().addItemByReadId(attributeId, attribute->id(), attribute);
      if (PermissionManager* manager = sender.permissionManager())
        manager->auditLog().logRenameResource(actingUserOf(sender), CanvasOrFolder::Folder,
                                              QString::fromUtf8(node->name()), oldName, newName);
      return;
    }
    if (attributeName == "permission-overrides" && hasPermissions)
      applyPermissionOverrides(sender, node, permissions, attributeName, attributeId);
  }

  // ---------------------------------------------------------------------
  // Client states

  bool ClientStateChangeHandler::isOwnerOnlyAttribute(const ServerNode& node, const QByteArray& name)
  {
    // In checkRules these names are judged by the workspace's owner; names in neither this list
    // nor the public one are judged by the document's creator.
    return node.typeName() == "tessary_workspace" &&
           (name == "command" || name == "pinned" || name == "workspace-name" || name == "view-location" ||
            name == "view-scale" || name == "info-panel-visible");
  }

  bool ClientStateChangeHandler::isCommandAttribute(const ServerNode& node, const QByteArray& name)
  {
    return node.typeName() == "tessary_workspace" && name == "command";
  }

  bool ClientStateChangeHandler::isPublicAttribute(const ServerNode& node, const QByteArray& name)
  {
    // checkRules lets these through for every sender; validate then decides whether the change has
    // to be forwarded.
    return node.typeName() == "client_state_video_output_sink" && (name == "source" || name == "suspended");
  }

  bool ClientStateChangeHandler::checkCreator(ServerDocumentConnection& sender, const ServerTransactionState& state)
  {
    const std::shared_ptr<ServerDocument> document = sender.document();
    std::shared_ptr<ServerNode> root = document ? document->rootNode() : nullptr;
    // While the transaction that creates the document is being validated, the document has no root
    // yet, so the root prepared in the state is used.
    if (!root)
      root = state.newRoot;
    if (!root)
      throw std::invalid_argument("Document has no root node");
    const QVariant creator = root->metadata(QStringLiteral("creator_connection_id"));
    // An invalid variant would convert to 0 and be compared like a real connection id, so a
    // missing creator is refused instead.
    if (!creator.isValid())
      throw std::invalid_argument("Document has unknown creator");
    // The creator is a connection, not a user: the same user on a second connection doesn't count
    // as the creator.
    return creator.toUInt() == sender.connectionId();
  }

  void ClientStateChangeHandler::validateCreator(ServerDocumentConnection& sender, const ServerTransactionState& state)
  {
    if (!checkCreator(sender, state))
      throw PermissionDeniedError("Permission denied");
  }

  void ClientStateChangeHandler::validateOwner(const ServerNode& node, ServerDocumentConnection& sender,
                                               const ServerTransactionState& state)
  {
    const std::optional<int> owner = node.intAttributeValue("owner");
    if (!owner)
    {
      // A workspace that is still being introduced may not have its owner attribute yet and
      // passes; one that is already attached must have it.
      if (node.isAttached())
        throw std::logic_error("Workspace has no owner attribute");
      return;
    }
    // Owner 0 names no user, so the right falls back to the connection that created the document.
    if (*owner == 0)
    {
      validateCreator(sender, state);
      return;
    }
    // Workspaces owned by one of these two ids may be changed by every sender, so this must come
    // before the comparison with the sender's own id.
    if (*owner == HandlersInternalServerUserId || *owner == HandlersGuestUserId)
      return;
    const User& user = actingUserOf(sender).user;
    if (*owner != user.id)
      throw PermissionDeniedError("Permission denied");
    // User ids are compared together with the server they belong to, but only when both server ids
    // are known. User 7 of server "a" is refused on a workspace of user 7 of server "b"; if either
    // id is empty, the equal user ids decide.
    const QString serverId = node.stringAttributeValue("server-id").value_or(QString());
    if (!serverId.isEmpty() && !user.serverId.isEmpty() && serverId != user.serverId)
      throw PermissionDeniedError("Permission denied");
  }

  void ClientStateChangeHandler::checkRules(const AttributeChange& change)
  {
    const ServerNode& node = *change.node;
    if (isPublicAttribute(node, change.name))
      return;
    if (isOwnerOnlyAttribute(node, change.name))
      validateOwner(node, change.sender, change.state);
    else
      validateCreator(change.sender, change.state);
    // The value is decoded only for commands, since other attributes need not hold text. The
    // rights come first, so a sender without them gets a denial and not a format error.
    if (isCommandAttribute(node, change.name))
      validateCommand(decodeStringValue(change.sender, change.value));
  }

  void ClientStateChangeHandler::validate(ServerDocumentConnection& sender, ServerTransactionState& state,
                                          const std::shared_ptr<ServerNode>& node, const QByteArray& name)
  {
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (!document || document->documentType() != "client-state" || !node || !isPublicAttribute(*node, name))
      return;
    // The flag is only ever raised here, never cleared, so a decision to forward made by an
    // earlier action of the transaction stays in force.
    if (!checkCreator(sender, state))
      state.mustForward = true;
  }

  void ClientStateChangeHandler::validateCommand(const QString& text)
  {
    Command command;
    // An empty text is accepted without parsing, so a command attribute can be emptied. The parsed
    // parts are thrown away, as only the form matters here.
    if (!text.isEmpty() && !parseCommand(text, command))
      throw std::invalid_argument("Invalid command format");
  }

  bool ClientStateChangeHandler::parseCommand(const QString& text, Command& command)
  {
    // Empty parts must be kept: "c1::" gives "c1" and two empty parts and is a valid command
    // without email and server id. Skipping them would leave one part and refuse it.
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() != 3)
    {
      Torvik::Trace::error("Workspace::parseCommand # Invalid command format");
      return false;
    }
    command.canvasId = parts[0].toUtf8();
    command.userEmail = parts[1];
    command.serverId = parts[2];
    // "::" has the three parts but no canvas id and is refused here. The output has already been
    // filled by then, so callers must not use it after a false result.
    if (command.canvasId.isEmpty())
    {
      Torvik::Trace::error("Workspace::parseCommand # Canvas id is empty");
      return false;
    }
    return true;
  }

  QString ClientStateChangeHandler::formatCommand(const Command& command)
  {
    // The reverse of parseCommand: "c1", "u" and "s" give "c1:u:s". All three values go into one
    // arg call, which replaces the places in a single pass, so a "%2" inside a value isn't taken
    // for a place.
    return QStringLiteral("%1:%2:%3").arg(QString::fromUtf8(command.canvasId), command.userEmail, command.serverId);
  }

  void installChangeHandlers(AttributeChangeRules& rules)
  {
    rules.clientStateRules = &ClientStateChangeHandler::checkRules;
    rules.canvasEntryHandler = &CanvasDocumentChangeHandler::create;
    rules.folderHandler = &ServerIndexFolderChangeHandler::create;
    // The hook receives one change object while validate takes its parts one by one, so a lambda
    // unpacks it; the other three functions already have the hook's form.
    rules.clientStateValidate = [](const AttributeChange& change) {
      ClientStateChangeHandler::validate(change.sender, change.state, change.node, change.name);
    };
  }
} // namespace Tandel
