// Torvik/io/CacheManager.hpp - the per-user cache folder and its index.
//
// Libraries keep files they derive from source files (rendered PDF pages,
// image mipmaps, font caches) in named cache folders under one root. An
// item's path is computed from the SHA-1 of its source path, so any library
// in any process finds it without a lookup. A small SQLite index
// ("cache.db", table `cache_items`) records which sources have items, so that
// the items of a source, or of every source below a folder, can be removed
// when the source changes or goes away. One manager serves a process;
// several processes of one user share the folder and the index.
//
// Layout: ROOT/lock, ROOT/cache.db, ROOT/NAME (one folder per cache), and
// items NAME/HH/HASH[.suffix1][.suffix2] with HASH the 40 lower-case hex
// digits of the SHA-1 and HH its first two.
#pragma once

#include <Torvik/base/FlagsT.hpp>
#include <Torvik/base/NotCopyable.hpp>

#include <QtCore/QString>
#include <QtCore/qcontainerfwd.h>

#include <memory>

class QByteArray;

namespace Torvik
{
  class CacheManager : public Patterns::NotCopyable
  {
  public:
    struct CacheItem
    {
      /// The item's path; the manager never creates the item itself.
      QString path;
      /// False when the item does not exist or its source is newer.
      bool upToDate = false;
    };

    enum CreateFlag
    {
      /// Make the item's HH folder.
      CREATE_PARENT_DIR = 1,
      /// Record the source in the index.
      REGISTER_SOURCE = 2,
    };

    /// The live manager, made on first use (weakly held: it ends with its last
    /// holder). Throws std::runtime_error when the index cannot be opened,
    /// is too new, or a statement on it fails.
    static std::shared_ptr<CacheManager> instance();
    /// The live manager, or empty; never creates one.
    static std::weak_ptr<CacheManager> weakInstance();

    /// Writes the pending index changes on the calling thread, then closes the
    /// manager's database connections.
    ~CacheManager();

    QString cacheRoot() const;
    /// Switches to another root (empty: the default one) and loads its index.
    /// Must not run while other threads use the manager. Throws as `instance`.
    void setCacheRoot(const QString& path);

    /// ROOT/name, after trying to create that one folder.
    QString createCacheDir(const QString& name);
    /// The item of `source` in the cache folder `cacheDir`. Sources are
    /// compared after turning backslashes into slashes, and nothing else:
    /// callers pass absolute paths.
    CacheItem cacheItem(const QString& cacheDir, const QString& source, const QString& suffix1, const QString& suffix2,
                        FlagsT<CreateFlag> flags);
    /// Deletes the items of `source`, and of every registered source whose
    /// key starts with it, in every cache folder, together with the items
    /// derived from those items; returns the deleted files' paths (UTF-8) in
    /// deletion order. With `keepNewer`, files not older than their source stay.
    QList<QByteArray> removeFromCache(const QString& source, bool keepNewer);
    /// Empties the two-character subfolders of one (absolute) cache folder and
    /// returns the paths of the files they held (UTF-8).
    QList<QByteArray> clearCacheDir(const QString& cacheDir);

  private:
    CacheManager();

    class D;
    /// Shared with the flush task: a flush step that runs while the manager
    /// goes keeps the state it works on.
    std::shared_ptr<D> m_d;
  };
}
