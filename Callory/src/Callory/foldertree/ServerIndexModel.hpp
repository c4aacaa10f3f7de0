// Callory/foldertree/ServerIndexModel.hpp - the REST model of the folder tree
// (the server-index document) as one user sees it: it keeps the caller's
// connection owner, the open document and the tree's root, and works for an
// acting user. The element operations come with the folder views; until then
// each answers code 2.
#pragma once

#include <Callory/core/DocumentModel.hpp>

#include <Tandel/accounts/User.hpp>

#include <memory>

namespace Fabrel
{
  class ServerIndex;
}

namespace Tandel
{
  class AuthHandler;
  class DocumentConnection;
  class DocumentInfo;
} // namespace Tandel

namespace Callory
{
  class Callory;
  class ConnectionOwner;

  class ServerIndexModel : public DocumentModel
  {
  public:
    /// `document` is the open server-index document; never null.
    ServerIndexModel(Callory& callory, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user,
                     std::shared_ptr<Tandel::DocumentConnection> document, Tandel::AuthHandler* authHandler);
    ~ServerIndexModel() override;

    /// The root of the folder tree; null when the document's root is not one.
    [[nodiscard]] Fabrel::ServerIndex* serverIndex() const;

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
    void answerNotImplemented(const Request& request);

    Callory& m_callory;
    std::shared_ptr<ConnectionOwner> m_owner;
    /// Kept: the client connection holds its open documents only weakly, so
    /// releasing this pointer would close the folder tree under the model.
    std::shared_ptr<Tandel::DocumentConnection> m_document;
    std::shared_ptr<Tandel::DocumentInfo> m_info;
    Fabrel::ServerIndex* m_root = nullptr;
    Tandel::AuthHandler* m_authHandler = nullptr;
    Tandel::User m_user;
  };
} // namespace Callory
