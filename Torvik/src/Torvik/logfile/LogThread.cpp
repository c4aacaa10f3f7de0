// Torvik/logfile/LogThread.cpp - the pending entries and the once-a-second pass.
#include <Torvik/logfile/LogThread.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/time/DateTime.hpp>
#include <Torvik/time/Sleep.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <utility>
#include <vector>

namespace Torvik
{
  class LogThread::D
  {
  public:
    struct Entry
    {
      QString text;
      TimeStamp time;
    };

    // Guards the entries and the file, so that a pass never writes to a file
    // that `setFile` has replaced and closed.
    Mutex mutex{false};
    std::vector<Entry> entries;
    FILE* file = nullptr;
    // The date text of the line being written.
    char date[64] = {};
  };

  LogThread::LogThread() : Thread(QStringLiteral("LogThread")), m_d(std::make_unique<D>()) {}

  LogThread::~LogThread()
  {
    if (m_d->file)
      std::fclose(m_d->file);
  }

  void LogThread::add(const char* text)
  {
    // The stamp is taken before the lock, so waiting for a running pass does not shift the time of
    // the line.
    const TimeStamp now = TimeStamp::currentTime();
    Guard guard(m_d->mutex);
    if (!m_d->file)
      return;
    m_d->entries.push_back(D::Entry{QString::fromUtf8(text), now});
  }

  void LogThread::setFile(FILE* file)
  {
    FILE* previous = nullptr;
    {
      Guard guard(m_d->mutex);
      previous = std::exchange(m_d->file, file);
    }
    // The old file is closed after the lock is released, so add does not wait while fclose writes
    // out the buffer. Setting the same file again must not close it, as the thread goes on writing
    // to it.
    if (previous && previous != file)
      std::fclose(previous);
  }

  void LogThread::childLoop()
  {
    for (;;)
    {
      // The pause comes before the lock; holding the lock here would block add and setFile for the
      // whole second.
      Sleep::sleepS(1);

      Guard guard(m_d->mutex);
      if (m_d->file)
      {
        for (const D::Entry& entry : m_d->entries)
        {
          const DateTime fields(entry.time);
          // The +1 turns zero-based values into calendar numbers: monthDay 4 and month 2 print as
          // "05/03".
          std::snprintf(m_d->date, sizeof(m_d->date), "%.2d/%.2d/%.4d,%.2d:%.2d:%.2d.%.3d", fields.monthDay() + 1,
                        fields.month() + 1, fields.year(), fields.hour(), fields.minute(), fields.second(),
                        fields.milliSecond());
          std::fprintf(m_d->file, "%s,%s\n", m_d->date, entry.text.toUtf8().constData());
        }
      }
      // Runs without a file too, so entries left over after setFile(nullptr) are dropped here
      // unless a new file came first.
      m_d->entries.clear();
    }
  }
}
