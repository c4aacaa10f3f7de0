// Tandel/accounts/AuditLog.hpp - who did what to which account or resource,
// as rows of the table `audit_logs` over the server's SQL connection.
//
// Every recording operation turns its arguments into one row (an action
// text, a typed target, the acting user's id and client address, and a small
// JSON object of details) and posts its write to the connection's database
// thread without making the caller wait; the caller is never told the
// outcome. Writes are applied in posting order, and a read sees every write
// posted before it. `select` reads the log back page by page, newest first.
#pragma once

#include <Async/Future.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <optional>

class QJsonObject;

namespace Tandel
{
  class ServerNode;
  class SqlConnection;
  class TokenHash;
  struct ActingUser;
  struct Group;
  struct GroupFields;
  struct User;
  struct UserFields;
  struct UserToken;
  enum class LoginMethod : int32_t;

  /// The kind of resource an entry is about: 0 a canvas, any other value a folder.
  enum class CanvasOrFolder : int32_t
  {
    Canvas = 0,
    Folder = 1,
  };

  /// The kind of holder of a permission.
  enum class UserOrGroup : int32_t
  {
    User = 0,
    Group = 1,
  };

  /// The thing an entry is about.
  struct AuditEntryTarget
  {
    /// The numbers and texts are stored; they never change.
    enum class Type : int32_t
    {
      None = 0,
      User = 1,
      Group = 2,
      Canvas = 3,
      Folder = 4,
      Server = 5,
    };

    Type type = Type::None;
    /// The id of the user, group, canvas or folder; absent when there is none.
    std::optional<QString> id;

    /// "none", "user", "group", "canvas", "folder", "server"; empty for any other value.
    [[nodiscard]] static QString toString(Type type);
    /// The type of exactly "user", "group", "canvas", "folder" or "server";
    /// `None` for any other text, "none" included.
    [[nodiscard]] static Type parseType(const QString& text);
  };

  /// One row as read back.
  struct AuditLogEvent
  {
    int32_t id = 0;
    /// 0 when the row has no user.
    int32_t authorId = 0;
    QByteArray ipAddress;
    /// Always marked UTC.
    QDateTime created;
    AuditEntryTarget target;
    QString action;
    /// Compact JSON text.
    QString details;

    /// The keys "id", "author_id" (null for 0), "created_at" (ISO 8601 with
    /// milliseconds and "Z"), "target_id" (null when absent), "target_type",
    /// "ip_address", "action" and "details" (the JSON text as one string).
    [[nodiscard]] QJsonObject toJson() const;
  };

  class AuditLog
  {
  public:
    /// A filter; an absent member does not filter.
    struct Query
    {
      /// Rows created at or after it.
      std::optional<QDateTime> createdAfter;
      /// Rows created at or before it.
      std::optional<QDateTime> createdBefore;
      std::optional<AuditEntryTarget::Type> targetType;
      std::optional<QString> targetId;
      std::optional<int32_t> authorId;
    };

    /// A page request: at most `perPage` rows (1000 when absent, 0 refused)
    /// with ids at or below `cursor`.
    struct Pagination
    {
      std::optional<uint32_t> perPage;
      std::optional<uint32_t> cursor;
    };

    struct Response
    {
      /// In descending id order.
      QList<AuditLogEvent> events;
      /// Requests the following page; both members absent on the last page.
      Pagination next;
    };

    /// `connection` may be null: nothing is written until one is set.
    explicit AuditLog(std::shared_ptr<SqlConnection> connection);
    ~AuditLog();
    /// Copies share the connection.
    AuditLog(const AuditLog&);
    AuditLog& operator=(const AuditLog&);

    /// Set before the server serves clients and not changed while it runs:
    /// no lock guards it.
    void setSqlConnection(std::shared_ptr<SqlConnection> connection);
    [[nodiscard]] const std::shared_ptr<SqlConnection>& sqlConnection() const;

    /// The matching rows with ids at or below the cursor, newest first. Fails
    /// with `std::invalid_argument` for a page size of 0, with
    /// `std::runtime_error` "SQL query failed" when the statement fails, and
    /// with `std::logic_error` without a connection. Completes on the
    /// connection's database thread.
    [[nodiscard]] Async::Future<Response> select(const Query& query, const Pagination& pagination) const;

    // Recording operations. Each writes one row after the change it
    // describes was made; without a connection the event is logged as lost.
    void logLogin(const QByteArray& ipAddress, const User& user, LoginMethod method) const;
    void logLoginFailure(const QByteArray& ipAddress, LoginMethod method, const QString& email) const;
    void logLogout(const ActingUser& user, int32_t userId) const;
    void logCreateApiToken(const ActingUser& user, const User& owner, const UserToken& token) const;
    void logUpdateApiToken(const ActingUser& user, int32_t userId, const UserToken& token) const;
    void logDeleteApiToken(const ActingUser& user, int32_t userId, const TokenHash& token) const;
    void logCreatePasswordResetToken(const ActingUser& user) const;
    void logResetPassword(const ActingUser& user) const;
    void logResetPasswordFailure(const QByteArray& ipAddress) const;
    /// "Change password failed": the current password given was wrong.
    void logChangePasswordFailure(const ActingUser& user, int32_t userId) const;
    void logForcedPasswordReset(const ActingUser& user, int32_t userId) const;
    /// "Sign-ins ended": a password change ended the user's login tokens
    /// (`ended`, the caller's own kept when `keptCallerToken`); its API
    /// tokens (`keptApiTokens`) stay valid.
    void logSignInsEnded(const ActingUser& user, int32_t userId, int ended, int keptApiTokens,
                         bool keptCallerToken) const;
    void logForcedPasswordResetFailure(const ActingUser& user, int32_t userId, const QString& error) const;
    void logConfirmEmail(const ActingUser& user) const;
    void logCreateEmailConfirmationToken(const ActingUser& user, int32_t userId, const QString& email) const;
    void logCreateUser(const ActingUser& user, const User& created) const;
    void logRegisterUser(const ActingUser& user, const User& registered) const;
    /// Records which fields changed; a new password is recorded as null.
    void logUpdateUser(const ActingUser& user, const User& updated, const UserFields& fields) const;
    void logDeleteUser(const ActingUser& user, int32_t userId) const;
    void logCreateGroup(const ActingUser& user, const Group& group) const;
    void logUpdateGroup(const ActingUser& user, int32_t groupId, const GroupFields& fields) const;
    void logDeleteGroup(const ActingUser& user, int32_t groupId) const;
    void logAddGroupMember(const ActingUser& user, int32_t groupId, int32_t userId) const;
    void logRemoveGroupMember(const ActingUser& user, int32_t groupId, int32_t userId) const;
    void logCreateCanvas(const ActingUser& user, const QString& canvasId, const QString& canvasName,
                         const ServerNode& parentFolder) const;
    void logCreateFolder(const ActingUser& user, const ServerNode& folder, const ServerNode& parentFolder) const;
    /// "Trash resource" when the destination is a trash folder, else "Move
    /// resource"; nothing is written (two errors are logged) for a node that
    /// is neither a canvas entry with a canvas id nor a folder.
    void logMoveResource(const ActingUser& user, const ServerNode& node, const ServerNode& sourceFolder,
                         const ServerNode& destinationFolder) const;
    void logRenameResource(const ActingUser& user, CanvasOrFolder kind, const QString& id, const QString& oldName,
                           const QString& newName) const;
    void logDeleteResource(const ActingUser& user, CanvasOrFolder kind, const QString& id) const;
    void logChangeCanvasDemoState(const ActingUser& user, const QString& canvasId, bool demo) const;
    /// `permission` is the level's name ("None" ... "Nobody").
    void logSetPermission(const ActingUser& user, CanvasOrFolder kind, const QString& id, UserOrGroup holder,
                          int32_t holderId, const QString& permission) const;
    void logClearPermission(const ActingUser& user, CanvasOrFolder kind, const QString& id, UserOrGroup holder,
                            int32_t holderId) const;
    void logSetEditorsCanChange(const ActingUser& user, CanvasOrFolder kind, const QString& id, bool flag) const;
    void logSetCanvasLinkPermission(const ActingUser& user, const QString& canvasId, const QString& permission) const;

  private:
    /// Posts the row's write; the task refers to nothing of this object.
    void log(const ActingUser& user, const AuditEntryTarget& target, const QString& action,
             const QJsonObject& details) const;

    std::shared_ptr<SqlConnection> m_connection;
  };

  /// Compares, in order, `authorId`, `createdAfter`, `createdBefore`,
  /// `targetId`, `targetType`; an absent member orders before a present one.
  bool operator<(const AuditLog::Query& a, const AuditLog::Query& b);
} // namespace Tandel
