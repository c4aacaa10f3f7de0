// Callory/requests/ServerInformation.cpp - the server information: which
// server a client talks to (its version, the REST API versions it serves and
// its id), answered to anyone, with or without a token. The answer is sent on
// the front end's calling thread before the call returns: no token check, no
// model, no engine connection and no main-thread step take part, so the
// answer never waits for a busy main thread.
#include <Callory/core/Callory.hpp>

#include <Tandel/server/TandelServer.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace Callory
{
  void Callory::getServerInfo(int requestId)
  {
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "Callory::getServerInfo # requestId: %d", requestId);
    // Both values are only read here. The version is set before the front
    // end starts; the id was made on the main thread when this object was
    // constructed, so no request thread creates it.
    const Tandel::TandelServer& engine = server();
    const QJsonObject info{
      {QStringLiteral("version"), engine.serverVersion().str()},
      {QStringLiteral("api"), QJsonArray{QStringLiteral("v1.2")}},
      {QStringLiteral("server_id"), engine.serverId()},
    };
    // The answer reads only the answer sink, which is fixed before the front
    // end starts: it may be sent from this thread.
    sendJson(requestId, info);
  }
} // namespace Callory
