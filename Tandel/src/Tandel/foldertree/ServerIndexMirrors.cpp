// Tandel/foldertree/ServerIndexMirrors.cpp - the live copies that the server index
// shows its subscribers besides folders and canvas entries: every user and
// group (below the document's transient root, never stored), the explicit
// permissions of every folder and canvas entry (an attribute that is never
// stored), and the removal of the entry of a deleted canvas.
//
// The user manager raises its events on the database thread; their listeners
// run on the main thread through the server's main-thread executor, in the
// order raised. The document registry raises its event on the main thread
// and is listened to directly, and so is the permission manager, whose
// changes are made on the main thread. Every listener is owned by the index's life
// token, so it falls silent once the index is gone.
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/DerivedColors.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>
#include <Tandel/foldertree/ServerIndexPrivate.hpp>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/log/Trace.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <QtCore/QtEndian>

#include <vector>

namespace Tandel
{
  namespace
  {
    // Each container uses its constant both as type name and as node name; container() finds it
    // again by that name.
    const QByteArray UserContainer = "user_container";
    const QByteArray GroupContainer = "group_container";
    const QByteArray PermissionOverridesName = "permission-overrides";
    /// A vector of 32-bit integers: the vector flag over the element type 9.
    constexpr uint32_t Int32VectorType = 0x1000009u;

    // Sets the colour in place when the attribute exists and adds it otherwise. An attribute of
    // another kind under that name raises an exception, unlike in setGroupsAttribute, which leaves
    // such an attribute alone.
    void setColorAttributeValue(ServerNode& node, const QByteArray& name, const Torvik::Color& color)
    {
      // The temporary attribute turns the colour into the typed, serialized form that the document
      // attribute takes.
      Attrix::AttributeT<Torvik::Color> temporary;
      temporary.setValue(color, Attrix::Attribute::USER);
      if (const auto existing = node.childAttribute(name))
      {
        ServerAttributeSimple* simple = existing->asSimpleAttribute();
        if (!simple)
          throw std::runtime_error("'" + name.toStdString() + "' is not a simple attribute");
        simple->setValueFromAttr(temporary, ServerAttribute::ServerClientId);
        return;
      }
      node.addChildAttribute(ServerAttributeSimple::createAttr(node.document(), name, temporary), true);
    }

    /// The group ids in the user's order, 4 little-endian bytes each.
    void setGroupsAttribute(ServerNode& node, const QList<Group>& groups)
    {
      // Groups 1 and 258 become the bytes 01 00 00 00 02 01 00 00 with a count of 2: the count is
      // of elements, not bytes. A user without groups gives no bytes and count 0, which still has
      // to be written so that an update can clear earlier groups.
      QByteArray bytes;
      for (const Group& group : groups)
      {
        char word[4];
        qToLittleEndian<qint32>(group.id, word);
        bytes.append(word, 4);
      }
      const auto count = uint32_t(groups.size());
      if (const auto existing = node.childAttribute("groups"))
      {
        // Another kind of attribute under that name is left alone.
        if (ServerAttributeVectorContainer* vector = existing->asVectorContainerAttribute())
          vector->setValues(bytes, count, ServerAttribute::ServerClientId);
        return;
      }
      node.addChildAttribute(std::make_shared<ServerAttributeVectorContainer>(node.document(), QByteArray("groups"),
                                                                              bytes, count, Int32VectorType),
                             true);
    }

    /// A mirror node (a user or a group), not attached yet.
    std::shared_ptr<ServerNode> makeMirrorNode(ServerDocument& document, const QByteArray& type, int32_t id)
    {
      auto node = std::make_shared<ServerNode>(&document);
      node->setTypeName(type);
      node->setGuid(generateUuid());
      // The decimal id is the key by which the update and delete listeners find the node again.
      // The guid is generated anew for each node, so it cannot serve to recognize a user or group.
      node->setName(QByteArray::number(id));
      return node;
    }

    /// Makes the container below the transient root, replacing one left
    /// from before.
    void makeContainer(ServerDocument& document, const QByteArray& name)
    {
      document.createTransientRoot();
      auto container = std::make_shared<ServerNode>(&document);
      container->setTypeName(name);
      container->setGuid(generateUuid());
      container->setName(name);
      document.transientRootNode()->addChildNode(container, true);
    }

    // Null when there is no document, no transient root or no such container. The helpers below
    // take that as nothing to do.
    std::shared_ptr<ServerNode> container(const ServerIndex::D& d, const QByteArray& name)
    {
      if (!d.document || !d.document->transientRootNode())
        return nullptr;
      return d.document->transientRootNode()->childNode(name);
    }

    // The attributes are written before the node is attached, so it enters the tree complete.
    void addUserNode(const ServerIndex::D& d, const User& user)
    {
      const auto users = container(d, UserContainer);
      if (!users)
        return;
      auto node = makeMirrorNode(*d.document, "user", user.id);
      ServerIndex::writeUserAttributes(*node, user);
      users->addChildNode(node, true);
    }

    // Here the node is attached first and its attributes follow, the other way round from
    // addUserNode.
    void addGroupNode(const ServerIndex::D& d, const Group& group)
    {
      const auto groups = container(d, GroupContainer);
      if (!groups)
        return;
      auto node = makeMirrorNode(*d.document, "group", group.id);
      groups->addChildNode(node, true);
      ServerIndex::writeGroupAttributes(*node, group);
    }

    /// Takes the mirror node off its container and tells the subscribers;
    /// false when there is none.
    bool removeMirrorNode(const ServerIndex::D& d, const QByteArray& containerName, int32_t id)
    {
      // The local pointer keeps the node alive after it leaves its parent, since nodeDeleted still
      // needs it.
      const auto parent = container(d, containerName);
      const auto node = parent ? parent->childNode(QByteArray::number(id)) : nullptr;
      if (!node)
        return false;
      parent->removeChildNode(node->name());
      d.document->nodeDeleted(node);
      return true;
    }
  } // namespace

  // Serves new nodes and updates alike: every attribute is written from the given user, so nothing
  // from an earlier state remains. The colour depends on the address alone and changes only with
  // it.
  void ServerIndex::writeUserAttributes(ServerNode& node, const User& user)
  {
    node.setStringAttributeValue("full-name", user.fullName);
    node.setBoolAttributeValue("is-admin", user.admin);
    node.setBoolAttributeValue("is-blocked", user.blocked);
    node.setStringAttributeValue("email", user.email);
    // The same colour that a client replica derives from the address.
    setColorAttributeValue(node, "avatar-color", randomAvatarColor(user.email));
    setGroupsAttribute(node, user.groups);
  }

  void ServerIndex::writeGroupAttributes(ServerNode& node, const Group& group)
  {
    node.setStringAttributeValue("group-name", group.name);
    node.setStringAttributeValue("description", group.description);
  }

  // Makes an empty container at once, then fills it when the user list arrives on the main thread.
  // Listeners for later creations, updates and deletions are registered without waiting for the
  // list. Without an engine, user manager, executor or document nothing is mirrored.
  void ServerIndex::syncUsers()
  {
    const auto engine = server();
    UserManager* users = engine ? engine->userManager() : nullptr;
    const auto main = engine ? engine->mainThreadExecutor() : nullptr;
    if (!users || !main || !m_d->document)
      return;
    makeContainer(*m_d->document, UserContainer);

    // The same token guards the callbacks in two ways: it owns the listeners, and each callback
    // locks it before touching the index, so a list that arrives late finds either a living index
    // or nothing.
    std::weak_ptr<D> weak = m_d->lifeToken;
    (void)users->listUsers().via(main.get()).thenValue([weak](std::vector<User> listed) {
      if (const auto d = weak.lock())
      {
        for (const User& user : listed)
          addUserNode(*d, user);
      }
    });

    users->onUserCreated.addListener(weak, main.get(), [weak](User user) {
      if (const auto d = weak.lock())
        addUserNode(*d, user);
    });
    users->onUserUpdated.addListener(weak, main.get(), [weak](User user, bool) {
      const auto d = weak.lock();
      if (!d)
        return;
      // An update never creates a node. If the user has none, the event is logged and dropped.
      const auto parent = container(*d, UserContainer);
      const auto node = parent ? parent->childNode(QByteArray::number(user.id)) : nullptr;
      if (!node)
      {
        Torvik::Trace::error("ServerIndex::syncUsers # User node for user %d not found", user.id);
        return;
      }
      writeUserAttributes(*node, user);
    });
    users->onUserDeleted.addListener(weak, main.get(), [weak](int id) {
      const auto d = weak.lock();
      if (!d)
        return;
      // The deleted user's entries have left the permission cache.
      const auto engine = d->server.lock();
      PermissionManager* permissions = engine ? engine->permissionManager() : nullptr;
      // No event says which nodes named the deleted user, so the copies of the whole tree are
      // written again. Nodes whose permissions come out the same are not changed, as
      // writePermissionOverrides compares before it writes. This is done only while the tree
      // events are being listened to.
      if (d->treeEventsListener && permissions && d->document && d->document->rootNode())
        writeAllPermissionOverrides(d->document->rootNode(), *permissions);
      if (!removeMirrorNode(*d, UserContainer, id))
        Torvik::Trace::error("ServerIndex::syncUsers # User node for user %d not found", id);
    });
  }

  // Follows the scheme of syncUsers: the container first, then the listed groups, with the
  // listeners keeping the nodes current by id.
  void ServerIndex::syncGroups()
  {
    const auto engine = server();
    UserManager* users = engine ? engine->userManager() : nullptr;
    const auto main = engine ? engine->mainThreadExecutor() : nullptr;
    if (!users || !main || !m_d->document)
      return;
    makeContainer(*m_d->document, GroupContainer);

    std::weak_ptr<D> weak = m_d->lifeToken;
    (void)users->listGroups().via(main.get()).thenValue([weak](std::vector<Group> listed) {
      if (const auto d = weak.lock())
      {
        for (const Group& group : listed)
          addGroupNode(*d, group);
      }
    });

    users->onGroupCreated.addListener(weak, main.get(), [weak](Group group) {
      if (const auto d = weak.lock())
        addGroupNode(*d, group);
    });
    users->onGroupUpdated.addListener(weak, main.get(), [weak](Group group) {
      const auto d = weak.lock();
      if (!d)
        return;
      const auto parent = container(*d, GroupContainer);
      const auto node = parent ? parent->childNode(QByteArray::number(group.id)) : nullptr;
      if (!node)
      {
        Torvik::Trace::error("ServerIndex::syncGroups # Group node for group %d not found", group.id);
        return;
      }
      writeGroupAttributes(*node, group);
    });
    users->onGroupDeleted.addListener(weak, main.get(), [weak](int id) {
      const auto d = weak.lock();
      if (d && !removeMirrorNode(*d, GroupContainer, id))
        Torvik::Trace::error("ServerIndex::syncGroups # Group node for group %d not found", id);
    });
  }

  // Keeps the tree in step with the document store: when a canvas document is deleted, its entry
  // is detached from its parent folder. Deletions of other document types, and those that arrive
  // while there is no root folder, are ignored.
  void ServerIndex::syncDocuments()
  {
    const auto engine = server();
    const auto registry = engine ? engine->documents() : nullptr;
    if (!registry)
      return;
    std::weak_ptr<D> weak = m_d->lifeToken;
    registry->onDocumentDeleted.addListener(weak, [weak](QByteArray id, QByteArray type) {
      const auto d = weak.lock();
      if (!d || !d->owner || type != "zorv-tessary" || !d->owner->rootFolder())
        return;
      // Only the entry is taken off the tree here; whoever deleted the
      // document reports the node's deletion.
      const auto entry = d->owner->findNodeForCanvas(id);
      if (entry)
      {
        if (ServerNode* parent = entry->parent())
          parent->removeChildNode(entry->name());
        return;
      }
      // While canvases without an entry are being deleted on purpose, a missing node is expected
      // and not worth an error.
      if (!d->deletingDetachedCanvases)
        Torvik::Trace::error("ServerIndex::syncDocuments # Server index node not found for %s", id.constData());
    });
  }

  // Refreshes the permission attribute of a node whenever the permission manager reports a change
  // to it. The raw pointer in the listener is usable because the manager itself raises the event
  // and so exists during the call.
  void ServerIndex::syncPermissions()
  {
    const auto engine = server();
    PermissionManager* permissions = engine ? engine->permissionManager() : nullptr;
    if (!permissions)
      return;
    std::weak_ptr<D> weak = m_d->lifeToken;
    permissions->permissionsChanged.addListener(weak, [weak, permissions](std::shared_ptr<ServerNode> node) {
      const auto d = weak.lock();
      // Events for nodes of another document are skipped; only the tree that this index holds is
      // mirrored.
      if (!d || !node || !d->document || node->document() != d->document.get())
        return;
      writePermissionOverrides(node, *permissions);
    });
  }

  // Builds the full set of explicit user and group entries, plus the sharing flag, and replaces
  // the attribute as a whole. Transient nodes are left out, which covers the mirrored users and
  // groups.
  void ServerIndex::writePermissionOverrides(const std::shared_ptr<ServerNode>& node,
                                             const PermissionManager& permissions)
  {
    if (!node || node->isTransientNode())
      return;
    ResourcePermissions value;
    const AccessControlList explicitEntries = permissions.permissionOverrides(node->guid());
    value.users = explicitEntries.users;
    value.groups = explicitEntries.groups;
    value.editorsCanShare = permissions.editorsCanShare(*node);
    AttributeResourcePermissions attribute;
    attribute.setValue(value);
    const QByteArray bytes = attribute.serializedValue();
    // Comparing the serialized bytes first avoids a change being made when the permissions are the
    // same, which matters when writeAllPermissionOverrides runs over the entire tree.
    if (const auto existing = node->childAttribute(PermissionOverridesName))
    {
      // Another kind of attribute under that name is left alone.
      if (ServerAttributeSimple* simple = existing->asSimpleAttribute(); simple && simple->serializedValue() != bytes)
        simple->setSerializedValue(bytes, ServerAttribute::ServerClientId);
      return;
    }
    auto created = std::make_shared<ServerAttributeSimple>(node->document(), PermissionOverridesName, bytes,
                                                           AttributeResourcePermissions::TypeId);
    // Must come before the attribute is attached, so that it is never part of the tree as
    // something to be stored.
    created->setPersistent(false);
    node->addChildAttribute(created, true);
  }

  // Visits the top node and everything below it with its own stack instead of recursion, so a deep
  // folder tree does not use up the call stack. A transient node is skipped together with its
  // whole subtree.
  void ServerIndex::writeAllPermissionOverrides(const std::shared_ptr<ServerNode>& top,
                                                const PermissionManager& permissions)
  {
    std::vector<std::shared_ptr<ServerNode>> stack{top};
    while (!stack.empty())
    {
      // The pointer is moved out before the pop, which destroys the stack's last element.
      std::shared_ptr<ServerNode> node = std::move(stack.back());
      stack.pop_back();
      if (!node || node->isTransientNode())
        continue;
      writePermissionOverrides(node, permissions);
      const auto& children = node->childNodes();
      // Children are pushed in reverse so that they are visited in their stored order: for A and
      // B, B is pushed first and A is taken next, with all of its subtree before B.
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back(it->second);
    }
  }

  // Gives the target the explicit entries and sharing flag of the source, acting as the system
  // user. The source is only read and may belong to another index document, as it does when the
  // merge recreates folders and canvas entries. A null node on either side means nothing is
  // copied.
  void ServerIndex::copyPermissionOverrides(const std::shared_ptr<ServerNode>& target,
                                            const std::shared_ptr<ServerNode>& source, PermissionManager& permissions)
  {
    if (!target || !source)
      return;
    ResourcePermissions request;
    const AccessControlList explicitEntries = permissions.permissionOverrides(source->guid());
    request.users = explicitEntries.users;
    request.groups = explicitEntries.groups;
    request.editorsCanShare = permissions.editorsCanShare(*source);
    const ActingUser system(UserManager::systemUser(), QByteArray());
    // A failure is logged and goes no further, so one node whose permissions cannot be copied does
    // not stop a merge; the target then stays in the tree.
    try
    {
      (void)permissions.setPermissionOverrides(system, request, target);
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::warning("Could not copy the permissions of node %s to node %s: %s", source->guid().constData(),
                             target->guid().constData(), e.what());
    }
  }
} // namespace Tandel
