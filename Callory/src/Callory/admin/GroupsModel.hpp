// Callory/admin/GroupsModel.hpp - the REST model of the user groups
// (/api/v1/groups and /api/v1/groups/{id}): lists them, reads one, creates
// one, changes its name or description, deletes one, and streams every later
// change of the list or of one group to the requests that subscribed. It
// keeps no group data: who may read or change groups, and which groups are
// built in, is the engine account handler's rule.
//
// Main thread: the operations, the subscribe steps, the group event
// listeners (registered with the main-thread executor) and unsubscribe; the
// subscriber collections take no lock. The read, create, change and delete
// steps run where the engine's futures complete and only answer.
#pragma once

#include <Callory/core/DocumentListModel.hpp>

#include <Tandel/accounts/User.hpp>

#include <memory>

class QJsonObject;

namespace Tandel
{
  class AuthHandler;
  class UserManager;
} // namespace Tandel

namespace Callory
{
  class Callory;

  /// The group JSON: exactly "id", "name" and "description".
  [[nodiscard]] QJsonObject serializeGroup(const Tandel::Group& group);

  class GroupsModel : public DocumentListModel
  {
  public:
    /// `callory`, `authHandler` and `userManager` outlive the model; the
    /// two engine services are null only in a server without accounts.
    GroupsModel(Callory& callory, const Tandel::User& actingUser, Tandel::AuthHandler* authHandler,
                Tandel::UserManager* userManager);
    ~GroupsModel() override;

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
    /// The "name" and "description" of a body, each set only when present.
    [[nodiscard]] static Tandel::GroupFields toGroupFields(const VariantMap& parameters);
    /// The group id of a path, or nothing after answering code 4.
    [[nodiscard]] std::optional<int32_t> groupIdOf(const Request& request, const QString& documentId);
    /// True (after answering code 1) when the server has no account service.
    bool refuseWithoutAccounts(const Request& request);

    void notifySubscribersOnGroup(const Tandel::Group& group);
    void notifySubscribersOnGroupDeleted(int groupId);
    /// Registers the three group listeners when nobody is subscribed yet;
    /// called just before a subscriber is added.
    void subscribeListIfNecessary();
    /// Removes them when nobody is subscribed any more.
    void unsubscribeListIfNecessary();
    [[nodiscard]] bool hasListSubscriber(int requestId) const;
    [[nodiscard]] bool hasGroupSubscriber(int requestId) const;

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Callory
