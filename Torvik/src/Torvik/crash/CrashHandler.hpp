// Torvik/crash/CrashHandler.hpp - crash reports of the process.
//
// `init` starts the crash-report handler program beside the process: when the
// process crashes (a fatal signal, a FATAL message, the watchdog's abort, an
// uncaught exception) the handler writes a minidump of it into the report
// database, with the annotations below, the attached memory areas and the
// recent log lines, and uploads it to the crash-collection address. When the
// handler cannot run or may not read the process, the crashing thread writes
// a report of itself.
//
// The annotation and attachment functions take no lock: they are meant for
// start-up and one thread at a time. They work before `init` too.
#pragma once

#include <Torvik/base/FlagsT.hpp>

#include <QtCore/QString>

#include <cstddef>

class QByteArray;

namespace Torvik::CrashHandler
{
  class AttachmentRingBuffer;

  /// The default report database folder: the local application-data folder
  /// of "Vornell" (or the temporary folder) plus "/CrashDumps".
  QString defaultMinidumpPath();

  /// Starts crash reporting once: installs the log ring filter, starts the
  /// handler program and opens the report database on `databasePath` (created
  /// owner-only). `uploadUrl` may be empty (no uploads); otherwise it must be
  /// https, or http to a loopback address.
  void init(const QString& product, const QString& uploadUrl, const QString& databasePath);

  /// Writes a report of the running process now and returns the path of the
  /// new minidump, or an empty string (no `init`, or no report was written).
  /// With `upload` the report is queued for upload.
  QString makeDump(bool upload);

  /// Key and value are cut to 255 bytes; an empty key does nothing; at most
  /// 64 annotations are kept, further keys are dropped.
  void setAnnotation(const QByteArray& key, const QByteArray& value);
  void removeAnnotation(const QByteArray& key);

  enum AttachmentFlag
  {
    /// Data or a file larger than the limit keeps its last bytes.
    KeepEnd = 1,
    /// The area is an AttachmentRingBuffer.
    RingBuffer = 2,
  };

  struct AttachmentMetadata
  {
    /// The absolute path of an attached file; empty for other attachments.
    QString fileName;
    FlagsT<AttachmentFlag> flags;
  };

  /// The largest attachment kept from data or files, and the size of new log
  /// ring buffers; 131072 by default.
  size_t attachmentMaxSize();
  void setAttachmentMaxSize(size_t size);

  /// Attaches the memory area in place; the caller keeps it alive while it
  /// is attached. At most 64 areas are registered at once.
  void setAttachmentPtr(const QByteArray& name, void* address, size_t size, AttachmentMetadata metadata);
  /// Attaches a copy of `data` (cut to `attachmentMaxSize`).
  void setAttachmentData(const QByteArray& name, const QByteArray& data, AttachmentMetadata metadata);
  /// Attaches the file's contents as read now; false (logged) when it cannot
  /// be opened.
  bool setAttachmentFile(const QByteArray& name, const QString& path, FlagsT<AttachmentFlag> flags);
  /// Attaches the whole area of a ring buffer, its count included.
  void setAttachmentBuffer(const QByteArray& name, AttachmentRingBuffer& buffer);
  /// Unregisters the name's range; its annotations and data copy stay.
  void removeAttachment(const QByteArray& name);

  /// Where the handler program is: beside this library's programs
  /// ("../bin" of the library, or the executable's folder), or below
  /// BRIMWORK_DEPS_PATH. Never the working folder. The bare name when none
  /// of those exists.
  QString handlerExecutablePath();
}
