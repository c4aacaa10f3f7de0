// Callory/foldertree/ServerIndexModel.cpp - the REST model of the folder tree.
#include <Callory/foldertree/ServerIndexModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

namespace Callory
{
  ServerIndexModel::ServerIndexModel(Callory& callory, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user,
                                     std::shared_ptr<Tandel::DocumentConnection> document,
                                     Tandel::AuthHandler* authHandler)
    : m_callory(callory),
      m_owner(std::move(owner)),
      m_document(std::move(document)),
      m_authHandler(authHandler),
      m_user(user)
  {
    if (!m_document)
      return;
    m_info = m_document->documentInfo();
    m_root = dynamic_cast<Fabrel::ServerIndex*>(&m_document->documentRoot());
  }

  ServerIndexModel::~ServerIndexModel() = default;

  void ServerIndexModel::answerNotImplemented(const Request& request)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }

  Fabrel::ServerIndex* ServerIndexModel::serverIndex() const { return m_root; }
  void ServerIndexModel::setActingUser(const Tandel::User& user) { m_user = user; }
  const Tandel::User& ServerIndexModel::actingUser() const { return m_user; }
  QString ServerIndexModel::docId() const { return m_info ? QString::fromUtf8(m_info->documentId()) : QString(); }
  QByteArray ServerIndexModel::docType() const { return m_info ? m_info->documentType() : QByteArray(); }
  bool ServerIndexModel::hasUploadingAssets() const { return false; }
  bool ServerIndexModel::hasBeenArchived() const
  {
    return m_info && m_info->documentState() == Tandel::DocumentStateArchived;
  }
  bool ServerIndexModel::hasSubscribers() const { return false; }
  bool ServerIndexModel::hasSubscriber(int) const { return false; }
  std::set<int> ServerIndexModel::subscribers() const { return {}; }
  void ServerIndexModel::unsubscribe(int) {}

  void ServerIndexModel::getElementList(const Request& request, const std::type_index&, const VariantMap&)
  {
    answerNotImplemented(request);
  }
  void ServerIndexModel::subscribeElementList(const Request& request, const std::type_index&, const VariantMap&)
  {
    answerNotImplemented(request);
  }
  bool ServerIndexModel::getElement(const Request& request, const std::type_index&, const QString&, const VariantMap&)
  {
    answerNotImplemented(request);
    return false;
  }
  void ServerIndexModel::subscribeElement(const Request& request, const std::type_index&, const QString&,
                                          const VariantMap&)
  {
    answerNotImplemented(request);
  }
  void ServerIndexModel::getAsset(const Request& request, const std::type_index&, const QString&)
  {
    answerNotImplemented(request);
  }
  void ServerIndexModel::createElement(const Request& request, const std::type_index&, const VariantMap&)
  {
    answerNotImplemented(request);
  }
  void ServerIndexModel::setElement(const Request& request, const std::type_index&, const QString&, const VariantMap&)
  {
    answerNotImplemented(request);
  }
  void ServerIndexModel::deleteElement(const Request& request, const std::type_index&, const QString&,
                                       const VariantMap&)
  {
    answerNotImplemented(request);
  }
} // namespace Callory
