// Tandel/base/MemTracker.hpp - a count of live objects per class name.
#pragma once

#include <QtCore/QByteArray>

namespace Tandel
{
  /// A member that counts the objects of its owner's class while they live.
  /// The counts are process-wide, one per class name, kept from library load
  /// to unload; entries are never removed, so a count can fall back to 0.
  /// Construction and destruction may happen on any thread.
  class MemTracker
  {
  public:
    explicit MemTracker(const QByteArray& className);
    /// A copy counts one more object of the same class.
    MemTracker(const MemTracker& other);
    /// Counts this object under the other's class from now on.
    MemTracker& operator=(const MemTracker& other);
    ~MemTracker();

    const QByteArray& className() const { return m_className; }

    /// How many objects of that class live now; 0 for a name never counted.
    /// For inspection (debuggers, tests): nothing in the engine reads it.
    static int count(const QByteArray& className);

  private:
    QByteArray m_className;
  };
} // namespace Tandel
