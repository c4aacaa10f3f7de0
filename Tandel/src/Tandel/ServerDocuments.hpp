// Tandel/ServerDocuments.hpp - the server's registry of its documents.
#pragma once

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <chrono>
#include <memory>

namespace Tandel
{
  class ServerDocument;
  class ServerDocumentTypes;

  /// Used on the main thread; the listing flag may be waited on elsewhere.
  class ServerDocuments
  {
  public:
    explicit ServerDocuments(std::shared_ptr<ServerDocumentTypes> types);
    ~ServerDocuments();

    [[nodiscard]] std::shared_ptr<ServerDocumentTypes> documentTypes() const;
    void setDbListingInProgress(bool listing);
    [[nodiscard]] bool dbListingInProgress() const;
    bool waitForListing(std::chrono::milliseconds timeout) const;
    /// Refuses a document already present or one without node types.
    bool addDocument(std::shared_ptr<ServerDocument> document, bool notify);
    [[nodiscard]] std::shared_ptr<ServerDocument> document(const QByteArray& id) const;
    [[nodiscard]] QList<std::shared_ptr<ServerDocument>> documents() const;
    /// Completes once the built-in documents exist; the engine base
    /// registers none, so it is ready at once.
    Async::Future<Async::Unit> init();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
