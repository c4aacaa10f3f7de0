/*
 * Turns a client's bundle into request actions and routes each one to the document handler. The
 * registry built by registerServerDocumentActions maps a message type to a class; readAction looks
 * the type up, creates the action and lets it read its own body. The handler's receive loop calls
 * readAction and perform by turns, so a request runs before the next is read, whereas
 * addActionsToList reads a whole bundle first.
 */
#include <Tandel/docstream/ServerDocumentActions.hpp>

#include <Tandel/docstream/ServerDocumentHandler.hpp>
#include <Tandel/messages/MessageReader.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>

namespace Tandel
{
  ServerDocumentAction::~ServerDocumentAction() = default;

  // The list's size serves as the message count, so entries already in the list are counted too:
  // with two in it, a failure on the first message read is logged with count 2.
  void ServerDocumentActionFactory::addActionsToList(MessageReader& reader, ActionList& actions) const
  {
    uint32_t previousType = 0;
    while (!reader.atEnd())
      actions.push_back(readAction(reader, previousType, int(actions.size())));
  }

  std::unique_ptr<ServerDocumentAction> ServerDocumentActionFactory::readAction(MessageReader& reader,
                                                                                uint32_t& previousType, int count) const
  {
    // Taken before the type is read, so the log points at the message's first byte, relative to
    // this reader's bundle.
    const uint32_t position = reader.pos();
    const MessageType type = reader.readMessageType();
    std::unique_ptr<ServerDocumentAction> action = create(uint32_t(type));
    if (!action)
    {
      // A bundle of 400, 401 and an unregistered type logs previous type 401 and count 2; a
      // previous type of 0 means that no message came before.
      Torvik::Trace::error("ActionFactory::addActionsToList # Missing factory %d (%s) at %u after %d (%d)", int(type),
                           messageTypeName(type), position, int(previousType), count);
      throw std::invalid_argument("ActionFactory::addActionsToList # Missing factory");
    }
    // The next message starts where this read stops, so a body must be consumed exactly. If it
    // throws, previousType keeps its old value and the new action is freed.
    action->read(reader);
    previousType = uint32_t(type);
    return action;
  }

  void registerServerDocumentActions(ServerDocumentActionFactory& factory)
  {
    factory.addFactory<ServerActionDocumentSubscribe>(MESSAGE_DOCUMENT_SUBSCRIBE);
    factory.addFactory<ServerActionDocumentUnsubscribe>(MESSAGE_DOCUMENT_UNSUBSCRIBE);
    factory.addFactory<ServerActionDocumentNew>(MESSAGE_DOCUMENT_NEW);
    factory.addFactory<ServerActionDocumentRequestListAll>(MESSAGE_DOCUMENT_REQUEST_LIST_ALL);
    factory.addFactory<ServerActionDocumentDocumentChangeState>(MESSAGE_DOCUMENT_CHANGE_STATE);
    factory.addFactory<ServerActionDocumentDocumentDelete>(MESSAGE_DOCUMENT_DELETE);
    factory.addFactory<ServerActionDocumentDocumentSaveToStorage>(MESSAGE_DOCUMENT_SAVE_TO_STORAGE);
    factory.addFactory<ServerActionDocumentDocumentLoadFromStorage>(MESSAGE_DOCUMENT_LOAD_FROM_STORAGE);
    factory.addFactory<ServerActionDocumentDocumentChangePassword>(MESSAGE_DOCUMENT_CHANGE_PASSWORD);
    factory.addFactory<ServerActionDocumentDocumentVerifyPassword>(MESSAGE_DOCUMENT_VERIFY_PASSWORD);
    factory.addFactory<ServerActionDocumentJSONRequest>(MESSAGE_DOCUMENT_JSON_REQUEST);
    factory.addFactory<ServerActionDocumentJSONImport>(MESSAGE_DOCUMENT_JSON_IMPORT);
    factory.addFactory<ServerActionDocumentChangeName>(MESSAGE_DOCUMENT_CHANGE_NAME);
  }

  void ServerActionDocumentSubscribe::perform(ServerDocumentHandler& handler)
  {
    // The password test can finish after this action is gone, so the handler copies what it needs
    // from the message.
    handler.processDocumentSubscribe(m_message);
  }

  void ServerActionDocumentUnsubscribe::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentUnsubscribe(m_message);
  }

  void ServerActionDocumentRequestListAll::perform(ServerDocumentHandler& handler)
  {
    // The request has no fields to pass on. The handler may answer it with a list already on its
    // way, or throw when lists are asked for too fast.
    handler.processDocumentRequestListAll();
  }

  void ServerActionDocumentNew::perform(ServerDocumentHandler& handler) { handler.processDocumentNew(m_message); }

  void ServerActionDocumentDocumentChangeState::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentChangeState(m_message);
  }

  void ServerActionDocumentDocumentLoadFromStorage::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentLoadFromStorage(m_message);
  }

  void ServerActionDocumentDocumentSaveToStorage::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentSaveToStorage(m_message);
  }

  void ServerActionDocumentDocumentChangePassword::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentChangePassword(m_message);
  }

  void ServerActionDocumentDocumentVerifyPassword::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentVerifyPassword(m_message);
  }

  void ServerActionDocumentJSONRequest::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentJSONRequest(m_message);
  }

  void ServerActionDocumentJSONImport::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentJSONImport(m_message);
  }

  void ServerActionDocumentChangeName::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentChangeName(m_message);
  }

  void ServerActionDocumentDocumentDelete::perform(ServerDocumentHandler& handler)
  {
    handler.processDocumentDelete(m_message);
  }
} // namespace Tandel
