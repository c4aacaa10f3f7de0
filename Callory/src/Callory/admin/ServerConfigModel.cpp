// Callory/admin/ServerConfigModel.cpp - the server configuration model: the
// refusals, the configuration documents by the acting user's admin flag and
// the three administrator actions of setElement (update the settings, reload
// the public port's certificates, send a test e-mail).
#include <Callory/admin/ServerConfigModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/accounts/EmailSender.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QJsonObject>

#include <interop/NetworkFrontend.h>

namespace Callory
{
  namespace
  {
    constexpr const char* serverConfigModule = "Callory";

    // Makes the type key of a request readable for the refusal texts: type_info names are
    // implementation-defined, and GCC and Clang give them in mangled form.
    QString serverConfigTypeName(const std::type_index& type)
    {
      return QString::fromUtf8(Torvik::StringUtils::demangle(type.name()));
    }
  } // namespace

  ServerConfigModel::ServerConfigModel(Callory& callory, const Tandel::User& actingUser)
    : m_callory(callory), m_user(actingUser)
  {
  }

  ServerConfigModel::~ServerConfigModel() = default;

  // Replaces the copy taken at construction. getElementList and setElement read the admin flag
  // from this copy on each call, so a user whose rights changed keeps the former ones here until
  // this is called again.
  void ServerConfigModel::setActingUser(const Tandel::User& user) { m_user = user; }

  const Tandel::User& ServerConfigModel::actingUser() const { return m_user; }

  QString ServerConfigModel::docId() const { return QStringLiteral("ServerConfigModel"); }

  QByteArray ServerConfigModel::docType() const { return QByteArrayLiteral("server-config"); }

  bool ServerConfigModel::hasUploadingAssets() const { return false; }

  bool ServerConfigModel::hasBeenArchived() const { return false; }

  // subscribeElementList and subscribeElement only answer an error and record nothing, so the
  // three subscriber queries can answer with constants.
  bool ServerConfigModel::hasSubscribers() const { return false; }

  bool ServerConfigModel::hasSubscriber(int) const { return false; }

  std::set<int> ServerConfigModel::subscribers() const { return {}; }

  // A caller must return at once on true: the request then has its answer, and going on would send
  // a second one.
  bool ServerConfigModel::refuseElementType(const Request& request, const std::type_index& elementType)
  {
    // Compares the exact type, so a class derived from ServerConfigSetting would be refused as
    // well.
    if (elementType == std::type_index(typeid(ServerConfigSetting)))
      return false;
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("ServerConfigModel doesn't support operations on element type %1")
                                .arg(serverConfigTypeName(elementType)));
    return true;
  }

  // Answers the whole configuration as one JSON object, despite the list in the name, and ignores
  // the query.
  void ServerConfigModel::getElementList(const Request& request, const std::type_index& elementType, const VariantMap&)
  {
    if (refuseElementType(request, elementType))
      return;
    // A reference and not a copy: the document is built from it within this call, so it shows the
    // settings as they stand now.
    const Tandel::Settings& live = m_callory.server().settings();
    // The admin flag alone picks the document. Without it the answer has no access mark, domain
    // allow list, approval rule, e-mail or canvas section, and no password history or age.
    m_callory.sendJson(request.requestId, m_user.admin ? serializeAdminSettings(live) : serializeGuestSettings(live));
  }

  void ServerConfigModel::subscribeElementList(const Request& request, const std::type_index& elementType,
                                               const VariantMap&)
  {
    m_callory.sendErrorStatus(
      request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
      QStringLiteral("ServerConfigModel doesn't support subscribeElementList method. WidgetType: %1")
        .arg(serverConfigTypeName(elementType)));
  }

  // Gets only an id and no request to answer, so the refusal goes to the log. There is nothing to
  // remove, because no subscription is ever taken.
  void ServerConfigModel::unsubscribe(int requestId)
  {
    Torvik::Trace::trace(serverConfigModule, Torvik::Trace::ERROR,
                         "ServerConfigModel doesn't support unsubscribe method. requestId: %d", requestId);
  }

  bool ServerConfigModel::getElement(const Request& request, const std::type_index& elementType,
                                     const QString& elementId, const VariantMap&)
  {
    // The error is sent before false is returned. The two-argument arg() fills both markers in one
    // pass, so an element id that itself holds "%1" or "%2" appears as the client sent it; two
    // chained calls could substitute inside it.
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("ServerConfigModel doesn't support getElement method. WidgetType: %1 "
                                             "WidgetId: %2")
                                .arg(serverConfigTypeName(elementType), elementId));
    return false;
  }

  void ServerConfigModel::subscribeElement(const Request& request, const std::type_index& elementType,
                                           const QString& elementId, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("ServerConfigModel doesn't support subscribeElement method. WidgetType: "
                                             "%1, WidgetId: %2")
                                .arg(serverConfigTypeName(elementType), elementId));
  }

  void ServerConfigModel::getAsset(const Request& request, const std::type_index& elementType, const QString& elementId)
  {
    // Two blanks after "method.", as clients have always been shown.
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("ServerConfigModel doesn't support getAsset method.  WidgetType: %1 "
                                             "WidgetId: %2")
                                .arg(serverConfigTypeName(elementType), elementId));
  }

  void ServerConfigModel::createElement(const Request& request, const std::type_index& elementType, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("ServerConfigModel doesn't support createElement method. WidgetType: %1")
                                .arg(serverConfigTypeName(elementType)));
  }

  void ServerConfigModel::deleteElement(const Request& request, const std::type_index& elementType,
                                        const QString& elementId, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("ServerConfigModel doesn't support deleteElement method. WidgetType: "
                                             "%1, WidgetId: %2")
                                .arg(serverConfigTypeName(elementType), elementId));
  }

  // The element id is ignored, as there is only one configuration to change. The checks run in a
  // fixed order: element type, admin flag, then the action.
  void ServerConfigModel::setElement(const Request& request, const std::type_index& elementType, const QString&,
                                     const VariantMap& parameters)
  {
    if (refuseElementType(request, elementType))
      return;
    // Before the action is looked at: the guest and signed-in users who are
    // no administrators learn nothing about which actions exist.
    if (!m_user.admin)
    {
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_FORBIDDEN,
                                QStringLiteral("This endpoint is available only for an admin user"));
      return;
    }
    // There is no default branch, so a compiler that warns about unhandled enumerators will point
    // here when an action is added.
    switch (parseAction(parameters))
    {
    case Action::UpdateSettings:
      updateSettings(request, parameters);
      return;
    case Action::ReloadTlsConfig:
      reloadTlsConfig(request);
      return;
    case Action::SendTestEmail:
      sendTestEmail(request);
      return;
    case Action::None:
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown action"));
      return;
    }
  }

  ServerConfigModel::Action ServerConfigModel::parseAction(const VariantMap& parameters) const
  {
    // A missing key gives an invalid variant, whose type is not QString either, so the one test
    // below covers an absent, a null and a non-text action.
    const QVariant value = parameters.value(QStringLiteral("action"));
    if (value.userType() != QMetaType::QString)
      return Action::None;
    const QString action = value.toString();
    // The comparison is case-sensitive: "Update_Server_Settings" matches none of the three names
    // and ends as "Unknown action".
    if (action == QLatin1String("update_server_settings"))
      return Action::UpdateSettings;
    if (action == QLatin1String("update_tls_config"))
      return Action::ReloadTlsConfig;
    if (action == QLatin1String("send_test_email"))
      return Action::SendTestEmail;
    return Action::None;
  }

  void ServerConfigModel::updateSettings(const Request& request, const VariantMap& parameters)
  {
    Tandel::TandelServer& server = m_callory.server();
    // The working copy takes the whole document or is dropped: a bad member
    // leaves nothing of the members before it.
    Tandel::Settings working = server.settings();
    if (const auto parsed = parseSettings(parameters, working); !parsed)
    {
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, parsed.error());
      return;
    }
    // A document that parsed can still be refused by the engine server. The client gets that text
    // with the same code as a parse failure.
    if (const auto updated = server.updateSettings(working); !updated)
    {
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, updated.error());
      return;
    }
    // Reads the settings from the server again instead of answering with the working copy, so the
    // client sees what the server holds after the update.
    m_callory.sendJson(request.requestId, serializeAdminSettings(server.settings()));
  }

  void ServerConfigModel::reloadTlsConfig(const Request& request)
  {
    // Non-zero means success here, the reverse of a C exit code. The call gives no reason for a
    // failure, hence the fixed text below.
    if (ReloadReverseProxyTLSConfig() != 0)
    {
      m_callory.sendOkStatus(request.requestId);
      return;
    }
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Failed to reload TLS config"));
  }

  void ServerConfigModel::sendTestEmail(const Request& request)
  {
    // Holds the model until this function returns. When the future completes right here, the
    // continuations and their own holds may already be gone while the chain is still being built.
    const GcLockGuard setUp(this);
    // Copied because the continuations may run after this function has returned, when the
    // referenced request may no longer exist.
    const int requestId = request.requestId;
    // The continuations run where the e-mail future completes (the sender's
    // worker thread, or here when sending is not configured); they only
    // answer, and each holds the model until it is destroyed.
    (void)m_callory.server()
      .emailSender()
      .sendTestEmail(m_user)
      .thenValue([this, requestId, hold = GcLockGuard(this)]() { m_callory.sendOkStatus(requestId); })
      .thenError([this, requestId, hold = GcLockGuard(this)](const Async::ExceptionWrapper& error) {
        // Passes the failure itself instead of a code and a text, unlike the other refusals of
        // this model.
        m_callory.sendErrorStatus(requestId, error);
      });
  }
} // namespace Callory
