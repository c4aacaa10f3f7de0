// Tandel/messages/DocumentInfoRecord.hpp - the wire description of one document, as
// the document list and new-document messages carry it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>

namespace Tandel
{
  class MessageReader;
  class MessageWriter;

  struct DocumentInfoRecord
  {
    /// At most 500 bytes, cut.
    QString name;
    /// Sent as decimal text (at most 100 bytes); a text that is no number
    /// reads as 0.
    int32_t version = 0;
    /// The document type name; at most 100 bytes, refuse.
    QByteArray type;
    /// At most 100 bytes, refuse.
    QByteArray id;
    /// The document state's name ("active_autosave", ...); at most 50 bytes,
    /// refuse. Checking the name is the receiver's concern.
    QByteArray state;
    bool hasMainPassword = false;
    bool hasAccessPassword = false;
    /// Time stamps in the engine's 24-bit fixed-point form.
    int64_t created = 0;
    uint64_t size = 0;
    int64_t modified = 0;
  };

  /// Reads one record (no type number: it is part of a message body). Throws
  /// as the message readers do.
  void readDocumentInfoRecord(MessageReader& reader, DocumentInfoRecord& record);
  /// Writes one record; throws invalid_argument "Too long text field" for a
  /// refused field.
  void writeDocumentInfoRecord(MessageWriter& writer, const DocumentInfoRecord& record);
} // namespace Tandel
