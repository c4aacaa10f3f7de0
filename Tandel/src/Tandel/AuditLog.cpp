// Tandel/AuditLog.cpp - the audit log's connection.
#include <Tandel/AuditLog.hpp>

#include <Tandel/SqlConnection.hpp>

namespace Tandel
{
  AuditLog::AuditLog(std::shared_ptr<SqlConnection> connection) : m_connection(std::move(connection)) {}

  AuditLog::~AuditLog() = default;

  void AuditLog::setSqlConnection(std::shared_ptr<SqlConnection> connection)
  {
    m_connection = std::move(connection);
  }

  // The reference is to the member itself, so a later setSqlConnection changes what it shows; copy
  // the shared_ptr to hold on to one connection.
  const std::shared_ptr<SqlConnection>& AuditLog::sqlConnection() const
  {
    return m_connection;
  }
} // namespace Tandel
