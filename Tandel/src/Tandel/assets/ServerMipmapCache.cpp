// Tandel/assets/ServerMipmapCache.cpp - the budgeted, least-recently-used
// index of the server's mipmap files.
#include <Tandel/assets/ServerMipmapCache.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>

namespace Tandel
{
  namespace
  {
    const QRegularExpression& cacheNamePattern()
    {
      // Group 1 is the 64-digit lowercase hash, then come the image index and the level. Names
      // that do not match are passed over by both the start-up scan and deleteFiles, so other
      // files in the folder stay.
      static const QRegularExpression pattern(QStringLiteral("^([0-9a-f]{64})\\.(\\d+)\\.(\\d+)$"));
      return pattern;
    }
  } // namespace

  // `order` and `index` hold the same entries, and `total` is the sum of their costs, so all three
  // change together in insert and remove. These helpers take no lock: the callers hold `mutex`,
  // except the constructor, which runs before the object is shared.
  class ServerMipmapCache::D
  {
  public:
    struct Entry
    {
      QString name;
      QString path;
      int32_t cost = 0;
    };

    uint32_t costUnit = 1;
    int64_t maxCost = 0;
    int64_t total = 0;
    QString dir;
    bool closing = false;
    mutable std::mutex mutex;
    /// Most recently used first.
    std::list<Entry> order;
    // List iterators stay valid while other entries come and go and when an entry is spliced to
    // the front, so they can be kept here.
    QHash<QString, std::list<Entry>::iterator> index;

    void dropFile(const QString& path) const
    {
      if (!closing)
        QFile::remove(path);
    }

    // An entry whose path equals `keepPath` leaves the index but keeps its file. The list node
    // goes last because its name and path are read before that.
    void remove(std::list<Entry>::iterator it, const QString& keepPath = QString())
    {
      total -= it->cost;
      if (it->path != keepPath)
        dropFile(it->path);
      index.remove(it->name);
      order.erase(it);
    }

    /// Puts the file at the most recently used end, evicting from the other
    /// end until it fits; a file that alone exceeds the budget is deleted.
    void insert(const QString& name, const QString& path, int64_t cost)
    {
      // A file registered again replaces its old entry, so its cost is not counted twice. Passing
      // `path` keeps the newly written file from being deleted along with the old entry.
      if (const auto found = index.constFind(name); found != index.constEnd())
        remove(found.value(), path);
      // Tested before evicting, otherwise one oversized file would empty the whole cache first.
      if (cost > maxCost)
      {
        dropFile(path);
        return;
      }
      // With maxCost 100, total 90 and cost 30, entries go from the back until total is 70 or
      // less.
      while (!order.empty() && total + cost > maxCost)
        remove(std::prev(order.end()));
      order.push_front({name, path, static_cast<int32_t>(cost)});
      index.insert(name, order.begin());
      total += cost;
    }

    int64_t costOf(const QString& path) const { return QFileInfo(path).size() / costUnit; }
  };

  ServerMipmapCache::ServerMipmapCache(const QString& cacheDir, uint64_t budget, const QSet<QByteArray>& validHashes)
    : m_d(std::make_unique<D>())
  {
    // A budget of 0 would give a cost unit of 0, and the next line divides by it.
    budget = std::max<uint64_t>(budget, 1);
    // Rounded up so that costs fit an int32_t: a budget of 3,000,000,000 gives a unit of 2 and a
    // maxCost of 1,500,000,000.
    m_d->costUnit = static_cast<uint32_t>((budget + 2147483646u) / 2147483647u);
    m_d->maxCost = static_cast<int64_t>(budget / m_d->costUnit);
    m_d->dir = cacheDir;

    if (!QDir().mkpath(cacheDir))
      Torvik::Trace::error("ServerMipmapCache::createDirectoryStructure # Failed to create %s",
                           cacheDir.toUtf8().constData());
    const QDir root(cacheDir);
    // Makes 00 to ff, the parent folders that absoluteFilename names; a folder that already exists
    // is no error.
    for (int i = 0; i < 256; ++i)
      (void)root.mkdir(QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0')));

    // Oldest first, ties in the order found.
    std::multimap<qint64, std::pair<QString, QString>> found;
    QDirIterator it(cacheDir, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
      it.next();
      const QString name = it.fileName();
      const auto match = cacheNamePattern().match(name);
      if (!match.hasMatch())
        continue;
      if (!validHashes.contains(QByteArray::fromHex(match.captured(1).toLatin1())))
      {
        QFile::remove(it.filePath());
        continue;
      }
      found.emplace(it.fileInfo().lastModified().toMSecsSinceEpoch(),
                    std::make_pair(name, it.fileInfo().absoluteFilePath()));
    }
    // Each insert goes to the front, so the newest file ends as the most recently used, and the
    // oldest are evicted when the budget has shrunk.
    for (const auto& [time, file] : found)
      m_d->insert(file.first, file.second, m_d->costOf(file.second));
  }

  ServerMipmapCache::~ServerMipmapCache()
  {
    m_d->closing = true;
    // Cleared directly, not through remove, which would delete the files.
    m_d->order.clear();
    m_d->index.clear();
  }

  QString ServerMipmapCache::absoluteFilename(const QByteArray& hash, uint32_t index, uint32_t level) const
  {
    const QString hex = QString::fromLatin1(hash.toHex());
    // The numbers are filled in first and the texts together in one call, so a "%1" within the
    // folder's path is not taken for a placeholder.
    return QStringLiteral("%3/%4/%5.%1.%2").arg(index).arg(level).arg(m_d->dir, hex.left(2), hex);
  }

  QString ServerMipmapCache::get(const QByteArray& hash, uint32_t index, uint32_t level)
  {
    const QString name = QStringLiteral("%1.%2.%3").arg(QString::fromLatin1(hash.toHex())).arg(index).arg(level);
    std::lock_guard lock(m_d->mutex);
    const auto found = m_d->index.constFind(name);
    if (found == m_d->index.constEnd())
      return QString();
    // Moves the node without copying it, so the iterator in `index` still holds.
    m_d->order.splice(m_d->order.begin(), m_d->order, found.value());
    return found.value()->path;
  }

  bool ServerMipmapCache::set(const QByteArray& hash, uint32_t index, uint32_t level)
  {
    const QString name = QStringLiteral("%1.%2.%3").arg(QString::fromLatin1(hash.toHex())).arg(index).arg(level);
    // The name starts with the hash, so this is the same path as absoluteFilename gives.
    const QString path = QStringLiteral("%1/%2/%3").arg(m_d->dir, name.left(2), name);
    const QFileInfo info(path);
    if (!info.exists())
      return false;
    // Rounds down: with a unit of 2, a file of 5 bytes costs 2. The disk is read before the lock
    // is taken, so other callers do not wait for it.
    const int64_t cost = info.size() / m_d->costUnit;
    std::lock_guard lock(m_d->mutex);
    m_d->insert(name, path, cost);
    return true;
  }

  void ServerMipmapCache::deleteAssets(const QSet<QByteArray>& hashes)
  {
    QStringList names;
    for (const QByteArray& hash : hashes)
    {
      const QString hex = QString::fromLatin1(hash.toHex());
      const QDir folder(QStringLiteral("%1/%2").arg(m_d->dir, hex.left(2)));
      // The index is keyed by full name, so the folder listing supplies each image index and level
      // of the hash.
      names +=
        folder.entryList({hex + QStringLiteral(".*")}, QDir::AllEntries | QDir::System | QDir::Hidden, QDir::Unsorted);
    }
    if (names.isEmpty())
      return;
    std::lock_guard lock(m_d->mutex);
    for (const QString& name : std::as_const(names))
    {
      if (const auto found = m_d->index.constFind(name); found != m_d->index.constEnd())
        m_d->remove(found.value());
    }
  }

  void ServerMipmapCache::deleteFiles(const QString& directory)
  {
    // A relative path would be resolved against the process's working directory.
    if (directory.isEmpty() || QDir::isRelativePath(directory))
      return;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
      it.next();
      if (cacheNamePattern().match(it.fileName()).hasMatch())
        QFile::remove(it.filePath());
    }
  }

  // Needs no lock, since the unit is set in the constructor and not changed afterwards.
  uint32_t ServerMipmapCache::costUnit() const { return m_d->costUnit; }

  int ServerMipmapCache::count() const
  {
    std::lock_guard lock(m_d->mutex);
    return int(m_d->order.size());
  }

  int64_t ServerMipmapCache::totalCost() const
  {
    std::lock_guard lock(m_d->mutex);
    // In cost units, not bytes.
    return m_d->total;
  }
} // namespace Tandel
