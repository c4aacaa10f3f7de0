// Tandel/documents/ServerDocumentActingScope.hpp - makes one connection the
// acting connection of a document for the lifetime of a scope.
#pragma once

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
    ~ServerDocumentActingScope();
    ServerDocumentActingScope(const ServerDocumentActingScope&) = delete;
    ServerDocumentActingScope& operator=(const ServerDocumentActingScope&) = delete;

  private:
    ServerDocument& m_document;
    ServerDocumentSubscriber* m_previous;
  };
} // namespace Tandel
