// FuzzSupport.cpp - the process set-up shared by the fuzz targets.
#include "FuzzSupport.hpp"

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ZorvFuzz
{
  namespace
  {
    // Deleting the object removes the folder with its contents. While the pointer is null, before
    // initProcess and after the exit handler, scratchFolder answers with the system's temporary
    // path.
    QTemporaryDir* scratch = nullptr;

    void removeScratch()
    {
      delete scratch;
      scratch = nullptr;
    }
  } // namespace

  void initProcess()
  {
    static bool done = false;
    if (done)
      return;
    done = true;

    scratch = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/zorv-fuzz-XXXXXX"));
    std::atexit(removeScratch);
    // The installed data (migrations, shipped node types) of the source tree.
    if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
      qputenv("ZORV_WIDESHARE_ROOT", (sourceFolder() + QStringLiteral("/data")).toUtf8());

    // Being set is what counts: even an empty value or 0 turns logging on.
    if (qEnvironmentVariableIsSet("ZORV_FUZZ_LOG"))
    {
      Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
    }
    else
    {
      // Dropped, not queued: before `initialize` messages pile up in the
      // start-up queue for the whole run. FATAL still aborts.
      Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>());
      static const auto silence = Torvik::Trace::addFilter([](Torvik::Trace::Message&) { return true; }, -1e9f);
    }

    // QCoreApplication keeps references to argc and argv, so both must live as long as the
    // application does.
    static int argc = 1;
    static char name[] = "zorv-fuzz";
    static char* argv[] = {name, nullptr};
    // This must come before the application is constructed, which would otherwise create a
    // dispatcher of its own.
    QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
  }

  void startBackgroundThreads()
  {
    static std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
    if (scheduler->threads() == 0)
      scheduler->run(2);
  }

  QString scratchFolder() { return scratch ? scratch->path() : QDir::tempPath(); }

  QString sourceFolder() { return QStringLiteral(ZORV_FUZZ_SOURCE_DIR); }

  void processEvents(int rounds)
  {
    for (int i = 0; i < rounds; ++i)
    {
      QCoreApplication::sendPostedEvents(nullptr, 0);
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      // Outside a running event loop processEvents leaves objects given to deleteLater alone, so
      // they are deleted here explicitly; without this they would pile up from input to input.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  void finding(const char* target, const QString& what)
  {
    std::fprintf(stderr, "%s: %s\n", target, what.toUtf8().constData());
    std::fflush(stderr);
    // An abort runs no exit handlers, so the scratch folder stays on disk after a finding.
    std::abort();
  }

  std::pair<QByteArray, QByteArray> splitAt(const QByteArray& input, const QByteArray& separator)
  {
    const int at = input.indexOf(separator);
    if (at < 0)
      return {input, QByteArray()};
    // With "|" as separator, "a|b|c" gives "a" and "b|c".
    return {input.left(at), input.mid(at + separator.size())};
  }

  QList<QByteArray> deliveries(const QByteArray& input)
  {
    QList<QByteArray> parts;
    const QByteArray separator(DELIVERY_SEPARATOR);
    int from = 0;
    // The input "a#~#~b#~#~" gives a, b and an empty last part. The search resumes behind the
    // whole separator, so "#~#~#~" is cut once and leaves "#~" as its last part.
    for (int at = input.indexOf(separator); at >= 0; at = input.indexOf(separator, from))
    {
      parts << input.mid(from, at - from);
      from = at + separator.size();
    }
    parts << input.mid(from);
    return parts;
  }

  bool writeFile(const QString& path, const QByteArray& bytes)
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return false;
    // A short write counts as a failure too.
    return file.write(bytes) == bytes.size();
  }
} // namespace ZorvFuzz
