// Tandel/documents/ServerDocumentTypes.hpp - the registry of document types, read from
// one definition file per type.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>

#include <memory>

class QString;
class QStringList;

namespace Tandel
{
  class ServerDocumentNodeTypes;

  /// Filled on the main thread at start, then only read.
  class ServerDocumentTypes
  {
  public:
    ServerDocumentTypes();
    ~ServerDocumentTypes();

    /// Parses every "*.sql" file of the folder (by name, ignoring case) into
    /// the document type of its base name; a later file of a name replaces
    /// an earlier one. True when at least one file parsed.
    bool loadDocumentTypes(const QString& folder);
    /// Registers a table directly (replacing one of the same name).
    void addDocumentType(const QByteArray& name, std::shared_ptr<ServerDocumentNodeTypes> types);
    /// Null when undefined (exact match).
    [[nodiscard]] std::shared_ptr<ServerDocumentNodeTypes> documentType(const QByteArray& name) const;
    /// Byte-wise ascending.
    [[nodiscard]] QList<QByteArray> documentTypeNames() const;
    [[nodiscard]] QStringList documentTypeStrings() const;
    [[nodiscard]] int documentTypeCount() const;
    [[nodiscard]] bool isEmpty() const;
    void debugDump() const;

  private:
    QMap<QByteArray, std::shared_ptr<ServerDocumentNodeTypes>> m_types;
  };
} // namespace Tandel
