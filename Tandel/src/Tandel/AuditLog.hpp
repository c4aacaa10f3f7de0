// Tandel/AuditLog.hpp - the audit log of the engine server over its SQL
// connection (the "audit_logs" table).
//
// The least the server needs today: it knows its connection, which the start
// replaces when it makes one. The audit events themselves are written by the
// account services that raise them.
#pragma once

#include <memory>

namespace Tandel
{
  class SqlConnection;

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

  private:
    std::shared_ptr<SqlConnection> m_connection;
  };
} // namespace Tandel
