// Tandel/ServerDocumentTypeOperators.hpp - the process-wide registry of
// document operator factories per document type.
#pragma once

#include <QtCore/QByteArray>

#include <functional>
#include <memory>

namespace Tandel
{
  class ServerDocument;
  class ServerDocumentOperator;

  /// Thread-safe: factories may be registered from any thread (under the
  /// registry's mutex); they are called on the thread that applies them.
  class ServerDocumentTypeOperators
  {
  public:
    using Factory = std::function<std::shared_ptr<ServerDocumentOperator>()>;

    /// Adds a factory for documents of that type, after those registered before.
    static void registerFactory(const QByteArray& documentType, Factory factory);
    /// Creates one operator with each factory of the document's type and
    /// attaches each with `ServerDocument::addOperator`.
    static void applyFactories(ServerDocument& document);
  };
} // namespace Tandel
