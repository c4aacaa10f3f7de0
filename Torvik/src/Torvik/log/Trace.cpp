// Torvik/log/Trace.cpp - the logging front end: formatting, the start-up queue,
// the filter table, Qt's message handler and the end after FATAL.
#include <Torvik/log/Trace.hpp>

#include <Torvik/log/CallStack.hpp>
#include <Torvik/log/LambdaFilter.hpp>
#include <Torvik/log/RepeatedMessageThrottle.hpp>
#include <Torvik/log/SeverityFilter.hpp>
#include <Torvik/log/StdFilter.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/log/TracePeerText.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtGlobal>

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace Torvik::Trace
{
  namespace
  {
    // Process-wide logging state. Both objects are created on first use and
    // never destroyed, so that code running during process exit (static
    // destructors of other libraries, the exit-time flush) can still log.
    struct FilterTable
    {
      // Not recursive: a filter must not log from inside its trace().
      std::shared_mutex lock;
      Filters filters;
    };

    struct StartupState
    {
      std::atomic<bool> initialized{false};
      // Guards the queue and its hand-over to the filters in initialize().
      Torvik::Mutex mutex;
      std::vector<Message> queue;
    };

    /// How often the filters changed (filtersChanged); starts at 1, so that
    /// no kept answer (0 before the first question) matches it.
    std::atomic<uint64_t>& filterChanges()
    {
      static std::atomic<uint64_t> changes{1};
      return changes;
    }

    FilterTable& filterTable()
    {
      static FilterTable* table = new FilterTable;
      return *table;
    }

    StartupState& startup()
    {
      static StartupState* state = new StartupState;
      return *state;
    }

    void deliverToFilters(Message& message)
    {
      FilterTable& table = filterTable();
      std::shared_lock lock(table.lock);
      for (auto& entry : table.filters)
      {
        if (entry.second->trace(message))
          return;
      }
    }

    // The folder of the running executable, for the exit-time header.
    QByteArray executableFolder()
    {
      char path[4096];
      const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
      if (length <= 0)
        return QByteArray(".");
      QByteArray folder(path, static_cast<int>(length));
      const int slash = folder.lastIndexOf('/');
      return slash > 0 ? folder.left(slash) : QByteArray("/");
    }

    // Registered when the first message is queued. Shows what a program that
    // never initialised logging logged, on standard error; DEBUG is left out.
    void flushQueueAtExit()
    {
      StartupState& state = startup();
      if (state.initialized.load())
        return;
      Guard guard(state.mutex);
      bool headerWritten = false;
      for (const Message& message : state.queue)
      {
        if (message.severity == DEBUG)
          continue;
        if (!headerWritten)
        {
          std::fprintf(stderr, "%s: application closed before Torvik::Trace was initialized, queued messages:\n",
                       executableFolder().constData());
          headerWritten = true;
        }
        std::fprintf(stderr, "%s %s\n", severityText(message.severity).constData(), message.text.toUtf8().constData());
      }
      // Printed once, also when the library is unloaded before the process ends.
      state.queue.clear();
      std::fflush(stderr);
    }

    void dispatchMessage(Message& message)
    {
      StartupState& state = startup();
      if (state.initialized.load(std::memory_order_acquire))
      {
        deliverToFilters(message);
        return;
      }
      Guard guard(state.mutex);
      if (state.initialized.load(std::memory_order_acquire))
      {
        deliverToFilters(message);
        return;
      }
      if (state.queue.empty())
        std::atexit(flushQueueAtExit);
      state.queue.push_back(message);
    }

    // True when no filter would read the message's text: each one up to a
    // filter that consumes it unread passes it unread (or none is left).
    // Only once logging is initialised: queued messages keep their text.
    bool unreadByEveryFilter(Severity severity, const char* module)
    {
      if (severity >= FATAL || !startup().initialized.load(std::memory_order_acquire))
        return false;
      FilterTable& table = filterTable();
      std::shared_lock lock(table.lock);
      for (const auto& entry : table.filters)
      {
        switch (entry.second->beforeText(severity, module))
        {
        case Filter::BeforeText::ReadsText:
          return false;
        case Filter::BeforeText::ConsumesUnread:
          return true;
        case Filter::BeforeText::PassesUnread:
          break;
        }
      }
      return true;
    }

    void formatAndDispatch(Severity severity, const char* module, const char* fmt, va_list args)
    {
      if (unreadByEveryFilter(severity, module))
        return;
      Message message;
      message.severity = severity;
      if (module)
        message.module = QByteArray(module);
      message.text = fmt ? QString::vasprintf(fmt, args) : QString();
      dispatchMessage(message);
    }

    // Writes the texts still queued (the FATAL one last when logging was never
    // initialised) and aborts. The queue mutex is never released again, so no
    // other thread can queue or flush behind the dying one.
    [[noreturn]] void abortAfterFatal()
    {
      StartupState& state = startup();
      state.mutex.lock();
      for (const Message& message : state.queue)
      {
        const QByteArray text = message.text.toUtf8();
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
        std::fputc('\n', stderr);
      }
      std::fflush(stderr);
      std::abort();
    }

    Severity severityOfQtType(QtMsgType type)
    {
      switch (type)
      {
      case QtDebugMsg:
        return DEBUG;
      case QtInfoMsg:
        return INFO;
      case QtWarningMsg:
        return WARNING;
      case QtCriticalMsg:
        return ERROR;
      case QtFatalMsg:
        return FATAL;
      }
      return ERROR;
    }

    void handleQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
      const Severity severity = severityOfQtType(type);
      const QByteArray utf8 = text.toUtf8();

      if (type == QtWarningMsg && text.startsWith(QLatin1String("QObject::moveToThread:")))
      {
        static RepeatedMessageThrottle* throttle = new RepeatedMessageThrottle(5, 1000);
        switch (throttle->next())
        {
        case RepeatedMessageThrottle::LogWithDetails:
          trace("Qt", WARNING, "%s [callstack of the moveToThread() caller follows]", utf8.constData());
          CallStack().print();
          break;
        case RepeatedMessageThrottle::LogSummary:
          trace("Qt", WARNING, "%s [seen %llu times this session, logging every 1000th]", utf8.constData(),
                static_cast<unsigned long long>(throttle->count()));
          break;
        case RepeatedMessageThrottle::Suppress:
          break;
        }
        return;
      }

      if (context.file)
      {
        trace("Qt", severity, "%s:%d [%s]: %s", context.file, context.line, context.function ? context.function : "",
              utf8.constData());
      }
      else
      {
        traceMsg(QByteArray("Qt"), severity, text);
      }

      if (text.contains(QLatin1String("Timers cannot be stopped")))
        CallStack().print();
    }
  }

  void trace(const char* module, Severity severity, const char* fmt, ...)
  {
    va_list args;
    va_start(args, fmt);
    formatAndDispatch(severity, module, fmt, args);
    va_end(args);
    if (severity == FATAL)
      abortAfterFatal();
  }

  void trace(Severity severity, const char* fmt, ...)
  {
    va_list args;
    va_start(args, fmt);
    formatAndDispatch(severity, nullptr, fmt, args);
    va_end(args);
    if (severity == FATAL)
      abortAfterFatal();
  }

  void debug(const char* fmt, ...)
  {
    va_list args;
    va_start(args, fmt);
    formatAndDispatch(DEBUG, nullptr, fmt, args);
    va_end(args);
  }

  void info(const char* fmt, ...)
  {
    va_list args;
    va_start(args, fmt);
    formatAndDispatch(INFO, nullptr, fmt, args);
    va_end(args);
  }

  void warning(const char* fmt, ...)
  {
    va_list args;
    va_start(args, fmt);
    formatAndDispatch(WARNING, nullptr, fmt, args);
    va_end(args);
  }

  void error(const char* fmt, ...)
  {
    va_list args;
    va_start(args, fmt);
    formatAndDispatch(ERROR, nullptr, fmt, args);
    va_end(args);
  }

  void fatal(const char* fmt, ...)
  {
    va_list args;
    va_start(args, fmt);
    formatAndDispatch(FATAL, nullptr, fmt, args);
    va_end(args);
    abortAfterFatal();
  }

  bool isTextRead(Severity severity, const char* module) { return !unreadByEveryFilter(severity, module); }

  void filtersChanged() { filterChanges().fetch_add(1, std::memory_order_acq_rel); }

  bool TextReadChecks::isTextRead(Severity severity) const
  {
    if (severity < DEBUG || severity > FATAL)
      return Trace::isTextRead(severity, m_module);
    std::atomic<uint64_t>& kept = m_answers[size_t(severity)];
    // The count is read before the question: an answer kept under it was
    // found with the filters as they were at that count or later, so it
    // holds until the count moves on.
    const uint64_t changes = filterChanges().load(std::memory_order_acquire);
    const uint64_t answer = kept.load(std::memory_order_relaxed);
    if ((answer >> 1) == changes)
      return (answer & 1) != 0;
    const bool read = Trace::isTextRead(severity, m_module);
    kept.store((changes << 1) | (read ? 1 : 0), std::memory_order_relaxed);
    return read;
  }

  void traceMsg(const QByteArray& module, Severity severity, const QString& text)
  {
    Message message;
    message.severity = severity;
    message.module = module;
    message.text = text;
    dispatchMessage(message);
  }

  void traceMsg(Severity severity, const QString& text) { traceMsg(QByteArray(), severity, text); }

  QByteArray severityText(Severity severity)
  {
    switch (severity)
    {
    case DEBUG:
      return QByteArrayLiteral("DEBUG");
    case INFO:
      return QByteArrayLiteral("INFO");
    case WARNING:
      return QByteArrayLiteral("WARNING");
    case ERROR:
      return QByteArrayLiteral("ERROR");
    case FATAL:
      return QByteArrayLiteral("FATAL");
    }
    return QByteArrayLiteral("UNKNOWN");
  }

  QByteArray escapedPeerText(const QByteArray& text)
  {
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text)
    {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '\\')
        out.append("\\\\", 2);
      else if (byte == '\n')
        out.append("\\n", 2);
      else if (byte == '\r')
        out.append("\\r", 2);
      else if (byte == '\t')
        out.append("\\t", 2);
      else if (byte < 0x20 || byte == 0x7f)
      {
        const char escaped[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        out.append(escaped, 4);
      }
      else
      {
        out.append(c);
      }
    }
    return out;
  }

  QByteArray escapedPeerText(const QString& text) { return escapedPeerText(text.toUtf8()); }

  void initialize(FlagsT<InitFlags> flags)
  {
    StartupState& state = startup();
    {
      // The queue mutex is held until the replay is done, and the flag is set
      // only then: a thread that logs meanwhile waits on the mutex and then
      // delivers its message after the replayed ones. So nothing dispatched
      // during initialize is lost, and each thread's messages keep their order.
      Guard guard(state.mutex);
      std::vector<Message> queued;
      queued.swap(state.queue);

      if (flags.testFlag(DefaultFilters))
      {
        if (!findFilter<SeverityFilter>())
          addFilter(std::make_shared<SeverityFilter>());
        if (!findFilter<StdFilter>())
          addFilter(std::make_shared<StdFilter>());
      }

      if (flags.testFlag(ReplayQueuedMessages))
      {
        for (Message& message : queued)
          deliverToFilters(message);
      }

      state.initialized.store(true, std::memory_order_release);
    }
    filtersChanged();

    if (flags.testFlag(QtMessageHandler))
      qInstallMessageHandler(handleQtMessage);
  }

  Filter::Filter(float priority) : m_priority(priority) {}

  Filter::~Filter() = default;

  Filter::BeforeText Filter::beforeText(Severity, const char*) const { return BeforeText::ReadsText; }

  void addFilter(const std::shared_ptr<Filter>& filter)
  {
    if (!filter)
      return;
    FilterTable& table = filterTable();
    std::unique_lock lock(table.lock);
    // multimap inserts after the existing entries of an equal key.
    table.filters.emplace(filter->priority(), filter);
    lock.unlock();
    filtersChanged();
  }

  std::shared_ptr<Filter> addFilter(const std::function<bool(Message&)>& fn, float priority)
  {
    auto filter = std::make_shared<LambdaFilter>(fn, priority);
    addFilter(filter);
    return filter;
  }

  bool removeFilter(const std::shared_ptr<Filter>& filter)
  {
    FilterTable& table = filterTable();
    std::unique_lock lock(table.lock);
    for (auto it = table.filters.begin(); it != table.filters.end(); ++it)
    {
      if (it->second == filter)
      {
        table.filters.erase(it);
        lock.unlock();
        filtersChanged();
        return true;
      }
    }
    return false;
  }

  Filters filters()
  {
    FilterTable& table = filterTable();
    std::shared_lock lock(table.lock);
    return table.filters;
  }

  RepeatedMessageThrottle::RepeatedMessageThrottle(unsigned first, unsigned interval)
    : m_first(first), m_interval(interval <= 1 ? 1 : interval)
  {
  }

  RepeatedMessageThrottle::Action RepeatedMessageThrottle::next()
  {
    const uint64_t n = m_count.fetch_add(1) + 1;
    if (n <= m_first)
      return LogWithDetails;
    if (n % m_interval == 0)
      return LogSummary;
    return Suppress;
  }

  uint64_t RepeatedMessageThrottle::count() const { return m_count.load(); }
}
