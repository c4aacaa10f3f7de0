// Torvik/fs/FileWriter.cpp - writer scopes and their merger.
#include <Torvik/fs/FileWriter.hpp>

#include <Torvik/fs/FileWriterMerger.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QString>

#include <cstdint>

namespace Torvik
{
  namespace
  {
    struct WriterState
    {
      Mutex mutex;
      /// Whether the root file system is kept read-only between writes. This
      /// platform has no such switch, so it stays off.
      bool rootReadOnly = false;
      int32_t count = 0;
      /// Whether the start of writing has been announced.
      bool started = false;
      std::function<void(FileWriter::FileWriterMode)> callback;
    };

    // Never destroyed: files may be written while the process exits.
    WriterState& state()
    {
      static WriterState* s = new WriterState;
      return *s;
    }

    void open(WriterState& s)
    {
      ++s.count;
      if (s.started)
        return;
      s.started = true;
      if (s.callback)
        s.callback(FileWriter::FILE_WRITE_STARTED);
    }

    void close(WriterState& s)
    {
      --s.count;
      if (s.count != 0 || !s.started)
        return;
      s.started = false;
      if (s.callback)
        s.callback(FileWriter::FILE_WRITE_ENDED);
    }
  }

  FileWriter::FileWriter(const QString&)
  {
    WriterState& s = state();
    Guard guard(s.mutex);
    if (s.rootReadOnly)
      open(s);
  }

  FileWriter::~FileWriter()
  {
    WriterState& s = state();
    Guard guard(s.mutex);
    if (s.rootReadOnly)
      close(s);
  }

  void FileWriter::setCallback(std::function<void(FileWriterMode)> callback)
  {
    WriterState& s = state();
    Guard guard(s.mutex);
    s.callback = std::move(callback);
  }

  bool FileWriter::wantRootFileSystemReadOnly()
  {
    WriterState& s = state();
    Guard guard(s.mutex);
    return s.rootReadOnly;
  }

  FileWriterMerger::FileWriterMerger()
  {
    WriterState& s = state();
    Guard guard(s.mutex);
    ++s.count;
  }

  FileWriterMerger::~FileWriterMerger()
  {
    WriterState& s = state();
    Guard guard(s.mutex);
    close(s);
  }
}
