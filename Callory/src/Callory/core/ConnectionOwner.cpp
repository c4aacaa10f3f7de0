// Callory/core/ConnectionOwner.cpp - one caller's engine connection.
#include <Callory/core/ConnectionOwner.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>

namespace Callory
{
  // Placeholder until built.
  ConnectionOwner::ConnectionOwner(Async::Executor* executor,
                                   std::shared_ptr<Tandel::ClientToServerConnection> connection,
                                   const Tandel::TokenHash& tokenHash, const QByteArray& clientAddress)
    : m_connection(std::move(connection)), m_executor(executor), m_tokenHash(tokenHash), m_clientAddress(clientAddress)
  {
  }
  ConnectionOwner::ConnectionOwner(const Tandel::TokenHash& tokenHash, const QByteArray& clientAddress)
    : m_tokenHash(tokenHash), m_clientAddress(clientAddress)
  {
  }
  ConnectionOwner::~ConnectionOwner() = default;
  std::shared_ptr<Tandel::ClientToServerConnection> ConnectionOwner::connection() const { return m_connection; }
  QByteArray ConnectionOwner::clientAddress() const { return m_clientAddress; }
  Tandel::TokenHash ConnectionOwner::tokenHash() const { return m_tokenHash; }
} // namespace Callory
