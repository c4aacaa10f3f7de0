// Tandel/documents/ServerDocumentActingScope.hpp - makes one connection the
// acting connection of a document for the lifetime of a scope.
#pragma once

#include <memory>

namespace Tandel
{
  class ServerDocument;
  class ServerDocumentSubscriber;

  /// The document sends a change to every connection but the acting one.
  /// The scope sets `connection` (null: the change reaches every client, the
  /// acting one too) and restores the connection that acted before on every
  /// exit, a throw included. Main thread only.
  class ServerDocumentActingScope
  {
  public:
    ServerDocumentActingScope(ServerDocument& document, ServerDocumentSubscriber* connection);
    /// For a document reached through a connection that may have lost it:
    /// null sets nothing; otherwise the scope keeps the document alive until
    /// it has restored the previous acting connection.
    ServerDocumentActingScope(std::shared_ptr<ServerDocument> document, ServerDocumentSubscriber* connection);
    ~ServerDocumentActingScope();
    ServerDocumentActingScope(const ServerDocumentActingScope&) = delete;
    ServerDocumentActingScope& operator=(const ServerDocumentActingScope&) = delete;

  private:
    std::shared_ptr<ServerDocument> m_keepAlive;
    ServerDocument* m_document = nullptr;
    ServerDocumentSubscriber* m_previous = nullptr;
  };
} // namespace Tandel
