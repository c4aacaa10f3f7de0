// What the node actions need of the client behind a document connection.
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnectionPrivate.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QString>

namespace Tandel
{
  // Read through the client on each call; this class keeps no copy of the id here.
  int64_t ServerDocumentConnection::actingUserId() const { return ClientAccess::userId(m_d->client); }

  void ServerDocumentConnection::stopClientAfterError(const QString& reason)
  {
    // With no client the reason is only logged and the call returns normally, so a return doesn't
    // prove that a client was stopped.
    if (!m_d->client)
    {
      // The temporary from toUtf8() lives until the full call ends, which keeps the pointer valid
      // for %s.
      Torvik::Trace::error("ServerDocumentConnection::stopClientAfterError # No client to stop: %s",
                           reason.toUtf8().constData());
      return;
    }
    ClientAccess::stopAfterError(m_d->client, reason);
  }

  // Needs only the guid, so the caller doesn't have to hold a node object.
  void ServerDocumentConnection::sendNodeDeleteByGuid(const QByteArray& guid)
  {
    MessageNodeDeleteByGuid message;
    message.guid = guid;
    message.hidden = 0;
    sendMessage(message);
  }
} // namespace Tandel
