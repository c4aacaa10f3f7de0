// Tandel/documents/ServerDocumentTypes.cpp - the registry of document types.
#include <Tandel/documents/ServerDocumentTypes.hpp>

#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

namespace Tandel
{
  ServerDocumentTypes::ServerDocumentTypes() = default;
  ServerDocumentTypes::~ServerDocumentTypes() = default;

  bool ServerDocumentTypes::loadDocumentTypes(const QString& folder)
  {
    // A folder that does not exist also yields an empty list and ends in the same error.
    const QFileInfoList entries = QDir(folder).entryInfoList(QStringList{QStringLiteral("*.sql")});
    if (entries.isEmpty())
    {
      Torvik::Trace::error("ServerDocumentTypes::loadDocumentTypes # No sql files in directory \"%s\"",
                           folder.toUtf8().constData());
      return false;
    }
    int loaded = 0;
    for (const QFileInfo& entry : entries)
    {
      // baseName() stops at the first dot: "a.sql" and "a.b.sql" both give the type "a", and the
      // one read later replaces the other.
      const QByteArray name = entry.baseName().toUtf8();
      auto table = std::make_shared<ServerDocumentNodeTypes>(name);
      if (!ServerNodeTypeParserPSQL::parse(*table, entry.absoluteFilePath()))
      {
        Torvik::Trace::error("ServerDocumentTypes::loadDocumentTypes # Failed to parse %s",
                             entry.absoluteFilePath().toUtf8().constData());
        // One bad file does not stop the rest, and a type already registered under its name stays.
        continue;
      }
      m_types.insert(name, std::move(table));
      ++loaded;
    }
    // True as soon as one file parsed: with three files and two failures the result is still true.
    return loaded > 0;
  }

  void ServerDocumentTypes::addDocumentType(const QByteArray& name, std::shared_ptr<ServerDocumentNodeTypes> types)
  {
    // Replaces a table of the same name; whoever holds the former shared pointer keeps the old
    // table alive. A null pointer is stored as it is.
    m_types.insert(name, std::move(types));
  }

  std::shared_ptr<ServerDocumentNodeTypes> ServerDocumentTypes::documentType(const QByteArray& name) const
  {
    // An unknown name gives null and, unlike operator[], adds no entry.
    return m_types.value(name);
  }

  QList<QByteArray> ServerDocumentTypes::documentTypeNames() const { return m_types.keys(); }

  QStringList ServerDocumentTypes::documentTypeStrings() const
  {
    QStringList names;
    for (const QByteArray& name : m_types.keys())
      names << QString::fromUtf8(name);
    return names;
  }

  // Counts names, including any registered with a null table.
  int ServerDocumentTypes::documentTypeCount() const { return int(m_types.size()); }

  bool ServerDocumentTypes::isEmpty() const { return m_types.isEmpty(); }

  void ServerDocumentTypes::debugDump() const
  {
    for (const auto& table : m_types)
    {
      // addDocumentType accepts null, so an entry may have no table to dump.
      if (table)
        table->debugDump();
    }
  }
} // namespace Tandel
