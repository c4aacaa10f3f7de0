// Torvik/fs/FileWriter.hpp - scopes that mark writes to the file system.
//
// A platform whose root file system is normally read-only could make it
// writable while writer scopes are open: the callback hears when the first
// scope opens and when the last one closes. On Linux the root file system is
// never switched, so a `FileWriter` does nothing and the callback is never
// called; `FileWriterMerger` (Torvik/fs/FileWriterMerger.hpp) joins the writers
// inside it into one stretch.
#pragma once

#include <functional>

class QString;

namespace Torvik
{
  class FileWriter
  {
  public:
    enum FileWriterMode
    {
      /// The last writer scope has closed.
      FILE_WRITE_ENDED = 0,
      /// The first writer scope has opened.
      FILE_WRITE_STARTED = 1,
    };

    /// Opens a writer scope; `name` says who writes.
    explicit FileWriter(const QString& name);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    /// Replaces the callback. It runs with the writers' mutex held, so it
    /// must neither open writer scopes nor call this.
    static void setCallback(std::function<void(FileWriterMode)> callback);
    /// Whether the root file system is kept read-only between writes; false.
    static bool wantRootFileSystemReadOnly();
  };
}
