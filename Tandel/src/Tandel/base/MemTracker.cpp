// Tandel/base/MemTracker.cpp - the process-wide live-object counts.
#include <Tandel/base/MemTracker.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QMap>

namespace Tandel
{
  namespace
  {
    struct Counts
    {
      /// Guards `byName`.
      Torvik::Mutex mutex{false};
      /// Live objects per class name, ordered by name.
      QMap<QByteArray, qint32> byName;
    };

    // Made when the library is loaded and destroyed when it is unloaded.
    Counts s_counts;

    void increment(const QByteArray& className)
    {
      Torvik::Guard guard(s_counts.mutex);
      ++s_counts.byName[className];
    }

    void decrement(const QByteArray& className)
    {
      Torvik::Guard guard(s_counts.mutex);
      auto it = s_counts.byName.find(className);
      if (it == s_counts.byName.end())
        Torvik::Trace::fatal("MemTracker::~MemTracker # Internal error with %s", className.constData());
      --it.value();
    }
  } // namespace

  MemTracker::MemTracker(const QByteArray& className) : m_className(className) { increment(m_className); }

  MemTracker::MemTracker(const MemTracker& other) : m_className(other.m_className) { increment(m_className); }

  MemTracker& MemTracker::operator=(const MemTracker& other)
  {
    if (m_className == other.m_className)
      return *this;
    increment(other.m_className);
    decrement(m_className);
    m_className = other.m_className;
    return *this;
  }

  MemTracker::~MemTracker() { decrement(m_className); }

  int MemTracker::count(const QByteArray& className)
  {
    Torvik::Guard guard(s_counts.mutex);
    return s_counts.byName.value(className, 0);
  }
} // namespace Tandel
