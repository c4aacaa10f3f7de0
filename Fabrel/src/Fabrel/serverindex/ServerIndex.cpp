// Fabrel/serverindex/ServerIndex.cpp - the root of a server-index replica, its lookups,
// the connected user's folders, the group map and the element factory.
#include <Fabrel/items/FactoryOnce.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/Group.hpp>
#include <Fabrel/serverindex/ServerIndexUser.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <Async/ManualExecutor.hpp>

#include <Torvik/sync/Mutex.hpp>

#include <atomic>

namespace Fabrel
{
  namespace
  {
    /// The internal server's user id: its trash folder is the fallback.
    constexpr int InternalServerUserId = 2;

    // Passed to factoryOnce by elementFactory(). A new node class of the index needs its element
    // name registered here before this factory can know it.
    std::shared_ptr<Tandel::ElementFactory> buildFactory()
    {
      auto factory = std::make_shared<Tandel::ElementFactory>();
      factory->registerElementType<ServerIndex>("server_index");
      factory->registerElementType<ServerIndexFolder>("server_index_folder");
      factory->registerElementType<CanvasDocument>("canvas_document");
      factory->registerElementType<UserContainer>("user_container");
      factory->registerElementType<User>("user");
      factory->registerElementType<Group>("group");
      factory->registerElementType<GroupContainer>("group_container");
      return factory;
    }

    // Null both when there is no such child and when the child is not a folder.
    ServerIndexFolder* childFolder(const Attrix::Node& node, const QByteArray& name)
    {
      return dynamic_cast<ServerIndexFolder*>(node.attribute(name));
    }
  } // namespace

  class ServerIndex::Maps
  {
  public:
    // Not owning: CanvasDocument::onAdded puts an entry in and onErased takes it out, so an entry
    // must be erased before it is destroyed.
    QHash<QByteArray, CanvasDocument*> canvases;
    QHash<QByteArray, ServerIndexFolder*> folders;
    // Group id to the ids of its users. Derived data, rebuilt as a whole by updateCachedGroups and
    // therefore possibly behind the user elements until the connection is idle.
    GroupMembers groups;
    // True from queuing the rebuild until the queued task starts.
    bool groupsRebuildScheduled = false;
  };

  ServerIndex::ServerIndex() : m_maps(std::make_unique<Maps>())
  {
    storeIndex(this);
    userChanged.addListener([this](User* user) { userWasChanged(user); });
  }

  ServerIndex::~ServerIndex()
  {
    // From here on the nodes destroyed with the root report nothing and
    // leave its events alone (they test this flag through their weak
    // reference to the root, which expires now).
    setBeingDestroyed();
  }

  QByteArray ServerIndex::documentType() { return QByteArrayLiteral("server-index"); }

  std::shared_ptr<Tandel::ElementFactory> ServerIndex::elementFactory()
  {
    static std::atomic<bool> built{false};
    static std::shared_ptr<Tandel::ElementFactory> factory;
    return factoryOnce(built, factory, buildFactory);
  }

  // Climbs to the topmost host and returns it only if it is a server index, so an element in a
  // detached subtree gives null. Given the root itself, it returns that.
  ServerIndex* ServerIndex::root(const Attrix::Node& element)
  {
    const Attrix::Node* top = &element;
    while (top->host())
      top = top->host();
    return dynamic_cast<ServerIndex*>(const_cast<Attrix::Node*>(top));
  }

  CanvasDocument* ServerIndex::findByCanvasId(const QByteArray& canvasId) const
  {
    return m_maps->canvases.value(canvasId, nullptr);
  }

  ServerIndexFolder* ServerIndex::findByFolderId(const QByteArray& folderId) const
  {
    // The root answers to its own name without needing a place in the folder map.
    if (folderId == name())
      return const_cast<ServerIndex*>(this);
    return m_maps->folders.value(folderId, nullptr);
  }

  ServerIndexFolder* ServerIndex::home(unsigned userId) const
  {
    // 0 stands for the connected user; a connection without a positive user id has no home folder.
    if (userId == 0)
    {
      const auto document = documentConnection();
      const auto connection = document ? document->connection() : nullptr;
      if (!connection || connection->userId() <= 0)
        return nullptr;
      userId = unsigned(connection->userId());
    }
    // Homes are direct children of the root, named by the user id in decimal: "12" for user 12.
    return childFolder(*this, QByteArray::number(userId));
  }

  // For user 12 this looks for "trash.12" inside the folder "12". If either is missing, or there
  // is no connected user, it falls back to "trash.2", which is a direct child of the root rather
  // than of a home.
  ServerIndexFolder* ServerIndex::trash() const
  {
    const auto document = documentConnection();
    const auto connection = document ? document->connection() : nullptr;
    if (connection && connection->userId() > 0)
    {
      const QByteArray id = QByteArray::number(connection->userId());
      if (const ServerIndexFolder* userHome = childFolder(*this, id))
        if (ServerIndexFolder* userTrash = childFolder(*userHome, "trash." + id))
          return userTrash;
    }
    return childFolder(*this, "trash." + QByteArray::number(InternalServerUserId));
  }

  // A second entry with the same canvas id replaces the first in the map, which is why removal
  // checks who holds the key.
  void ServerIndex::addToIndex(CanvasDocument* entry) { m_maps->canvases.insert(entry->canvasId(), entry); }

  void ServerIndex::addToIndex(ServerIndexFolder* folder) { m_maps->folders.insert(folder->folderId(), folder); }

  void ServerIndex::removeFromIndex(CanvasDocument* entry)
  {
    const auto it = m_maps->canvases.find(entry->canvasId());
    // Another entry of the same canvas id keeps its place.
    if (it != m_maps->canvases.end() && it.value() == entry)
      m_maps->canvases.erase(it);
  }

  void ServerIndex::removeFromIndex(ServerIndexFolder* folder)
  {
    const auto it = m_maps->folders.find(folder->folderId());
    // As for canvases, a folder gives up the key only if it still holds it.
    if (it != m_maps->folders.end() && it.value() == folder)
      m_maps->folders.erase(it);
  }

  const QHash<QByteArray, CanvasDocument*>& ServerIndex::canvasIndex() const { return m_maps->canvases; }

  const ServerIndex::GroupMembers& ServerIndex::cachedGroups() const { return m_maps->groups; }

  void ServerIndex::userWasChanged(const User* user)
  {
    const auto document = documentConnection();
    const auto connection = document ? document->connection() : nullptr;
    if (!connection)
      return;
    // Only the connected user's own element is passed to setUser. A change of another user, or a
    // null one, still goes on to the group rebuild.
    if (user && user->userId() == connection->userId())
      setUser(user);
    if (m_maps->groupsRebuildScheduled)
      return;
    // Several user changes before the connection is idle cost one rebuild.
    m_maps->groupsRebuildScheduled = true;
    // A weak reference, so the queued task neither prolongs the life of the index nor touches it
    // if it is gone when the connection becomes idle.
    std::weak_ptr<Attrix::Node> weak = sharedPtr();
    connection->idleExecutor().add([weak] {
      const std::shared_ptr<Attrix::Node> alive = weak.lock();
      if (!alive)
        return;
      // Valid without a check, because the pointer was taken from this very object.
      auto* self = static_cast<ServerIndex*>(alive.get());
      // Reset before the rebuild and the event, so a user change caused by a groupsChanged
      // listener queues another rebuild instead of being swallowed.
      self->m_maps->groupsRebuildScheduled = false;
      self->updateCachedGroups();
      // Listeners get the live map, not a copy; the next rebuild changes its contents.
      self->groupsChanged.raise(&self->m_maps->groups);
    });
  }

  void ServerIndex::updateCachedGroups()
  {
    // Cleared before the early returns, so without a document or user container the result is
    // empty rather than stale.
    m_maps->groups.clear();
    const auto document = documentConnection();
    if (!document)
      return;
    // The users live below the document's transient root, not below this index.
    const auto* users = dynamic_cast<const UserContainer*>(document->transientRoot().attribute("user_container"));
    if (!users)
      return;
    for (const auto& [childName, child] : users->attributes())
    {
      const auto* user = dynamic_cast<const User*>(child);
      if (!user)
        continue;
      // Inverts the relation: user 5 in groups 1 and 3 and user 6 in group 3 give 1 -> {5} and 3
      // -> {5, 6}. A group without users gets no key at all.
      for (const int groupId : user->groups.value())
        m_maps->groups[groupId].insert(user->userId());
    }
  }
} // namespace Fabrel
