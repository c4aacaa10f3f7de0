// Callory/admin/ApiTokensModel.hpp - the REST model of one user's API access
// tokens (/api/v1/users/{id}/access-tokens): lists them, reads one, creates
// one (its clear text answered once, in the creation answer only), changes a
// description, deletes one, and streams later changes to subscribers. Who
// may see or change which tokens is the engine account handler's rule.
//
// Main thread: the operations, the get and subscribe steps, the token event
// listeners (registered with the main-thread executor) and unsubscribe; the
// subscriber sets take no lock. The create, change and delete steps run
// where the engine's futures complete and only answer.
#pragma once

#include <Callory/core/DocumentModel.hpp>

#include <Tandel/accounts/User.hpp>

#include <memory>

class QJsonObject;

namespace Tandel
{
  class AuthHandler;
  class TokenHash;
} // namespace Tandel

namespace Callory
{
  class Callory;

  /// The token JSON: "id" (the lookup hash, also the id in paths),
  /// "description" and "created_at" (local time, milliseconds, no zone).
  /// Never the clear token, the owner or the expiry.
  [[nodiscard]] QJsonObject serializeToken(const Tandel::UserToken& token);

  class ApiTokensModel : public DocumentModel
  {
  public:
    /// `callory` and `authHandler` outlive the model; `userId` is the owner
    /// whose tokens it shows.
    ApiTokensModel(Callory& callory, const Tandel::User& actingUser, Tandel::AuthHandler* authHandler, int userId);
    ~ApiTokensModel() override;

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
    /// True (after answering code 1) when `elementType` is not ApiToken.
    bool refuseElementType(const Request& request, const std::type_index& elementType);
    /// The description of a create or change body, or empty after answering 4.
    [[nodiscard]] QString descriptionOf(const Request& request, const VariantMap& parameters);
    /// The owner's API tokens, then `found` on the main thread; failures are
    /// answered (6 for a refusal, else 1).
    void withTokens(const Request& request, std::function<void(std::vector<Tandel::UserToken>&&)> found);

    void notifySubscribersOnToken(const Tandel::UserToken& token);
    void notifySubscribersOnTokenDeleted(const Tandel::TokenHash& hash);
    /// Registers the three token listeners when nobody is subscribed yet;
    /// called just before a subscriber is added.
    void subscribeListIfNecessary();
    /// Removes them when nobody is subscribed any more.
    void unsubscribeListIfneccessary();

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Callory
