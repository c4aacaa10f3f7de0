// ServerDocumentHandlerManage.cpp - the document management requests of the
// document handler: new, state change, load, save, passwords, rename, delete.
#include <Tandel/ServerDocumentHandler.hpp>

#include <Tandel/EngineMessagesDocument.hpp>

#include <stdexcept>

namespace Tandel
{
  // Answers the document management requests by throwing std::logic_error with the method's name
  // in the text. The arguments are never read, so a request changes no document, password or
  // stored data, and a caller learns the outcome from the exception alone.
  void ServerDocumentHandler::processDocumentNew(const MessageDocumentNew&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentNew # not built");
  }

  void ServerDocumentHandler::processDocumentChangeState(const MessageDocumentChangeState&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentChangeState # not built");
  }

  void ServerDocumentHandler::processDocumentLoadFromStorage(const MessageDocumentLoadFromStorage&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentLoadFromStorage # not built");
  }

  void ServerDocumentHandler::processDocumentSaveToStorage(const MessageDocumentSaveToStorage&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentSaveToStorage # not built");
  }

  void ServerDocumentHandler::processDocumentChangePassword(const MessageDocumentChangePassword&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentChangePassword # not built");
  }

  // The exception carries no verdict on the password, so a caller must not take it for a mismatch.
  void ServerDocumentHandler::processDocumentVerifyPassword(const MessageDocumentVerifyPassword&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentVerifyPassword # not built");
  }

  void ServerDocumentHandler::processDocumentChangeName(const MessageDocumentChangeName&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentChangeName # not built");
  }

  void ServerDocumentHandler::processDocumentDelete(const MessageDocumentDelete&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentDelete # not built");
  }

  // The callback parameter is unnamed and is not invoked before the throw, so work placed in it
  // does not run.
  void ServerDocumentHandler::processDocumentChange(const QByteArray&, int32_t, const QString&, DocumentPasswordType,
                                                    DocumentAction,
                                                    std::function<void(const std::shared_ptr<ServerDocument>&)>)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentChange # not built");
  }
} // namespace Tandel
