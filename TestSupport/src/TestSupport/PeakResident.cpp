/*
 * Reads and resets the kernel's peak resident figure through /proc/self, so a measurement is a
 * reset, the work, then a read.
 */
#include <TestSupport/PeakResident.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>

namespace TestSupport
{
  uint64_t peakResidentBytes()
  {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
      return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
    {
      // The kernel reports kB: "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
      if (line.startsWith("VmHWM:"))
        return line.mid(6).trimmed().split(' ').first().toULongLong() * 1024;
    }
    return 0;
  }

  void resetPeakResident()
  {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
      clear.write("5");
  }
}
