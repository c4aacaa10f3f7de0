// Tandel/accounts/AuditLog.cpp - the audit log's connection and the events the
// engine records.
#include <Tandel/accounts/AuditLog.hpp>

#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>
#include <Tandel/accounts/User.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

namespace Tandel
{
  AuditLog::AuditLog(std::shared_ptr<SqlConnection> connection) : m_connection(std::move(connection)) {}

  AuditLog::~AuditLog() = default;

  void AuditLog::setSqlConnection(std::shared_ptr<SqlConnection> connection)
  {
    m_connection = std::move(connection);
  }

  const std::shared_ptr<SqlConnection>& AuditLog::sqlConnection() const
  {
    return m_connection;
  }

  void AuditLog::logChangeCanvasDemoState(const ActingUser& user, const QString& canvasId, bool demo)
  {
    if (!m_connection)
      return;
    // The table keeps no target columns of its own, so the canvas travels
    // in the details beside the change.
    const QJsonObject details{{QStringLiteral("target-type"), QStringLiteral("canvas")},
                              {QStringLiteral("target-id"), canvasId},
                              {QStringLiteral("changed"), QJsonObject{{QStringLiteral("demo-state"), demo}}}};
    const QString detailsText = QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact));
    const QVariant userId = user.user.id != 0 ? QVariant(QString::number(user.user.id)) : QVariant(QVariant::String);
    const QString address = QString::fromUtf8(user.clientAddress);
    const QDateTime time = QDateTime::currentDateTimeUtc();
    // The task runs on the connection's own thread, so the connection is
    // alive while it runs.
    m_connection->add([connection = m_connection.get(), detailsText, userId, address, time] {
      QSqlQuery& query = connection->preparedQueries().query(
        "INSERT INTO audit_logs (time, user_id, client_address, event, details) VALUES (?, ?, ?, ?, ?)");
      query.bindValue(0, time);
      query.bindValue(1, userId);
      query.bindValue(2, address);
      query.bindValue(3, QStringLiteral("Update resource"));
      query.bindValue(4, detailsText);
      (void)TANDEL_EXEC_SQL(query);
      query.finish();
    });
  }
} // namespace Tandel
