// Callory/core/ConnectionOwner.cpp - one caller's engine connection. The
// connection is the engine's and lives on the main thread: whoever drops the
// last owner, the connection's last reference is released there.
#include <Callory/core/ConnectionOwner.hpp>

#include <Async/Executor.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>

#include <Torvik/log/Trace.hpp>

namespace Callory
{
  ConnectionOwner::ConnectionOwner(Async::Executor* executor,
                                   std::shared_ptr<Tandel::ClientToServerConnection> connection,
                                   const Tandel::TokenHash& tokenHash, const QByteArray& clientAddress)
    : m_connection(std::move(connection)), m_executor(executor), m_tokenHash(tokenHash), m_clientAddress(clientAddress)
  {
    if (m_connection)
      Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "ConnectionOwner::ConnectionOwner for user %d connection",
                           int(m_connection->userId()));
  }

  ConnectionOwner::ConnectionOwner(const Tandel::TokenHash& tokenHash, const QByteArray& clientAddress)
    : m_tokenHash(tokenHash), m_clientAddress(clientAddress)
  {
  }

  ConnectionOwner::~ConnectionOwner()
  {
    if (!m_connection)
      return;
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "ConnectionOwner::~ConnectionOwner for user %d connection",
                         int(m_connection->userId()));
    if (!m_executor)
      return;
    // The task only holds the reference: the connection goes when the task
    // has run, on the main thread, whichever thread drops this owner.
    m_executor->add([connection = std::move(m_connection)]() mutable { connection.reset(); });
  }

  std::shared_ptr<Tandel::ClientToServerConnection> ConnectionOwner::connection() const { return m_connection; }
  QByteArray ConnectionOwner::clientAddress() const { return m_clientAddress; }
  Tandel::TokenHash ConnectionOwner::tokenHash() const { return m_tokenHash; }
} // namespace Callory
