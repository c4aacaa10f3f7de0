// Callory/admin/GroupMembersModel.hpp - the REST model of one group's members
// (/api/v1/groups/{id}/members): lists them, adds a user, removes one, and
// streams each later membership change to the requests that subscribed as
// the difference to the member list it last knew. Who may see or change
// memberships, and which groups and users are built in, is the engine
// account handler's rule.
//
// Main thread: the operations, the subscribe step, the group event
// listeners (registered with the main-thread executor), the reload after a
// change and unsubscribe; the cached members, the subscribers and the
// archived flag take no lock. The list, add and remove steps run where the
// engine's futures complete and only answer.
#pragma once

#include <Callory/core/DocumentModel.hpp>

#include <Tandel/accounts/User.hpp>

#include <memory>
#include <vector>

namespace Tandel
{
  class AuthHandler;
  class UserManager;
} // namespace Tandel

namespace Callory
{
  class Callory;

  class GroupMembersModel : public DocumentModel
  {
  public:
    /// `callory`, `authHandler` and `userManager` outlive the model; the two
    /// engine services are null only in a server without accounts.
    GroupMembersModel(Callory& callory, const Tandel::User& actingUser, Tandel::AuthHandler* authHandler,
                      Tandel::UserManager* userManager, int32_t groupId);
    ~GroupMembersModel() override;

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

    /// Compares two member lists by user id (a later repeat of an id in one
    /// list is ignored): appends the users only in `newList` to `added` and
    /// those only in `oldList` to `removed`, each in ascending id; true when
    /// either got one. A user in both counts as unchanged.
    static bool compareUserLists(const std::vector<Tandel::User>& oldList, const std::vector<Tandel::User>& newList,
                                 std::vector<Tandel::User>& added, std::vector<Tandel::User>& removed);

  private:
    /// True (after answering code 1) when `elementType` is not GroupMember.
    bool refuseElementType(const Request& request, const std::type_index& elementType);
    /// True (after answering code 1) when the server has no account service.
    bool refuseWithoutAccounts(const Request& request);

    /// A change of the group (name, description or members): reloads the
    /// members and sends the difference, if any, to the subscribers.
    void onGroupChanged();
    /// The group is gone: archives the model and ends every subscription.
    void onGroupDeleted();
    void notifySubscribersOnGroupChanged(const std::vector<Tandel::User>& added,
                                         const std::vector<Tandel::User>& removed);
    /// Registers the two group listeners when nobody is subscribed yet;
    /// called just before a subscriber is added.
    void subscribeListIfNecessary();
    /// Removes them when nobody is subscribed any more.
    void unsubscribeListIfNecessary();

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Callory
