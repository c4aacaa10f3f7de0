// The program that the crash-report tests start: it turns on crash reporting
// and then crashes (or writes a report) in the way its first argument names.
//   TorvikCrashChild <mode> <database folder> [upload address]
#include <Torvik/crash/CrashHandler.hpp>
#include <Torvik/crash/CrashHandlerPrivate.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace Torvik;

namespace
{
  volatile int* volatile nowhere = nullptr;

  [[gnu::noinline]] void crashWithNullWrite()
  {
    *nowhere = 42;
    std::fputs("still alive after the null write\n", stderr);
  }

  volatile int* volatile alsoNowhere = nullptr;

  [[gnu::noinline]] int crashWithNullRead() { return *alsoNowhere; }

  [[gnu::noinline]] void throwUncaught() { throw std::runtime_error("nobody catches this"); }

  // Makes the process one that no other process may trace or read, as a
  // container's restrictions do: not dumpable, and (when we may) no one
  // started from here keeps the capability to override that.
  void refuseTracing()
  {
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }

  bool waitFor(const std::function<bool()>& condition)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until)
    {
      if (condition())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
}

int main(int argc, char** argv)
{
  if (argc < 3)
  {
    std::fprintf(stderr, "usage: %s <mode> <database> [url]\n", argv[0]);
    return 2;
  }
  const QByteArray mode(argv[1]);
  const QString database = QFile::decodeName(argv[2]);
  const QString url = argc > 3 ? QString::fromUtf8(argv[3]) : QString();

  Trace::initialize(Trace::ReplayQueuedMessages | Trace::DefaultFilters);
  if (mode.startsWith("refused"))
    refuseTracing();

  // Collects the messages of the "twice" mode.
  std::atomic<bool> sawReinit{false};
  Trace::addFilter(
    [&](Trace::Message& message) {
      if (message.text.contains("Tried to reinitialize crash handler"))
        sawReinit = true;
      return false;
    },
    10.0f);

  CrashHandler::setAnnotation("test-key", "test-value");
  CrashHandler::setAttachmentData("config.txt", "screen configuration of the child", {});
  Trace::info("CrashChild # first line marker-123");
  CrashHandler::init("TorvikCrashChild", url, database);
  Trace::info("CrashChild # before the end marker-456");

  // A second thread, so that the report has more than the crashing one.
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    // Idle naps are all this thread does; nothing waits for it.
    while (!stop)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  idle.detach();

  if (mode == "twice")
  {
    CrashHandler::init("again", url, database);
    std::printf("%s\n", sawReinit ? "reinit-logged" : "reinit-silent");
    return 0;
  }
  if (mode == "dump" || mode == "dump-upload")
  {
    const QString path = CrashHandler::makeDump(mode == "dump-upload");
    std::printf("%s\n", QFile::encodeName(path).constData());
    std::fflush(stdout);
    return path.isEmpty() ? 1 : 0;
  }
  if (mode == "killhandler-segv")
  {
    const pid_t handler = CrashHandler::detail::handlerProcessId();
    ::kill(handler, SIGKILL);
    // Crash while the handler is gone or being started again.
    crashWithNullWrite();
  }
  if (mode == "restart")
  {
    const pid_t handler = CrashHandler::detail::handlerProcessId();
    ::kill(handler, SIGKILL);
    const bool restarted = waitFor([&] {
      const pid_t now = CrashHandler::detail::handlerProcessId();
      return now != 0 && now != handler;
    });
    std::printf("%s\n", restarted ? "restarted" : "not-restarted");
    std::fflush(stdout);
    crashWithNullWrite();
  }
  if (mode == "unwritable-segv")
  {
    // The folder for new reports becomes a file: nothing can be written.
    QDir(database + "/new").removeRecursively();
    QFile blocker(database + "/new");
    blocker.open(QIODevice::WriteOnly);
    blocker.close();
    crashWithNullWrite();
  }
  if (mode == "double-segv")
  {
    // Two threads crash at the same moment: the second waits while the
    // first writes, and the process ends with one whole report.
    std::atomic<bool> go{false};
    std::thread other([&] {
      while (!go)
        std::this_thread::yield();
      crashWithNullRead();
    });
    go = true;
    crashWithNullWrite();
    other.join();
  }
  if (mode == "segv" || mode == "refused-segv")
    crashWithNullWrite();
  if (mode == "abort")
    std::abort();
  if (mode == "fatal")
    Trace::fatal("CrashChild # giving up marker-789");
  if (mode == "terminate")
    throwUncaught();
  std::fprintf(stderr, "unknown mode %s\n", mode.constData());
  return 2;
}
