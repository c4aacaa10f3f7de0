// zorv-crash-handler - writes minidumps of the process that started it.
//
// Started by Torvik::CrashHandler::init with the database folder, the upload
// address, the annotations and the socket it listens on. Each request on the
// socket carries a reply socket; the handler stops every thread of the
// process with ptrace, reads their registers and stacks, the annotations and
// the attached ranges, writes the report and answers with its path. It ends
// when the socket closes (the process ended), after uploading what waits.
#include <Torvik/crash/CrashHandlerPrivate.hpp>
#include <Torvik/crash/CrashReportDatabase.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Torvik;
using namespace Torvik::CrashHandler::detail;

namespace
{
  // Runs a single-threaded service: main parses the options, builds a Handler and stays in serve
  // until the socket closes. A request passes through receiveOne to writeReport, which stops the
  // other threads, writes the dump under "new" and renames it into "pending" or "completed". The
  // reply goes out before any upload begins, and a request that arrives during an upload waits in
  // the socket. The Handler keeps the database, the scratch memory and the encoded annotations
  // from one report to the next.
  struct Options
  {
    QString database;
    QString url;
    QList<QPair<QByteArray, QByteArray>> annotations;
    // Stays -1 when the option is missing, which main refuses.
    int socket = -1;
  };

  // Each mid() offset is the length of its prefix, for example 11 for "--database=", so the two
  // must change together. A repeated option replaces the earlier value, except that annotations
  // add up; unknown arguments are ignored.
  Options parseOptions(int argc, char** argv)
  {
    Options options;
    for (int i = 1; i < argc; ++i)
    {
      const QByteArray argument(argv[i]);
      if (argument.startsWith("--database="))
        options.database = QFile::decodeName(argument.mid(11));
      else if (argument.startsWith("--url="))
        options.url = QString::fromUtf8(argument.mid(6));
      else if (argument.startsWith("--socket="))
        options.socket = argument.mid(9).toInt();
      else if (argument.startsWith("--annotation="))
      {
        const QByteArray pair = argument.mid(13);
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". An entry without '='
        // (-1) or with an empty key (0) is dropped.
        const int eq = pair.indexOf('=');
        if (eq > 0)
          options.annotations.append({pair.left(eq), pair.mid(eq + 1)});
      }
      // --no-rate-limit, --no-identify-client-via-url and --no-upload-gzip
      // describe what this handler does anyway: every report is uploaded,
      // the client id travels in the form, and the body is not compressed.
    }
    return options;
  }

  // Threads of the process stopped with ptrace; detached on destruction.
  class StoppedThreads
  {
  public:
    // Detaching lets the threads run again. The results are ignored, since a thread may have ended
    // in the meantime.
    ~StoppedThreads()
    {
      for (pid_t tid : m_tids)
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }

    // Seizes and stops one thread and reads its registers. False with errno
    // EPERM when tracing is refused; a thread that ended meanwhile gives
    // false with ESRCH.
    bool stop(pid_t tid, DumpThread& thread)
    {
      // Seizing attaches without stopping the thread, hence the separate interrupt and wait below.
      if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
        return false;
      // Recorded before the steps that can still fail, so that the destructor also detaches a
      // thread that was only half handled.
      m_tids.push_back(tid);
      if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
        return false;
      int status = 0;
      // __WALL makes the wait cover threads made by clone as well as ordinary children. Registers
      // can be read only once the stop has been reported.
      while (::waitpid(tid, &status, __WALL) < 0)
      {
        if (errno != EINTR)
          return false;
      }
      user_regs_struct registers{};
      user_fpregs_struct fp{};
      if (::ptrace(PTRACE_GETREGS, tid, nullptr, &registers) != 0)
        return false;
      // Floating-point state is optional: without it the context is built from the general
      // registers alone.
      const bool haveFp = ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
      thread.tid = static_cast<uint32_t>(tid);
      contextFromPtrace(&registers, haveFp ? &fp : nullptr, thread.context);
      thread.stackPointer = registers.rsp;
      return true;
    }

  private:
    std::vector<pid_t> m_tids;
  };

  // Takes a snapshot of the thread ids; a thread started later is not in it. The result is empty
  // if the folder cannot be opened, for example because the process is gone.
  std::vector<pid_t> threadsOf(pid_t pid)
  {
    std::vector<pid_t> tids;
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/task";
    DIR* dir = ::opendir(path.constData());
    if (!dir)
      return tids;
    while (dirent* entry = ::readdir(dir))
    {
      // "." and ".." turn into 0 and are skipped.
      const int tid = std::atoi(entry->d_name);
      if (tid > 0)
        tids.push_back(tid);
    }
    ::closedir(dir);
    return tids;
  }

  class Handler
  {
  public:
    explicit Handler(Options options) : m_options(std::move(options))
    {
      // May leave no database; ready() must be checked before serve, which uses the pointer
      // unchecked.
      m_database = CrashReportDatabase::open(m_options.database);
      m_scratch = allocateScratch();
      // Encodes the annotations once. writeReport passes these bytes with the size of the same
      // list as their count, so the two must stay in step.
      for (const auto& [key, value] : m_options.annotations)
        appendAnnotationEntry(m_annotations, key, value);
    }

    bool ready() const { return m_database && m_scratch; }

    void serve()
    {
      // Announces that the handler is listening. It is sent before the first upload, so the
      // starter need not wait for the network.
      const char ready = 'R';
      ::send(m_options.socket, &ready, 1, MSG_NOSIGNAL);
      uploadPending();
      while (true)
      {
        pollfd waiting{m_options.socket, POLLIN, 0};
        // After 60000 ms, one minute, without a request, waiting reports are tried again. A closed
        // socket also wakes the poll, and receiveOne then reports the end.
        const int polled = ::poll(&waiting, 1, 60000);
        if (polled < 0 && errno == EINTR)
          continue;
        if (polled == 0)
        {
          uploadPending();
          continue;
        }
        if (!receiveOne())
          break;
      }
      // The process has ended: what waits for upload goes now.
      uploadPending();
    }

  private:
    // False when the socket closed.
    bool receiveOne()
    {
      Request request{};
      iovec iov{&request, sizeof(request)};
      // Room for exactly one passed descriptor, aligned because the CMSG macros read it as
      // cmsghdr.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      // The received descriptor is marked close-on-exec, so a program started from here would not
      // inherit it.
      const ssize_t got = ::recvmsg(m_options.socket, &message, MSG_CMSG_CLOEXEC);
      // An interrupted call is not the end of the socket, so the caller is told to carry on.
      if (got < 0 && errno == EINTR)
        return true;
      if (got <= 0)
        return false;
      // -1 means that no reply socket came with the request.
      int replyFd = -1;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
      {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
          std::memcpy(&replyFd, CMSG_DATA(header), sizeof(int));
      }
      // Only the process that started us may ask, and only about itself.
      const bool valid =
        got == static_cast<ssize_t>(sizeof(request)) && request.magic == RequestMagic && request.pid == ::getppid();
      // A rescan only starts uploads and needs no reply socket, unlike a crash or dump request.
      if (valid && request.kind == KindRescan)
      {
        uploadPending();
      }
      else if (valid && replyFd >= 0 && (request.kind == KindCrash || request.kind == KindDump))
      {
        Reply reply{};
        reply.magic = RequestMagic;
        QString path;
        reply.status = writeReport(request, path);
        const QByteArray native = QFile::encodeName(path);
        // Copies at most one byte less than the field; as the reply starts zeroed, the path stays
        // terminated even when cut short.
        std::memcpy(reply.path, native.constData(), std::min<size_t>(native.size(), sizeof(reply.path) - 1));
        ::send(replyFd, &reply, sizeof(reply), MSG_NOSIGNAL);
        if (reply.status == ReplyWritten)
          uploadPending();
      }
      else
      {
        Trace::error("CrashHandler # Refused a request that is not from the process being watched");
      }
      // Closed on every branch, refused requests included; otherwise each request would leave a
      // descriptor open.
      if (replyFd >= 0)
        ::close(replyFd);
      return true;
    }

    // Sets path only when the report is in its final folder. The threads stay stopped until this
    // returns, so they run again before the reply is sent.
    ReplyStatus writeReport(const Request& request, QString& path)
    {
      const pid_t pid = request.pid;
      const QByteArray memPath = "/proc/" + QByteArray::number(pid) + "/mem";
      const int memFd = ::open(memPath.constData(), O_RDONLY | O_CLOEXEC);
      std::vector<DumpThread> threads;
      threads.reserve(64);
      {
        // The requesting thread comes first and uses the registers sent in the request. The dump
        // input names it by index 0, so nothing may be inserted before it.
        DumpThread own{};
        own.tid = static_cast<uint32_t>(request.tid);
        std::memcpy(own.context, request.context, ContextSize);
        own.stackPointer = contextStackPointer(own.context);
        threads.push_back(own);
      }
      StoppedThreads stopped;
      for (pid_t tid : threadsOf(pid))
      {
        // The requesting thread is already in the list and is not stopped. The list ends at 512
        // threads, that one included.
        if (tid == request.tid || threads.size() >= 512)
          continue;
        DumpThread thread{};
        if (stopped.stop(tid, thread))
        {
          // A thread that ended before it could be stopped is left out, and the dump goes on
          // without it.
          threads.push_back(thread);
        }
        else if (errno == EPERM || errno == EACCES)
        {
          if (memFd >= 0)
            ::close(memFd);
          // Returning here also detaches the threads stopped so far, through the destructor.
          return ReplyRefused;
        }
      }
      // Reading the memory is the real test of our leave to look.
      uint64_t probe = 0;
      // Tries to read 8 bytes at the requesting thread's stack pointer; anything less counts as
      // refused.
      if (readProcessMemory(pid, memFd, threads[0].stackPointer, &probe, sizeof(probe)) != sizeof(probe))
      {
        if (memFd >= 0)
          ::close(memFd);
        return ReplyRefused;
      }

      char uuidText[40];
      makeUuid(uuidText);
      const QString uuid = QString::fromLatin1(uuidText);
      const QString newPath = m_database->path() + "/new/" + uuid + ".dmp";
      // All three must hold for "pending": the request asks for upload, an address is set and the
      // database allows it. Otherwise the report goes straight to "completed".
      const bool queued = request.upload && !m_options.url.isEmpty() && m_database->uploadsEnabled();
      const char* folder = queued ? "pending" : "completed";
      m_database->lockReport("new", uuid);
      // O_EXCL fails if the name already exists instead of overwriting a report, and mode 0600
      // keeps the process's memory readable by its owner only.
      const int fd = ::open(QFile::encodeName(newPath).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      DumpInput input;
      input.pid = pid;
      input.memFd = memFd;
      input.threads = threads.data();
      input.threadCount = static_cast<int>(threads.size());
      input.requestingThread = 0;
      // A dump made on request has no signal, so signal, code and fault address are 0.
      input.signo = request.kind == KindCrash ? request.signo : 0;
      input.code = request.kind == KindCrash ? request.code : 0;
      input.faultAddress = request.kind == KindCrash ? request.faultAddress : 0;
      input.dictionaryAddress = request.dictionaryAddress;
      input.bagAddress = request.bagAddress;
      input.processAnnotations = m_annotations.constData();
      input.processAnnotationsLength = static_cast<size_t>(m_annotations.size());
      input.processAnnotationCount = static_cast<uint32_t>(m_options.annotations.size());
      bool written = fd >= 0 && writeMinidump(fd, input, m_scratch);
      if (fd >= 0)
        ::close(fd);
      // Attachments are read while the threads are still stopped, and only for a dump that was
      // written.
      if (written)
        writeAttachments(m_database->attachmentsPath(uuid), pid, memFd, request.dictionaryAddress, request.bagAddress);
      if (memFd >= 0)
        ::close(memFd);

      const QString finalPath = m_database->path() + '/' + folder + '/' + uuid + ".dmp";
      if (written)
      {
        // The metadata is written before the rename, so a report that appears in its final folder
        // already has its counters. The rename itself shows the dump there whole or not at all.
        const QByteArray meta = "creation_time=" + QByteArray::number(QDateTime::currentSecsSinceEpoch()) +
                                "\nuploaded=0\nupload_attempts=0\nlast_upload_attempt=0\n";
        const QString metaPath = m_database->path() + '/' + folder + '/' + uuid + ".meta";
        FileUtils::writeTextFile(QFile::encodeName(metaPath).constData(), meta.constData());
        written = ::rename(QFile::encodeName(newPath).constData(), QFile::encodeName(finalPath).constData()) == 0;
      }
      if (!written)
      {
        Trace::error("CrashHandler # Cannot write a report into '%s': %s",
                     QFile::encodeName(m_database->path()).constData(), std::strerror(errno));
        // Removes a partly written dump from "new".
        QFile::remove(newPath);
      }
      m_database->unlockReport("new", uuid);
      if (!written)
        return ReplyFailed;
      path = finalPath;
      return ReplyWritten;
    }

    void uploadPending()
    {
      // Uploads can be switched off in the database while this runs, so the setting is asked for
      // on each call.
      if (m_options.url.isEmpty() || !m_database->uploadsEnabled())
        return;
      QList<CrashReportDatabase::Report> pending;
      if (m_database->pendingReports(pending) != CrashReportDatabase::NoError)
        return;
      for (const CrashReportDatabase::Report& report : pending)
      {
        // A report that failed again and again waits for a later start.
        if (report.uploadAttempts >= 5)
          continue;
        // A report whose lock cannot be taken is left for a later round.
        if (!m_database->lockReport("pending", report.uuid))
          continue;
        // The report's own annotations (the process's first); a report
        // without them gets the ones this handler was started with.
        QList<QPair<QByteArray, QByteArray>> fields;
        for (const auto& annotation : readMinidumpAnnotations(report.filePath))
        {
          // Entries with this prefix do not become form fields; the attachments folder is passed
          // to uploadReport separately.
          if (!annotation.first.startsWith("attachment-"))
            fields.append(annotation);
        }
        if (fields.isEmpty())
          fields = m_options.annotations;
        // Added after the fallback, so the list is not taken as filled by the client id alone.
        fields.append({"guid", m_database->clientId().toUtf8()});
        QString remoteId, error;
        const QString attachments = m_database->attachmentsPath(report.uuid);
        const bool sent = uploadReport(m_options.url, fields, report.filePath, attachments, &remoteId, &error);
        if (!sent)
          Trace::warning("CrashHandler # Upload of %s failed: %s", report.uuid.toUtf8().constData(),
                         error.toUtf8().constData());
        // Recorded for success and failure alike, as the count ends the retries at 5. It happens
        // under the lock, before another holder can take the report.
        m_database->recordUploadAttempt(report.uuid, sent, remoteId);
        m_database->unlockReport("pending", report.uuid);
      }
    }

    Options m_options;
    std::unique_ptr<CrashReportDatabase> m_database;
    // Allocated once at start and used for each dump, so no report has to obtain it anew.
    DumpScratch* m_scratch = nullptr;
    QByteArray m_annotations;
  };
}

int main(int argc, char** argv)
{
  Trace::initialize(Trace::ReplayQueuedMessages | Trace::DefaultFilters);
  // The watched process's crash signals must not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  Options options = parseOptions(argc, argv);
  if (options.socket < 0 || options.database.isEmpty())
  {
    Trace::error("CrashHandler # Usage: zorv-crash-handler --database=<folder> --socket=<fd> [--url=<address>]");
    // Exit code 2 stands for wrong arguments and 1 for an unusable database.
    return 2;
  }
  // The options are moved into the handler and must not be read here afterwards.
  Handler handler(std::move(options));
  if (!handler.ready())
  {
    Trace::error("CrashHandler # The report database cannot be used");
    return 1;
  }
  handler.serve();
  return 0;
}
