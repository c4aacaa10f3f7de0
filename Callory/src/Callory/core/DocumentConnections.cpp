// Callory/core/DocumentConnections.cpp - an open engine document turned into
// the REST model that serves it (a canvas or the folder tree), registered
// under the caller's token, client address and document id.
#include <Callory/core/CalloryPrivate.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Torvik/log/Trace.hpp>

namespace Callory
{
  std::shared_ptr<DocumentModel>
  Callory::addDocumentConnection(std::shared_ptr<Tandel::DocumentConnection> documentConnection,
                                 std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user)
  {
    const std::shared_ptr<Tandel::DocumentInfo> info =
      documentConnection ? documentConnection->documentInfo() : nullptr;
    if (!info || !owner)
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                           "Callory::addDocumentConnection # No open document or no connection owner");
      return nullptr;
    }
    // QByteArray compares length and bytes: a longer name that starts with
    // the canvas type is another type.
    const QByteArray& type = info->documentType();
    if (type == Fabrel::SharedCanvas::documentType() && m_d->factories.widgetTree)
    {
      std::shared_ptr<DocumentModel> model =
        m_d->factories.widgetTree(*this, owner, user, std::move(documentConnection));
      if (!model)
        return nullptr;
      // Refused while the entry of an archived model of the same canvas is
      // still registered: the new model then serves only this request.
      m_d->widgetTreeModels.insert({owner->tokenHash(), owner->clientAddress(), m_d->steadyNow(), model});
      return model;
    }
    if (type == Fabrel::ServerIndex::documentType() && m_d->factories.serverIndex)
    {
      std::shared_ptr<DocumentModel> model =
        m_d->factories.serverIndex(*this, owner, user, std::move(documentConnection), m_d->server.authHandler());
      m_d->serverIndexModels.insert({owner->tokenHash(), owner->clientAddress(), m_d->steadyNow(), model});
      return model;
    }
    Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Document %s has unsupported type %s",
                         info->documentId().constData(), type.constData());
    return nullptr;
  }
} // namespace Callory
