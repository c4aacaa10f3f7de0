/*
 * Maps message types to creator functions and uses them to turn the bytes behind a reader into
 * filled actions. Registration fills the table first; reading a message then takes its type, looks
 * up the creator, makes an empty action and lets that action read its own fields. The reader's
 * position is the only state carried from one message to the next.
 */
#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>

#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QHash>

#include <stdexcept>

namespace Tandel
{
  class ServerNodeSyncActionFactory::D
  {
  public:
    QHash<uint32_t, Creator> creators;
  };

  ServerNodeSyncActionFactory::ServerNodeSyncActionFactory() : m_d(std::make_unique<D>()) {}

  // Defined here because destroying the unique pointer needs the complete type D, which the header
  // only declares.
  ServerNodeSyncActionFactory::~ServerNodeSyncActionFactory() = default;

  // The static is built on the first call, so registrations that run while the library loads find
  // a ready table whatever the order in which files are initialised.
  ServerNodeSyncActionFactory& ServerNodeSyncActionFactory::instance()
  {
    static ServerNodeSyncActionFactory factory;
    return factory;
  }

  // The first registration of a type wins. An empty creator is refused too, since calling it later
  // in `create` would throw std::bad_function_call.
  bool ServerNodeSyncActionFactory::addFactory(MessageType type, Creator creator)
  {
    if (!creator || m_d->creators.contains(type))
      return false;
    m_d->creators.insert(type, std::move(creator));
    return true;
  }

  bool ServerNodeSyncActionFactory::hasFactory(MessageType type) const { return m_d->creators.contains(type); }

  std::shared_ptr<ServerNodeSyncAction> ServerNodeSyncActionFactory::create(MessageType type) const
  {
    auto it = m_d->creators.constFind(type);
    return it == m_d->creators.constEnd() ? nullptr : it.value()();
  }

  void ServerNodeSyncActionFactory::addActionsToList(MessageReader& reader, ActionList& actions) const
  {
    while (!reader.atEnd())
      actions.push_back(readAction(reader));
  }

  // Takes exactly one message off the reader. An unknown type ends in an exception and is not
  // skipped, because only the action class knows how far its message reaches.
  std::shared_ptr<ServerNodeSyncAction> ServerNodeSyncActionFactory::readAction(MessageReader& reader) const
  {
    // Taken before the type is read, so the log names the start of the message. It counts from the
    // start of the reader's bundle, which for a resumed slice is the tail and not the whole data.
    const uint32_t position = reader.pos();
    const MessageType type = reader.readMessageType();
    std::shared_ptr<ServerNodeSyncAction> action = create(type);
    if (!action)
    {
      Torvik::Trace::error("ServerNodeSyncActionFactory::addActionsToList # Missing factory %d (%s) at %u", int(type),
                           messageTypeName(type), position);
      throw std::invalid_argument("ServerNodeSyncActionFactory::addActionsToList # Missing factory");
    }
    // The action must consume its message completely and no more: the next call reads a message
    // type from wherever this one stops.
    action->read(reader);
    return action;
  }
} // namespace Tandel
