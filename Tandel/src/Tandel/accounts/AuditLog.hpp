// Tandel/accounts/AuditLog.hpp - the audit log of the engine server over its SQL
// connection (the "audit_logs" table).
//
// The least the server needs today: it knows its connection, which the start
// replaces when it makes one, and records the audit events that the engine's
// own requests raise. The account services write theirs themselves.
#pragma once

#include <memory>

class QString;

namespace Tandel
{
  class SqlConnection;
  struct ActingUser;

  class AuditLog
  {
  public:
    /// `connection` may be null: nothing can be logged until one is set.
    explicit AuditLog(std::shared_ptr<SqlConnection> connection);
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    void setSqlConnection(std::shared_ptr<SqlConnection> connection);
    [[nodiscard]] const std::shared_ptr<SqlConnection>& sqlConnection() const;

    /// Records "Update resource" for the canvas: its demo state (autosave
    /// off) was set to `demo`. The row is written on the connection's
    /// database thread; the caller does not wait, and a failed write is only
    /// logged. Nothing happens without a connection.
    void logChangeCanvasDemoState(const ActingUser& user, const QString& canvasId, bool demo);

  private:
    std::shared_ptr<SqlConnection> m_connection;
  };
} // namespace Tandel
