// ServerDocumentConnectionClient.cpp - what the document connections and the
// node-sync handler read of their client connection, in one place.
#include <Tandel/sync/ServerDocumentConnectionPrivate.hpp>

#include <QtCore/QString>

#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/accounts/User.hpp>

namespace Tandel::ClientAccess
{
  uint32_t connectionId(const ServerToClientConnection* client)
  {
    return client ? client->connectionId() : 0;
  }

  std::shared_ptr<TandelServer> server(const ServerToClientConnection* client)
  {
    return client ? client->server().lock() : nullptr;
  }

  bool sendNodeSync(ServerToClientConnection* client, const QByteArray& bytes)
  {
    return client && client->sendData(ServerToClientConnection::STREAM_NODE_SYNC, bytes);
  }

  MessageStatistics* statistics(ServerToClientConnection* client)
  {
    return client ? client->statistics() : nullptr;
  }

  uint32_t protocolVersion(const ServerToClientConnection* client)
  {
    return client ? client->protocolVersion() : 0;
  }

  QByteArray peerAddress(const ServerToClientConnection* client)
  {
    return client ? client->peerAddress() : QByteArray();
  }

  void stopAfterError(ServerToClientConnection* client, const QString& reason)
  {
    if (client)
      client->stopAfterError(reason);
  }

  std::optional<uint32_t> migrationVersion(const ServerToClientConnection* client, const QByteArray& module)
  {
    if (!client || !client->handShakeHandler())
      return std::nullopt;
    const QMap<QByteArray, int32_t>& lists = client->handShakeHandler()->clientMigrationLists();
    auto it = lists.constFind(module);
    if (it == lists.constEnd())
      return std::nullopt;
    // Versions compare as unsigned 32-bit numbers.
    return uint32_t(it.value());
  }

  int64_t userId(const ServerToClientConnection* client)
  {
    return client ? client->actingUser().user.id : 0;
  }

  QByteArray userName(const ServerToClientConnection* client)
  {
    return client ? client->actingUser().user.fullName.toUtf8() : QByteArray();
  }
} // namespace Tandel::ClientAccess
