// Tandel/docstream/ServerDocumentAction.hpp - the document-stream requests as actions
// of the server's document handler, and the registry that reads a client's
// bundle into them.
//
// Each request message (400 to 421) is read into one action; performing it
// calls exactly one request method of `ServerDocumentHandler` with the
// message. The concrete classes are in ServerDocumentActions.hpp.
#pragma once

#include <Tandel/base/Action.hpp>
#include <Tandel/base/ObjectFactoryT.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tandel
{
  class MessageReader;
  class ServerDocumentHandler;

  class ServerDocumentAction : public Action
  {
  public:
    ~ServerDocumentAction() override;

    /// Hands the message to its request method of the handler. Errors are
    /// exceptions; the handler's receive loop logs them and stops the client.
    virtual void perform(ServerDocumentHandler& handler) = 0;
  };

  /// One for all document handlers. Keyed by message type; a type and an action
  /// class are registered together or not at all.
  class ServerDocumentActionFactory : public ObjectFactoryT<uint32_t, ServerDocumentAction>
  {
  public:
    using ActionList = std::vector<std::unique_ptr<ServerDocumentAction>>;

    /// Registers `T` for the message type; false, changing nothing, when the
    /// type or the class is registered already.
    template <typename T>
    bool addFactory(MessageType type)
    {
      return registerType<T>(uint32_t(type));
    }

    [[nodiscard]] bool hasFactory(MessageType type) const { return typeIndex(uint32_t(type)) != nullptr; }

    /// Reads every message left in `reader` into a new action appended to
    /// `actions`. A type without a class logs "ActionFactory::addActionsToList
    /// # Missing factory %d (%s) at %u after %d (%d)" and throws
    /// std::invalid_argument "ActionFactory::addActionsToList # Missing
    /// factory"; a message that does not read throws its reader's error.
    /// Either way the actions read before the failure stay in `actions`.
    void addActionsToList(MessageReader& reader, ActionList& actions) const;
    /// Reads the next message of `reader` into a new action; fails as
    /// `addActionsToList` does. `previousType` (the type read before, then
    /// this one's) and `count` (the messages read before) go into the log.
    [[nodiscard]] std::unique_ptr<ServerDocumentAction> readAction(MessageReader& reader, uint32_t& previousType,
                                                                   int count) const;
  };
} // namespace Tandel
