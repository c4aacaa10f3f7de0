// Torvik/io/TemporaryDir.cpp - scratch folders made with mkdtemp.
#include <Torvik/io/TemporaryDir.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace Torvik
{
  namespace
  {
    /// Bumped once per object so that the objects of one process are told
    /// apart in listings; the random part of the name is what makes it unique.
    std::atomic<uint32_t> s_counter{0};

    /// mkdtemp draws a new name on each call; a collision with a name that
    /// already exists is retried inside mkdtemp itself, so a few attempts
    /// cover only passing failures.
    constexpr int maxAttempts = 3;
  }

  TemporaryDir::TemporaryDir()
  {
    const uint32_t number = s_counter.fetch_add(1);
    const QString base = PlatformUtils::tempPath();
    if (base.isEmpty())
    {
      Trace::error("Torvik::TemporaryDir # No temporary folder");
      return;
    }
    const QByteArray pattern =
      QFile::encodeName(QStringLiteral("%1/bw-temp-%2-%3-XXXXXX").arg(base).arg(::getpid()).arg(number));

    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
      QByteArray name = pattern;
      if (::mkdtemp(name.data()))
      {
        m_path = QDir::cleanPath(QDir(QFile::decodeName(name)).absolutePath());
        return;
      }
    }
    Trace::error("Torvik::TemporaryDir # Failed to create a folder in '%s': %s", base.toUtf8().constData(),
                 StringUtils::getLastErrorMessage().toUtf8().constData());
  }

  TemporaryDir::~TemporaryDir()
  {
    if (m_path.isEmpty() || QDir::isRelativePath(m_path))
      return;
    if (!QDir(m_path).removeRecursively())
      Trace::error("Torvik::TemporaryDir # Failed to remove '%s'", m_path.toUtf8().constData());
  }
}
