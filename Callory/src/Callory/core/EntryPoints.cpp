// Callory/core/EntryPoints.cpp - the static entry points of the front end's
// callback and log tables, and the conversions of its C records and texts.
#include <Callory/core/CalloryPrivate.hpp>

#include <stdexcept>

namespace Callory
{
  // Placeholder until built.
  Request Callory::toRequest(const GoRequest*) { throw std::logic_error("not built"); }
  DocumentLocator Callory::toDocumentLocator(const GoDocumentLocator*) { throw std::logic_error("not built"); }
  ElementLocator Callory::toElementLocator(const GoElementLocator*) { throw std::logic_error("not built"); }
  bool Callory::jsonToVariantMap(const QString&, VariantMap&) { throw std::logic_error("not built"); }
  bool Callory::queryToVariantMap(const QString&, VariantMap&) { throw std::logic_error("not built"); }
  QByteArray Callory::goDocTypeToFabrel(GoDocumentType) { throw std::logic_error("not built"); }
  QString Callory::goDoctypeDisplayName(GoDocumentType) { throw std::logic_error("not built"); }
  bool Callory::requiresAdmin(GoDocumentType) { throw std::logic_error("not built"); }
  bool Callory::requiresConnection(GoDocumentType) { throw std::logic_error("not built"); }
} // namespace Callory
