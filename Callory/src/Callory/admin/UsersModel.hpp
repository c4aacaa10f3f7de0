// Callory/admin/UsersModel.hpp - the REST model of the user accounts
// (/api/v1/users and its sub-routes): lists the users, reads one, streams
// every later change of the list or of one user to the requests that
// subscribed, changes a profile (name, e-mail, flags, password), blocks,
// unblocks, approves and deletes users, creates accounts (by an
// administrator or by self-registration), confirms e-mail addresses and runs
// the password-reset and e-mail-change flows. Who may read or change whom is
// the engine account handler's rule; the model adds the parameter rules, the
// current-password test and the password complexity test before hashing.
//
// The operations are split over several sources, one per concern:
// UsersModel.cpp (frame, reads, subscriptions, notifications, parameter
// readers, the create dispatch), UsersModelProfile.cpp (setDocument and
// deleteDocument), UsersModelAccounts.cpp (account creation, registration,
// e-mail confirmation) and UsersModelReset.cpp (password reset, e-mail
// change, forced reset).
//
// Main thread: the operations, the subscribe steps, the user event listeners
// (registered with the main-thread executor) and unsubscribe; the subscriber
// collections take no lock. Password tests and hashing run on the engine's
// password executor over copies; steps that only answer run where the
// engine's futures complete.
#pragma once

#include <Callory/core/DocumentListModel.hpp>

#include <Tandel/accounts/User.hpp>

#include <interop/NetworkFrontend.h>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace Async
{
  class ExceptionWrapper;
}

namespace Tandel
{
  class AuthHandler;
  class EmailSender;
  class UserManager;
  struct ActingUser;
} // namespace Tandel

namespace Callory
{
  class Callory;

  /// The report of a forced password reset: the account after its password
  /// was cleared, what happened to its tokens and why no reset e-mail went
  /// out (each error text only when something failed).
  struct ForcedPasswordResetResult
  {
    Tandel::User user;
    int32_t removedLoginTokenCount = 0;
    int32_t remainingLoginTokenCount = 0;
    int32_t remainingAccessTokenCount = 0;
    std::optional<QString> tokenDeleteError;
    std::optional<QString> emailSendError;
  };

  /// How a failed users-model chain is answered, by the failure's kind,
  /// each with the failure's text: an engine refusal
  /// (`Tandel::PermissionDeniedError` and its kinds), a failed password rule
  /// (`Tandel::PasswordComplexityError`), a missing record
  /// (`Tandel::NotFoundError`) and any other error. A `RestapiError` always
  /// answers its own code.
  struct UsersModelFailureCodes
  {
    GoErrorCodeEnum refused;
    GoErrorCodeEnum complexity;
    GoErrorCodeEnum notFound;
    GoErrorCodeEnum other;
  };

  class UsersModel : public DocumentListModel
  {
  public:
    /// The "action" parameter of the changing operations.
    enum class Action : int
    {
      Unknown = 0,
      SetInfo = 1,
      SetPassword = 2,
      Block = 3,
      Unblock = 4,
      CreateUser = 5,
      Approve = 6,
      RegisterUser = 7,
      ChangeEmail = 8,
      ConfirmEmail = 9,
      CreateResetToken = 10,
      ValidateResetToken = 11,
      ResetUserPassword = 12,
      ForcePasswordReset = 13,
    };

    /// `callory`, `authHandler` and `userManager` outlive the model; the
    /// two engine services are null only in a server without accounts.
    UsersModel(Callory& callory, const Tandel::User& actingUser, Tandel::AuthHandler* authHandler,
               Tandel::UserManager* userManager);
    ~UsersModel() override;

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
    /// Dispatches by "action" to the account-creation and reset flows.
    void createDocument(const Request& request, const VariantMap& parameters) override;
    /// setinfo, setpassword, block, unblock, approve; change_email and
    /// force_password_reset are handed to their flows.
    void setDocument(const Request& request, const QString& documentId, const VariantMap& parameters) override;
    void deleteDocument(const Request& request, const QString& documentId, const VariantMap& query) override;

    /// The "action" parameter; Unknown when missing or not one of the
    /// texts (compared exactly, case-sensitive).
    [[nodiscard]] static Action parseAction(const VariantMap& parameters);

    /// The fields of "name", "email", "admin", "blocked",
    /// "need_email_confirmation" and "approved", each set only when
    /// present; a "password" is tested against the complexity policy and
    /// stored only as its hash (hashed on the password executor). `userId`
    /// is the changed user (profile change), nothing in the creation flows.
    /// A refusal is a failed future (`Tandel::PasswordComplexityError`, or
    /// the lookup's own failure).
    [[nodiscard]] Async::Future<Tandel::UserFields> toUserFields(const VariantMap& parameters,
                                                                 std::optional<int32_t> userId);

  private:
    /// One request following one user.
    struct UserSubscription
    {
      int32_t userId = 0;
      int requestId = 0;
    };
    struct ByRequest
    {};
    struct ByUser
    {};
    /// Unique by request id; all requests of one user are one equal range.
    using UserSubscriptions = boost::multi_index_container<
      UserSubscription, boost::multi_index::indexed_by<
                          boost::multi_index::ordered_unique<
                            boost::multi_index::tag<ByRequest>,
                            boost::multi_index::member<UserSubscription, int, &UserSubscription::requestId>>,
                          boost::multi_index::ordered_non_unique<
                            boost::multi_index::tag<ByUser>,
                            boost::multi_index::member<UserSubscription, int32_t, &UserSubscription::userId>>>>;

    // --- shared helpers (UsersModel.cpp) ---
    /// Answers `error` by `codes` (tested in the order of its members,
    /// `RestapiError` after the refusal).
    void answerFailure(int requestId, const Async::ExceptionWrapper& error, const UsersModelFailureCodes& codes) const;
    /// The user id of a path, or nothing after answering code 4 "User ID %1
    /// is not an integer".
    [[nodiscard]] std::optional<int32_t> userIdOf(const Request& request, const QString& documentId);
    /// True (after answering code 1) when the server has no account service.
    bool refuseWithoutAccounts(const Request& request);
    /// The acting user of a changing engine call: the stored acting user
    /// with the request's client address.
    [[nodiscard]] Tandel::ActingUser actingUserFor(const Request& request) const;
    /// The engine server's e-mail sender.
    [[nodiscard]] Tandel::EmailSender& emailSender() const;
    [[nodiscard]] bool hasUserSubscriber(int requestId) const;
    [[nodiscard]] bool hasRevokedUserSubscriber(int requestId) const;

    // --- subscriptions and notifications (UsersModel.cpp) ---
    /// Registers the three user listeners when nobody is subscribed yet;
    /// called just before a subscriber is added.
    void subscribeListIfNecessary();
    /// Removes them when no list or user subscriber is left.
    void unsubscribeListIfNecessary();
    void notifySubscribersOnUser(const Tandel::User& user);
    void notifySubscribersOnUserDeleted(int32_t userId);
    /// The acting user was blocked or deleted: every subscription of the
    /// model ends with code 7 "Invalid user".
    void onActingUserRevoked();

    // --- profile changes (UsersModelProfile.cpp) ---
    /// setinfo with "password": administrators only.
    [[nodiscard]] Async::Future<Tandel::UserFields> toUserFieldsWithPassword(const VariantMap& parameters,
                                                                             int32_t userId);
    /// setpassword: refuses a caller who may not change the user's password
    /// before anything is compared, then checks "current_password" under
    /// the refusal throttle (the caller's `address` and the account), tests
    /// and hashes "new_password". A wrong current password is counted and
    /// written to the audit log.
    [[nodiscard]] Async::Future<Tandel::UserFields> toUserFieldsPassword(const VariantMap& parameters, int32_t userId,
                                                                         const QByteArray& address);
    [[nodiscard]] static Async::Future<Tandel::UserFields> userFieldsApprove();
    [[nodiscard]] static Async::Future<Tandel::UserFields> userFieldsBlock();
    [[nodiscard]] static Async::Future<Tandel::UserFields> userFieldsUnblock();

    // --- account creation, registration, e-mail confirmation
    //     (UsersModelAccounts.cpp) ---
    void createUser(const Request& request, const VariantMap& parameters);
    void registerUser(const Request& request, const VariantMap& parameters);
    void confirmEmail(const Request& request, const VariantMap& parameters);
    void createNewUser(const Request& request, const Tandel::UserFields& fields);
    void updateUnconfirmedUser(const Request& request, int32_t userId, Tandel::UserFields fields);
    /// Completes when the answer has been sent, or fails with the error
    /// that stopped it.
    [[nodiscard]] Async::Future<Async::Unit> finishUserCreation(const Request& request, const Tandel::User& user);
    /// Logs an e-mail failure and throws `RestapiError` code 1 "Failed to
    /// send email".
    [[noreturn]] static void maskEmailSenderException(const Async::ExceptionWrapper& error);

    // --- password reset and e-mail change (UsersModelReset.cpp) ---
    /// For a route that needs no token: whether the caller's address or the
    /// e-mail address named is over its rate (AnonymousLimit), answered
    /// "too many requests" with the wait.
    bool refuseOverRate(const Request& request, const char* route, const VariantMap& parameters);
    void createResetToken(const Request& request, const VariantMap& parameters);
    void validateResetToken(int requestId, const VariantMap& parameters);
    void reset(const Request& request, const VariantMap& parameters);
    void changeEmail(const Request& request, int32_t userId, const VariantMap& parameters);
    void forcePasswordReset(const Request& request, int32_t userId);

    // --- members ---
    Callory& m_callory;
    Tandel::User m_actingUser;
    Tandel::AuthHandler* m_authHandler;
    Tandel::UserManager* m_userManager;
    /// Ascending, the order list messages go out in.
    std::set<int> m_listSubscribers;
    UserSubscriptions m_userSubscribers;
    /// Subscriptions ended because the acting user was blocked or deleted;
    /// kept (without listeners) until the core unsubscribes them.
    std::set<int> m_revokedUserSubscribers;
    /// The weak owner of the user listeners: made once, kept until the
    /// model dies, so that a listener task already queued when the model is
    /// freed finds it expired and does nothing.
    std::shared_ptr<int> m_lifetimeToken;
  };
} // namespace Callory
