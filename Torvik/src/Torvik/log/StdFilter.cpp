// Torvik/log/StdFilter.cpp - the console and trace-file lines.
#include <Torvik/log/StdFilter.hpp>

#include <Torvik/fs/ResolvePath.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/log/TraceSeverityTagPrivate.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/sync/ThreadNames.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>
#include <utility>

namespace Torvik::Trace
{
  namespace
  {
    // Thread numbers are shared by every StdFilter of the process: a thread
    // keeps its number in all of them. -1 until the thread first prints one.
    thread_local int32_t t_threadNumber = -1;
    std::atomic<int32_t> s_nextThreadNumber{0};

    int32_t currentThreadNumber()
    {
      if (t_threadNumber < 0)
        t_threadNumber = s_nextThreadNumber.fetch_add(1);
      return t_threadNumber;
    }

    constexpr size_t PrefixSize = 128;

    // Appends to the fixed prefix buffer; what does not fit is cut, the
    // buffer stays NUL-terminated.
    void appendf(char* buffer, size_t& used, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void appendf(char* buffer, size_t& used, const char* fmt, ...)
    {
      if (used >= PrefixSize - 1)
        return;
      va_list args;
      va_start(args, fmt);
      const int written = std::vsnprintf(buffer + used, PrefixSize - used, fmt, args);
      va_end(args);
      if (written > 0)
        used = std::min(used + static_cast<size_t>(written), PrefixSize - 1);
    }

    const char* severityColor(Severity severity)
    {
      switch (severity)
      {
      case DEBUG:
        return "\033[35m";
      case INFO:
        return "";
      case WARNING:
        return "\033[1;33m";
      case ERROR:
      case FATAL:
        return "\033[1;31m";
      }
      return "";
    }
  }

  class StdFilter::D
  {
  public:
    std::shared_ptr<FILE> currentFile() const
    {
      std::shared_lock lock(outputLock);
      return file;
    }

    std::shared_ptr<const QByteArray> currentApplicationName() const
    {
      std::shared_lock lock(outputLock);
      return applicationName;
    }

    // Both at once, with one lock, for each line.
    void currentOutput(std::shared_ptr<FILE>& currentFile, std::shared_ptr<const QByteArray>& name) const
    {
      std::shared_lock lock(outputLock);
      currentFile = file;
      name = applicationName;
    }

    // Guards `file` and `applicationName`, which lines being written on other
    // threads copy out; the copy keeps a file open while setTraceFile switches.
    mutable std::shared_mutex outputLock;
    // The open trace file, shared with copies of the filter; closed when the
    // last user lets go.
    std::shared_ptr<FILE> file;
    std::shared_ptr<const QByteArray> applicationName = std::make_shared<const QByteArray>();

    std::atomic<bool> forceColors{false};
    std::atomic<bool> printThreadId{false};
    std::atomic<bool> printThreadName{false};

    // Guards traceFile and serialises setTraceFile.
    mutable Torvik::Mutex settingsMutex;
    QString traceFile;
  };

  StdFilter::StdFilter() : Filter(2000.0f), m_d(std::make_unique<D>()) {}

  StdFilter::StdFilter(const StdFilter& other) : Filter(other.priority()), m_d(std::make_unique<D>())
  {
    Guard guard(other.m_d->settingsMutex);
    m_d->file = other.m_d->currentFile();
    m_d->applicationName = other.m_d->currentApplicationName();
    m_d->forceColors.store(other.m_d->forceColors.load());
    m_d->printThreadId.store(other.m_d->printThreadId.load());
    m_d->printThreadName.store(other.m_d->printThreadName.load());
    m_d->traceFile = other.m_d->traceFile;
  }

  StdFilter::~StdFilter() = default;

  bool StdFilter::trace(Message& message)
  {
    std::shared_ptr<FILE> file;
    std::shared_ptr<const QByteArray> applicationName;
    m_d->currentOutput(file, applicationName);
    FILE* stream = file ? file.get() : (message.severity >= ERROR ? stderr : stdout);

    const bool colors = m_d->forceColors.load(std::memory_order_relaxed);
    const char* timeColor = colors ? "\033[1;30m" : "";
    const char* reset = colors ? "\033[0m" : "";
    const char* color = colors ? severityColor(message.severity) : "";
    const char* tag = severityTag(message.severity);

    char prefix[PrefixSize];
    prefix[0] = '\0';
    size_t used = 0;
    if (m_d->printThreadId.load(std::memory_order_relaxed))
      appendf(prefix, used, "%3d ", currentThreadNumber());
    if (m_d->printThreadName.load(std::memory_order_relaxed))
      appendf(prefix, used, "{%s} ", ThreadNames::current().constData());

    const bool hasApplication = !applicationName->isEmpty();
    const bool hasModule = !message.module.isEmpty();
    if (hasApplication && hasModule)
      appendf(prefix, used, "%s: %s> %s%s", applicationName->constData(), message.module.constData(), color, tag);
    else if (hasApplication)
      appendf(prefix, used, "%s: %s%s", applicationName->constData(), color, tag);
    else if (hasModule)
      appendf(prefix, used, "%s> %s%s", message.module.constData(), color, tag);
    else
      appendf(prefix, used, "%s%s", color, tag);

    if (message.time.value() == 0)
      message.time = TimeStamp::currentTime();
    const time_t seconds = static_cast<time_t>(message.time.seconds());
    struct tm local{};
    localtime_r(&seconds, &local);
    // The fraction in whole microseconds, then whole milliseconds, both truncated.
    const int64_t microseconds = (message.time.fractions() * 1000000) >> 24;
    const int milliseconds = static_cast<int>(microseconds / 1000);

    std::fprintf(stream, "%s[%04d-%02d-%02d %02d:%02d:%02d.%03d]%s %s%s%s\n", timeColor, local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds, reset,
                 prefix, message.text.toUtf8().constData(), reset);
    std::fflush(stream);
    return false;
  }

  bool StdFilter::forceColors() const { return m_d->forceColors.load(); }

  void StdFilter::setForceColors(bool force) { m_d->forceColors.store(force); }

  bool StdFilter::printThreadId() const { return m_d->printThreadId.load(); }

  void StdFilter::setPrintThreadId(bool print) { m_d->printThreadId.store(print); }

  bool StdFilter::printThreadName() const { return m_d->printThreadName.load(); }

  void StdFilter::setPrintThreadName(bool print) { m_d->printThreadName.store(print); }

  QByteArray StdFilter::applicationName() const { return *m_d->currentApplicationName(); }

  void StdFilter::setApplicationName(const QByteArray& name)
  {
    auto copy = std::make_shared<const QByteArray>(name);
    std::unique_lock lock(m_d->outputLock);
    m_d->applicationName = std::move(copy);
  }

  QString StdFilter::traceFile() const
  {
    Guard guard(m_d->settingsMutex);
    return m_d->traceFile;
  }

  void StdFilter::setTraceFile(const QString& path)
  {
    auto setFile = [this](std::shared_ptr<FILE> file) {
      std::shared_ptr<FILE> previous;
      {
        std::unique_lock lock(m_d->outputLock);
        previous = std::exchange(m_d->file, std::move(file));
      }
      // `previous` may close the old file here, outside the lock.
    };
    // Errors are logged after the mutex is released.
    bool pathFailed = false;
    bool openFailed = false;
    {
      Guard guard(m_d->settingsMutex);
      if (path == m_d->traceFile)
        return;
      m_d->traceFile = path;
      setFile(nullptr);
      if (path.isEmpty())
        return;

      const QString resolved = resolvePath(path);
      pathFailed = !QDir().mkpath(QFileInfo(resolved).absolutePath());

      // Close-on-exec, so that child processes do not inherit the log; a new
      // file is its owner's only (a log names users and documents).
      const int fd = ::open(QFile::encodeName(resolved).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      FILE* opened = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
      if (!opened && fd >= 0)
        ::close(fd);
      if (opened)
      {
        setFile(std::shared_ptr<FILE>(opened, [](FILE* f) { std::fclose(f); }));
      }
      else
      {
        openFailed = true;
        m_d->traceFile.clear();
      }
    }

    if (pathFailed)
      error("Torvik::StdFilter::setTraceFile # Failed to create path for %s", path.toUtf8().constData());
    if (openFailed)
      error("Torvik::StdFilter::setTraceFile # Failed to open %s", path.toUtf8().constData());
  }
}
