// Callory/admin/ServerConfigModel.hpp - the REST model of the server
// configuration (GET and PATCH /api/v1/server-config, and its reload-certs
// and send-test-email actions). It keeps no copy of the configuration: every
// read goes to the engine server's live settings and every change is made on
// a copy handed to the engine server's update. The documents it answers and
// accepts are built and read in ServerSettingsJson.cpp.
//
// Main thread only, apart from the two continuations of a test e-mail, which
// only answer and release their hold.
#pragma once

#include <Callory/core/DocumentModel.hpp>

#include <Tandel/accounts/User.hpp>

#include <expected>

class QJsonObject;

namespace Tandel
{
  class Settings;
}

namespace Callory
{
  class Callory;

  class ServerConfigModel : public DocumentModel
  {
  public:
    /// `callory` outlives the model; `actingUser` is copied (the guest model
    /// gets the guest user, who is no administrator).
    ServerConfigModel(Callory& callory, const Tandel::User& actingUser);
    ~ServerConfigModel() override;

    // DocumentModel
    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] QString docId() const override;
    [[nodiscard]] QByteArray docType() const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
    [[nodiscard]] bool hasBeenArchived() const override;
    [[nodiscard]] bool hasSubscribers() const override;
    [[nodiscard]] bool hasSubscriber(int requestId) const override;
    [[nodiscard]] std::set<int> subscribers() const override;
    void getElementList(const Request& request, const std::type_index& elementType, const VariantMap& query) override;
    void subscribeElementList(const Request& request, const std::type_index& elementType,
                              const VariantMap& query) override;
    void unsubscribe(int requestId) override;
    bool getElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                    const VariantMap& query) override;
    void subscribeElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                          const VariantMap& query) override;
    void getAsset(const Request& request, const std::type_index& elementType, const QString& elementId) override;
    void createElement(const Request& request, const std::type_index& elementType,
                       const VariantMap& parameters) override;
    void setElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                    const VariantMap& parameters) override;
    void deleteElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                       const VariantMap& query) override;

  private:
    /// The actions of setElement, named by the parameter "action".
    enum class Action
    {
      None = 0,
      UpdateSettings = 1,
      ReloadTlsConfig = 2,
      SendTestEmail = 3,
    };

    // The documents (ServerSettingsJson.cpp). The builders never fail: an
    // unset or unreadable setting gives its default.
    [[nodiscard]] static QJsonObject serializeAdminSettings(const Tandel::Settings& settings);
    [[nodiscard]] static QJsonObject serializeGuestSettings(const Tandel::Settings& settings);
    [[nodiscard]] static QJsonObject serializeSamlSettings(const Tandel::Settings& settings);
    [[nodiscard]] static QJsonObject serializePasswordSettings(const Tandel::Settings& settings, bool withHistory);
    [[nodiscard]] static QJsonObject serializeQrCodeSettings(const Tandel::Settings& settings);
    /// Refuses an update document that names a member the update does not
    /// read (with the nearest known name), then applies its members to
    /// `settings` one by one and stops at the first bad one with its text;
    /// the caller drops `settings` then, so nothing of a refused document is
    /// kept.
    [[nodiscard]] static std::expected<void, QString> parseSettings(const VariantMap& parameters,
                                                                    Tandel::Settings& settings);
    [[nodiscard]] static std::expected<void, QString> parseAuthenticationSettings(const VariantMap& parameters,
                                                                                  Tandel::Settings& settings);
    [[nodiscard]] static std::expected<void, QString> parseEmailSettings(const VariantMap& parameters,
                                                                         Tandel::Settings& settings);
    [[nodiscard]] static std::expected<void, QString> parseCanvasSettings(const VariantMap& parameters,
                                                                          Tandel::Settings& settings);
    /// "action" compared exactly; anything else (or none) is None.
    [[nodiscard]] Action parseAction(const VariantMap& parameters) const;

    /// True (after answering code 1) when `elementType` is not ServerConfigSetting.
    bool refuseElementType(const Request& request, const std::type_index& elementType);
    void updateSettings(const Request& request, const VariantMap& parameters);
    void reloadTlsConfig(const Request& request);
    void sendTestEmail(const Request& request);

    Callory& m_callory;
    Tandel::User m_user;
  };
} // namespace Callory
