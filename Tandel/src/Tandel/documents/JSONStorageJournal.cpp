// Tandel/documents/JSONStorageJournal.cpp - the node journal of a stored document:
// records, appending, replay and folding into the node file.
#include <Tandel/documents/JSONStorageJournal.hpp>

#include <Tandel/documents/JSONStorageDocument.hpp>

#include <Torvik/formats/Blake3.hpp>
#include <Torvik/fs/FileIdentity.hpp>
#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tandel
{
  namespace
  {
    const QString JournalFileName = QStringLiteral("document-nodes.journal");
    const QString NextJournalFileName = QStringLiteral("document-nodes.journal.next");
    constexpr char Magic[4] = {'D', 'N', 'J', '1'};
    constexpr int ChecksumBytes = 8;

    void putUint32(char* out, uint32_t value)
    {
      for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (8 * i)) & 0xff);
    }

    uint32_t getUint32(const char* in)
    {
      uint32_t value = 0;
      for (int i = 0; i < 4; ++i)
        value |= uint32_t(uint8_t(in[i])) << (8 * i);
      return value;
    }

    // The checksum covers the length as well, so a torn length is caught
    // even when it happens to fit the file.
    QByteArray journalChecksum(const char* length, const QByteArray& payload)
    {
      // One hasher a thread: a new one allocates its state (several
      // kilobytes) and so its pages once per record.
      thread_local Torvik::Blake3 hasher;
      hasher.reset();
      hasher.update(length, 4);
      hasher.update(payload);
      return hasher.finalize().left(ChecksumBytes);
    }

    QByteArray journalStringLiteral(const QByteArray& text)
    {
      const QByteArray array =
        QJsonDocument(QJsonArray{QString::fromUtf8(text.constData(), text.size())}).toJson(QJsonDocument::Compact);
      return array.mid(1, array.size() - 2);
    }

    QByteArray journalIdOf(const QJsonObject& node) { return node.value(QLatin1String("id")).toString().toUtf8(); }

    QString journalErrorText(const char* step)
    {
      return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
    }

    std::mutex s_journalFaultMutex;
    std::shared_ptr<const std::function<int(const QString&)>> s_journalFault;

    int injectedJournalFault(const QString& path)
    {
      std::shared_ptr<const std::function<int(const QString&)>> fault;
      {
        const std::lock_guard lock(s_journalFaultMutex);
        fault = s_journalFault;
      }
      return fault && *fault ? (*fault)(path) : 0;
    }

    void syncJournalFolder(const QString& folder)
    {
      const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0)
        return;
      ::fsync(fd);
      ::close(fd);
    }

    /// The room a writer adds when a record does not fit in front of the
    /// file's end: as much as the file holds, at least the first and at most
    /// the largest step, to a whole number of blocks.
    constexpr int64_t FirstRoomBytes = 64 * 1024;
    constexpr int64_t LargestRoomBytes = 1024 * 1024;
    constexpr int64_t RoomBlockBytes = 4096;

    bool preadAll(int fd, char* data, int64_t size, int64_t offset)
    {
      while (size > 0)
      {
        const ssize_t got = ::pread(fd, data, size_t(size), off_t(offset));
        if (got < 0 && errno == EINTR)
          continue;
        if (got <= 0)
          return false;
        data += got;
        size -= got;
        offset += got;
      }
      return true;
    }

    bool pwriteAll(int fd, const char* data, int64_t size, int64_t offset)
    {
      while (size > 0)
      {
        const ssize_t put = ::pwrite(fd, data, size_t(size), off_t(offset));
        if (put < 0 && errno == EINTR)
          continue;
        if (put <= 0)
          return false;
        data += put;
        size -= put;
        offset += put;
      }
      return true;
    }

    /// Writes `size` bytes of `data` (zero bytes when null) at `offset` in
    /// pieces that end at block boundaries. The page cache sizes its pages
    /// by the write that makes them: one large write of room would leave
    /// pages of many blocks, and each later record in them would make its
    /// flush write the whole page (tens of kilobytes for a record of a
    /// hundred bytes) where pages of one block make it write one or two.
    bool pwriteInBlocks(int fd, const char* data, int64_t size, int64_t offset)
    {
      static const char zeros[RoomBlockBytes] = {};
      while (size > 0)
      {
        const int64_t piece = std::min(size, RoomBlockBytes - offset % RoomBlockBytes);
        if (!pwriteAll(fd, data ? data : zeros, piece, offset))
          return false;
        if (data)
          data += piece;
        size -= piece;
        offset += piece;
      }
      return true;
    }

    /// The end of the whole records of the open journal `fd` of
    /// `fileBytes` bytes.
    int64_t scanRecordsEnd(int fd, int64_t fileBytes, bool checkSums)
    {
      int64_t offset = 0;
      char header[JSONStorageJournal::HeaderBytes];
      while (fileBytes - offset >= JSONStorageJournal::HeaderBytes)
      {
        if (!preadAll(fd, header, JSONStorageJournal::HeaderBytes, offset) || std::memcmp(header, Magic, 4) != 0)
          break;
        const int64_t length = getUint32(header + 4);
        if (length > JSONStorageJournal::MaxRecordBytes ||
            length > fileBytes - offset - JSONStorageJournal::HeaderBytes)
          break;
        if (checkSums)
        {
          QByteArray payload(qsizetype(length), Qt::Uninitialized);
          if (!preadAll(fd, payload.data(), length, offset + JSONStorageJournal::HeaderBytes) ||
              journalChecksum(header + 4, payload) != QByteArray(header + 8, ChecksumBytes))
            break;
        }
        offset += JSONStorageJournal::HeaderBytes + length;
      }
      return offset;
    }

    /// Whether the bytes of `fd` from `offset` to `end` are all zero.
    bool zeroFrom(int fd, int64_t offset, int64_t end)
    {
      std::vector<char> block(size_t(std::min<int64_t>(std::max<int64_t>(end - offset, 0), 64 * 1024)));
      while (offset < end)
      {
        const int64_t size = std::min<int64_t>(end - offset, int64_t(block.size()));
        if (!preadAll(fd, block.data(), size, offset))
          return false;
        if (std::any_of(block.begin(), block.begin() + size, [](char c) { return c != 0; }))
          return false;
        offset += size;
      }
      return true;
    }

    /// The nodes of a node file object by id, in file order, while records
    /// are applied.
    struct ReplayedNodes
    {
      std::vector<QJsonObject> nodes;
      std::vector<bool> removed;
      QHash<QByteArray, size_t> index;

      explicit ReplayedNodes(const QJsonObject& object)
      {
        const QJsonArray list = object.value(QLatin1String("nodes")).toArray();
        nodes.reserve(size_t(list.size()));
        for (const QJsonValue& value : list)
          put(value.toObject());
      }

      void put(const QJsonObject& node)
      {
        const QByteArray id = journalIdOf(node);
        const auto found = index.constFind(id);
        if (found != index.constEnd())
        {
          nodes[found.value()] = node;
          removed[found.value()] = false;
          return;
        }
        index.insert(id, nodes.size());
        nodes.push_back(node);
        removed.push_back(false);
      }

      void remove(const QByteArray& id)
      {
        const auto found = index.constFind(id);
        if (found != index.constEnd())
          removed[found.value()] = true;
      }

      QJsonArray array() const
      {
        QJsonArray list;
        for (size_t i = 0; i < nodes.size(); ++i)
        {
          if (!removed[i])
            list.append(nodes[i]);
        }
        return list;
      }
    };
  } // namespace

  class JSONStorageJournal::D
  {
  public:
    QFile file;

    /// The payload of the next whole record, or nothing (the torn tail or
    /// the end); `offset` moves past the record only when it is whole.
    std::optional<QByteArray> nextPayload(int64_t& offset, int64_t fileBytes)
    {
      if (fileBytes - offset < HeaderBytes)
        return std::nullopt;
      char header[HeaderBytes];
      if (!file.seek(offset) || file.read(header, HeaderBytes) != HeaderBytes)
        return std::nullopt;
      if (std::memcmp(header, Magic, 4) != 0)
        return std::nullopt;
      const int64_t length = getUint32(header + 4);
      if (length > MaxRecordBytes || length > fileBytes - offset - HeaderBytes)
        return std::nullopt;
      QByteArray payload(qsizetype(length), Qt::Uninitialized);
      if (file.read(payload.data(), length) != length)
        return std::nullopt;
      if (journalChecksum(header + 4, payload) != QByteArray(header + 8, ChecksumBytes))
        return std::nullopt;
      offset += HeaderBytes + length;
      return payload;
    }

    /// The whole records (magic, length and checksum right) that start after
    /// `offset`, found by looking for their magic at every byte; at most the
    /// first `MaxScannedBytes` after it are read.
    int wholeRecordsAfter(int64_t offset, int64_t fileBytes)
    {
      constexpr int64_t MaxScannedBytes = int64_t(256) * 1024 * 1024;
      if (!file.seek(offset + 1))
        return 0;
      const QByteArray tail = file.read(std::min(fileBytes - offset - 1, MaxScannedBytes));
      int found = 0;
      qsizetype at = tail.indexOf(QByteArray(Magic, 4));
      while (at >= 0 && tail.size() - at >= HeaderBytes)
      {
        const int64_t length = getUint32(tail.constData() + at + 4);
        if (length <= MaxRecordBytes && length <= tail.size() - at - HeaderBytes)
        {
          const QByteArray payload = tail.mid(at + HeaderBytes, qsizetype(length));
          if (journalChecksum(tail.constData() + at + 4, payload) == tail.mid(at + 8, ChecksumBytes))
          {
            ++found;
            at = tail.indexOf(QByteArray(Magic, 4), at + HeaderBytes + qsizetype(length));
            continue;
          }
        }
        at = tail.indexOf(QByteArray(Magic, 4), at + 1);
      }
      return found;
    }
  };

  JSONStorageJournal::JSONStorageJournal(const QString& path) : m_d(std::make_unique<D>())
  {
    m_d->file.setFileName(path);
    if (QFileInfo::exists(path) && !m_d->file.open(QIODevice::ReadOnly))
      Torvik::Trace::error("JSONStorageJournal::JSONStorageJournal # Could not open %s: %s", path.toUtf8().constData(),
                           m_d->file.errorString().toUtf8().constData());
  }

  JSONStorageJournal::~JSONStorageJournal() = default;

  bool JSONStorageJournal::exists() const { return m_d->file.isOpen(); }

  JSONStorageJournal::Replay JSONStorageJournal::replay(QJsonObject& nodes)
  {
    Replay result;
    if (!m_d->file.isOpen())
      return result;
    result.found = true;
    result.fileBytes = m_d->file.size();
    ReplayedNodes table(nodes);
    Torvik::JsonPreScan::Limits limits;
    // {"put":[{"attributes":[{...}]}]}: four levels; a little room above.
    limits.maxDepth = 8;
    limits.maxCountedElements = MaxRecordEntries;
    limits.countDepth = 2;
    int64_t offset = 0;
    while (result.records < MaxRecords)
    {
      const int64_t start = offset;
      const std::optional<QByteArray> payload = m_d->nextPayload(offset, result.fileBytes);
      if (!payload)
        break;
      QString error;
      const QJsonDocument document = Torvik::JsonPreScan::parse(*payload, &error, limits);
      const QJsonObject record = document.object();
      if (document.isNull() || !record.value(QLatin1String("put")).isArray() ||
          !record.value(QLatin1String("remove")).isArray())
      {
        Torvik::Trace::error("JSONStorageJournal::replay # Unreadable record at byte %lld of %s: %s",
                             static_cast<long long>(start), m_d->file.fileName().toUtf8().constData(),
                             error.toUtf8().constData());
        offset = start;
        break;
      }
      for (const QJsonValue& node : record.value(QLatin1String("put")).toArray())
        table.put(node.toObject());
      for (const QJsonValue& id : record.value(QLatin1String("remove")).toArray())
        table.remove(id.toString().toUtf8());
      ++result.records;
      result.goodBytes = offset;
    }
    if (result.records < MaxRecords && result.fileBytes > result.goodBytes &&
        zeroFrom(m_d->file.handle(), result.goodBytes, result.fileBytes))
      result.spareBytes = result.fileBytes - result.goodBytes;
    if (result.records < MaxRecords && result.torn())
      result.recordsAfterDamage = m_d->wholeRecordsAfter(result.goodBytes, result.fileBytes);
    if (result.records >= MaxRecords && offset < result.fileBytes)
      Torvik::Trace::error("JSONStorageJournal::replay # %s holds more than %d records; the rest is ignored",
                           m_d->file.fileName().toUtf8().constData(), MaxRecords);
    else if (result.damaged())
      Torvik::Trace::error("JSONStorageJournal::replay # %s is damaged at byte %lld: %d whole records follow the "
                           "damage; replayed the %d records before it",
                           m_d->file.fileName().toUtf8().constData(), static_cast<long long>(result.goodBytes),
                           result.recordsAfterDamage, result.records);
    else if (result.torn())
      Torvik::Trace::warning("JSONStorageJournal::replay # %s ends in %lld bytes that are not a whole record (an "
                             "interrupted write); replayed %d records",
                             m_d->file.fileName().toUtf8().constData(),
                             static_cast<long long>(result.fileBytes - result.goodBytes), result.records);
    if (result.records > 0)
      nodes.insert(QStringLiteral("nodes"), table.array());
    return result;
  }

  QString JSONStorageJournal::path(const QString& folder) { return folder + QLatin1Char('/') + JournalFileName; }

  QString JSONStorageJournal::nextPath(const QString& folder)
  {
    return folder + QLatin1Char('/') + NextJournalFileName;
  }

  bool JSONStorageJournal::promoteNext(const QString& folder)
  {
    const QByteArray next = QFile::encodeName(nextPath(folder));
    const QByteArray first = QFile::encodeName(path(folder));
    if (::rename(next.constData(), first.constData()) == 0)
    {
      syncJournalFolder(folder);
      return true;
    }
    if (errno == ENOENT)
      return cut(path(folder));
    Torvik::Trace::error("JSONStorageJournal::promoteNext # Could not rename %s to %s: %s", next.constData(),
                         first.constData(), std::strerror(errno));
    return false;
  }

  QByteArray JSONStorageJournal::payload(const QList<QByteArray>& nodeTexts, const QList<QByteArray>& removedIds)
  {
    qsizetype size = 32;
    for (const QByteArray& text : nodeTexts)
      size += text.size() + 1;
    for (const QByteArray& id : removedIds)
      size += id.size() + 3;
    QByteArray out;
    out.reserve(size);
    out += "{\"put\":[";
    for (qsizetype i = 0; i < nodeTexts.size(); ++i)
    {
      if (i > 0)
        out += ',';
      out += nodeTexts[i];
    }
    out += "],\"remove\":[";
    for (qsizetype i = 0; i < removedIds.size(); ++i)
    {
      if (i > 0)
        out += ',';
      out += journalStringLiteral(removedIds[i]);
    }
    out += "]}";
    return out;
  }

  QByteArray JSONStorageJournal::record(const QByteArray& payload)
  {
    // One allocation of the record's size: grown from the header, the
    // buffer would be moved (and fresh pages touched) once per record.
    QByteArray out(HeaderBytes + payload.size(), Qt::Uninitialized);
    std::memcpy(out.data(), Magic, 4);
    putUint32(out.data() + 4, uint32_t(payload.size()));
    const QByteArray checksum = journalChecksum(out.constData() + 4, payload);
    std::memcpy(out.data() + 8, checksum.constData(), ChecksumBytes);
    std::memcpy(out.data() + HeaderBytes, payload.constData(), size_t(payload.size()));
    return out;
  }

  bool JSONStorageJournal::append(const QString& path, const QByteArray& record, QString* error)
  {
    Writer writer;
    return writer.append(path, record, error);
  }

  int64_t JSONStorageJournal::recordsEnd(const QString& path, bool checkSums)
  {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return 0;
    struct stat st = {};
    const int64_t end = ::fstat(fd, &st) == 0 ? scanRecordsEnd(fd, st.st_size, checkSums) : 0;
    ::close(fd);
    return end;
  }

  class JSONStorageJournal::Writer::D
  {
  public:
    int fd = -1;
    /// The open journal's path as the caller gave it, and encoded: a save
    /// round names the same journal as the last one, which then needs no
    /// encoding, only the look-up of the name's file.
    QString path;
    QByteArray name;
    dev_t device = 0;
    ino_t inode = 0;
    /// The end of the records, and of the bytes the file holds (the room
    /// between them is zero bytes).
    int64_t end = 0;
    int64_t length = 0;

    /// Whether `journal` still names the open file.
    bool namesOpenFile(const QString& journal) const
    {
      return journal == path && Torvik::namesFile(name.constData(), device, inode);
    }

    /// Opens the journal (made when missing); false with errno set.
    bool open(const QString& journal, bool& created)
    {
      created = false;
      const QByteArray encoded = QFile::encodeName(journal);
      fd = ::open(encoded.constData(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT)
      {
        fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = fd >= 0;
      }
      if (fd < 0)
        return false;
      // Read without read-ahead: pages the reads below bring in would be
      // made many blocks large, and a record later written into one would
      // make its flush write the whole page (see pwriteInBlocks).
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
      struct stat st = {};
      if (::fstat(fd, &st) != 0)
      {
        close();
        return false;
      }
      path = journal;
      name = encoded;
      device = st.st_dev;
      inode = st.st_ino;
      length = st.st_size;
      end = created ? 0 : scanRecordsEnd(fd, length, true);
      // A record after bytes that are not one would never be read.
      if (!created && !zeroFrom(fd, end, length))
      {
        close();
        errno = EILSEQ;
        return false;
      }
      return true;
    }

    void close()
    {
      if (fd >= 0)
        ::close(fd);
      fd = -1;
      path.clear();
      name.clear();
    }
  };

  JSONStorageJournal::Writer::Writer() : m_d(std::make_unique<D>()) {}

  JSONStorageJournal::Writer::~Writer() { m_d->close(); }

  void JSONStorageJournal::Writer::close() { m_d->close(); }

  bool JSONStorageJournal::Writer::append(const QString& path, const QByteArray& record, QString* error)
  {
    if (const int injected = injectedJournalFault(path))
    {
      errno = injected;
      if (error)
        *error = journalErrorText("open");
      return false;
    }
    if (m_d->fd >= 0 && !m_d->namesOpenFile(path))
      m_d->close();
    bool created = false;
    if (m_d->fd < 0 && !m_d->open(path, created))
    {
      if (error)
        *error = errno == EILSEQ ? QStringLiteral("open: the journal ends in bytes that are not a whole record")
                                 : journalErrorText("open");
      return false;
    }
    const int64_t end = m_d->end + record.size();
    // Where the record passes the file's end, room follows it before the
    // flush, which then also writes the new length, once per room.
    int64_t length = std::max(m_d->length, end);
    const bool written = pwriteInBlocks(m_d->fd, record.constData(), record.size(), m_d->end);
    if (written && end > m_d->length)
    {
      const int64_t room = std::clamp(m_d->length, FirstRoomBytes, LargestRoomBytes);
      const int64_t roomEnd = (end + room + RoomBlockBytes - 1) / RoomBlockBytes * RoomBlockBytes;
      // Without room for the room (a full disk) the record goes alone; zero
      // bytes that were written past it are room as well.
      if (pwriteInBlocks(m_d->fd, nullptr, roomEnd - end, end))
        length = roomEnd;
    }
    const bool synced = written && ::fdatasync(m_d->fd) == 0;
    if (!synced)
    {
      if (error)
        *error = journalErrorText(written ? "fdatasync" : "write");
      // A partial record would hide every later one from the reader: a
      // journal made for this record goes again, an older one gets its
      // length and zero bytes back where the record went.
      if (created)
      {
        ::unlink(m_d->name.constData());
      }
      else if (::ftruncate(m_d->fd, m_d->length) == 0)
      {
        const int64_t overwritten = std::min(end, m_d->length) - m_d->end;
        if (overwritten > 0)
          pwriteInBlocks(m_d->fd, nullptr, overwritten, m_d->end);
        ::fdatasync(m_d->fd);
      }
      m_d->close();
      return false;
    }
    m_d->end = end;
    m_d->length = length;
    // A new journal is only found after a crash once its folder entry is
    // on disk too.
    if (created)
      syncJournalFolder(QFileInfo(path).absolutePath());
    return true;
  }

  bool JSONStorageJournal::cut(const QString& path)
  {
    const QByteArray name = QFile::encodeName(path);
    if (::unlink(name.constData()) == 0 || errno == ENOENT)
      return true;
    Torvik::Trace::error("JSONStorageJournal::cut # Could not remove %s: %s", name.constData(), std::strerror(errno));
    return false;
  }

  void JSONStorageJournal::setFaultForTests(std::function<int(const QString& path)> fault)
  {
    auto shared = fault ? std::make_shared<const std::function<int(const QString&)>>(std::move(fault)) : nullptr;
    const std::lock_guard lock(s_journalFaultMutex);
    s_journalFault = std::move(shared);
  }

  QByteArray JSONStorageJournal::nodesText(const QJsonObject& nodes)
  {
    const QJsonArray list = nodes.value(QLatin1String("nodes")).toArray();
    const QByteArray rootId = nodes.value(QLatin1String("rootNodeId")).toString().toUtf8();
    QHash<QByteArray, QJsonObject> byId;
    QHash<QByteArray, QList<QByteArray>> children;
    byId.reserve(list.size());
    for (const QJsonValue& value : list)
    {
      const QJsonObject node = value.toObject();
      byId.insert(journalIdOf(node), node);
    }
    for (auto it = byId.constBegin(); it != byId.constEnd(); ++it)
    {
      const QByteArray parentId = it.value().value(QLatin1String("parentId")).toString().toUtf8();
      if (!parentId.isEmpty() && it.key() != rootId)
        children[parentId] << it.key();
    }
    // The order of JSONStorageDocument::nodesJSON.
    QList<QByteArray> order;
    QSet<QByteArray> written;
    if (byId.contains(rootId))
    {
      order << rootId;
      written.insert(rootId);
    }
    for (qsizetype i = 0; i < order.size(); ++i)
    {
      QList<QByteArray> below = children.value(order[i]);
      std::sort(below.begin(), below.end());
      for (const QByteArray& childId : below)
      {
        if (!written.contains(childId))
        {
          written.insert(childId);
          order << childId;
        }
      }
    }
    if (order.size() != byId.size())
    {
      QList<QByteArray> rest;
      for (auto it = byId.constBegin(); it != byId.constEnd(); ++it)
      {
        if (!written.contains(it.key()))
          rest << it.key();
      }
      std::sort(rest.begin(), rest.end());
      order << rest;
    }
    QByteArray out = "{\"nodes\":[";
    for (qsizetype i = 0; i < order.size(); ++i)
    {
      if (i > 0)
        out += ',';
      out += QJsonDocument(byId.value(order[i])).toJson(QJsonDocument::Compact);
    }
    out += "],\"rootNodeId\":";
    out += journalStringLiteral(rootId);
    out += '}';
    return out;
  }

  QByteArray JSONStorageJournal::replayedNodesText(const QString& folder, QString* error)
  {
    // The second journal is opened first: a rewrite that ends meanwhile
    // renames it over the first, and it replays to the same state twice.
    JSONStorageJournal next(nextPath(folder));
    JSONStorageJournal journal(path(folder));
    const QString nodesPath = JSONStorageDocument::nodedataFilename(folder);
    const QByteArray text = JSONStorageDocument::readFileWithBackup(nodesPath);
    if (text.isEmpty())
    {
      if (error)
        *error = QStringLiteral("Could not read %1").arg(nodesPath);
      return QByteArray();
    }
    QString parseError;
    const QJsonDocument document = Torvik::JsonPreScan::parse(text, &parseError);
    if (document.isNull())
    {
      if (error)
        *error = QStringLiteral("%1 (%2)").arg(parseError, nodesPath);
      return QByteArray();
    }
    if (!journal.exists() && !next.exists())
      return text;
    QJsonObject nodes = document.object();
    journal.replay(nodes);
    next.replay(nodes);
    return nodesText(nodes);
  }

  bool JSONStorageJournal::fold(const QString& folder)
  {
    const QString journalPath = path(folder);
    const QString laterPath = nextPath(folder);
    Replay replayed;
    Replay replayedLater;
    {
      // Opened in the order of every reader: the second journal first.
      JSONStorageJournal later(laterPath);
      JSONStorageJournal journal(journalPath);
      const bool present = QFileInfo::exists(journalPath);
      const bool laterPresent = QFileInfo::exists(laterPath);
      if (!present && !laterPresent)
        return true;
      // Folding one journal without the other could replay older records
      // over newer ones later: both are read, or neither is touched.
      if (present != journal.exists() || laterPresent != later.exists())
      {
        Torvik::Trace::error("JSONStorageJournal::fold # Could not open the journals of %s; they stay",
                             folder.toUtf8().constData());
        return false;
      }
      const QString nodesPath = JSONStorageDocument::nodedataFilename(folder);
      QString error;
      const QJsonDocument document =
        Torvik::JsonPreScan::parse(JSONStorageDocument::readFileWithBackup(nodesPath), &error);
      if (document.isNull() || !document.isObject())
      {
        Torvik::Trace::error("JSONStorageJournal::fold # Could not read %s (%s); its journal stays",
                             nodesPath.toUtf8().constData(), error.toUtf8().constData());
        return false;
      }
      QJsonObject nodes = document.object();
      replayed = journal.replay(nodes);
      replayedLater = later.replay(nodes);
      // A journal without a whole record changes nothing: it only goes.
      const auto written =
        replayed.records + replayedLater.records == 0
          ? std::expected<void, Torvik::FileReplace::Failure>()
          : Torvik::FileReplace::replaceFile(nodesPath, nodesText(nodes), Torvik::FileReplace::NewFileAccess::Default);
      if (!written)
      {
        Torvik::Trace::error("JSONStorageJournal::fold # Could not write %s: %s; its journal stays",
                             nodesPath.toUtf8().constData(), written.error().reason.toUtf8().constData());
        return false;
      }
    }
    // The node file is on disk (the checked writer flushed it and its
    // folder); only now may the journals go, the first before the second
    // (the second alone replays to the same state; the first alone would
    // not). A damaged one is kept beside the node file for recovery by
    // hand: what follows the damage is not in the node file.
    const auto settle = [](const QString& file, const Replay& replay) {
      if (!replay.found)
        return true;
      return replay.damaged() ? moveAside(file, replay) : cut(file);
    };
    if (!settle(journalPath, replayed) || !settle(laterPath, replayedLater))
      return false;
    Torvik::Trace::info("JSONStorageJournal::fold # Replayed %d journal records into %s",
                        replayed.records + replayedLater.records, folder.toUtf8().constData());
    return true;
  }

  bool JSONStorageJournal::moveAside(const QString& journalPath, const Replay& replayed)
  {
    const QString folder = QFileInfo(journalPath).absolutePath();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = journalPath + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(aside) && n < 1000; ++n)
      aside = journalPath + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    if (::rename(QFile::encodeName(journalPath).constData(), QFile::encodeName(aside).constData()) != 0)
    {
      Torvik::Trace::error("JSONStorageJournal::fold # Could not move the damaged journal %s aside: %s; it stays",
                           journalPath.toUtf8().constData(), std::strerror(errno));
      return false;
    }
    syncJournalFolder(folder);
    Torvik::Trace::error("JSONStorageJournal::fold # The journal of %s is damaged at byte %lld with %d whole "
                         "records after the damage; moved aside to %s. The node file holds the %d records before "
                         "the damage",
                         folder.toUtf8().constData(), static_cast<long long>(replayed.goodBytes),
                         replayed.recordsAfterDamage, aside.toUtf8().constData(), replayed.records);
    return true;
  }
} // namespace Tandel
