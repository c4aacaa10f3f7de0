// The in-process half of crash reporting on Linux: the handler program's
// start, its socket, the signal handlers and the crashing thread's own report
// when the handler cannot write one.
#include <Torvik/crash/CrashHandlerPrivate.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace Torvik::CrashHandler::detail
{
  namespace
  {
    const int CrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
    constexpr int SignalCount = sizeof(CrashSignals) / sizeof(CrashSignals[0]);
    // How long a crashing thread waits for the handler's answer.
    constexpr int CrashReplyTimeoutMs = 30000;
    constexpr int DumpReplyTimeoutMs = 60000;
    constexpr int MaxRestarts = 10;

    // Everything the signal handler reads is prepared at start and lives for
    // the rest of the process.
    struct Shared
    {
      std::atomic<int> socket{-1};
      std::atomic<pid_t> handlerPid{0};
      std::atomic<pid_t> crashingThread{0};
      char database[2048] = {};
      int memFd = -1;
      DumpScratch* scratch = nullptr;
      // An upload address was given: reports may wait in "pending".
      bool uploads = false;
      struct sigaction previous[SignalCount] = {};
      bool installed = false;
      // For restarts of the handler.
      std::vector<QByteArray>* argv = nullptr;
      // The process annotations in the stream's entry form.
      QByteArray* annotations = nullptr;
      uint32_t annotationCount = 0;
      QByteArray* program = nullptr;
    };

    Shared& shared()
    {
      static Shared* s = new Shared();
      return *s;
    }

    // Async-signal-safe string building into a fixed buffer.
    struct Text
    {
      char* buffer;
      size_t capacity;
      size_t length = 0;

      Text& operator<<(const char* part)
      {
        while (*part && length + 1 < capacity)
          buffer[length++] = *part++;
        buffer[length] = 0;
        return *this;
      }
    };

    int64_t monotonicMs()
    {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    // Sends a request with a fresh reply socket and waits (bounded) for the
    // answer. Async-signal-safe. False when the handler is gone or silent.
    bool exchange(const Request& request, Reply& reply, int timeoutMs)
    {
      const int fd = shared().socket.load();
      if (fd < 0)
        return false;
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
      iovec iov{const_cast<Request*>(&request), sizeof(request)};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &pair[1], sizeof(int));
      const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      ::close(pair[1]);
      if (sent != static_cast<ssize_t>(sizeof(request)))
      {
        ::close(pair[0]);
        return false;
      }
      const int64_t deadline = monotonicMs() + timeoutMs;
      bool answered = false;
      while (true)
      {
        pollfd waiting{pair[0], POLLIN, 0};
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
          break;
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
          continue;
        if (ready <= 0)
          break;
        const ssize_t got = ::recv(pair[0], &reply, sizeof(reply), 0);
        answered = got == static_cast<ssize_t>(sizeof(reply)) && reply.magic == RequestMagic;
        break;
      }
      ::close(pair[0]);
      return answered;
    }

    // The crashing (or asking) thread writes a report of itself into the
    // database: new/<uuid>.dmp under its lock, then moved to pending or
    // completed. Async-signal-safe. False when nothing could be written.
    bool writeOwnReport(const Request& request, char* path, size_t pathCapacity)
    {
      Shared& s = shared();
      if (!s.scratch || s.database[0] == 0)
        return false;
      char uuid[40];
      makeUuid(uuid);
      char lockPath[2200], newPath[2200], finalPath[2200];
      Text(lockPath, sizeof(lockPath)) << s.database << "/new/" << uuid << ".lock";
      Text(newPath, sizeof(newPath)) << s.database << "/new/" << uuid << ".dmp";
      Text(finalPath, sizeof(finalPath)) << s.database << (request.upload ? "/pending/" : "/completed/") << uuid
                                         << ".dmp";
      const int lock = ::open(lockPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (lock >= 0)
        ::close(lock);
      const int fd = ::open(newPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      bool written = false;
      if (fd >= 0)
      {
        DumpThread thread{};
        thread.tid = static_cast<uint32_t>(request.tid);
        std::memcpy(thread.context, request.context, ContextSize);
        thread.stackPointer = contextStackPointer(thread.context);
        DumpInput input;
        input.pid = ::getpid();
        input.memFd = s.memFd;
        input.threads = &thread;
        input.threadCount = 1;
        input.signo = request.signo;
        input.code = request.code;
        input.faultAddress = request.faultAddress;
        input.dictionaryAddress = request.dictionaryAddress;
        input.bagAddress = request.bagAddress;
        if (s.annotations)
        {
          input.processAnnotations = s.annotations->constData();
          input.processAnnotationsLength = static_cast<size_t>(s.annotations->size());
          input.processAnnotationCount = s.annotationCount;
        }
        written = writeMinidump(fd, input, s.scratch);
        ::close(fd);
        written = written && ::rename(newPath, finalPath) == 0;
        if (!written)
          ::unlink(newPath);
      }
      if (lock >= 0)
        ::unlink(lockPath);
      if (written && path)
        Text(path, pathCapacity) << finalPath;
      return written;
    }

    void fillRequest(Request& request, uint32_t kind, int signo, const siginfo_t* info, bool upload)
    {
      std::memset(&request, 0, sizeof(request));
      request.magic = RequestMagic;
      request.kind = kind;
      request.pid = ::getpid();
      request.tid = static_cast<int32_t>(::gettid());
      request.signo = signo;
      request.code = info ? info->si_code : 0;
      request.faultAddress = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
      request.dictionaryAddress = reinterpret_cast<uintptr_t>(dictionary(false));
      request.bagAddress = reinterpret_cast<uintptr_t>(rangeBag(false));
      request.upload = upload && shared().uploads ? 1 : 0;
    }

    int signalIndex(int signo)
    {
      for (int i = 0; i < SignalCount; ++i)
      {
        if (CrashSignals[i] == signo)
          return i;
      }
      return -1;
    }

    // Puts back the earlier disposition and lets the signal take effect: a
    // fault repeats when the handler returns, a sent signal is sent again.
    void passOn(int signo, const siginfo_t* info)
    {
      const int index = signalIndex(signo);
      struct sigaction action{};
      if (index >= 0 && shared().installed)
        action = shared().previous[index];
      const bool handled = (action.sa_flags & SA_SIGINFO)
                             ? action.sa_sigaction != nullptr
                             : (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
      if (!handled)
      {
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
      }
      ::sigaction(signo, &action, nullptr);
      if (!info || info->si_code <= 0 || signo == SIGABRT)
        ::syscall(SYS_tgkill, ::getpid(), ::gettid(), signo);
    }

    void onCrashSignal(int signo, siginfo_t* info, void* context)
    {
      const int savedErrno = errno;
      Shared& s = shared();
      const pid_t self = static_cast<pid_t>(::gettid());
      pid_t first = 0;
      if (!s.crashingThread.compare_exchange_strong(first, self))
      {
        if (first != self)
        {
          // Another thread is writing the first report; it ends the process
          // when done. Wait for that, bounded, so this thread never hangs.
          const int64_t until = monotonicMs() + CrashReplyTimeoutMs + 10000;
          while (monotonicMs() < until)
          {
            timespec pause{0, 50 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
          }
        }
        passOn(signo, info);
        errno = savedErrno;
        return;
      }
      Request request;
      fillRequest(request, KindCrash, signo, info, true);
      contextFromUcontext(context, request.context);
      Reply reply{};
      const bool answered = exchange(request, reply, CrashReplyTimeoutMs);
      if (!answered || reply.status != ReplyWritten)
        writeOwnReport(request, nullptr, 0);
      passOn(signo, info);
      errno = savedErrno;
    }

    void installSignalHandlers()
    {
      Shared& s = shared();
      if (s.installed)
        return;
      // An alternate stack, so that a stack overflow can still be reported.
      const size_t stackSize = 256 * 1024;
      static std::vector<char>* altStack = new std::vector<char>(stackSize);
      stack_t stack{};
      stack.ss_sp = altStack->data();
      stack.ss_size = stackSize;
      ::sigaltstack(&stack, nullptr);

      struct sigaction action{};
      action.sa_sigaction = onCrashSignal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      for (int signo : CrashSignals)
        sigaddset(&action.sa_mask, signo);
      for (int i = 0; i < SignalCount; ++i)
        ::sigaction(CrashSignals[i], &action, &s.previous[i]);
      s.installed = true;
    }

    // Starts the handler program on a new socket; its pid, or 0.
    pid_t spawnHandler()
    {
      Shared& s = shared();
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
      std::vector<QByteArray> arguments = *s.argv;
      arguments.push_back("--socket=" + QByteArray::number(pair[1]));
      std::vector<char*> argv;
      argv.push_back(s.program->data());
      for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
      argv.push_back(nullptr);
      const pid_t child = ::fork();
      if (child == 0)
      {
        // Only async-signal-safe calls until exec. The handler's end of the
        // socket is the one descriptor it inherits on purpose.
        ::fcntl(pair[1], F_SETFD, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::close(pair[1]);
      if (child < 0)
      {
        ::close(pair[0]);
        return 0;
      }
      // Where the kernel restricts tracing to descendants, the handler (a
      // child) needs leave to read this process.
      ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
      // The handler says it is ready with one byte; a start that fails says nothing.
      pollfd waiting{pair[0], POLLIN, 0};
      char ready = 0;
      int polled = 0;
      do
      {
        polled = ::poll(&waiting, 1, 10000);
      } while (polled < 0 && errno == EINTR);
      if (polled != 1 || ::recv(pair[0], &ready, 1, 0) != 1 || ready != 'R')
      {
        ::close(pair[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return 0;
      }
      const int old = s.socket.exchange(pair[0]);
      if (old >= 0)
        ::close(old);
      s.handlerPid.store(child);
      return child;
    }

    // Watches the handler's socket; when the handler dies it is started again.
    void monitor()
    {
      Shared& s = shared();
      int restarts = 0;
      while (true)
      {
        const int fd = s.socket.load();
        if (fd < 0)
          return;
        pollfd waiting{fd, POLLRDHUP, 0};
        const int ready = ::poll(&waiting, 1, -1);
        if (ready < 0 && errno == EINTR)
          continue;
        if (ready <= 0 || !(waiting.revents & (POLLHUP | POLLRDHUP | POLLERR)))
          continue;
        const pid_t dead = s.handlerPid.exchange(0);
        if (dead > 0)
          ::waitpid(dead, nullptr, 0);
        if (++restarts > MaxRestarts)
        {
          Trace::error("CrashHandler::monitor # The crash handler died %d times; crashes now leave only the "
                       "crashing thread's report",
                       restarts - 1);
          const int old = s.socket.exchange(-1);
          if (old >= 0)
            ::close(old);
          return;
        }
        Trace::warning("CrashHandler::monitor # The crash handler (pid %d) ended; starting it again", int(dead));
        if (spawnHandler() == 0)
        {
          Trace::error("CrashHandler::monitor # The crash handler could not be started again");
          const int old = s.socket.exchange(-1);
          if (old >= 0)
            ::close(old);
          return;
        }
      }
    }
  }

  bool startHandler(const QString& handlerPath, const QString& databasePath, const QString& uploadUrl,
                    const QList<QPair<QByteArray, QByteArray>>& annotations, const QStringList& arguments)
  {
    Shared& s = shared();
    const QByteArray database = QFile::encodeName(databasePath);
    if (static_cast<size_t>(database.size()) < sizeof(s.database))
      std::memcpy(s.database, database.constData(), static_cast<size_t>(database.size()) + 1);
    s.scratch = allocateScratch();
    s.uploads = !uploadUrl.isEmpty();
    s.memFd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    installSignalHandlers();

    s.program = new QByteArray(QFile::encodeName(handlerPath));
    s.argv = new std::vector<QByteArray>();
    s.argv->push_back("--database=" + database);
    if (!uploadUrl.isEmpty())
      s.argv->push_back("--url=" + uploadUrl.toUtf8());
    s.annotations = new QByteArray();
    for (const auto& [key, value] : annotations)
    {
      s.argv->push_back("--annotation=" + key + '=' + value);
      appendAnnotationEntry(*s.annotations, key, value);
      ++s.annotationCount;
    }
    for (const QString& argument : arguments)
      s.argv->push_back(argument.toUtf8());

    if (!handlerPath.contains('/'))
    {
      Trace::error("CrashHandler::startHandler # The crash handler '%s' is not installed beside this program",
                   s.program->constData());
      return false;
    }
    if (spawnHandler() == 0)
    {
      Trace::error("CrashHandler::startHandler # '%s' did not start", s.program->constData());
      return false;
    }
    std::thread(monitor).detach();
    return true;
  }

  QString dumpWithoutCrash(bool upload)
  {
    // The writer's working memory is shared: one report on demand at a time.
    static std::mutex serial;
    std::lock_guard lock(serial);
    Request request;
    fillRequest(request, KindDump, 0, nullptr, upload);
    ucontext_t context;
    ::getcontext(&context);
    contextFromUcontext(&context, request.context);
    Reply reply{};
    if (exchange(request, reply, DumpReplyTimeoutMs) && reply.status == ReplyWritten)
    {
      reply.path[sizeof(reply.path) - 1] = 0;
      return QFile::decodeName(reply.path);
    }
    // Without a handler that may read us, this thread writes the report.
    char path[2200] = {};
    if (writeOwnReport(request, path, sizeof(path)))
      return QFile::decodeName(path);
    Trace::error("CrashHandler::makeDump # No report could be written into '%s'", shared().database);
    return QString();
  }

  void requestRescan()
  {
    const int fd = shared().socket.load();
    if (fd < 0)
      return;
    Request request;
    fillRequest(request, KindRescan, 0, nullptr, false);
    ::send(fd, &request, sizeof(request), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  pid_t handlerProcessId() { return shared().handlerPid.load(); }
}
