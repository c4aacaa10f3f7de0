// Callory/clients/ClientListModel.hpp - the REST model of the connected
// display clients (GET /api/v1/clients and /api/v1/clients/{id}): the
// client-state documents of the acting user's engine connection, listed as
// client objects, and the changes of that list streamed to subscribers.
// Main thread only; the model takes no lock.
#pragma once

#include <Callory/core/DocumentListModel.hpp>

#include <Attrix/Node.hpp>

#include <Tandel/accounts/User.hpp>

#include <memory>

namespace Tandel
{
  class ClientToServerConnection;
  class DocumentInfo;
  class Documents;
} // namespace Tandel

namespace Callory
{
  class Callory;
  class ConnectionOwner;

  /// Whether the list holds a client-state document that is not archived and
  /// whose name reads to `clientId` (an invalidated one counts).
  [[nodiscard]] bool hasLiveClientState(const Tandel::Documents& documents, const QString& clientId);

  class ClientListModel : public DocumentListModel, public Attrix::Node
  {
  public:
    ClientListModel(Callory& client, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& actingUser);
    ~ClientListModel() override;

    // DocumentListModel
    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] bool hasSubscribers() const override;
    [[nodiscard]] bool hasSubscriber(int requestId) const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
    [[nodiscard]] std::set<int> subscribers() const override;
    void getDocumentList(const Request& request, const VariantMap& query) override;
    void subscribeDocumentList(const Request& request, const VariantMap& query) override;
    void unsubscribe(int requestId) override;
    bool getDocument(const Request& request, const QString& documentId, const VariantMap& query) override;
    void subscribeDocument(const Request& request, const QString& documentId, const VariantMap& query) override;
    void createDocument(const Request& request, const VariantMap& parameters) override;
    void setDocument(const Request& request, const QString& documentId, const VariantMap& parameters) override;
    void deleteDocument(const Request& request, const QString& documentId, const VariantMap& query) override;

  private:
    void subscribeList();
    void unsubscribeList();
    void onDocumentAdded(const QByteArray& documentId);
    void onClientStateChanged(const std::shared_ptr<Tandel::DocumentInfo>& info);
    /// Follows the name and state of one client-state document (once per document).
    void watchDocument(const std::shared_ptr<Tandel::DocumentInfo>& info);
    void unwatchDocument(const QByteArray& documentId);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Callory
