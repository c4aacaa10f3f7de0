// Attrix/FileWatcher.hpp - a node that reports files appearing, changing and
// disappearing as the events "file-created", "file-changed" and
// "file-removed", each carrying the file's absolute path as one string.
//
// Changes and removals are held back for one second, so that a file rewritten
// several times, or deleted and written again, within that second gives one
// event. Files of a watched directory are reported when they appear or
// disappear; changes of their contents only when the file itself was added.
//
// The watcher works on the thread that created it, which needs a running Qt
// event loop; nothing is locked.
#pragma once

#include <Attrix/Node.hpp>

#include <memory>

class QString;

namespace Attrix
{
  class FileWatcher : public Node
  {
  public:
    FileWatcher();
    /// Events still held back are dropped.
    ~FileWatcher() override;

    /// Starts watching a file or a directory; a path that does not exist is
    /// taken as a file, whose creation is reported.
    void addPath(const QString& path);
    void addPaths(const QStringList& paths);
    void removePath(const QString& path);
    void removePaths(const QStringList& paths);
    /// Stops watching everything and drops held-back events.
    void clear();

    /// The absolute paths added as files, in no particular order.
    QStringList files() const;
    /// The absolute paths added as directories, in no particular order.
    QStringList directories() const;
    /// What the underlying watcher watches now.
    QStringList allWatchedFiles() const;
    QStringList allWatchedDirectories() const;

    class D;

  private:
    std::unique_ptr<D> d_;
  };
}
