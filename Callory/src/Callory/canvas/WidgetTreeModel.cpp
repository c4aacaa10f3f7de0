// Callory/canvas/WidgetTreeModel.cpp - the REST model of one open canvas.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonValue>
#include <QtCore/QMetaObject>

#include <vector>

namespace Callory
{
  WidgetTreeModel::WidgetTreeModel(Callory& callory, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user,
                                   std::shared_ptr<Tandel::DocumentConnection> document)
    : m_callory(callory), m_owner(std::move(owner)), m_document(std::move(document)), m_user(user)
  {
    m_info = m_document ? m_document->documentInfo() : nullptr;
    if (!m_info)
      return;
    m_archived = m_info->documentState() == Tandel::DocumentStateArchived;
    // Delivered at once on the thread that announces the state (the main
    // thread, which pumps the in-process connections).
    m_stateListener = m_info->onStateChanged.addListener(std::weak_ptr<void>(m_alive),
                                                         [this](Tandel::DocumentState) { onStateChanged(); });
  }

  WidgetTreeModel::~WidgetTreeModel()
  {
    if (m_info)
      m_info->onStateChanged.removeListener(m_stateListener);
  }

  void WidgetTreeModel::onStateChanged()
  {
    if (m_archived || !m_info || m_info->documentState() != Tandel::DocumentStateArchived)
      return;
    m_archived = true;
    // The list subscriptions end here; the subscriptions of single elements
    // follow their element.
    std::vector<int> ended;
    for (const auto& [id, filter] : m_subscriptions)
      if (filter.elementId.isEmpty())
        ended.push_back(id);
    const QString text = QStringLiteral("Canvas %1 was archived").arg(docId());
    for (int id : ended)
    {
      m_subscriptions.erase(id);
      m_callory.sendErrorStatus(id, ERR_CODE_NOT_FOUND, text);
    }
    // Queued: the sweep may release this model, which must not happen while
    // its own handler runs.
    QMetaObject::invokeMethod(&m_callory, "unsubscribeArchivedDocuments", Qt::QueuedConnection);
  }

  void WidgetTreeModel::answerNotImplemented(const Request& request)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }

  std::shared_ptr<Tandel::DocumentConnection> WidgetTreeModel::document() const { return m_document; }
  void WidgetTreeModel::setActingUser(const Tandel::User& user) { m_user = user; }
  const Tandel::User& WidgetTreeModel::actingUser() const { return m_user; }
  QString WidgetTreeModel::docId() const { return m_info ? QString::fromUtf8(m_info->documentId()) : QString(); }
  QByteArray WidgetTreeModel::docType() const { return m_info ? m_info->documentType() : QByteArray(); }
  bool WidgetTreeModel::hasUploadingAssets() const { return false; }
  bool WidgetTreeModel::hasBeenArchived() const { return m_archived; }
  bool WidgetTreeModel::hasSubscribers() const { return !m_subscriptions.empty(); }
  bool WidgetTreeModel::hasSubscriber(int requestId) const { return m_subscriptions.contains(requestId); }
  std::set<int> WidgetTreeModel::subscribers() const
  {
    std::set<int> ids;
    for (const auto& entry : m_subscriptions)
      ids.insert(entry.first);
    return ids;
  }
  void WidgetTreeModel::unsubscribe(int requestId) { m_subscriptions.erase(requestId); }

  void WidgetTreeModel::getElementList(const Request& request, const std::type_index&, const VariantMap&)
  {
    answerNotImplemented(request);
  }
  void WidgetTreeModel::subscribeElementList(const Request& request, const std::type_index&, const VariantMap&)
  {
    answerNotImplemented(request);
  }
  bool WidgetTreeModel::getElement(const Request& request, const std::type_index&, const QString&, const VariantMap&)
  {
    answerNotImplemented(request);
    return false;
  }
  void WidgetTreeModel::subscribeElement(const Request& request, const std::type_index&, const QString&,
                                         const VariantMap&)
  {
    answerNotImplemented(request);
  }
  void WidgetTreeModel::getAsset(const Request& request, const std::type_index&, const QString&)
  {
    answerNotImplemented(request);
  }
  void WidgetTreeModel::createElement(const Request& request, const std::type_index&, const VariantMap&)
  {
    answerNotImplemented(request);
  }
  void WidgetTreeModel::setElement(const Request& request, const std::type_index&, const QString&, const VariantMap&)
  {
    answerNotImplemented(request);
  }
  void WidgetTreeModel::deleteElement(const Request& request, const std::type_index&, const QString&, const VariantMap&)
  {
    answerNotImplemented(request);
  }

  // The colour presets and the copy of a widget read and write the canvas's
  // items: the canvas content fills them in. Until then they fail like the
  // element operations, through the request's error path.

  QJsonValue WidgetTreeModel::colorPresets()
  {
    throw RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED);
  }
  Async::Future<QJsonValue> WidgetTreeModel::setColorPresets(const VariantMap&)
  {
    return Async::makeFuture<QJsonValue>(RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED));
  }
  Async::Future<QJsonValue> WidgetTreeModel::resetColorPresetsToServerDefaults()
  {
    return Async::makeFuture<QJsonValue>(RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED));
  }
  void WidgetTreeModel::cloneWidgetFromSource(const Request& request, WidgetTreeModel*, const QString&,
                                              const VariantMap&)
  {
    answerNotImplemented(request);
  }
} // namespace Callory
