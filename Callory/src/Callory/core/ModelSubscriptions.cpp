// Callory/core/ModelSubscriptions.cpp - the models of a request: looked up in
// the registries or made, registered and shared.
#include <Callory/core/CalloryPrivate.hpp>

#include <Async/Future.hpp>

#include <Tandel/client/connection/DocumentInfo.hpp>

#include <stdexcept>

namespace Callory
{
  // Placeholder until built.
  Async::Future<std::shared_ptr<DocumentModel>> Callory::subscribeDocument(std::shared_ptr<ConnectionOwner>,
                                                                           const Tandel::User&, const QString&,
                                                                           GoDocumentType)
  {
    throw std::logic_error("not built");
  }
  Async::Future<std::shared_ptr<DocumentListModel>> Callory::subscribeDocumentList(std::shared_ptr<ConnectionOwner>,
                                                                                   const Tandel::User&, GoDocumentType)
  {
    throw std::logic_error("not built");
  }
  Async::Future<std::shared_ptr<DocumentModel>> Callory::subscribeGuestServerConfig()
  {
    throw std::logic_error("not built");
  }
  Async::Future<std::shared_ptr<DocumentListModel>> Callory::subscribeGuestUsersModel()
  {
    throw std::logic_error("not built");
  }
  std::shared_ptr<Tandel::DocumentInfo> Callory::findDocumentInfoById(const QByteArray&,
                                                                      std::shared_ptr<ConnectionOwner>, GoDocumentType)
  {
    throw std::logic_error("not built");
  }
  std::shared_ptr<DocumentModel> Callory::findDocumentModelById(const QString&, std::shared_ptr<ConnectionOwner>,
                                                                GoDocumentType)
  {
    throw std::logic_error("not built");
  }
  std::shared_ptr<DocumentModel> Callory::addDocumentConnection(std::shared_ptr<Tandel::DocumentConnection>,
                                                                std::shared_ptr<ConnectionOwner>, const Tandel::User&)
  {
    throw std::logic_error("not built");
  }
} // namespace Callory
