// Tandel/accounts/AuditLog.cpp - the rows of the audit log and their pages.
#include <Tandel/accounts/AuditLog.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <stdexcept>
#include <tuple>

namespace Tandel
{
  namespace
  {
    // The placeholders are bound by position in AuditLog::log, so the column order here and the
    // indexes there must change together. The id and the creation time are not supplied; the
    // database fills them in.
    constexpr char s_insert[] = "INSERT INTO audit_logs (target_type, target_id, ip_address, user_id, action, details) "
                                "VALUES (?, ?, ?, ?, ?, ?)";
    // readEvent picks the columns by position, so their order is part of its contract. The
    // trailing space lets select append WHERE or ORDER BY directly.
    constexpr char s_select[] =
      "SELECT id, created, target_type, target_id, ip_address, user_id, action, details FROM audit_logs ";
    // Used when the caller names no page size; the statement then asks for 1001 rows.
    constexpr uint32_t s_defaultPageSize = 1000;
    /// How many trailing bytes of a token's hash text identify it in the log.
    constexpr int s_tokenTailSize = 12;

    const QByteArray CanvasType = QByteArrayLiteral("canvas_document");
    const QByteArray FolderType = QByteArrayLiteral("server_index_folder");

    /// Everything a write task needs, copied: the task refers back to nothing.
    struct Row
    {
      QString targetType;
      // Absent when the event has no known target, such as a failed login; it is written as SQL
      // NULL.
      std::optional<QString> targetId;
      QString ipAddress;
      // Zero stands for no author and is written as SQL NULL.
      int32_t userId = 0;
      QString action;
      QByteArray details;
    };

    /// The one filter value of a select, bound in the order of the conditions.
    using FilterValue = QVariant;

    // Ids are stored as decimal text, 42 as "42", because the same column also holds canvas ids
    // and folder names.
    AuditEntryTarget userTarget(int32_t id)
    {
      return AuditEntryTarget{AuditEntryTarget::Type::User, QString::number(id)};
    }

    AuditEntryTarget groupTarget(int32_t id)
    {
      return AuditEntryTarget{AuditEntryTarget::Type::Group, QString::number(id)};
    }

    AuditEntryTarget resourceTarget(CanvasOrFolder kind, const QString& id)
    {
      return AuditEntryTarget{
        kind == CanvasOrFolder::Canvas ? AuditEntryTarget::Type::Canvas : AuditEntryTarget::Type::Folder, id};
    }

    // A hash text of 12 bytes or fewer would come back whole; a longer one gives only its tail, so
    // the full hash does not reach the log.
    QString tokenTail(const TokenHash& hash) { return QString::fromUtf8(hash.hash().toUtf8().right(s_tokenTailSize)); }

    /// A folder's id in the log: the stored name by which the folder tree
    /// and the REST API find it (never the per-process serial number, which
    /// names another node after a restart).
    QString nodeIdText(const ServerNode& node) { return QString::fromUtf8(node.name()); }

    /// The folder name of a node, when its simple attribute holds one.
    std::optional<QString> folderName(const ServerNode& node) { return node.stringAttributeValue("folder-name"); }

    // A folder without a readable name gets no key at all, rather than an empty or null one, so
    // readers of the details must allow for its absence.
    void insertFolderName(QJsonObject& details, const QString& key, const ServerNode& node)
    {
      if (const std::optional<QString> name = folderName(node))
        details.insert(key, *name);
    }

    /// The folder tree's rule for a user's trash folder (a folder named
    /// "trash.<user id>" with a non-zero id). The folder tree lies above this
    /// layer, so the rule is repeated here rather than called.
    bool isTrashFolder(const ServerNode& node)
    {
      if (node.type() != FolderType)
        return false;
      // "trash.42" passes. "trash" and "trash.4.2" fail on the number of parts, "trash.abc" on the
      // conversion and "trash.0" on the zero id.
      const QList<QByteArray> parts = node.name().split('.');
      if (parts.size() != 2 || parts[0] != "trash")
        return false;
      bool ok = false;
      const int owner = parts[1].toInt(&ok, 10);
      return ok && owner != 0;
    }

    // A canvas is identified by its canvas-id attribute, a folder by its stored node name. Any
    // other node type, or a canvas without that attribute, gives nothing and logs the reason, and
    // the caller then writes no row.
    std::optional<AuditEntryTarget> movedTarget(const ServerNode& node)
    {
      if (node.type() == CanvasType)
      {
        const std::optional<QString> canvasId = node.stringAttributeValue("canvas-id");
        if (!canvasId)
        {
          Torvik::Trace::error("extractTargetInfo # failed to read canvas-id");
          return std::nullopt;
        }
        return AuditEntryTarget{AuditEntryTarget::Type::Canvas, *canvasId};
      }
      if (node.type() == FolderType)
        return AuditEntryTarget{AuditEntryTarget::Type::Folder, nodeIdText(node)};
      Torvik::Trace::error("extractTargetInfo # unsupported resource type (%s)", node.type().constData());
      return std::nullopt;
    }

    // Turns the current row of a select into an event. The query must already stand on a row, and
    // its columns must be those of s_select in the same order.
    AuditLogEvent readEvent(const QSqlQuery& query)
    {
      AuditLogEvent event;
      event.id = query.value(0).toInt();
      event.created = query.value(1).toDateTime();
      // Labels the value as UTC without shifting it: a stored 12:00 stays 12:00. Without this it
      // could be taken for local time, and the conversion in toJson would move it by the server's
      // offset.
      event.created.setTimeSpec(Qt::UTC);
      event.target.type = AuditEntryTarget::parseType(query.value(2).toString());
      if (!query.value(3).isNull())
        event.target.id = query.value(3).toString();
      event.ipAddress = query.value(4).toString().toUtf8();
      // NULL becomes 0, the reverse of what log does when it writes; toJson turns the 0 back into
      // null.
      event.authorId = query.value(5).isNull() ? 0 : query.value(5).toInt();
      event.action = query.value(6).toString();
      event.details = query.value(7).toString();
      return event;
    }
  } // namespace

  // These words are stored in the target_type column and compared by select and parseType.
  // Changing one would make existing rows unreadable as that type and hide them from its filter.
  QString AuditEntryTarget::toString(Type type)
  {
    switch (type)
    {
    case Type::None:
      return QStringLiteral("none");
    case Type::User:
      return QStringLiteral("user");
    case Type::Group:
      return QStringLiteral("group");
    case Type::Canvas:
      return QStringLiteral("canvas");
    case Type::Folder:
      return QStringLiteral("folder");
    case Type::Server:
      return QStringLiteral("server");
    }
    // A number that names no type (read from outside).
    return QString();
  }

  AuditEntryTarget::Type AuditEntryTarget::parseType(const QString& text)
  {
    // Comparing against toString keeps the two directions in step, but a new type must also be
    // added to this list or its rows read back as None. None itself needs no entry, since "none"
    // falls through to the same result. The match is case-sensitive.
    for (const Type type : {Type::User, Type::Group, Type::Canvas, Type::Folder, Type::Server})
    {
      if (text == toString(type))
        return type;
    }
    return Type::None;
  }

  // An absent author or target id is written as an explicit null, so every key is present in each
  // object.
  QJsonObject AuditLogEvent::toJson() const
  {
    QJsonObject json;
    json.insert(QStringLiteral("id"), id);
    json.insert(QStringLiteral("author_id"), authorId == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(authorId));
    json.insert(QStringLiteral("created_at"), created.toUTC().toString(Qt::ISODateWithMs));
    json.insert(QStringLiteral("target_id"), target.id ? QJsonValue(*target.id) : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("target_type"), AuditEntryTarget::toString(target.type));
    json.insert(QStringLiteral("ip_address"), QString::fromUtf8(ipAddress));
    json.insert(QStringLiteral("action"), action);
    // The details go in as the stored text, not as a nested object: a client has to parse that
    // string as JSON once more.
    json.insert(QStringLiteral("details"), details);
    return json;
  }

  bool operator<(const AuditLog::Query& a, const AuditLog::Query& b)
  {
    // std::optional orders an absent value before any present one.
    return std::tie(a.authorId, a.createdAfter, a.createdBefore, a.targetId, a.targetType) <
           std::tie(b.authorId, b.createdAfter, b.createdBefore, b.targetId, b.targetType);
  }

  // A null connection is accepted: log then reports an error and drops the event, and select
  // returns a failed future.
  AuditLog::AuditLog(std::shared_ptr<SqlConnection> connection) : m_connection(std::move(connection)) {}

  AuditLog::~AuditLog() = default;
  // Copies share one connection, but each has its own pointer to it, so setSqlConnection on one
  // copy leaves the others as they were.
  AuditLog::AuditLog(const AuditLog&) = default;
  AuditLog& AuditLog::operator=(const AuditLog&) = default;

  // Affects later calls only. Tasks already queued captured the earlier connection and still run
  // against that one.
  void AuditLog::setSqlConnection(std::shared_ptr<SqlConnection> connection) { m_connection = std::move(connection); }

  const std::shared_ptr<SqlConnection>& AuditLog::sqlConnection() const { return m_connection; }

  // The one path by which the event methods below reach the table. It builds the row on the
  // caller's thread, queues the insert and returns without waiting, so the caller learns nothing
  // of whether the row was written.
  void AuditLog::log(const ActingUser& user, const AuditEntryTarget& target, const QString& action,
                     const QJsonObject& details) const
  {
    if (!m_connection)
    {
      Torvik::Trace::error("AuditLog::log # database connection is not available");
      return;
    }
    Row row;
    row.targetType = AuditEntryTarget::toString(target.type);
    row.targetId = target.id;
    row.ipAddress = QString::fromUtf8(user.ipAddress);
    row.userId = user.user.id;
    row.action = action;
    // QJsonObject keeps its keys sorted, so the text is the same for the
    // same details.
    row.details = QJsonDocument(details).toJson(QJsonDocument::Compact);
    // A raw pointer, not a reference that keeps the connection alive: the
    // task runs on the connection's own thread, and the connection runs or
    // drops its queue before it is destroyed. A strong reference inside the
    // task could be the last one and destroy the connection on its own thread.
    SqlConnection* connection = m_connection.get();
    connection->add([connection, row = std::move(row)] {
      QSqlQuery& query = connection->preparedQueries().query(s_insert);
      query.bindValue(0, row.targetType);
      // A typed null variant binds SQL NULL. An empty string would instead record a target whose
      // id is empty.
      query.bindValue(1, row.targetId ? QVariant(*row.targetId) : QVariant(QVariant::String));
      query.bindValue(2, row.ipAddress);
      query.bindValue(3, row.userId != 0 ? QVariant(row.userId) : QVariant(QVariant::Int));
      query.bindValue(4, row.action);
      query.bindValue(5, QString::fromUtf8(row.details));
      // A failure is logged with the statement; the event is lost.
      (void)TANDEL_EXEC_SQL(query);
      // The prepared statement is kept by the connection and used again for the next event, so its
      // result is released here.
      query.finish();
    });
  }

  // Builds the statement on the caller's thread and runs it on the connection's. Bad arguments and
  // a missing connection come back as failed futures, not as exceptions thrown from the call.
  Async::Future<AuditLog::Response> AuditLog::select(const Query& filter, const Pagination& pagination) const
  {
    if (pagination.perPage && *pagination.perPage == 0)
      return Async::makeFuture<Response>(std::invalid_argument("The page size must be at least 1"));
    if (!m_connection)
      return Async::makeFuture<Response>(std::logic_error("The audit log has no database connection"));

    // Conditions and values grow in pairs, because the placeholders are bound by position. With
    // createdAfter and authorId set, the text has "created >= ? AND user_id = ?" and the values
    // are the time at 0 and the author at 1.
    QStringList conditions;
    QList<FilterValue> values;
    if (filter.createdAfter)
    {
      // Both time bounds are inclusive, and both are converted to UTC, the zone in which readEvent
      // interprets the column.
      conditions << QStringLiteral("created >= ?");
      values << filter.createdAfter->toUTC();
    }
    if (filter.createdBefore)
    {
      conditions << QStringLiteral("created <= ?");
      values << filter.createdBefore->toUTC();
    }
    if (filter.authorId)
    {
      conditions << QStringLiteral("user_id = ?");
      values << *filter.authorId;
    }
    if (filter.targetId)
    {
      conditions << QStringLiteral("target_id = ?");
      values << *filter.targetId;
    }
    if (filter.targetType)
    {
      conditions << QStringLiteral("target_type = ?");
      values << AuditEntryTarget::toString(*filter.targetType);
    }
    if (pagination.cursor)
    {
      // The cursor is the id of the first row of the wanted page, hence the inclusive comparison;
      // a strict one would skip that row.
      conditions << QStringLiteral("id <= ?");
      values << qulonglong(*pagination.cursor);
    }
    QString sql = QString::fromLatin1(s_select);
    if (!conditions.isEmpty())
      sql += QStringLiteral("WHERE ") + conditions.join(QStringLiteral(" AND ")) + QLatin1Char(' ');
    const uint32_t pageSize = pagination.perPage.value_or(s_defaultPageSize);
    // One row more than the page tells whether a page follows. Counted in 64
    // bits: the largest page size plus one must not wrap to a limit of 0.
    const uint64_t limit = uint64_t(pageSize) + 1;
    // Newest first, by id. Rows added between two reads get ids above the cursor, so they neither
    // shift nor repeat the entries of the following pages.
    sql += QStringLiteral("ORDER BY id DESC LIMIT %1").arg(limit);

    // The text varies with the page size, which comes from outside; a fresh
    // statement per read keeps the connection's statement cache bounded.
    SqlConnection* connection = m_connection.get();
    // The task captures copies of the text and the values, since the caller's filter may be gone
    // when it runs.
    return Async::via(connection, [connection, sql, values, pageSize] {
      QSqlQuery query(connection->db());
      query.prepare(sql);
      for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
      if (!TANDEL_EXEC_SQL(query))
        throw std::runtime_error("SQL query failed");
      Response response;
      while (query.next())
        response.events << readEvent(query);
      // With a page size of 2 and rows 9, 8, 7 the limit is 3. All three are read, 7 is taken off
      // again and becomes the cursor, and the next request starts at id <= 7. With fewer rows the
      // cursor stays unset, which marks the last page.
      if (uint64_t(response.events.size()) == uint64_t(pageSize) + 1)
      {
        const AuditLogEvent extra = response.events.takeLast();
        response.next.perPage = pageSize;
        response.next.cursor = uint32_t(extra.id);
      }
      return response;
    });
  }

  // The user who signs in is both the author and the target of the entry.
  void AuditLog::logLogin(const QByteArray& ipAddress, const User& user, LoginMethod method) const
  {
    log(ActingUser(user, ipAddress), userTarget(user.id), QStringLiteral("Login"),
        QJsonObject{{QStringLiteral("method"), loginMethodToString(method)}});
  }

  void AuditLog::logLoginFailure(const QByteArray& ipAddress, LoginMethod method, const QString& email) const
  {
    // The email is the only hint at which account was tried, so it is added when given. The target
    // is of type user but has no id, as nobody was identified.
    QJsonObject details{{QStringLiteral("method"), loginMethodToString(method)}};
    if (!email.isEmpty())
      details.insert(QStringLiteral("email"), email);
    log(ActingUser(User(), ipAddress), AuditEntryTarget{AuditEntryTarget::Type::User, std::nullopt},
        QStringLiteral("Login failed"), details);
  }

  void AuditLog::logLogout(const ActingUser& user, int32_t userId) const
  {
    log(user, userTarget(userId), QStringLiteral("Logout"), QJsonObject());
  }

  // The acting user and the token's owner are passed separately, as one may create a token for the
  // other; the owner is the target.
  void AuditLog::logCreateApiToken(const ActingUser& user, const User& owner, const UserToken& token) const
  {
    log(user, userTarget(owner.id), QStringLiteral("Create access token"),
        QJsonObject{{QStringLiteral("token"), tokenTail(token.hash)},
                    {QStringLiteral("description"), token.description}});
  }

  void AuditLog::logUpdateApiToken(const ActingUser& user, int32_t userId, const UserToken& token) const
  {
    log(user, userTarget(userId), QStringLiteral("Update access token"),
        QJsonObject{{QStringLiteral("token"), tokenTail(token.hash)},
                    {QStringLiteral("description"), token.description}});
  }

  // Takes just the hash, so the entry has no description. Its tail matches the one logged at
  // creation and links the two entries.
  void AuditLog::logDeleteApiToken(const ActingUser& user, int32_t userId, const TokenHash& token) const
  {
    log(user, userTarget(userId), QStringLiteral("Delete access token"),
        QJsonObject{{QStringLiteral("token"), tokenTail(token)}});
  }

  void AuditLog::logCreatePasswordResetToken(const ActingUser& user) const
  {
    log(user, userTarget(user.user.id), QStringLiteral("Create password reset token"), QJsonObject());
  }

  void AuditLog::logResetPassword(const ActingUser& user) const
  {
    log(user, userTarget(user.user.id), QStringLiteral("Reset password"), QJsonObject());
  }

  void AuditLog::logResetPasswordFailure(const QByteArray& ipAddress) const
  {
    log(ActingUser(User(), ipAddress), AuditEntryTarget{AuditEntryTarget::Type::User, std::nullopt},
        QStringLiteral("Reset password failed"), QJsonObject());
  }

  void AuditLog::logChangePasswordFailure(const ActingUser& user, int32_t userId) const
  {
    log(user, userTarget(userId), QStringLiteral("Change password failed"), QJsonObject());
  }

  void AuditLog::logForcedPasswordReset(const ActingUser& user, int32_t userId) const
  {
    log(user, userTarget(userId), QStringLiteral("Forced password reset"), QJsonObject());
  }

  // Records how many login tokens ended and how many API tokens stayed, and whether the caller's
  // own login token was among those kept.
  void AuditLog::logSignInsEnded(const ActingUser& user, int32_t userId, int ended, int keptApiTokens,
                                 bool keptCallerToken) const
  {
    log(user, userTarget(userId), QStringLiteral("Sign-ins ended"),
        QJsonObject{{QStringLiteral("ended_login_tokens"), ended},
                    {QStringLiteral("kept_own_login_token"), keptCallerToken},
                    {QStringLiteral("kept_api_tokens"), keptApiTokens}});
  }

  void AuditLog::logForcedPasswordResetFailure(const ActingUser& user, int32_t userId, const QString& error) const
  {
    log(user, userTarget(userId), QStringLiteral("Forced password reset failed"),
        QJsonObject{{QStringLiteral("error"), error}});
  }

  void AuditLog::logConfirmEmail(const ActingUser& user) const
  {
    log(user, userTarget(user.user.id), QStringLiteral("Confirm email"),
        QJsonObject{{QStringLiteral("email"), user.user.email}});
  }

  // The address is passed in rather than read from the acting user, who need not be the user it
  // belongs to.
  void AuditLog::logCreateEmailConfirmationToken(const ActingUser& user, int32_t userId, const QString& email) const
  {
    log(user, userTarget(userId), QStringLiteral("Create email confirmation token"),
        QJsonObject{{QStringLiteral("email"), email}});
  }

  void AuditLog::logCreateUser(const ActingUser& user, const User& created) const
  {
    // The new user's id becomes the target, so it must already be assigned when this is called.
    log(user, userTarget(created.id), QStringLiteral("Create user"),
        QJsonObject{{QStringLiteral("name"), created.fullName}, {QStringLiteral("email"), created.email}});
  }

  void AuditLog::logRegisterUser(const ActingUser& user, const User& registered) const
  {
    log(user, userTarget(registered.id), QStringLiteral("Register user"),
        QJsonObject{{QStringLiteral("name"), registered.fullName}, {QStringLiteral("email"), registered.email}});
  }

  // Lists the fields that the update sets, with their new values and not the old ones. An update
  // without any of them still writes an entry, with an empty "changed" object.
  void AuditLog::logUpdateUser(const ActingUser& user, const User& updated, const UserFields& fields) const
  {
    QJsonObject changed;
    if (fields.fullName)
      changed.insert(QStringLiteral("name"), *fields.fullName);
    if (fields.email)
      changed.insert(QStringLiteral("email"), *fields.email);
    // That the password changed is recorded; the hash never is.
    if (fields.passwordHash)
      changed.insert(QStringLiteral("password"), QJsonValue(QJsonValue::Null));
    // The test asks whether the field is set, not whether it is true: unblocking a user records
    // "blocked": false, while an untouched flag leaves no key.
    if (fields.blocked)
      changed.insert(QStringLiteral("blocked"), *fields.blocked);
    if (fields.admin)
      changed.insert(QStringLiteral("admin"), *fields.admin);
    if (fields.approved)
      changed.insert(QStringLiteral("approved"), *fields.approved);
    log(user, userTarget(updated.id), QStringLiteral("Update user"), QJsonObject{{QStringLiteral("changed"), changed}});
  }

  void AuditLog::logDeleteUser(const ActingUser& user, int32_t userId) const
  {
    log(user, userTarget(userId), QStringLiteral("Delete user"), QJsonObject());
  }

  void AuditLog::logCreateGroup(const ActingUser& user, const Group& group) const
  {
    log(user, groupTarget(group.id), QStringLiteral("Create group"), QJsonObject{{QStringLiteral("name"), group.name}});
  }

  void AuditLog::logUpdateGroup(const ActingUser& user, int32_t groupId, const GroupFields& fields) const
  {
    // Follows the same form as logUpdateUser: set fields only, new values, under "changed".
    QJsonObject changed;
    if (fields.name)
      changed.insert(QStringLiteral("name"), *fields.name);
    if (fields.description)
      changed.insert(QStringLiteral("description"), *fields.description);
    log(user, groupTarget(groupId), QStringLiteral("Update group"), QJsonObject{{QStringLiteral("changed"), changed}});
  }

  void AuditLog::logDeleteGroup(const ActingUser& user, int32_t groupId) const
  {
    log(user, groupTarget(groupId), QStringLiteral("Delete group"), QJsonObject());
  }

  void AuditLog::logAddGroupMember(const ActingUser& user, int32_t groupId, int32_t userId) const
  {
    log(user, groupTarget(groupId), QStringLiteral("Add group member"),
        QJsonObject{{QStringLiteral("group"), groupId}, {QStringLiteral("member"), userId}});
  }

  void AuditLog::logRemoveGroupMember(const ActingUser& user, int32_t groupId, int32_t userId) const
  {
    log(user, groupTarget(groupId), QStringLiteral("Remove group member"),
        QJsonObject{{QStringLiteral("group"), groupId}, {QStringLiteral("member"), userId}});
  }

  void AuditLog::logCreateCanvas(const ActingUser& user, const QString& canvasId, const QString& canvasName,
                                 const ServerNode& parentFolder) const
  {
    // The canvas comes as an id and a name, while the parent is a node, so its id is the stored
    // node name and its display name is added only if readable.
    QJsonObject details{{QStringLiteral("name"), canvasName},
                        {QStringLiteral("parent-folder-id"), nodeIdText(parentFolder)}};
    insertFolderName(details, QStringLiteral("parent-folder-name"), parentFolder);
    log(user, AuditEntryTarget{AuditEntryTarget::Type::Canvas, canvasId}, QStringLiteral("Create resource"), details);
  }

  void AuditLog::logCreateFolder(const ActingUser& user, const ServerNode& folder, const ServerNode& parentFolder) const
  {
    QJsonObject details{{QStringLiteral("parent-folder-id"), nodeIdText(parentFolder)}};
    // The folder's own name may be missing here, unlike a canvas's, because it is read from an
    // attribute of the node.
    insertFolderName(details, QStringLiteral("name"), folder);
    insertFolderName(details, QStringLiteral("parent-folder-name"), parentFolder);
    log(user, AuditEntryTarget{AuditEntryTarget::Type::Folder, nodeIdText(folder)}, QStringLiteral("Create resource"),
        details);
  }

  void AuditLog::logMoveResource(const ActingUser& user, const ServerNode& node, const ServerNode& sourceFolder,
                                 const ServerNode& destinationFolder) const
  {
    // Without a target there is nothing to attach the entry to, so the move goes unrecorded except
    // for the error trace.
    const std::optional<AuditEntryTarget> target = movedTarget(node);
    if (!target)
    {
      Torvik::Trace::error("AuditLog::logMoveResource # failed to extract target info");
      return;
    }
    QJsonObject details{{QStringLiteral("from-folder-id"), nodeIdText(sourceFolder)},
                        {QStringLiteral("to-folder-id"), nodeIdText(destinationFolder)}};
    insertFolderName(details, QStringLiteral("from-folder-name"), sourceFolder);
    insertFolderName(details, QStringLiteral("to-folder-name"), destinationFolder);
    log(user, *target,
        isTrashFolder(destinationFolder) ? QStringLiteral("Trash resource") : QStringLiteral("Move resource"), details);
  }

  void AuditLog::logRenameResource(const ActingUser& user, CanvasOrFolder kind, const QString& id,
                                   const QString& oldName, const QString& newName) const
  {
    log(user, resourceTarget(kind, id), QStringLiteral("Rename resource"),
        QJsonObject{{QStringLiteral("old-name"), oldName}, {QStringLiteral("new-name"), newName}});
  }

  void AuditLog::logDeleteResource(const ActingUser& user, CanvasOrFolder kind, const QString& id) const
  {
    log(user, resourceTarget(kind, id), QStringLiteral("Delete resource"), QJsonObject());
  }

  void AuditLog::logChangeCanvasDemoState(const ActingUser& user, const QString& canvasId, bool demo) const
  {
    // Uses the nested "changed" form of the user and group updates, so a reader can treat all
    // updates alike.
    log(user, resourceTarget(CanvasOrFolder::Canvas, canvasId), QStringLiteral("Update resource"),
        QJsonObject{{QStringLiteral("changed"), QJsonObject{{QStringLiteral("demo-state"), demo}}}});
  }

  void AuditLog::logSetPermission(const ActingUser& user, CanvasOrFolder kind, const QString& id, UserOrGroup holder,
                                  int32_t holderId, const QString& permission) const
  {
    // The holder's kind is the key and the id is its value, as text: group 7 gives "group": "7".
    // The group member entries store their ids as numbers instead.
    const QString holderKey = holder == UserOrGroup::User ? QStringLiteral("user") : QStringLiteral("group");
    log(user, resourceTarget(kind, id), QStringLiteral("Change permission"),
        QJsonObject{{holderKey, QString::number(holderId)}, {QStringLiteral("permission"), permission}});
  }

  void AuditLog::logClearPermission(const ActingUser& user, CanvasOrFolder kind, const QString& id, UserOrGroup holder,
                                    int32_t holderId) const
  {
    // Names the holder in the same way as logSetPermission, so the two entries can be matched;
    // there is no permission to record.
    const QString holderKey = holder == UserOrGroup::User ? QStringLiteral("user") : QStringLiteral("group");
    log(user, resourceTarget(kind, id), QStringLiteral("Clear permission"),
        QJsonObject{{holderKey, QString::number(holderId)}});
  }

  void AuditLog::logSetEditorsCanChange(const ActingUser& user, CanvasOrFolder kind, const QString& id, bool flag) const
  {
    // Shares its action text with logSetPermission. Only the "editors_can_share" key in the
    // details tells the two apart.
    log(user, resourceTarget(kind, id), QStringLiteral("Change permission"),
        QJsonObject{{QStringLiteral("editors_can_share"), flag}});
  }

  void AuditLog::logSetCanvasLinkPermission(const ActingUser& user, const QString& canvasId,
                                            const QString& permission) const
  {
    // Has an action of its own and no holder, since a link permission belongs to the canvas and
    // not to a user or group.
    log(user, resourceTarget(CanvasOrFolder::Canvas, canvasId), QStringLiteral("Change link permission"),
        QJsonObject{{QStringLiteral("permission"), permission}});
  }
} // namespace Tandel
