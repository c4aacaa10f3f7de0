// ServerDocumentConnectionClient.cpp - what the document connections and the
// node-sync handler read of their client connection, in one place.
#include <Tandel/sync/ServerDocumentConnectionPrivate.hpp>

#include <QtCore/QString>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/sync/ClientConnection.hpp>

namespace Tandel::ClientAccess
{
  // Each function here accepts a null client and then answers with a neutral value (0, null,
  // empty, false or no value) or does nothing, so callers can pass their client pointer unchecked.
  // The result does not tell a missing client from one whose own value is 0 or empty.
  uint32_t connectionId(const ClientConnection* client) { return client ? client->connectionId() : 0; }

  std::shared_ptr<StorageServer> server(const ClientConnection* client)
  {
    return client ? client->storageServer() : nullptr;
  }

  // False covers two cases: there is no client, or sendData itself returned false.
  bool sendNodeSync(ClientConnection* client, const QByteArray& bytes)
  {
    return client && client->sendData(NodeSyncStream, bytes);
  }

  void prefetchNodeSync(const ClientConnection* client, int step)
  {
    if (client)
      client->prefetchForSend(NodeSyncStream, step);
  }

  MessageStatistics* statistics(ClientConnection* client) { return client ? client->statistics() : nullptr; }

  uint32_t protocolVersion(const ClientConnection* client) { return client ? client->protocolVersion() : 0; }

  QByteArray peerAddress(const ClientConnection* client) { return client ? client->peerAddress() : QByteArray(); }

  void stopAfterError(ClientConnection* client, const QString& reason)
  {
    if (client)
      client->stopAfterError(reason);
  }

  std::optional<uint32_t> migrationVersion(const ClientConnection* client, const QByteArray& module)
  {
    return client ? client->migrationVersion(module) : std::nullopt;
  }

  int64_t userId(const ClientConnection* client) { return client ? client->actingUser().user.id : 0; }

  // The conversion to UTF-8 makes a new byte array, so the result does not depend on the acting
  // user staying alive.
  QByteArray userName(const ClientConnection* client)
  {
    return client ? client->actingUser().user.fullName.toUtf8() : QByteArray();
  }
} // namespace Tandel::ClientAccess
