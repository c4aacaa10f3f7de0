// Tandel/docstream/ServerDocumentActions.hpp - the thirteen document-stream request
// actions. Each holds its message, reads and writes exactly like it, and its
// `perform` calls one request method of the document handler.
#pragma once

#include <Tandel/docstream/ServerDocumentAction.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>

namespace Tandel
{
  class ServerDocumentActionFactory;

// Defines one action class: ActionT supplies the message member with its reading and writing, and
// only perform is left to write. A new request needs three steps: a line in the list below, a
// perform body, and a registration in registerServerDocumentActions. Without the body the program
// does not link; without the registration it builds, but the first such message from a client
// throws "Missing factory" and stops that connection.
#define TANDEL_SERVER_DOCUMENT_ACTION(ActionName, MessageName)                                                         \
  class ActionName : public ActionT<MessageName, ServerDocumentAction>                                                 \
  {                                                                                                                    \
  public:                                                                                                              \
    void perform(ServerDocumentHandler& handler) override;                                                             \
  };

  // The first argument names the class, the second the message it holds, so this line gives
  // ServerActionDocumentSubscribe an m_message of type MessageDocumentSubscribe. No type number
  // appears here: registration ties 400 to this class, and the order of these lines has no effect
  // on lookup. The macro body ends in its own semicolon, so the lines carry none.
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentSubscribe, MessageDocumentSubscribe)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentUnsubscribe, MessageDocumentUnsubscribe)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentRequestListAll, MessageDocumentRequestListAll)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentNew, MessageDocumentNew)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentDocumentChangeState, MessageDocumentChangeState)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentDocumentLoadFromStorage, MessageDocumentLoadFromStorage)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentDocumentSaveToStorage, MessageDocumentSaveToStorage)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentDocumentChangePassword, MessageDocumentChangePassword)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentDocumentVerifyPassword, MessageDocumentVerifyPassword)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentJSONRequest, MessageDocumentJSONRequest)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentJSONImport, MessageDocumentJSONImport)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentChangeName, MessageDocumentChangeName)
  TANDEL_SERVER_DOCUMENT_ACTION(ServerActionDocumentDocumentDelete, MessageDocumentDelete)

#undef TANDEL_SERVER_DOCUMENT_ACTION

  /// Registers the thirteen classes in the handler's order: 400, 401, 404,
  /// 402, 406, 421, 408, 407, 410, 411, 413, 415, 417.
  void registerServerDocumentActions(ServerDocumentActionFactory& factory);
} // namespace Tandel
