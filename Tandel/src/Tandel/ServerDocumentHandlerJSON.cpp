// ServerDocumentHandlerJSON.cpp - the JSON export and import requests of the
// document handler.
#include <Tandel/ServerDocumentHandler.hpp>

#include <Tandel/EngineMessagesDocument.hpp>

#include <stdexcept>

namespace Tandel
{
  // Answers the JSON export and import calls by throwing std::logic_error with the method's name
  // in the text. The arguments are unnamed and never read, so a call leaves documents untouched.
  void ServerDocumentHandler::processDocumentJSONRequest(const MessageDocumentJSONRequest&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentJSONRequest # not built");
  }

  void ServerDocumentHandler::processDocumentJSONImport(const MessageDocumentJSONImport&)
  {
    throw std::logic_error("ServerDocumentHandler::processDocumentJSONImport # not built");
  }

  void ServerDocumentHandler::finishJSONImport(const std::shared_ptr<ServerDocument>&,
                                               const std::shared_ptr<JSONStorageDocument>&,
                                               const MessageDocumentJSONImport&, const QByteArray&)
  {
    throw std::logic_error("ServerDocumentHandler::finishJSONImport # not built");
  }

  // The failure arrives as an exception and not as the QString error of the std::expected, so
  // testing the returned value is not enough to notice it.
  std::expected<std::shared_ptr<ServerNode>, QString> ServerDocumentHandler::addImportedDocument(
    const std::shared_ptr<ServerDocument>&, const QByteArray&)
  {
    throw std::logic_error("ServerDocumentHandler::addImportedDocument # not built");
  }
} // namespace Tandel
