/*
 * Tracks the files of one folder tree and the downloads arriving in it, for callers on several
 * threads. A scan first walks the tree and takes over the digest of a file whose time is
 * unchanged, then hashes the rest and publishes a complete new list, which readers hold as an
 * unchanging snapshot. A download is entered with its announced digest, fed part by part and taken
 * out at its end; taking out the last one posts a rescan to a background worker. Scans and
 * finished downloads change the list under one scan lock. On destruction, both kinds of scan must
 * end before the shared state goes.
 */
#include <Wendrel/AssetBase.hpp>

#include <Wendrel/ConnectionThread.hpp>
#include <Wendrel/SessionSettings.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegExp>
#include <QtCore/QSettings>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace Wendrel
{
  void ProgressSender::transferInfo(const QString&) {}

  namespace
  {
    // The constructor reads and `store` writes under this same key. A change to it would leave the
    // cached digests unfound, so the next start would hash the whole tree again.
    QString settingsPrefix(const QString& root) { return QStringLiteral("FileList/") + root; }

    /// Scans the tree once, on a thread of its own, and ends.
    class FileListThread : public Torvik::Thread
    {
    public:
      explicit FileListThread(AssetBase* base) : Torvik::Thread(QStringLiteral("WendrelFileList")), m_base(base) {}
      ~FileListThread() override { waitEnd(0); }
      void childLoop() override { m_base->buildFileList(nullptr); }

    private:
      AssetBase* m_base;
    };

    // Both maps iterate in key order, so walking them in step pairs equal names; the size check
    // above the loop keeps `j` from running past its end. The stamp is left out on purpose: it
    // tells when an entry was made, not what the file holds.
    bool sameList(const AssetBase::FileList& a, const AssetBase::FileList& b)
    {
      if (a.size() != b.size())
        return false;
      for (auto i = a.constBegin(), j = b.constBegin(); i != a.constEnd(); ++i, ++j)
        if (i.key() != j.key() || i->time != j->time || i->md5 != j->md5 || i->size != j->size)
          return false;
      return true;
    }

    // Matches the names that end in PART_SUFFIX, such as "a.txt.filesync.part", so a half-received
    // file is neither hashed nor listed. Keep the two texts in step.
    const QRegExp& partPattern()
    {
      static const QRegExp pattern(QStringLiteral("*.filesync.part"), Qt::CaseSensitive, QRegExp::Wildcard);
      return pattern;
    }

    // The printable characters that `isSafeName` refuses too. A file "a:b" on disk is left out of
    // the list, because `resolve` would give no path for its name; a folder of that kind is
    // skipped with all it holds.
    const QRegExp& badCharacterPattern()
    {
      static const QRegExp pattern(QStringLiteral("*[\\\\:*?\"<>]*"), Qt::CaseSensitive, QRegExp::Wildcard);
      return pattern;
    }
  }

  class AssetBase::D
  {
  public:
    // Held for a whole scan and while a finished download is entered in the list. Both copy or
    // rebuild the list and then publish it, so without this lock one could overwrite the other's
    // result.
    Torvik::Mutex fileListMutex;
    // Published in one step: readers copy the pointer under a lock that is
    // only ever held for that copy or the swap, never for a scan.
    mutable std::mutex publishMutex;
    // Starts as an empty list and is never null, so readers dereference it unchecked.
    std::shared_ptr<const FileList> published = std::make_shared<const FileList>();
    // Set in the constructor before the scan thread starts and not changed afterwards, which is
    // why it is read without a lock.
    QString rootPath;
    std::unique_ptr<FileListThread> scanner;
    // Once false it stays false: a running walk or hashing loop ends at its next check, and a
    // rescan still waiting does no work.
    std::atomic<bool> running{true};
    std::atomic<qint64> lastHashed{0};
    // Held during the whole tree walk, which looks up each file here, but not while files are
    // hashed.
    Torvik::Mutex removeQueueMutex;
    std::map<QString, std::vector<std::weak_ptr<ConnectionThread>>> removeQueue;
    mutable Torvik::Mutex downloadMutex;
    FileList downloads;
    Torvik::Mutex tasksMutex;
    std::vector<std::shared_ptr<Torvik::FunctionTask>> rescans;

    // The returned pointer keeps its list alive and unchanged even when a newer one is published
    // meanwhile.
    std::shared_ptr<const FileList> list() const
    {
      std::lock_guard lock(publishMutex);
      return published;
    }
    void publish(FileList list)
    {
      auto fresh = std::make_shared<const FileList>(std::move(list));
      std::lock_guard lock(publishMutex);
      // After the swap `fresh` holds the old list. It is declared before the lock and so destroyed
      // after it, which keeps the freeing of a large map out of the locked section.
      published.swap(fresh);
    }

    void store(const FileList& list) const
    {
      QSettings cache(QStringLiteral("Gestra"), QStringLiteral("Cache"));
      const QString prefix = settingsPrefix(rootPath);
      // Without this, a list that shrinks from 5 entries to 3 would leave the keys of the last two
      // behind in the settings.
      cache.remove(prefix);
      cache.beginWriteArray(prefix, list.size());
      int i = 0;
      for (auto it = list.constBegin(); it != list.constEnd(); ++it, ++i)
      {
        cache.setArrayIndex(i);
        cache.setValue(QStringLiteral("file"), it.key());
        cache.setValue(QStringLiteral("ts"), it->time);
        cache.setValue(QStringLiteral("MD5"), it->md5);
        cache.setValue(QStringLiteral("size"), it->size);
      }
      cache.endArray();
      cache.sync();
    }
  };

  // The order matters: root first, then the cached list, then the scan, because the scan compares
  // file times with the list published at that moment.
  AssetBase::AssetBase(const QString& path) : m_d(std::make_unique<D>())
  {
    QString canonical = QFileInfo(path).canonicalFilePath();
    // The size test keeps "/" from being cut down to an empty string.
    while (canonical.size() > 1 && canonical.endsWith(QLatin1Char('/')))
      canonical.chop(1);
    // `canonicalFilePath` is already empty for a path that does not exist; a path that names a
    // file is treated the same way here.
    if (!canonical.isEmpty() && !QFileInfo(canonical).isDir())
      canonical.clear();
    // The top of the file system is no root either: every name would reach
    // everything.
    if (canonical == QLatin1String("/"))
      canonical.clear();
    m_d->rootPath = canonical;
    if (canonical.isEmpty())
    {
      Torvik::Trace::error("AssetBase # root folder '%s' does not exist or is no folder; nothing is listed",
                           path.toUtf8().constData());
      // The object stays usable without a root: the scanner is null, the lists are empty and
      // `resolve` refuses every name.
      return;
    }
    m_d->scanner = std::make_unique<FileListThread>(this);
    FileList loaded;
    {
      QSettings cache(QStringLiteral("Gestra"), QStringLiteral("Cache"));
      const int count = cache.beginReadArray(settingsPrefix(canonical));
      for (int i = 0; i < count; ++i)
      {
        cache.setArrayIndex(i);
        FileInfo info;
        info.time = cache.value(QStringLiteral("ts")).toDateTime();
        info.md5 = cache.value(QStringLiteral("MD5")).toByteArray();
        info.size = cache.value(QStringLiteral("size")).toLongLong();
        info.stamp = Torvik::TimeStamp::currentTime();
        loaded.insert(cache.value(QStringLiteral("file")).toString(), info);
      }
      cache.endArray();
    }
    // Publishing the cached entries before the scan lets `md5` answer at once and spares the scan
    // the files that have not changed.
    m_d->publish(std::move(loaded));
    m_d->scanner->run();
  }

  AssetBase::~AssetBase()
  {
    // Cleared first, so that the scan thread and the waiting rescans find it false and end early
    // instead of hashing a large tree to its end.
    m_d->running = false;
    m_d->scanner.reset();
    finishBackgroundWork();
  }

  void AssetBase::finishBackgroundWork()
  {
    // Takes one task at a time and drops the lock before running it, so a thread posting another
    // rescan is not held up by the one waited for here.
    for (;;)
    {
      std::shared_ptr<Torvik::FunctionTask> task;
      {
        Torvik::Guard guard(m_d->tasksMutex);
        if (m_d->rescans.empty())
          return;
        task = m_d->rescans.back();
        m_d->rescans.pop_back();
      }
      task->runNow(true);
    }
  }

  QString AssetBase::root() const { return m_d->rootPath; }
  bool AssetBase::hasRoot() const { return !m_d->rootPath.isEmpty(); }
  void AssetBase::stop() { m_d->running = false; }
  void AssetBase::transferFinished() {}
  // The copy is cheap: a QMap shares its data until one of the copies is changed.
  AssetBase::FileList AssetBase::fileList() const { return *m_d->list(); }
  qint64 AssetBase::lastScanHashed() const { return m_d->lastHashed.load(); }

  // Without a root there is no scanner and so nothing to wait for; the answer is then true at
  // once.
  bool AssetBase::waitForFirstScan(int milliseconds) { return !m_d->scanner || m_d->scanner->waitEnd(milliseconds); }

  // Collects the names in two groups, those with a known digest in `list` and the others in
  // `toHash`, then moves the second group into the first by hashing. A file that has vanished
  // needs no special step, as the list is built from nothing each time.
  AssetBase::FileList AssetBase::buildFileList(ProgressSender* sender)
  {
    if (m_d->rootPath.isEmpty())
      return {};
    Torvik::Guard scanGuard(m_d->fileListMutex);
    if (sender)
      sender->transferInfo(QStringLiteral("Scanning directory tree..."));
    FileList list;
    QList<QPair<QString, QFileInfo>> toHash;
    {
      // The guard ends with the walk, so `addFileToRemoveQueue` may wait for the walk but not for
      // the digests.
      Torvik::Guard guard(m_d->removeQueueMutex);
      buildFileList(QStringLiteral("/"), list, toHash);
    }
    qint64 hashed = 0;
    QByteArray block(4096, '\0');
    for (const auto& [name, info] : toHash)
    {
      if (!m_d->running)
        break;
      QFile file(m_d->rootPath + name);
      if (!file.open(QIODevice::ReadOnly))
      {
        if (sender)
          sender->transferInfo(QStringLiteral("Failed to open: %1").arg(name));
        Torvik::Trace::error("Failed to open %s", name.toUtf8().constData());
        // A file that cannot be opened stays out of the new list, even if the previous list had
        // it.
        continue;
      }
      QCryptographicHash hash(QCryptographicHash::Md5);
      // Reading in blocks keeps memory use independent of the file size: 10000 bytes pass through
      // as 4096, 4096 and 1808.
      for (;;)
      {
        const qint64 n = file.read(block.data(), block.size());
        if (n <= 0)
          break;
        hash.addData(block.constData(), int(n));
      }
      ++hashed;
      if (sender)
        sender->transferInfo(QStringLiteral("Generated checksums: %1").arg(name));
      FileInfo entry;
      entry.time = info.lastModified();
      entry.md5 = hash.result();
      entry.size = info.size();
      entry.stamp = Torvik::TimeStamp::currentTime();
      list.insert(name, entry);
    }
    // A stopped scan has seen only part of the tree. Publishing it would make the remaining files
    // look deleted, so the old list stays; the caller still gets the partial one returned.
    if (m_d->running)
    {
      m_d->lastHashed = hashed;
      // An unchanged tree costs neither a new snapshot nor a rewrite of the settings.
      if (!sameList(list, *m_d->list()))
      {
        m_d->publish(list);
        m_d->store(list);
      }
    }
    if (sender)
      sender->transferInfo(QStringLiteral("Checksum list generated"));
    return list;
  }

  // Walks depth first. `folder` must begin and end with "/", since names are made by plain
  // joining: folder "/sub/" and entry "a.txt" give "/sub/a.txt". The caller holds the scan lock
  // and the remove queue lock.
  qint64 AssetBase::buildFileList(const QString& folder, FileList& list, QList<QPair<QString, QFileInfo>>& toHash)
  {
    // Links are not followed: a scan stays inside the root.
    const QFileInfoList entries = QDir(m_d->rootPath + folder)
                                    .entryInfoList(QDir::Files | QDir::Readable | QDir::AllDirs | QDir::NoDotAndDotDot |
                                                     QDir::NoSymLinks | QDir::Hidden,
                                                   QDir::NoSort);
    const std::shared_ptr<const FileList> known = m_d->list();
    qint64 bytes = 0;
    for (const QFileInfo& entry : entries)
    {
      const QString base = entry.fileName();
      if (partPattern().exactMatch(base) || badCharacterPattern().exactMatch(base))
        continue;
      if (!m_d->running)
      {
        // Emptying both lists leaves the caller nothing to hash after a stop.
        list.clear();
        toHash.clear();
        return 0;
      }
      const QString name = folder + base;
      if (entry.isDir())
      {
        bytes += buildFileList(name + QLatin1Char('/'), list, toHash);
      }
      else if (entry.isFile())
      {
        // A queued name drops out of the list with the next scan, even while its file still lies
        // on disk.
        if (m_d->removeQueue.count(name))
          continue;
        auto it = known->constFind(name);
        // An equal time is enough to reuse the digest without opening the file. With an unchanged
        // file of 10 bytes and a new one of 20, the walk returns 20.
        if (it != known->constEnd() && it->time == entry.lastModified())
        {
          list.insert(name, *it);
        }
        else
        {
          toHash.append({name, entry});
          bytes += entry.size();
        }
      }
    }
    return bytes;
  }

  QString AssetBase::md5(const QString& name) const
  {
    const std::shared_ptr<const FileList> list = m_d->list();
    auto it = list->constFind(name);
    return it == list->constEnd() ? QString() : QString::fromLatin1(it->md5.toHex());
  }

  // ---- Names and paths ----

  bool AssetBase::isSafeName(const QString& name)
  {
    // The size test refuses both the empty name and "/" alone. The search for ".." is deliberately
    // broad and refuses "/a..b" as well.
    if (name.size() < 2 || !name.startsWith(QLatin1Char('/')) || name.contains(QLatin1String("..")) ||
        name.endsWith(QLatin1String(PART_SUFFIX)))
      return false;
    for (const QChar c : name)
    {
      const ushort u = c.unicode();
      // Covers the control characters below 0x20, 0x7f and the second control block from 0x80 to
      // 0x9f.
      if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || QStringLiteral("\\:*?\"<>").contains(c))
        return false;
    }
    const QStringList segments = name.mid(1).split(QLatin1Char('/'));
    // Splitting turns a doubled or trailing slash into an empty segment: "/a//b" gives "a", "",
    // "b" and "/a/" gives "a", "", so both are refused.
    for (const QString& segment : segments)
      if (segment.isEmpty() || segment == QLatin1String("."))
        return false;
    return true;
  }

  // Walks down from the root one segment at a time and tests each step before going deeper. For
  // "/a/b/c.txt" with "b" missing, the path is returned at once without `createFolders`; with it,
  // "b" is made and the walk goes on.
  QString AssetBase::resolve(const QString& name, bool createFolders) const
  {
    if (m_d->rootPath.isEmpty() || !isSafeName(name))
      return {};
    const QStringList segments = name.mid(1).split(QLatin1Char('/'));
    QString path = m_d->rootPath;
    for (int i = 0; i < segments.size(); ++i)
    {
      path += QLatin1Char('/') + segments[i];
      const QByteArray local = QFile::encodeName(path);
      struct stat status;
      // `lstat` reports a link itself and not its target, which the link test below depends on.
      if (::lstat(local.constData(), &status) != 0)
      {
        // The last segment may be missing, since the file may be about to be written.
        if (i + 1 == segments.size())
          break;
        // Nothing below a missing folder can be a link.
        if (!createFolders)
          return m_d->rootPath + name;
        if (::mkdir(local.constData(), 0777) != 0)
          return {};
        continue;
      }
      if (S_ISLNK(status.st_mode))
        return {};
      if (i + 1 < segments.size() && !S_ISDIR(status.st_mode))
        return {};
    }
    if (createFolders)
    {
      // The folder made or found must lie under the canonical root.
      const QString folder = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
      // The added slash matters: with the root "/srv/a", the folder "/srv/ab" must not count as
      // lying inside.
      if (folder != m_d->rootPath && !folder.startsWith(m_d->rootPath + QLatin1Char('/')))
        return {};
    }
    return path;
  }

  // ---- Download list ----

  bool AssetBase::addFileToDownloadList(const QString& name, qint64 size, qint64 parts, const QString& md5,
                                        Torvik::TimeStamp stamp)
  {
    if (m_d->rootPath.isEmpty())
      return false;
    // One guard spans the duplicate check, the limit check and the insertion, so two threads
    // cannot both enter the same name or both take the last free place.
    Torvik::Guard guard(m_d->downloadMutex);
    if (m_d->downloads.contains(name))
      return false;
    if (m_d->downloads.size() >= SessionSettings::maxDownloads())
    {
      Torvik::Trace::error("AssetBase # %d downloads are running; '%s' refused", int(m_d->downloads.size()),
                           name.toUtf8().constData());
      return false;
    }
    FileInfo info;
    info.time = QDateTime::currentDateTime();
    info.md5 = QByteArray::fromHex(md5.toLatin1());
    info.size = size;
    info.totalParts = parts;
    // Held by pointer, so a copied record goes on sharing the same running digest.
    info.hash = std::make_shared<QCryptographicHash>(QCryptographicHash::Md5);
    info.stamp = stamp;
    m_d->downloads.insert(name, info);
    return true;
  }

  // On success the file enters the file list before it leaves the download list, so at no moment
  // is it missing from both. The entry takes the time found on disk, so the rescan that follows
  // need not hash the file again if that time still holds.
  bool AssetBase::removeFileFromDownloadList(const QString& name, bool success)
  {
    FileInfo entry;
    {
      Torvik::Guard guard(m_d->downloadMutex);
      auto it = m_d->downloads.constFind(name);
      if (it == m_d->downloads.constEnd())
        return false;
      entry = *it;
    }
    if (success)
    {
      const QFileInfo file(m_d->rootPath + name);
      FileInfo listed;
      listed.time = file.exists() ? file.lastModified() : QDateTime::currentDateTime();
      listed.md5 = entry.md5;
      listed.size = entry.size;
      listed.stamp = Torvik::TimeStamp::currentTime();
      Torvik::Guard scanGuard(m_d->fileListMutex);
      FileList list = *m_d->list();
      list.insert(name, listed);
      m_d->publish(std::move(list));
    }
    bool removed = false;
    bool empty = false;
    {
      Torvik::Guard guard(m_d->downloadMutex);
      // Removal and the test for emptiness share one lock, so when two downloads end together only
      // the removal that empties the list posts the rescan.
      removed = m_d->downloads.remove(name) > 0;
      empty = m_d->downloads.isEmpty();
    }
    if (removed && empty)
    {
      // The rescan runs on a background worker: on the connection's thread
      // a long scan would leave pongs unread and drop the session.
      auto task = std::make_shared<Torvik::FunctionTask>([this](Torvik::Task& self) {
        if (m_d->running)
        {
          buildFileList(nullptr);
          transferFinished();
        }
        self.setFinished();
      });
      {
        // The task is recorded before the worker gets it, so `finishBackgroundWork` can find it;
        // tasks already done are dropped here to keep the vector short.
        Torvik::Guard guard(m_d->tasksMutex);
        std::erase_if(m_d->rescans, [](const auto& t) { return t->state() == Torvik::Task::STATE_DONE; });
        m_d->rescans.push_back(task);
      }
      Torvik::BGThread::instance()->addTask(task);
    }
    return removed;
  }

  // The stamp stands for one connection, so downloads started by other connections stay. An entry
  // is dropped even if `resolve` refuses its path; only the part file is then left alone.
  bool AssetBase::clearDownloadList(Torvik::TimeStamp stamp)
  {
    Torvik::Guard guard(m_d->downloadMutex);
    bool any = false;
    for (auto it = m_d->downloads.begin(); it != m_d->downloads.end();)
    {
      if (it->stamp.value() != stamp.value())
      {
        ++it;
        continue;
      }
      if (it->currentParts > 0)
      {
        const QString path = resolve(it.key(), false);
        if (!path.isEmpty())
          QFile::remove(path + QLatin1String(PART_SUFFIX));
      }
      it = m_d->downloads.erase(it);
      any = true;
    }
    return any;
  }

  bool AssetBase::isDownloading(const QString& name) const
  {
    Torvik::Guard guard(m_d->downloadMutex);
    return m_d->downloads.contains(name);
  }

  int AssetBase::downloadCount() const
  {
    Torvik::Guard guard(m_d->downloadMutex);
    return int(m_d->downloads.size());
  }

  qint64 AssetBase::currentParts(const QString& name) const
  {
    Torvik::Guard guard(m_d->downloadMutex);
    auto it = m_d->downloads.constFind(name);
    // -1 means an unknown name, while 0 is a known download with no part counted yet.
    return it == m_d->downloads.constEnd() ? -1 : it->currentParts;
  }

  qint64 AssetBase::totalParts(const QString& name) const
  {
    Torvik::Guard guard(m_d->downloadMutex);
    auto it = m_d->downloads.constFind(name);
    return it == m_d->downloads.constEnd() ? -1 : it->totalParts;
  }

  bool AssetBase::increasePartCount(const QString& name)
  {
    Torvik::Guard guard(m_d->downloadMutex);
    auto it = m_d->downloads.find(name);
    if (it == m_d->downloads.end())
      return false;
    ++it->currentParts;
    return true;
  }

  // Blocks must be added in file order, one call after the other, as the digest depends on the
  // order of the bytes.
  void AssetBase::downloadListAddHashData(const QString& name, const QByteArray& data)
  {
    Torvik::Guard guard(m_d->downloadMutex);
    auto it = m_d->downloads.find(name);
    if (it != m_d->downloads.end())
      it->hash->addData(data);
  }

  QString AssetBase::downloadListMD5(const QString& name) const
  {
    Torvik::Guard guard(m_d->downloadMutex);
    auto it = m_d->downloads.constFind(name);
    // The announced text was decoded to bytes on entry, so an announced "AB" comes back as "ab"
    // and compares directly with `downloadListPartMD5`.
    return it == m_d->downloads.constEnd() ? QString() : QString::fromLatin1(it->md5.toHex());
  }

  QString AssetBase::downloadListPartMD5(const QString& name) const
  {
    Torvik::Guard guard(m_d->downloadMutex);
    auto it = m_d->downloads.constFind(name);
    if (it == m_d->downloads.constEnd())
      return {};
    // The result is computed on a copy of the state: more data may follow.
    return QString::fromLatin1(it->hash->result().toHex());
  }

  QDateTime AssetBase::downloadListStartTime(const QString& name) const
  {
    Torvik::Guard guard(m_d->downloadMutex);
    auto it = m_d->downloads.constFind(name);
    return it == m_d->downloads.constEnd() ? QDateTime() : it->time;
  }

  void AssetBase::addFileToRemoveQueue(const QString& name, std::shared_ptr<ConnectionThread> connection)
  {
    Torvik::Guard guard(m_d->removeQueueMutex);
    // Stored as a weak pointer: a waiting entry does not keep its connection alive. Queuing the
    // same name again appends another connection to the same key.
    m_d->removeQueue[name].push_back(connection);
  }

  bool AssetBase::removeFileAndEmptyFolders(const QString& name)
  {
    const QString path = resolve(name, false);
    if (path.isEmpty())
    {
      Torvik::Trace::error("AssetBase::removeFileAndEmptyFolders # refused '%s'", name.toUtf8().constData());
      return false;
    }
    QString folder = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    const bool removed = QFile::remove(path);
    // Climbs from the file's folder towards the root and stops at the first folder that cannot be
    // removed, which a folder that still holds something cannot. If "/a/b/c.txt" was alone in "b"
    // and "a" holds another file, "b" goes and "a" stays. The result tells only whether the file
    // itself was deleted.
    while (!folder.isEmpty() && folder != m_d->rootPath && folder.startsWith(m_d->rootPath + QLatin1Char('/')))
    {
      if (!QDir().rmdir(folder))
        break;
      folder = QFileInfo(folder).absolutePath();
    }
    return removed;
  }
}
