// Callory/core/ConnectionOwner.hpp - one caller's in-process engine connection,
// keyed by token hash and client address and shared by that caller's models.
// Owners made without a connection serve the account and settings kinds,
// which work on the engine's services directly.
#pragma once

#include <Attrix/Node.hpp>

#include <Tandel/accounts/TokenHash.hpp>

#include <QtCore/QByteArray>

#include <memory>

namespace Async
{
  class Executor;
}

namespace Tandel
{
  class ClientToServerConnection;
}

namespace Callory
{
  class ConnectionOwner : public Attrix::Node
  {
  public:
    /// Releases the connection's last reference on `executor` (the main thread).
    ConnectionOwner(Async::Executor* executor, std::shared_ptr<Tandel::ClientToServerConnection> connection,
                    const Tandel::TokenHash& tokenHash, const QByteArray& clientAddress);
    ConnectionOwner(const Tandel::TokenHash& tokenHash, const QByteArray& clientAddress);
    ~ConnectionOwner() override;

    /// Empty for an owner made without a connection.
    [[nodiscard]] std::shared_ptr<Tandel::ClientToServerConnection> connection() const;
    [[nodiscard]] QByteArray clientAddress() const;
    [[nodiscard]] Tandel::TokenHash tokenHash() const;

  private:
    std::shared_ptr<Tandel::ClientToServerConnection> m_connection;
    Async::Executor* m_executor = nullptr;
    Tandel::TokenHash m_tokenHash;
    QByteArray m_clientAddress;
  };
} // namespace Callory
