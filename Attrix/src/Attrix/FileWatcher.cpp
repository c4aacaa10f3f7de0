/*
 * Turns the raw signals of a QFileSystemWatcher into node events by comparing directory listings.
 * addPath records what was asked for and takes a first listing of the folder; directoryChanged
 * compares later listings with it, sends creations at once and holds removals in a pending table,
 * where fileChanged puts changes too. A timer then runs sendDelayedEvents, which sends the entries
 * whose time has come. A listener may destroy the watcher during a send, so both sending loops
 * stop as soon as send returns false.
 */
#include <Attrix/FileWatcher.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace Attrix
{
  namespace
  {
    enum Kind
    {
      Created = 1,
      Changed = 2,
      Removed = 4,
    };

    const Torvik::TimeStamp holdBack = Torvik::TimeStamp::ticksPerSecond();

    // Lists the direct entries only. A directory that is gone gives an empty set, so everything in
    // its last snapshot counts as removed.
    QSet<QString> listing(const QString& directory)
    {
      QSet<QString> result;
      const QFileInfoList entries = QDir(directory).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
      for (const QFileInfo& info : entries)
        result.insert(info.absoluteFilePath());
      return result;
    }

    bool isDirectory(const QString& path) { return QFileInfo(path).isDir(); }

    /// The path itself for a directory, its folder for anything else.
    QString directoryKey(const QString& path)
    {
      const QFileInfo info(path);
      return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    }

    QString parentOf(const QString& path) { return QFileInfo(path).absolutePath(); }
  }

  class FileWatcher::D : public QObject
  {
  public:
    explicit D(FileWatcher& host) : host_(host)
    {
      connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &D::directoryChanged);
      connect(&watcher, &QFileSystemWatcher::fileChanged, this, &D::fileChanged);
    }

    void directoryChanged(const QString& relativePath);
    void fileChanged(const QString& relativePath);
    void sendDelayedEvents();

    void hold(const QString& path, int kind);
    /// Sends one event. Returns false when a listener destroyed the watcher:
    /// the caller must then return at once without touching anything.
    bool send(int kind, const QString& path);
    // True for a path added itself or lying directly in an added directory; a folder watched only
    // for one file does not make its other entries reportable.
    bool isReported(const QString& path) const
    {
      return requestedFiles.contains(path) || requestedDirectories.contains(parentOf(path));
    }

    FileWatcher& host_;
    QFileSystemWatcher watcher;
    QMap<QString, QSet<QString>> snapshots;
    QMap<QString, std::pair<int, Torvik::TimeStamp>> pending;
    // How many added paths rely on each directory: adding /a and the file /a/x gives /a a count of
    // 2.
    QMap<QString, int> directoryUses;
    QSet<QString> requestedFiles;
    QSet<QString> requestedDirectories;
  };

  void FileWatcher::D::hold(const QString& path, int kind)
  {
    // Each hold replaces the kind and restarts the second: held at 0 s and again at 0.4 s, a path
    // is due at 1.4 s. The timer firing at 1 s finds it early, and sendDelayedEvents arms another
    // for the rest.
    pending[path] = {kind, Torvik::TimeStamp::currentTime() + holdBack};
    QTimer::singleShot(1000, this, [this] { sendDelayedEvents(); });
  }

  bool FileWatcher::D::send(int kind, const QString& path)
  {
    const char* name = kind == Created ? "file-created" : kind == Changed ? "file-changed" : "file-removed";
    Torvik::BinaryData data;
    data.writeString(path);
    // D dies with its FileWatcher, so this pointer, kept on the stack, turns null when a listener
    // deletes the watcher during eventSend.
    QPointer<D> alive(this);
    host_.eventSend(name, data);
    return !alive.isNull();
  }

  void FileWatcher::D::fileChanged(const QString& relativePath)
  {
    const QString a = QFileInfo(relativePath).absoluteFilePath();
    // A file replaced on disk can lose its watch, so the path is added afresh. For a missing file
    // nothing is held here; its removal is found through the listing of its folder.
    watcher.removePath(a);
    if (!QFileInfo::exists(a))
      return;
    watcher.addPath(a);
    hold(a, Changed);
  }

  void FileWatcher::D::directoryChanged(const QString& relativePath)
  {
    const QString d = QFileInfo(relativePath).absoluteFilePath();
    const QSet<QString> now = listing(d);
    const QSet<QString> old = snapshots.value(d);
    snapshots[d] = now;
    // With old {a, b} and now {b, c}, c is added and a is removed; b is left to fileChanged.
    const QSet<QString> added = now - old;
    const QSet<QString> removed = old - now;

    // Removals are held back first: sending the creations may end the watcher.
    for (const QString& x : removed)
      if (isReported(x))
        hold(x, Removed);

    QStringList created;
    for (const QString& x : added)
    {
      // A path deleted and back within the second still has its Removed entry, which becomes
      // Changed: one event instead of a removal and a creation.
      if (pending.contains(x))
      {
        hold(x, Changed);
        continue;
      }
      // addPath could not watch a file that did not exist yet; now its contents can be followed
      // too.
      if (requestedFiles.contains(x) && !watcher.files().contains(x))
        watcher.addPath(x);
      if (isReported(x))
        created << x;
    }
    std::sort(created.begin(), created.end());
    for (const QString& x : created)
      if (!send(Created, x))
        return;
  }

  void FileWatcher::D::sendDelayedEvents()
  {
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    Torvik::TimeStamp next(std::numeric_limits<int64_t>::max());
    std::vector<std::pair<QString, int>> due;
    for (auto it = pending.begin(); it != pending.end();)
    {
      if (it->second > now)
      {
        next = std::min(next, it->second);
        ++it;
        continue;
      }
      // Due entries leave the table before any is sent, because a listener may call clear() and
      // change the table under the loop.
      due.emplace_back(it.key(), it->first);
      it = pending.erase(it);
    }
    // Armed before sending, as the watcher may not survive that. The entries left have set next,
    // so its starting maximum is not what counts here.
    if (!pending.isEmpty())
    {
      const int64_t ms = std::max<int64_t>(0, (next - now).milliseconds());
      QTimer::singleShot(int(std::min<int64_t>(ms, std::numeric_limits<int>::max())), this,
                         [this] { sendDelayedEvents(); });
    }
    for (const auto& [path, kind] : due)
      if (!send(kind, path))
        return;
  }

  FileWatcher::FileWatcher() : d_(std::make_unique<D>(*this))
  {
    eventAddOut("file-created");
    eventAddOut("file-changed");
    eventAddOut("file-removed");
  }

  // Defaulted here, where D is complete, as unique_ptr needs for deleting it.
  FileWatcher::~FileWatcher() = default;

  void FileWatcher::addPath(const QString& path)
  {
    const QString a = QFileInfo(path).absoluteFilePath();
    const QString k = directoryKey(path);
    const bool directory = isDirectory(path);
    if ((directory && d_->requestedDirectories.contains(a)) || d_->requestedFiles.contains(a))
      return;
    // An existing snapshot stays, since replacing it would swallow differences not yet reported.
    // With none, the first directoryChanged would take every entry for a new one.
    if (!d_->snapshots.contains(k))
      d_->snapshots.insert(k, listing(k));
    if (QFileInfo::exists(a))
      d_->watcher.addPath(a);
    if (directory)
    {
      d_->requestedDirectories.insert(a);
    }
    else
    {
      // A file also needs its folder watched, since creation and removal are found only by
      // comparing listings.
      if (!d_->watcher.directories().contains(k))
        d_->watcher.addPath(k);
      d_->requestedFiles.insert(a);
    }
    d_->directoryUses[k] += 1;
  }

  void FileWatcher::addPaths(const QStringList& paths)
  {
    for (const QString& p : paths)
      addPath(p);
  }

  void FileWatcher::removePath(const QString& path)
  {
    const QString a = QFileInfo(path).absoluteFilePath();
    const QString k = directoryKey(path);
    auto it = d_->directoryUses.find(k);
    if (it != d_->directoryUses.end())
    {
      if (it.value() == 1)
      {
        d_->watcher.removePath(k);
        d_->directoryUses.erase(it);
      }
      else
      {
        --it.value();
      }
    }
    if (isDirectory(path))
    {
      d_->requestedDirectories.remove(a);
    }
    else
    {
      d_->watcher.removePath(a);
      d_->requestedFiles.remove(a);
    }
  }

  void FileWatcher::removePaths(const QStringList& paths)
  {
    for (const QString& p : paths)
      removePath(p);
  }

  void FileWatcher::clear()
  {
    const QStringList watched = d_->watcher.files() + d_->watcher.directories();
    // Qt warns when given an empty list. Timers still running after clear() find pending empty and
    // do nothing.
    if (!watched.isEmpty())
      d_->watcher.removePaths(watched);
    d_->snapshots.clear();
    d_->pending.clear();
    d_->directoryUses.clear();
    d_->requestedFiles.clear();
    d_->requestedDirectories.clear();
  }

  QStringList FileWatcher::files() const { return QStringList(d_->requestedFiles.begin(), d_->requestedFiles.end()); }

  QStringList FileWatcher::directories() const
  {
    return QStringList(d_->requestedDirectories.begin(), d_->requestedDirectories.end());
  }

  QStringList FileWatcher::allWatchedFiles() const { return d_->watcher.files(); }

  QStringList FileWatcher::allWatchedDirectories() const { return d_->watcher.directories(); }
}
