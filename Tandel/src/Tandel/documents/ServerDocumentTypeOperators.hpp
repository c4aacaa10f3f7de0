// Tandel/documents/ServerDocumentTypeOperators.hpp - the process-wide registry of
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
  /// registry's mutex); they are called on the thread that applies them,
  /// one document at a time.
  class ServerDocumentTypeOperators
  {
  public:
    /// Makes an operator for the document, or null (nothing is attached).
    using DocumentFactory = std::function<std::shared_ptr<ServerDocumentOperator>(ServerDocument& document)>;
    /// A factory that does not look at the document.
    using Factory = std::function<std::shared_ptr<ServerDocumentOperator>()>;

    /// Appends a factory for documents of that type name (exact, case-
    /// sensitive), after those registered before; registering one twice
    /// makes it run twice.
    static void addFactory(const QByteArray& documentType, DocumentFactory factory);
    /// The same for a factory without the document argument.
    static void registerFactory(const QByteArray& documentType, Factory factory);
    /// Calls each factory of the document's type in registration order
    /// (under the registry's mutex, so a factory must not register or apply
    /// factories) and attaches each operator it returns with
    /// `ServerDocument::addOperator`, in the same order. The operators are
    /// attached after the mutex is released, so an `addedToDocument` hook
    /// may use the registry. Called by `ServerDocument::setDocumentType`
    /// each time the type is set.
    static void applyFactories(ServerDocument& document);
  };
} // namespace Tandel
