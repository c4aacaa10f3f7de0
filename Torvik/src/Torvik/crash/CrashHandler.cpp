/*
 * Keeps the process's crash annotations and attached memory ranges in two fixed tables, and brings
 * crash reporting up. Attachments are layered: a file is read into data, data is copied into
 * storage owned here, and that copy, like a ring buffer, is registered as an address range plus
 * annotations describing it. The signal code passes the tables' addresses on rather than their
 * contents, so the tables stay allocated once created. Start-up runs in a fixed order: log filter,
 * tables, database, handler program, then the care of earlier reports.
 */
#include <Torvik/crash/CrashHandler.hpp>

#include <Torvik/crash/AttachmentRingBuffer.hpp>
#include <Torvik/crash/CrashHandlerFilter.hpp>
#include <Torvik/crash/CrashHandlerPrivate.hpp>
#include <Torvik/crash/CrashReportDatabase.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QStandardPaths>
#include <QtCore/QSysInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace Torvik::CrashHandler
{
  namespace
  {
    struct Range
    {
      uint64_t address = 0;
      uint64_t size = 0;
    };

    // Process-wide state; the annotation and attachment functions are meant
    // for one thread at a time, so none of it is locked.
    struct State
    {
      detail::AnnotationDictionary* dictionary = nullptr;
      detail::RangeBag* bag = nullptr;
      // bagRemove finds a slot only by its exact address and size, so the range registered under
      // each name has to be remembered here.
      QHash<QByteArray, Range>* ranges = nullptr;
      // Owns the bytes behind data and file attachments; the bag records just where they are.
      QHash<QByteArray, QByteArray>* copies = nullptr;
      std::atomic<size_t> maxSize{131072};
      bool initialised = false;
      std::unique_ptr<CrashReportDatabase> database;
    };

    State& state()
    {
      // Never destroyed: the crash path reads it until the very end.
      static State* s = new State();
      return *s;
    }

    // Leaves one byte of the field for the closing zero. The cut counts bytes, so it can fall
    // inside a multi-byte UTF-8 character.
    QByteArray cut(const QByteArray& text) { return text.left(static_cast<int>(detail::AnnotationFieldSize - 1)); }

    detail::AnnotationEntry* findEntry(detail::AnnotationDictionary* dictionary, const QByteArray& key)
    {
      // A key of 256 bytes or more is never stored whole, so it never matches.
      if (static_cast<size_t>(key.size()) >= detail::AnnotationFieldSize)
        return nullptr;
      // An empty key field marks a free entry. Removals leave gaps between used entries, so the
      // scan covers the whole table instead of stopping at the first free one.
      for (detail::AnnotationEntry& entry : dictionary->entries)
      {
        if (entry.key[0] != 0 && std::strncmp(entry.key, key.constData(), detail::AnnotationFieldSize) == 0)
          return &entry;
      }
      return nullptr;
    }

    // Frees the first slot that holds exactly this range. If two names registered the same address
    // and size there are two equal slots, and one call clears one of them, which leaves the other
    // name covered.
    void bagRemove(const Range& range)
    {
      for (detail::RangeSlot& slot : detail::rangeBag(true)->rangeSlots)
      {
        if (slot.address == range.address && slot.size == range.size && (slot.address || slot.size))
        {
          slot.address = 0;
          slot.size = 0;
          return;
        }
      }
      detail::kitLog(2, __FILE__, __LINE__, "did not find range to remove");
    }

    // Takes the first slot whose address and size are both zero. With no free slot the range is
    // logged and dropped, while the caller's own record of it stays.
    void bagInsert(const Range& range)
    {
      for (detail::RangeSlot& slot : detail::rangeBag(true)->rangeSlots)
      {
        if (slot.address == 0 && slot.size == 0)
        {
          slot.size = range.size;
          slot.address = range.address;
          return;
        }
      }
      detail::kitLog(2, __FILE__, __LINE__, "no space available to insert range");
    }

    QByteArray hex(uint64_t value) { return QByteArray::number(static_cast<qulonglong>(value), 16); }
  }

  namespace detail
  {
    // With `create` false this allocates no table and may return null. The signal path asks that
    // way, so a crash before the first annotation yields a null address instead of an allocation
    // inside the handler.
    AnnotationDictionary* dictionary(bool create)
    {
      State& s = state();
      if (!s.dictionary && create)
        s.dictionary = new AnnotationDictionary();
      return s.dictionary;
    }

    RangeBag* rangeBag(bool create)
    {
      State& s = state();
      if (!s.bag && create)
        s.bag = new RangeBag();
      return s.bag;
    }

    // Maps severities below 0 to debug, 0 to info, 1 to warning and the rest to error. The path is
    // reduced to what follows its last slash of either kind, so "src/crash/A.cpp" is logged as
    // "A.cpp".
    void kitLog(int severity, const char* file, int line, const char* text)
    {
      const char* name = file;
      for (const char* p = file; *p; ++p)
      {
        if (*p == '/' || *p == '\\')
          name = p + 1;
      }
      const QByteArray message = QByteArray(text).trimmed();
      Trace::Severity level = Trace::ERROR;
      if (severity < 0)
        level = Trace::DEBUG;
      else if (severity == 0)
        level = Trace::INFO;
      else if (severity == 1)
        level = Trace::WARNING;
      Trace::trace("Crashpad", level, "%s:%d # %s", name, line, message.constData());
    }

    // Statuses without a case here, NoError among them, log nothing, so callers can pass each
    // result straight in. A locked database is logged only at debug level.
    void logStatus(int status, const char* context)
    {
      switch (status)
      {
      case CrashReportDatabase::ReportNotFound:
        Trace::error("%s: Report not found", context);
        break;
      case CrashReportDatabase::FileSystemError:
        Trace::error("%s: File system error", context);
        break;
      case CrashReportDatabase::DatabaseError:
        Trace::error("%s: DB error", context);
        break;
      case CrashReportDatabase::BusyError:
        Trace::debug("%s: The DB is locked", context);
        break;
      case CrashReportDatabase::CannotRequestUpload:
        Trace::error("%s: Can't request upload", context);
        break;
      default:
        break;
      }
    }

    // Asks for the upload of at most one finished report: the newest, and only if it was not
    // uploaded yet. An older report that was never sent is not considered once a newer one has
    // been uploaded.
    void uploadOlderReport(CrashReportDatabase& database, const QList<CrashReportDatabase::Report>& completed,
                           qint64 now)
    {
      const CrashReportDatabase::Report* newest = nullptr;
      for (const CrashReportDatabase::Report& report : completed)
      {
        // Reports without a positive creation time are passed over, since their age cannot be
        // judged.
        if (report.creationTime > 0 && (!newest || report.creationTime > newest->creationTime))
          newest = &report;
      }
      if (!newest || newest->uploaded)
        return;
      // Both times are in seconds, so the limit is 7 * 86400 = 604800, seven days. A report
      // exactly that old is still sent.
      if (now - newest->creationTime > 604800)
        return;
      Trace::info("Crashpad # Trying to upload older crash report %s", newest->uuid.toUtf8().constData());
      logStatus(database.requestUpload(newest->uuid), "Failed to request crash dump uploading");
    }

    // Walks the dump's stream directory and collects the key and value pairs of its annotation
    // streams. Counts and sizes from the file are capped or checked before use, so a damaged file
    // ends the walk early and the pairs read up to then are returned.
    QList<QPair<QByteArray, QByteArray>> readMinidumpAnnotations(const QString& path)
    {
      QList<QPair<QByteArray, QByteArray>> result;
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        return result;
      const QByteArray head = file.read(32);
      if (head.size() < 32 || !head.startsWith("MDMP"))
        return result;
      // Reads four bytes in the machine's byte order. Outside the buffer it gives 0, so a stream
      // too short for its own count is taken as having no entries.
      auto u32 = [](const QByteArray& bytes, int at) {
        uint32_t v = 0;
        if (at >= 0 && at + 4 <= bytes.size())
          std::memcpy(&v, bytes.constData() + at, 4);
        return v;
      };
      // The header holds the number of streams at byte 8 and the file offset of their directory at
      // byte 12. Each directory entry takes 12 bytes: type, size, offset.
      const uint32_t count = std::min<uint32_t>(u32(head, 8), 256);
      if (!file.seek(u32(head, 12)))
        return result;
      const QByteArray directory = file.read(12 * count);
      for (uint32_t i = 0; i + 1 <= count && static_cast<int>(12 * i + 12) <= directory.size(); ++i)
      {
        if (u32(directory, 12 * i) != AnnotationStreamType)
          continue;
        const uint32_t size = std::min<uint32_t>(u32(directory, 12 * i + 4), 1 << 20);
        if (!file.seek(u32(directory, 12 * i + 8)))
          return result;
        const QByteArray stream = file.read(size);
        const uint32_t entries = std::min<uint32_t>(u32(stream, 0), AnnotationCount);
        // The entries follow the 4-byte count, each as key length, key, value length, value,
        // without padding. For key "ver" and value "1", the key length is at 4, the key at 8, the
        // value length at 11, the value at 15, and the next entry starts at 16.
        int at = 4;
        for (uint32_t e = 0; e < entries; ++e)
        {
          const uint32_t keyLength = u32(stream, at);
          // Testing the length against the field size first keeps the conversion to int and the
          // sum after it small. The last 4 make sure the value's length field is inside the stream
          // too.
          if (keyLength >= AnnotationFieldSize || at + 4 + static_cast<int>(keyLength) + 4 > stream.size())
            return result;
          const QByteArray key = stream.mid(at + 4, static_cast<int>(keyLength));
          at += 4 + static_cast<int>(keyLength);
          const uint32_t valueLength = u32(stream, at);
          if (valueLength >= AnnotationFieldSize || at + 4 + static_cast<int>(valueLength) > stream.size())
            return result;
          result.append({key, stream.mid(at + 4, static_cast<int>(valueLength))});
          at += 4 + static_cast<int>(valueLength);
        }
      }
      return result;
    }
  }

  QString defaultMinidumpPath()
  {
    // The local application data folder of the platform layer (which the
    // environment overrides and which is /var/lib for root), not Qt's own
    // notion of it, which would put a root run's dumps under the home folder.
    const QString localData = PlatformUtils::localAppPath();
    QString folder = localData.isEmpty() ? QString() : localData + "/Vornell";
    if (folder.isEmpty())
      folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    // Creates the parent folder only; "CrashDumps" itself is left to whoever opens the database.
    if (!QFileInfo(folder).isDir())
      QDir().mkpath(folder);
    return folder + "/CrashDumps";
  }

  QString handlerExecutablePath()
  {
    static const char* const Name = "zorv-crash-handler";
    QStringList candidates;
    // The installation's program folder: "../bin" of this library, then the
    // folder of the running program. The working folder and other writable
    // places are never searched: whatever lies there would run unchecked.
    const QString library = PlatformUtils::libraryFilePath();
    if (!library.isEmpty())
      candidates << QFileInfo(library).absolutePath() + "/../bin/" + Name;
    const QString executableFolder = PlatformUtils::getExecutablePath();
    if (!executableFolder.isEmpty())
      candidates << executableFolder + '/' + Name;
    const QByteArray deps = qgetenv("BRIMWORK_DEPS_PATH");
    if (!deps.isEmpty())
      candidates << QFile::decodeName(deps) + "/manual/crashpad/bin/" + Name;
    // The first candidate that is an executable file wins, so the library's own installation goes
    // before the other places. A library in /opt/app/lib gives /opt/app/lib/../bin/, which
    // cleanPath shortens to /opt/app/bin/.
    for (const QString& candidate : candidates)
    {
      const QFileInfo info(candidate);
      if (info.isFile() && info.isExecutable())
        return QDir::cleanPath(info.absoluteFilePath());
    }
    // A name without a slash tells startHandler that no program was found; it then logs this and
    // starts nothing.
    return Name;
  }

  void setAnnotation(const QByteArray& key, const QByteArray& value)
  {
    detail::AnnotationDictionary* dictionary = detail::dictionary(true);
    if (key.isEmpty())
      return;
    detail::AnnotationEntry* entry = findEntry(dictionary, key);
    if (!entry)
    {
      // A new key takes the first free entry. When the table is full the annotation is dropped
      // without a message.
      for (detail::AnnotationEntry& candidate : dictionary->entries)
      {
        if (candidate.key[0] == 0)
        {
          entry = &candidate;
          break;
        }
      }
      if (!entry)
        return;
      const QByteArray stored = cut(key);
      // The value is cleared before the key is written, because a key makes the entry count as
      // used.
      std::memset(entry->value, 0, sizeof(entry->value));
      std::memcpy(entry->key, stored.constData(), static_cast<size_t>(stored.size()));
      entry->key[stored.size()] = 0;
    }
    const QByteArray stored = cut(value);
    // Clearing the whole field removes the tail of a longer earlier value and supplies the closing
    // zero, as at most 255 bytes are copied.
    std::memset(entry->value, 0, sizeof(entry->value));
    std::memcpy(entry->value, stored.constData(), static_cast<size_t>(stored.size()));
  }

  void removeAnnotation(const QByteArray& key)
  {
    detail::AnnotationDictionary* dictionary = detail::dictionary(false);
    if (!dictionary || key.isEmpty())
      return;
    // Zeroing the entry also empties its key, which makes it free for reuse.
    if (detail::AnnotationEntry* entry = findEntry(dictionary, key))
      std::memset(entry, 0, sizeof(*entry));
  }

  size_t attachmentMaxSize() { return state().maxSize.load(); }

  // Applies to later attachments. The log ring takes its size when the filter is built, so a new
  // limit has to be set before `init` to affect it.
  void setAttachmentMaxSize(size_t size) { state().maxSize.store(size); }

  // Describes the area through annotations named after the attachment, and registers the range
  // itself in the bag. Empty metadata removes the matching annotation, so nothing from an earlier
  // attachment of the same name lingers. Numbers are stored as bare hexadecimal: KeepEnd and
  // RingBuffer together give "3".
  void setAttachmentPtr(const QByteArray& name, void* address, size_t size, AttachmentMetadata metadata)
  {
    if (metadata.fileName.isEmpty())
      removeAnnotation("attachment-filename:" + name);
    else
      setAnnotation("attachment-filename:" + name, metadata.fileName.toUtf8());
    if (metadata.flags.value() == 0)
      removeAnnotation("attachment-flags:" + name);
    else
      setAnnotation("attachment-flags:" + name, hex(metadata.flags.value()));
    if (size != 0)
      setAnnotation("attachment-addr:" + name, hex(reinterpret_cast<uintptr_t>(address)));
    else
      removeAnnotation("attachment-addr:" + name);

    State& s = state();
    detail::rangeBag(true);
    if (!s.ranges)
      s.ranges = new QHash<QByteArray, Range>();
    // The old range goes first, so that attaching a name again can reuse its slot even when the
    // bag is full.
    const auto previous = s.ranges->constFind(name);
    if (previous != s.ranges->constEnd())
      bagRemove(previous.value());
    const Range range{reinterpret_cast<uintptr_t>(address), size};
    s.ranges->insert(name, range);
    // A zero size is the mark of a free slot's size field, so an empty area is remembered under
    // its name but takes no slot.
    if (size != 0)
      bagInsert(range);
  }

  void setAttachmentData(const QByteArray& name, const QByteArray& data, AttachmentMetadata metadata)
  {
    State& s = state();
    if (!s.copies)
      s.copies = new QHash<QByteArray, QByteArray>();
    // QByteArray lengths are handled as int here, so the limit is clamped before the conversion.
    const int limit = static_cast<int>(std::min<size_t>(attachmentMaxSize(), INT_MAX));
    QByteArray copy = data;
    // With a limit of 131072, data of 200000 bytes keeps bytes 68928 to 199999 with KeepEnd, and
    // bytes 0 to 131071 without it.
    if (copy.size() > limit)
      copy = metadata.flags.testFlag(KeepEnd) ? copy.right(limit) : copy.left(limit);
    QByteArray& stored = (*s.copies)[name];
    stored = copy;
    // detach() gives the stored copy bytes of its own, whose address stays
    // put until the name is attached again.
    stored.detach();
    setAttachmentPtr(name, stored.data(), static_cast<size_t>(stored.size()), metadata);
  }

  bool setAttachmentFile(const QByteArray& name, const QString& path, FlagsT<AttachmentFlag> flags)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      Trace::error("CrashHandler::setAttachmentFile # Failed to open '%s': %s", path.toUtf8().constData(),
                   file.errorString().toUtf8().constData());
      return false;
    }
    const qint64 limit = static_cast<qint64>(std::min<size_t>(attachmentMaxSize(), INT_MAX));
    // Seeking first means that just the wanted tail is read, however large the file is.
    if (flags.testFlag(KeepEnd) && file.size() > limit)
      file.seek(file.size() - limit);
    const QByteArray bytes = file.read(limit);
    setAttachmentData(name, bytes, AttachmentMetadata{QFileInfo(path).absoluteFilePath(), flags});
    return true;
  }

  void setAttachmentBuffer(const QByteArray& name, AttachmentRingBuffer& buffer)
  {
    setAttachmentPtr(name, buffer.data(), buffer.bufferSize(), AttachmentMetadata{QString(), RingBuffer});
  }

  void removeAttachment(const QByteArray& name)
  {
    State& s = state();
    if (!s.bag || !s.ranges)
      return;
    const auto found = s.ranges->find(name);
    if (found == s.ranges->end())
      return;
    // An all-zero range was never put in the bag, and looking for it would log an error.
    if (found.value().size != 0 || found.value().address != 0)
      bagRemove(found.value());
    s.ranges->erase(found);
  }

  void init(const QString& product, const QString& uploadUrl, const QString& databasePath)
  {
    State& s = state();
    if (s.initialised)
    {
      Trace::error("Torvik::CrashHandler::init # Tried to reinitialize crash handler");
      return;
    }
    // Set before the work starts, so a failed start is not tried again by a second call.
    s.initialised = true;
    // Added first, so that messages logged during the rest of the start reach the ring too.
    if (!Trace::findFilter<Trace::CrashHandlerFilter>())
      Trace::addFilter(std::make_shared<Trace::CrashHandlerFilter>());

    detail::dictionary(true);
    detail::rangeBag(true);
    // These travel to the handler as arguments and are kept apart from the dictionary, so
    // setAnnotation neither changes them nor loses entries to them.
    const QList<QPair<QByteArray, QByteArray>> annotations = {
      {"prod", product.toUtf8()},
      {"ver", brimworkVersionString(VERSION_FULL).toUtf8()},
      {"hostname", QSysInfo::machineHostName().toUtf8()},
    };
    const QStringList arguments = {"--no-rate-limit", "--no-identify-client-via-url", "--no-upload-gzip"};

    // The database first: the handler writes into its folders.
    s.database = CrashReportDatabase::open(databasePath);
    // Without a database the handler is not started at all. With one, a handler that fails to
    // start still leaves reports possible, since startHandler has by then prepared the in-process
    // writer.
    const bool started = s.database && detail::startHandler(handlerExecutablePath(), s.database->path(), uploadUrl,
                                                            annotations, arguments);
    if (!started)
      Trace::error("Failed to initialize Crashpad handler. Crash reporting is disabled");
    if (!s.database)
      return;

    s.database->setUploadsEnabled(true);
    const int cleaned = s.database->cleanDatabase(1800);
    if (cleaned > 0)
      Trace::info("Crashpad # cleaned %d invalid records from the crash report DB", cleaned);

    QList<CrashReportDatabase::Report> pending;
    const auto status = s.database->pendingReports(pending);
    detail::logStatus(status, "Crashpad # Failed to get pending crash reports");
    // An older report is looked for only when nothing is waiting already.
    if (status == CrashReportDatabase::NoError && pending.isEmpty())
    {
      QList<CrashReportDatabase::Report> completed;
      if (s.database->completedReports(completed) == CrashReportDatabase::NoError)
        detail::uploadOlderReport(*s.database, completed, QDateTime::currentSecsSinceEpoch());
    }
    // Comes after the changes above so the handler looks at the database in its new state. Without
    // a running handler this does nothing.
    detail::requestRescan();
    if (started)
      Trace::info("Crashpad # Initialized, db: %s, client id: %s", QFile::encodeName(s.database->path()).constData(),
                  s.database->clientId().toUtf8().constData());
  }

  QString makeDump(bool upload)
  {
    // Checks for the database and not for the handler, as dumpWithoutCrash can write the report
    // from the calling thread.
    if (!state().initialised || !state().database)
      return QString();
    return detail::dumpWithoutCrash(upload);
  }
}
