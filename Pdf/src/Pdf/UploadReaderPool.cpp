// Pdf/UploadReaderPool.cpp - starting, using and replacing the reader
// processes of uploaded files.
#include <Pdf/UploadReaderPool.hpp>

#include <Pdf/UploadReaderProtocol.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>
#include <QtCore/QSize>
#include <QtGui/QImage>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace Pdf
{
  namespace
  {
    using Clock = std::chrono::steady_clock;
    using detail::UploadReaderAnswer;
    using detail::UploadReaderRequest;
    using detail::UploadReaderStatus;
    using detail::UploadReaderWork;

    constexpr const char* s_programName = "zorv-upload-reader";
    /// The descriptor number of the socket in the reader.
    constexpr int s_childSocket = 3;
    /// How long a new reader may take to load its libraries and greet; a
    /// loaded machine may need seconds.
    constexpr std::chrono::seconds s_startTime{30};

    /// The numbers of a reader's rows files whose images are dropped, to
    /// be named in its next request; filled on any thread.
    struct ReleasedRows
    {
      std::mutex mutex;
      std::vector<uint32_t> ids;
    };

    /// A user that asked within this time, and was not served since, still
    /// wants a reader: its work asks again every few milliseconds while it
    /// waits.
    constexpr std::chrono::milliseconds s_wantMemory{250};
    /// The span over which a user's reader time is bounded.
    constexpr std::chrono::minutes s_userWindow{1};

    /// One reader process and the server's end of its socket.
    struct Reader
    {
      /// Set under the pool's mutex while the reader is busy (a request
      /// may be ended for another user's by a signal to it).
      pid_t pid = -1;
      int socket = -1;
      bool busy = false;
      /// The request's user, and when the reader was given to it.
      UploadReaderPool::User user = 0;
      Clock::time_point since;
      /// The request was ended to give its reader to another user.
      bool preempted = false;
      /// The request's thread is ending the process: no signal may reach
      /// the number any more, which may soon be another process's.
      bool ending = false;
      /// The process has greeted (under the pool's mutex): one that is still
      /// starting is not ended for another user, whose own start it is
      /// about to be.
      bool greeted = false;
      /// A new list with each process: numbers belong to one process.
      std::shared_ptr<ReleasedRows> released = std::make_shared<ReleasedRows>();
      /// The mapping of this process's rows file whose image was dropped,
      /// for its next image; new with each process too.
      std::shared_ptr<detail::RowsMappings> mappings = detail::makeRowsMappings();
    };

    /// Closes the socket, kills the process (when `kill`) and reaps it.
    /// Returns its wait status (0 when there was no process).
    int endReader(Reader& reader, bool kill)
    {
      if (reader.socket >= 0)
      {
        ::close(reader.socket);
        reader.socket = -1;
      }
      int status = 0;
      if (reader.pid > 0)
      {
        if (kill)
          ::kill(reader.pid, SIGKILL);
        while (::waitpid(reader.pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        reader.pid = -1;
      }
      // Its files are of no use now: a kept mapping goes (with the last
      // image of the process, for those still held).
      reader.mappings = detail::makeRowsMappings();
      return status;
    }

    std::optional<Clock::time_point> deadlineOf(std::chrono::milliseconds limit)
    {
      if (limit.count() <= 0)
        return std::nullopt;
      return Clock::now() + limit;
    }

    bool isPdf(UploadReaderWork work)
    {
      return work == UploadReaderWork::MeasurePdfPage || work == UploadReaderWork::RenderPdfPage;
    }

    /// The deadline of a request: a measure of an unknown upload may be
    /// either kind, so it has the longer one.
    std::chrono::milliseconds deadlineFor(UploadReaderWork work, const UploadReaderPool::Limits& limits)
    {
      if (work == UploadReaderWork::MeasureUpload)
      {
        if (limits.pdfDeadline.count() <= 0 || limits.imageDeadline.count() <= 0)
          return std::chrono::milliseconds(0);
        return std::max(limits.pdfDeadline, limits.imageDeadline);
      }
      return isPdf(work) ? limits.pdfDeadline : limits.imageDeadline;
    }

    /// The text of a request whose reader ended (`status` from waitpid) or
    /// was killed at its deadline: the limit the file needed more than.
    QString lostText(UploadReaderWork work, int status, bool killedAtDeadline, const UploadReaderPool::Limits& limits)
    {
      const bool pdf = isPdf(work);
      if (work == UploadReaderWork::MeasureUpload)
      {
        // The reader may not have told yet what the file is.
        if (killedAtDeadline)
          return QStringLiteral("This file needs more time than the server allows for reading it (%1 ms).")
            .arg(deadlineFor(work, limits).count());
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
          return QStringLiteral("This file needs more processor time than the server allows for reading it (%1 s).")
            .arg(limits.cpuSeconds);
        return QStringLiteral("This file needs more memory than the server allows for reading it (%1 MB).")
          .arg(limits.memoryBytes >> 20);
      }
      if (killedAtDeadline)
        return pdf ? QStringLiteral("This PDF needs more time than the server allows for one page (%1 ms).")
                       .arg(limits.pdfDeadline.count())
                   : QStringLiteral("This image needs more time than the server allows for one decode (%1 ms).")
                       .arg(deadlineFor(work, limits).count());
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return pdf ? QStringLiteral("This PDF needs more processor time than the server allows for one page (%1 s).")
                       .arg(limits.cpuSeconds)
                   : QStringLiteral("This image needs more processor time than the server allows for one decode "
                                    "(%1 s).")
                       .arg(limits.cpuSeconds);
      const bool outOfMemory = (WIFEXITED(status) && WEXITSTATUS(status) == detail::s_uploadReaderOutOfMemory) ||
                               (WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGABRT ||
                                                        WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGKILL));
      if (outOfMemory)
        return pdf ? QStringLiteral("This PDF needs more memory than the server allows for one page (%1 MB).")
                       .arg(limits.memoryBytes >> 20)
                   : QStringLiteral("This image needs more memory than the server allows for one decode (%1 MB).")
                       .arg(limits.memoryBytes >> 20);
      return QStringLiteral("The reader of this file ended unexpectedly (status %1).").arg(status);
    }
  }

  class UploadReaderPool::D
  {
  public:
    explicit D(const Limits& limits) : limits(limits) {}

    /// What the pool knows of one user's turns.
    struct Turns
    {
      /// Readers the user holds now.
      int held = 0;
      /// When a request of the user last found no reader it could take,
      /// and when the user was last given one.
      Clock::time_point wanted;
      Clock::time_point served;
      /// The order of the user's last turn (0: never), for the round robin.
      uint64_t turn = 0;
      /// (start, end) of the user's requests that ended in the last minute.
      std::deque<std::pair<Clock::time_point, Clock::time_point>> spans;
    };

    /// Whether the user asked lately and was not served since.
    static bool wants(const Turns& turns, Clock::time_point now)
    {
      return turns.wanted > turns.served && now - turns.wanted < s_wantMemory;
    }

    /// The user's reader time in the minute before `now`, the running
    /// requests counted so far.
    std::chrono::milliseconds usedInWindow(User user, Turns& turns, Clock::time_point now) // locked
    {
      const Clock::time_point from = now - s_userWindow;
      while (!turns.spans.empty() && turns.spans.front().second <= from)
        turns.spans.pop_front();
      Clock::duration used{};
      for (const auto& [start, end] : turns.spans)
        used += end - std::max(start, from);
      for (const auto& reader : readers)
      {
        if (reader->busy && reader->user == user)
          used += now - std::max(reader->since, from);
      }
      return std::chrono::duration_cast<std::chrono::milliseconds>(used);
    }

    /// Whether the user's time of the minute is used up.
    bool pastItsMinute(User user, Turns& turns, Clock::time_point now) // locked
    {
      return limits.userTimePerMinute.count() > 0 && usedInWindow(user, turns, now) >= limits.userTimePerMinute;
    }

    /// Forgets users that hold nothing, want nothing and used no reader in
    /// the last minute, so that the table stays as small as the users at
    /// work.
    void forgetIdleUsers(Clock::time_point now) // locked
    {
      for (auto it = users.begin(); it != users.end();)
      {
        Turns& turns = it->second;
        while (!turns.spans.empty() && turns.spans.front().second <= now - s_userWindow)
          turns.spans.pop_front();
        if (turns.held == 0 && turns.spans.empty() && !wants(turns, now))
          it = users.erase(it);
        else
          ++it;
      }
    }

    /// A reader slot for one request of `user`: an idle reader, or a new
    /// slot whose process the caller starts. Null when the user may not
    /// have one now (see the class comment); `why` then says why.
    Reader* acquire(User user, QString& why)
    {
      std::lock_guard lock(mutex);
      const Clock::time_point now = Clock::now();
      forgetIdleUsers(now);
      Turns& mine = users[user];
      if (pastItsMinute(user, mine, now))
      {
        why = QStringLiteral("This user's reader time of the last minute is used up");
        return nullptr;
      }
      // The other users that want a reader and may have one.
      std::vector<std::pair<User, const Turns*>> waiting;
      int active = 1;
      for (auto& [other, turns] : users)
      {
        if (other == user)
          continue;
        const bool wanting = wants(turns, now) && !pastItsMinute(other, turns, now);
        if (wanting)
          waiting.emplace_back(other, &turns);
        if (wanting || turns.held > 0)
          ++active;
      }
      const int workers = std::max(limits.workers, 1);
      const int share = std::max(1, workers / active);
      bool othersWait = false;
      bool theirTurn = false;
      for (const auto& [other, turns] : waiting)
      {
        if (turns->held >= share)
          continue;
        othersWait = true;
        // Round robin: of the users below their share, the one served
        // longest ago goes first.
        if (turns->turn < mine.turn || (turns->turn == mine.turn && other < user))
          theirTurn = true;
      }
      if (othersWait && (mine.held >= share || theirTurn))
        return refuse(mine, now, why);
      Reader* taken = nullptr;
      for (const auto& reader : readers)
      {
        if (!reader->busy && reader->pid > 0)
        {
          taken = reader.get();
          break;
        }
      }
      if (!taken && int(readers.size()) < workers)
      {
        readers.push_back(std::make_unique<Reader>());
        taken = readers.back().get();
      }
      if (!taken)
      {
        if (mine.held == 0)
          preemptFor(share);
        return refuse(mine, now, why);
      }
      taken->busy = true;
      taken->user = user;
      taken->since = now;
      taken->preempted = false;
      taken->ending = false;
      ++mine.held;
      mine.served = now;
      mine.turn = ++turns;
      return taken;
    }

    Reader* refuse(Turns& mine, Clock::time_point now, QString& why) // locked
    {
      mine.wanted = now;
      why = QStringLiteral("Every upload reader is busy");
      return nullptr;
    }

    /// Ends the newest request of the user that holds the most readers
    /// above `share`, so that its reader goes to a user who holds none.
    void preemptFor(int share) // locked
    {
      // One reader at a time: the one given up already goes to the first
      // user who holds none.
      for (const auto& reader : readers)
      {
        if (reader->busy && reader->preempted)
          return;
      }
      std::optional<User> most;
      int mostHeld = share;
      for (const auto& [user, turns] : users)
      {
        if (turns.held > mostHeld)
        {
          mostHeld = turns.held;
          most = user;
        }
      }
      if (!most)
        return;
      Reader* newest = nullptr;
      for (const auto& reader : readers)
      {
        if (reader->busy && reader->user == *most && !reader->preempted && !reader->ending && reader->greeted &&
            reader->pid > 0 && (!newest || reader->since > newest->since))
          newest = reader.get();
      }
      if (!newest)
        return;
      newest->preempted = true;
      // Not reaped yet (`ending` is not set): the number is still the
      // reader's, and its request's thread sees the socket end.
      ::kill(newest->pid, SIGKILL);
      Torvik::Trace::info("UploadReaderPool::acquire # a reader of user %lld goes to a user who holds none",
                          static_cast<long long>(*most));
    }

    /// Ends the process of a busy reader from its request's thread; a
    /// signal of `preemptFor` can no longer reach it once it is reaped.
    int endBusyReader(Reader& reader, bool kill)
    {
      {
        std::lock_guard lock(mutex);
        reader.ending = true;
        reader.greeted = false;
      }
      return endReader(reader, kill);
    }

    /// Gives the slot back; a slot without a process, or beyond the count
    /// of workers, goes.
    void release(Reader* reader)
    {
      std::unique_ptr<Reader> gone;
      {
        std::lock_guard lock(mutex);
        if (auto found = users.find(reader->user); found != users.end())
        {
          --found->second.held;
          found->second.spans.emplace_back(reader->since, Clock::now());
        }
        reader->busy = false;
        if (reader->pid > 0 && int(readers.size()) <= std::max(limits.workers, 1))
          return;
        for (auto it = readers.begin(); it != readers.end(); ++it)
        {
          if (it->get() == reader)
          {
            gone = std::move(*it);
            readers.erase(it);
            break;
          }
        }
      }
      if (gone)
        endReader(*gone, false);
    }

    /// Starts the reader process of the slot and waits for its greeting.
    std::expected<void, QString> start(Reader& reader, const Limits& current)
    {
      const QString program = programPath();
      if (program.isEmpty())
        return std::unexpected(QStringLiteral("The upload reader program %1 was not found").arg(s_programName));
      int pair[2] = {-1, -1};
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(QStringLiteral("No socket for the upload reader: %1").arg(std::strerror(errno)));
      // dup2 onto the same number would keep close-on-exec set.
      if (pair[1] == s_childSocket)
      {
        const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, s_childSocket + 1);
        ::close(pair[1]);
        pair[1] = moved;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, pair[1], s_childSocket);
      // The reader reads hostile files: it gets no other descriptor of the
      // server's, also none that a library opened without close-on-exec.
      posix_spawn_file_actions_addclosefrom_np(&actions, s_childSocket + 1);
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      sigset_t none;
      sigemptyset(&none);
      sigset_t all;
      sigfillset(&all);
      posix_spawnattr_setsigmask(&attributes, &none);
      posix_spawnattr_setsigdefault(&attributes, &all);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      const QByteArray path = QFile::encodeName(program);
      const QByteArray socketArgument = "--socket=" + QByteArray::number(s_childSocket);
      const QByteArray memoryArgument = "--memory-bytes=" + QByteArray::number(qulonglong(current.memoryBytes));
      char* const argv[] = {const_cast<char*>(path.constData()), const_cast<char*>(socketArgument.constData()),
                            const_cast<char*>(memoryArgument.constData()), nullptr};
      pid_t pid = -1;
      const int spawned = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      ::close(pair[1]);
      if (spawned != 0)
      {
        ::close(pair[0]);
        return std::unexpected(
          QStringLiteral("The upload reader %1 could not be started: %2").arg(program, std::strerror(spawned)));
      }
      {
        std::lock_guard lock(mutex);
        reader.pid = pid;
      }
      reader.socket = pair[0];
      reader.released = std::make_shared<ReleasedRows>();
      reader.mappings = detail::makeRowsMappings();
      {
        std::lock_guard lock(mutex);
        ++statistics.started;
      }
      UploadReaderAnswer greeting;
      if (!detail::receiveAll(reader.socket, &greeting, sizeof(greeting), Clock::now() + s_startTime) ||
          greeting.magic != detail::s_uploadReaderMagic)
      {
        const int status = endBusyReader(reader, true);
        Torvik::Trace::error("UploadReaderPool::start # %s did not start (status %d)", qUtf8Printable(program), status);
        return std::unexpected(QStringLiteral("The upload reader did not start"));
      }
      {
        std::lock_guard lock(mutex);
        reader.greeted = true;
      }
      return {};
    }

    /// Marks a reader lost inside a request and gives the request's text;
    /// a request ended for another user's answers `Busy`.
    Failure lose(Reader& reader, UploadReaderWork work, bool deadlinePassed, const Limits& current, const QString& name)
    {
      const int status = endBusyReader(reader, true);
      {
        std::lock_guard lock(mutex);
        if (reader.preempted)
        {
          ++statistics.preempted;
          return Failure{FailureKind::Busy, QStringLiteral("The upload reader was given to another user")};
        }
        ++statistics.lost;
      }
      const QString text = lostText(work, status, deadlinePassed, current);
      Torvik::Trace::warning("UploadReaderPool::run # the reader of %s ended: %s", qUtf8Printable(name),
                             qUtf8Printable(text));
      return Failure{FailureKind::Limit, text};
    }

    struct Answer
    {
      UploadReaderAnswer header;
      QImage image;
    };

    /// One request on a reader slot of its own.
    std::expected<Answer, Failure> run(UploadReaderRequest request, const QString& path, User user)
    {
      Limits current;
      {
        std::lock_guard lock(mutex);
        current = limits;
      }
      QString why;
      Reader* reader = acquire(user, why);
      if (!reader)
        return std::unexpected(Failure{FailureKind::Busy, why});
      auto result = runOn(*reader, request, path, current);
      release(reader);
      return result;
    }

    std::expected<Answer, Failure> runOn(Reader& reader, UploadReaderRequest& request, const QString& path,
                                         const Limits& current)
    {
      const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
      if (file < 0)
        return std::unexpected(
          Failure{FailureKind::Refused, QStringLiteral("Failed to open %1: %2").arg(path, std::strerror(errno))});
      if (reader.pid <= 0)
      {
        if (auto started = start(reader, current); !started)
        {
          ::close(file);
          return std::unexpected(Failure{FailureKind::Unavailable, started.error()});
        }
      }
      const auto deadline = deadlineOf(deadlineFor(request.work, current));
      const QByteArray name = path.toUtf8().left(int(detail::s_uploadReaderMaxText));
      request.nameLength = uint32_t(name.size());
      request.cpuSeconds = current.cpuSeconds;
      {
        // The rows files of dropped images go back to the reader, the
        // oldest first.
        std::lock_guard lock(reader.released->mutex);
        std::vector<uint32_t>& ids = reader.released->ids;
        const size_t count = std::min<size_t>(ids.size(), detail::s_uploadReaderMaxReleased);
        std::copy(ids.begin(), ids.begin() + qsizetype(count), request.released);
        request.releasedCount = uint32_t(count);
        ids.erase(ids.begin(), ids.begin() + qsizetype(count));
      }
      const bool sent = detail::sendAll(reader.socket, &request, sizeof(request), file) &&
                        detail::sendAll(reader.socket, name.constData(), size_t(name.size()));
      ::close(file);
      if (!sent)
        return std::unexpected(lose(reader, request.work, false, current, path));

      Answer answer;
      const auto receive = [&](void* data, size_t size) {
        return detail::receiveAll(reader.socket, data, size, deadline);
      };
      const auto passed = [&] { return deadline && Clock::now() >= *deadline; };
      // The rows' memory file comes with the header's first byte.
      int rows = -1;
      const bool received = detail::receiveAll(reader.socket, &answer.header, sizeof(answer.header), deadline, &rows);
      const auto closeRows = qScopeGuard([&] {
        if (rows >= 0)
          ::close(rows);
      });
      if (!received)
        return std::unexpected(lose(reader, request.work, passed(), current, path));
      const UploadReaderAnswer& header = answer.header;
      if (header.magic != detail::s_uploadReaderMagic || header.textLength > detail::s_uploadReaderMaxText)
        return std::unexpected(lose(reader, request.work, false, current, path));
      QByteArray text(int(header.textLength), Qt::Uninitialized);
      if (!receive(text.data(), size_t(text.size())))
        return std::unexpected(lose(reader, request.work, passed(), current, path));
      if (header.status == UploadReaderStatus::Refused)
      {
        Torvik::Trace::warning("UploadReaderPool::run # %s refused: %s", qUtf8Printable(path), text.constData());
        return std::unexpected(Failure{FailureKind::Refused, QString::fromUtf8(text), header.isPdf != 0});
      }
      if (header.status != UploadReaderStatus::Done)
        return std::unexpected(lose(reader, request.work, false, current, path));
      if (!header.hasRows)
        return answer;

      // The rows of an image: its size is checked against the request, and
      // the file against the size, before anything is mapped. A reader that
      // sends anything else is not trusted with another request.
      const auto format = QImage::Format(header.format);
      if (rows < 0 || header.width <= 0 || header.height <= 0 ||
          uint64_t(header.width) * uint64_t(header.height) > request.maxPixels)
        return std::unexpected(lose(reader, request.work, false, current, path));
      answer.image = detail::mapSharedRows(
        rows, header.width, header.height, header.bytesPerLine, format,
        [released = reader.released, id = header.rowsId] {
          std::lock_guard lock(released->mutex);
          // A reader that is never asked again keeps its files until it
          // ends; the list stays bounded all the same.
          if (released->ids.size() < 4096)
            released->ids.push_back(id);
        },
        reader.mappings);
      if (answer.image.isNull())
      {
        Torvik::Trace::error("UploadReaderPool::run # the rows of %s (%d x %d) could not be taken",
                             qUtf8Printable(path), header.width, header.height);
        return std::unexpected(lose(reader, request.work, false, current, path));
      }
      return answer;
    }

    mutable std::mutex mutex;
    Limits limits;                                // under `mutex`
    std::vector<std::unique_ptr<Reader>> readers; // under `mutex`; a busy one is its request's
    std::unordered_map<User, Turns> users;        // under `mutex`: the users at work
    uint64_t turns = 0;                           // under `mutex`: turns given
    Statistics statistics;                        // under `mutex`
  };

  UploadReaderPool::UploadReaderPool(const Limits& limits) : m_d(std::make_unique<D>(limits)) {}

  UploadReaderPool::~UploadReaderPool()
  {
    // Requests hold the pool while they run, so no reader is busy here.
    std::lock_guard lock(m_d->mutex);
    for (const auto& reader : m_d->readers)
      endReader(*reader, false);
  }

  void UploadReaderPool::setLimits(const Limits& limits)
  {
    std::vector<std::unique_ptr<Reader>> gone;
    {
      std::lock_guard lock(m_d->mutex);
      // A new memory limit needs new processes; idle readers go at once,
      // busy ones when their request ends and the count is above the limit.
      const bool restart = limits.memoryBytes != m_d->limits.memoryBytes;
      m_d->limits = limits;
      for (auto it = m_d->readers.begin(); it != m_d->readers.end();)
      {
        if (!(*it)->busy && (restart || int(m_d->readers.size()) > std::max(limits.workers, 1)))
        {
          gone.push_back(std::move(*it));
          it = m_d->readers.erase(it);
        }
        else
        {
          ++it;
        }
      }
    }
    for (const auto& reader : gone)
      endReader(*reader, false);
  }

  UploadReaderPool::Limits UploadReaderPool::limits() const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->limits;
  }

  QString UploadReaderPool::programPath()
  {
    QStringList candidates;
    const QString executableFolder = Torvik::PlatformUtils::getExecutablePath();
    if (!executableFolder.isEmpty())
      candidates << executableFolder + QLatin1Char('/') + QLatin1String(s_programName);
    const QString library = Torvik::PlatformUtils::libraryFilePath();
    if (!library.isEmpty())
      candidates << QFileInfo(library).absolutePath() + QStringLiteral("/../bin/") + QLatin1String(s_programName);
    for (const QString& candidate : candidates)
    {
      const QFileInfo info(candidate);
      if (info.isFile() && info.isExecutable())
        return QDir::cleanPath(info.absoluteFilePath());
    }
    return QString();
  }

  std::expected<UploadReaderPool::UploadMeasure, UploadReaderPool::Failure>
  UploadReaderPool::measureUpload(const QString& path, int page, uint64_t maxPixels, User user)
  {
    UploadReaderRequest request;
    request.work = UploadReaderWork::MeasureUpload;
    request.page = uint32_t(page);
    request.maxPixels = maxPixels;
    auto answer = m_d->run(request, path, user);
    if (!answer)
      return std::unexpected(answer.error());
    UploadMeasure measure;
    measure.pdf = answer->header.isPdf != 0;
    if (measure.pdf)
    {
      measure.pageSize = Geomi::SizeT<float>(std::bit_cast<float>(answer->header.widthBits),
                                             std::bit_cast<float>(answer->header.heightBits));
      measure.pageCount = answer->header.pageCount;
      return measure;
    }
    measure.imageSize = QSize(answer->header.width, answer->header.height);
    if (!measure.imageSize.isValid() || measure.imageSize.isEmpty())
      return std::unexpected(Failure{FailureKind::Refused, QStringLiteral("Not supported")});
    return measure;
  }

  std::expected<QSize, UploadReaderPool::Failure> UploadReaderPool::measureImage(const QString& path,
                                                                                 uint64_t maxPixels, User user)
  {
    UploadReaderRequest request;
    request.work = UploadReaderWork::MeasureImage;
    request.maxPixels = maxPixels;
    auto answer = m_d->run(request, path, user);
    if (!answer)
      return std::unexpected(answer.error());
    const QSize size(answer->header.width, answer->header.height);
    if (!size.isValid() || size.isEmpty())
      return std::unexpected(Failure{FailureKind::Refused, QStringLiteral("Not supported")});
    return size;
  }

  std::expected<QImage, UploadReaderPool::Failure> UploadReaderPool::decodeImage(const QString& path,
                                                                                 uint64_t maxPixels, User user)
  {
    UploadReaderRequest request;
    request.work = UploadReaderWork::DecodeImage;
    request.maxPixels = maxPixels;
    auto answer = m_d->run(request, path, user);
    if (!answer)
      return std::unexpected(answer.error());
    if (answer->image.isNull())
      return std::unexpected(Failure{FailureKind::Refused, QStringLiteral("Failed to decode %1").arg(path)});
    return std::move(answer->image);
  }

  std::expected<std::pair<Geomi::SizeT<float>, int>, UploadReaderPool::Failure>
  UploadReaderPool::measurePdfPage(const QString& path, int page, User user)
  {
    UploadReaderRequest request;
    request.work = UploadReaderWork::MeasurePdfPage;
    request.page = uint32_t(page);
    auto answer = m_d->run(request, path, user);
    if (!answer)
      return std::unexpected(answer.error());
    const Geomi::SizeT<float> size(std::bit_cast<float>(answer->header.widthBits),
                                   std::bit_cast<float>(answer->header.heightBits));
    return std::pair{size, int(answer->header.pageCount)};
  }

  std::expected<QImage, UploadReaderPool::Failure> UploadReaderPool::renderPdfPage(const QString& path, int page,
                                                                                   const Geomi::SizeT<int>& target,
                                                                                   unsigned int background,
                                                                                   uint64_t maxPixels, User user)
  {
    UploadReaderRequest request;
    request.work = UploadReaderWork::RenderPdfPage;
    request.page = uint32_t(page);
    request.targetWidth = target.width;
    request.targetHeight = target.height;
    request.background = background;
    request.maxPixels = maxPixels;
    auto answer = m_d->run(request, path, user);
    if (!answer)
      return std::unexpected(answer.error());
    return std::move(answer->image);
  }

  UploadReaderPool::Statistics UploadReaderPool::statistics() const
  {
    std::lock_guard lock(m_d->mutex);
    Statistics statistics = m_d->statistics;
    statistics.busy = int(std::count_if(m_d->readers.begin(), m_d->readers.end(),
                                        [](const std::unique_ptr<Reader>& reader) { return reader->busy; }));
    return statistics;
  }
}
