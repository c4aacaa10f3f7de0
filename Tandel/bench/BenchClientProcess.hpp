// BenchClientProcess.hpp - what the benchmarks with a client program of their
// own share: the server on a thread of its own with the epoll dispatcher, as
// in the server program, the logging of warnings and errors only, and the
// reading of the client program's result lines.
#pragma once

#include <Torvik/log/SeverityFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <sys/resource.h>

#include <functional>
#include <memory>

namespace TandelBench
{
  /// The application object, the file-descriptor limit raised as far as
  /// allowed, and logging of warnings and errors only: a thousand
  /// connections' info lines would otherwise be what is measured.
  inline void prepareProcess()
  {
    if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
      qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
    if (!QCoreApplication::instance())
    {
      static int argc = 1;
      static char name[] = "TandelBench";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    static const bool logging = [] {
      auto severity = std::make_shared<Torvik::Trace::SeverityFilter>();
      severity->setMinimumSeverityLevel(Torvik::Trace::WARNING);
      Torvik::Trace::addFilter(severity);
      Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
      return true;
    }();
    (void)logging;
  }

  /// Runs `work` on a new thread with the epoll dispatcher and waits for it:
  /// the program's main thread may already have Qt's default dispatcher,
  /// which polls every socket on every wake-up.
  inline void runOnServerThread(const char* name, const std::function<void()>& work)
  {
    QThread thread;
    thread.setObjectName(QString::fromLatin1(name));
    thread.setEventDispatcher(new Torvik::EpollEventDispatcher);
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
  }

  /// Reads the client program's lines until one starts with `prefix`, the
  /// program ends or the time is up; the calling thread's event loop (the
  /// server's) keeps running meanwhile. Empty when no such line came.
  inline QByteArray waitForLine(QProcess& process, const QByteArray& prefix, int timeoutMs)
  {
    QEventLoop loop;
    QByteArray found;
    QByteArray pending;
    const auto take = [&] {
      pending += process.readAllStandardOutput();
      int newline = 0;
      while ((newline = pending.indexOf('\n')) >= 0)
      {
        const QByteArray line = pending.left(newline);
        pending.remove(0, newline + 1);
        if (line.startsWith(prefix) && found.isEmpty())
        {
          found = line;
          loop.quit();
        }
      }
    };
    const auto c1 = QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, take);
    const auto c2 = QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop,
                                     [&] { loop.quit(); });
    QTimer::singleShot(timeoutMs, &loop, [&] { loop.quit(); });
    take();
    if (found.isEmpty() && process.state() != QProcess::NotRunning)
      loop.exec();
    take();
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    return found;
  }

  /// The number after "key=" in a result line; 0 when it is missing.
  inline double field(const QByteArray& line, const QByteArray& key)
  {
    for (const QByteArray& part : line.split(' '))
    {
      if (part.startsWith(key + "="))
        return part.mid(key.size() + 1).toDouble();
    }
    return 0.0;
  }
} // namespace TandelBench
