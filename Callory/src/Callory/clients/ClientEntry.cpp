// Callory/clients/ClientEntry.cpp - the client-state document name and the
// client JSON object.
#include <Callory/clients/ClientEntry.hpp>

#include <Tandel/client/connection/DocumentInfo.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

namespace Callory
{
  bool ClientEntry::sameClientRecord(const ClientEntry& other) const
  {
    return id == other.id && version == other.version && installationName == other.installationName &&
           state == other.state && readOnly == other.readOnly;
  }

  std::optional<ClientEntry> parseClientEntry(const QString& documentName, Tandel::DocumentState state)
  {
    const QStringList fields = documentName.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (fields.size() < 5)
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "client-state document name is too short");
      return std::nullopt;
    }
    ClientEntry entry;
    if (fields[3] == QLatin1String("ro"))
      entry.readOnly = true;
    else if (fields[3] != QLatin1String("rw"))
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Unsupported access type: %s",
                           fields[3].toUtf8().constData());
      return std::nullopt;
    }
    entry.id = fields[0];
    entry.version = QStringLiteral("%1 [%2]").arg(fields[1], fields[2]);
    entry.installationName = fields[4];
    const bool active = state == Tandel::DocumentStateActiveAutosave || state == Tandel::DocumentStateDisabledAutosave;
    entry.state = active ? QStringLiteral("normal") : QStringLiteral("deleted");
    if (fields.size() > 5)
    {
      bool ok = false;
      const int userId = fields[5].toInt(&ok, 10);
      entry.userId = ok ? userId : 0;
    }
    return entry;
  }

  std::optional<ClientEntry> readClientEntry(const Tandel::DocumentInfo& info)
  {
    return parseClientEntry(info.documentName(), info.documentState());
  }

  QJsonObject clientJson(const ClientEntry& entry)
  {
    QJsonObject object;
    object.insert(QStringLiteral("id"), entry.id);
    object.insert(QStringLiteral("version"), entry.version);
    object.insert(QStringLiteral("installation_name"), entry.installationName);
    object.insert(QStringLiteral("state"), entry.state);
    object.insert(QStringLiteral("access"), entry.readOnly ? QStringLiteral("ro") : QStringLiteral("rw"));
    return object;
  }
} // namespace Callory
