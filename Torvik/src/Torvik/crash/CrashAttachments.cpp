// Copies a crashed process's in-memory attachments into the report database.
#include <Torvik/crash/CrashHandlerPrivate.hpp>

#include <Torvik/crash/CrashReportDatabase.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>

#include <algorithm>
#include <memory>

namespace Torvik::CrashHandler::detail
{
  namespace
  {
    // An attachment name as a file name inside the report's folder.
    QString fileNameOf(const QByteArray& name)
    {
      QString text = QString::fromUtf8(name);
      for (QChar& c : text)
      {
        if (c == '/' || c == '\\' || c.unicode() < 0x20)
          c = '_';
      }
      if (text.isEmpty() || text.startsWith('.'))
        text.prepend('_');
      return text;
    }
  }

  void appendAnnotationEntry(QByteArray& entries, const QByteArray& key, const QByteArray& value)
  {
    const QByteArray k = key.left(static_cast<int>(AnnotationFieldSize - 1));
    const QByteArray v = value.left(static_cast<int>(AnnotationFieldSize - 1));
    const uint32_t keyLength = static_cast<uint32_t>(k.size());
    const uint32_t valueLength = static_cast<uint32_t>(v.size());
    entries.append(reinterpret_cast<const char*>(&keyLength), 4);
    entries.append(k);
    entries.append(reinterpret_cast<const char*>(&valueLength), 4);
    entries.append(v);
  }

  void writeAttachments(const QString& folder, pid_t pid, int memFd, uint64_t dictionaryAddress, uint64_t bagAddress)
  {
    if (!dictionaryAddress || !bagAddress)
      return;
    auto annotations = std::make_unique<AnnotationDictionary>();
    auto bag = std::make_unique<RangeBag>();
    if (readProcessMemory(pid, memFd, dictionaryAddress, annotations.get(), sizeof(*annotations)) !=
          sizeof(*annotations) ||
        readProcessMemory(pid, memFd, bagAddress, bag.get(), sizeof(*bag)) != sizeof(*bag))
      return;
    static const QByteArray Prefix = "attachment-addr:";
    bool madeFolder = false;
    for (AnnotationEntry& entry : annotations->entries)
    {
      entry.key[AnnotationFieldSize - 1] = 0;
      entry.value[AnnotationFieldSize - 1] = 0;
      const QByteArray key(entry.key);
      if (!key.startsWith(Prefix))
        continue;
      bool ok = false;
      const uint64_t address = QByteArray(entry.value).toULongLong(&ok, 16);
      if (!ok || address == 0)
        continue;
      uint64_t size = 0;
      for (const RangeSlot& slot : bag->rangeSlots)
      {
        if (slot.address == address)
          size = slot.size;
      }
      // An attachment is at most what a minidump keeps of a range.
      size = std::min<uint64_t>(size, 16u << 20);
      if (size == 0)
        continue;
      QByteArray bytes(static_cast<int>(size), '\0');
      const size_t got = readProcessMemory(pid, memFd, address, bytes.data(), static_cast<size_t>(size));
      bytes.truncate(static_cast<int>(got));
      if (!madeFolder && !CrashReportDatabase::makePrivateFolder(folder))
      {
        Trace::error("CrashHandler::writeAttachments # Cannot create '%s'", QFile::encodeName(folder).constData());
        return;
      }
      madeFolder = true;
      QFile file(folder + '/' + fileNameOf(key.mid(Prefix.size())));
      if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        Trace::error("CrashHandler::writeAttachments # Cannot write '%s'",
                     QFile::encodeName(file.fileName()).constData());
      file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
  }
}
