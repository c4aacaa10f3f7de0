// Callory/requests/ServerInformation.cpp - the server information: which
// server a client talks to (its version, the REST API versions it serves and
// its id), answered to anyone, with or without a token. The answer is sent on
// the front end's calling thread before the call returns: no token check, no
// model, no engine connection and no main-thread step take part, so the
// answer never waits for a busy main thread. Its text is made once and sent
// again while the version and the id it shows stay the same; a change of
// either shows in the next answer. (The front end logs each request.)
#include <Callory/core/CalloryPrivate.hpp>

#include <Tandel/server/TandelServer.hpp>

#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <mutex>

namespace Callory
{
  void Callory::getServerInfo(int requestId)
  {
    // Both values are only read here. The version is set before the front
    // end starts; the id was made on the main thread when this object was
    // constructed, so no request thread creates it.
    const Tandel::TandelServer& engine = server();
    const QString version = engine.serverVersion().str();
    const QString serverId = engine.serverId();
    QByteArray text;
    {
      D::ServerInfoText& cached = m_d->serverInfo;
      std::lock_guard lock(cached.mutex);
      if (cached.text.isEmpty() || cached.version != version || cached.serverId != serverId)
      {
        const QJsonObject info{
          {QStringLiteral("version"), version},
          {QStringLiteral("api"), QJsonArray{QStringLiteral("v1.2")}},
          {QStringLiteral("server_id"), serverId},
        };
        cached.text = QJsonDocument(info).toJson(QJsonDocument::Compact);
        cached.version = version;
        cached.serverId = serverId;
      }
      text = cached.text;
    }
    // The answer reads only the answer sink, which is fixed before the front
    // end starts: it may be sent from this thread.
    sendRawData(requestId, text);
  }
} // namespace Callory
