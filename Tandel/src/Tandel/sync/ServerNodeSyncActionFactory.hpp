// Tandel/sync/ServerNodeSyncActionFactory.hpp - makes the server's node-sync
// actions of a client's bundle, one per message, by message type.
#pragma once

#include <Tandel/messages/MessageTypes.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace Tandel
{
  class MessageReader;
  class ServerNodeSyncAction;

  /// The process-wide registry of node-sync action classes by message type.
  /// Every class is registered once, while the library is loaded (the
  /// action folder's ServerNodeSyncActionRegistration.cpp calls the
  /// registration functions of its files); afterwards it is only read, from
  /// the main thread.
  class ServerNodeSyncActionFactory
  {
  public:
    using Creator = std::function<std::shared_ptr<ServerNodeSyncAction>()>;
    using ActionList = std::vector<std::shared_ptr<ServerNodeSyncAction>>;

    static ServerNodeSyncActionFactory& instance();

    /// Reads every message of the bundle behind `reader` into a new action
    /// appended to `actions`. A message type without a class logs
    /// "ServerNodeSyncActionFactory::addActionsToList # Missing factory %d
    /// (%s) at %u" and throws std::invalid_argument
    /// "ServerNodeSyncActionFactory::addActionsToList # Missing factory"; a
    /// message that cannot be read throws its reader's error. Either way the
    /// actions read before the failure stay in `actions`.
    void addActionsToList(MessageReader& reader, ActionList& actions) const;
    /// Reads the next message of the bundle behind `reader` into a new
    /// action; fails as `addActionsToList` does.
    [[nodiscard]] std::shared_ptr<ServerNodeSyncAction> readAction(MessageReader& reader) const;

    /// A new action for the type, not yet read; null for an unknown type.
    [[nodiscard]] std::shared_ptr<ServerNodeSyncAction> create(MessageType type) const;
    [[nodiscard]] bool hasFactory(MessageType type) const;

    /// Registers the class of a message type; false (nothing changed) when
    /// the type has one already.
    bool addFactory(MessageType type, Creator creator);
    template <typename T>
    bool addFactory(MessageType type)
    {
      return addFactory(type, [] { return std::shared_ptr<ServerNodeSyncAction>(std::make_shared<T>()); });
    }

  private:
    ServerNodeSyncActionFactory();
    ~ServerNodeSyncActionFactory();
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
