// Callory/clients/ClientEntry.hpp - what the name of a client-state document
// says about its display client, and the client JSON object built from it:
// the one reading of "id:v1:v2:rw|ro:install[:uid]" and the one JSON form of a
// connected client, shared by the client list and the client state model.
#pragma once

#include <Tandel/base/EngineUtils.hpp>

#include <QtCore/QString>

#include <optional>

class QJsonObject;

namespace Tandel
{
  class DocumentInfo;
}

namespace Callory
{
  struct ClientEntry
  {
    QString id;
    /// "%1 [%2]" of the two version fields.
    QString version;
    QString installationName;
    /// "normal" for an active document, "deleted" for an archived or
    /// invalidated one.
    QString state;
    bool readOnly = false;
    /// 0 when the name has no user id or it is not a number.
    int userId = 0;

    /// Equal as the client list compares records: the user id is left out.
    [[nodiscard]] bool sameClientRecord(const ClientEntry& other) const;
  };

  /// Reads a client-state document's name and state. Empty, with an ERROR
  /// line, when the name has fewer than five fields ("client-state document
  /// name is too short") or an access other than "rw" and "ro" ("Unsupported
  /// access type: %s"). Fields after the sixth are ignored.
  [[nodiscard]] std::optional<ClientEntry> parseClientEntry(const QString& documentName, Tandel::DocumentState state);
  /// The same from the document list's entry.
  [[nodiscard]] std::optional<ClientEntry> readClientEntry(const Tandel::DocumentInfo& info);

  /// {"access": "ro"|"rw", "id", "installation_name", "state", "version"}, all strings.
  [[nodiscard]] QJsonObject clientJson(const ClientEntry& entry);
} // namespace Callory
