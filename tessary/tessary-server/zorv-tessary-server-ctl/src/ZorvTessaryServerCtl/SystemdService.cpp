// ZorvTessaryServerCtl/SystemdService.cpp - unit file, notifications, journal.
#include <ZorvTessaryServerCtl/SystemdService.hpp>

#include <Torvik/log/StdFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>

#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TessaryServer::Systemd
{
  namespace
  {
    /// A word of a unit's command line in double quotes: systemd reads
    /// backslash escapes inside them, expands "%" specifiers and "$"
    /// variables, so each of these is escaped.
    QString quoteCommandWord(const QString& word)
    {
      QString out;
      // Each special character gets its own escape in front of it: /opt/50%/a$b becomes
      // "/opt/50%%/a$$b", quotes included.
      for (const QChar c : word)
      {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
          out += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
          out += QLatin1Char('%');
        if (c == QLatin1Char('$'))
          out += QLatin1Char('$');
        out += c;
      }
      return QLatin1Char('"') + out + QLatin1Char('"');
    }

    /// One Environment= assignment in double quotes ("%" doubled, backslash
    /// and quote escaped).
    QString quoteEnvironment(const QString& assignment)
    {
      QString out;
      // Unlike on the command line, "$" stays single, because systemd does not expand variables in
      // Environment=: DIR=/a%b$c becomes "DIR=/a%%b$c".
      for (const QChar c : assignment)
      {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
          out += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
          out += QLatin1Char('%');
        out += c;
      }
      return QLatin1Char('"') + out + QLatin1Char('"');
    }

    // Finds the numeric user id and primary group of a name, with an empty name standing for root.
    // The strings in the entry point into the local buffer, so only the two numbers are handed
    // out. On failure uid and gid stay unchanged and error says why.
    bool lookUpUser(const QString& user, uid_t& uid, gid_t& gid, QString& error)
    {
      passwd entry = {};
      passwd* result = nullptr;
      std::vector<char> buffer(16384);
      const QByteArray name = user.isEmpty() ? QByteArray("root") : user.toLocal8Bit();
      const int rc = ::getpwnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &result);
      // getpwnam_r returns its error code instead of setting errno; a code of 0 with a null result
      // means that the name does not exist.
      if (rc != 0 || !result)
      {
        error = rc != 0 ? QString::fromLocal8Bit(std::strerror(rc)) : QStringLiteral("no such user");
        return false;
      }
      uid = entry.pw_uid;
      gid = entry.pw_gid;
      return true;
    }

    // Gives the file to uid and gid and sets its mode to 0600. The file is opened once and then
    // checked and changed through the descriptor, so all steps act on the same file even if the
    // path is replaced meanwhile. Each failure is logged here, so callers may ignore the result.
    bool secureFile(const QString& path, uid_t uid, gid_t gid, const QString& userText)
    {
      const QByteArray local = QFile::encodeName(path);
      // O_NOFOLLOW refuses a path whose last part is a symbolic link, and O_NONBLOCK keeps the
      // open from hanging on a named pipe before the type check below can reject it.
      const int fd = ::open(local.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0)
      {
        Torvik::Trace::warning("Could not protect the configuration file %s: %s", local.constData(),
                               std::strerror(errno));
        return false;
      }
      bool ok = true;
      struct stat info = {};
      if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
      {
        Torvik::Trace::warning("Could not protect the configuration file %s: not a regular file", local.constData());
        ok = false;
      }
      // The change is skipped when owner and group already match, so a service user who owns the
      // file needs no special rights.
      if (ok && (info.st_uid != uid || info.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
      {
        Torvik::Trace::warning("Could not give the configuration file %s to %s: %s", local.constData(),
                               userText.toUtf8().constData(), std::strerror(errno));
        ok = false;
      }
      // Mode 0600 is set even when the owner could not be changed: the file
      // holds the database password.
      if (info.st_mode != 0 && S_ISREG(info.st_mode) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
      {
        Torvik::Trace::warning("Could not set mode 0600 on the configuration file %s: %s", local.constData(),
                               std::strerror(errno));
        ok = false;
      }
      ::close(fd);
      return ok;
    }

    // Passes errors and worse to the systemd journal, with standard error as the fallback. It is
    // used when the log goes to a file, where the journal would otherwise not show them.
    class JournalFilter : public Torvik::Trace::Filter
    {
    public:
      // The journal socket is looked for once, here; trace() relies on that answer for the life of
      // the filter.
      JournalFilter() : Filter(-1000.0f), m_journal(QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket"))) {}

      bool trace(Torvik::Trace::Message& message) override
      {
        if (message.severity < Torvik::Trace::ERROR)
          return false;
        const QByteArray text = message.text.toUtf8();
        const int priority = message.severity >= Torvik::Trace::FATAL ? LOG_CRIT : LOG_ERR;
        // Falls back when there is no journal socket or the send fails. The number in angle
        // brackets is the syslog level that systemd reads from a service's standard error, so an
        // error is printed as "<3>text" and a fatal one as "<2>text".
        if (!m_journal || sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=%d", priority,
                                          "SYSLOG_IDENTIFIER=zorv-tessary-server", nullptr) < 0)
          std::fprintf(stderr, "<%d>%s\n", priority, text.constData());
        return false;
      }

    private:
      bool m_journal;
    };
  } // namespace

  QString unitName() { return QStringLiteral("zorv-tessary-server.service"); }

  QString defaultUnitFolder() { return QStringLiteral("/etc/systemd/system"); }

  // Finds 0x00 to 0x1f and 0x7f, which includes tabs and line breaks. Spaces and letters outside
  // ASCII pass, so ordinary paths in other languages are accepted.
  bool hasControlCharacters(const QString& text)
  {
    for (const QChar c : text)
    {
      if (c.unicode() < 0x20 || c.unicode() == 0x7f)
        return true;
    }
    return false;
  }

  bool isValidUserName(const QString& name)
  {
    // One leading character plus up to 31 more allows 32 in all. The first cannot be a dot or a
    // hyphen. An empty name does not match, so callers that accept it as root test for it first.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,31}$"));
    return pattern.match(name).hasMatch();
  }

  // Only builds the text and touches no file, so --install and --print-unit give the same unit for
  // the same input. The program and the environment are quoted here, but the user name is inserted
  // as it is and must have passed isValidUserName.
  QString unitText(const QString& program, const QString& user, const QStringList& environment)
  {
    QString text;
    text += QStringLiteral("# This service hosts shared canvases for Zorv Tessary clients and synchronizes canvas "
                           "data so that any screen changes are immediately visible to all participating users.\n");
    text += QStringLiteral("[Unit]\n");
    text += QStringLiteral("Description=Zorv Tessary Server\n");
    text += QStringLiteral("Wants=network-online.target\n");
    // After= only sets the order and does not require the units it names, so the server also
    // starts on a host without postgresql.service.
    text += QStringLiteral("After=network-online.target postgresql.service\n");
    // The server gives up (exit 5) on a configuration it cannot start; the
    // restarts below try again a few times and then leave it failed.
    text += QStringLiteral("StartLimitIntervalSec=600\n");
    // With RestartSec=10 a server that fails immediately uses its five starts in about 40 seconds,
    // and systemd then refuses the sixth.
    text += QStringLiteral("StartLimitBurst=5\n");
    text += QStringLiteral("\n[Service]\n");
    text += QStringLiteral("Type=notify\n");
    // Notifications count only from the main process, which is the one that runs runService and
    // calls notify().
    text += QStringLiteral("NotifyAccess=main\n");
    text += QStringLiteral("ExecStart=%1 --run\n").arg(quoteCommandWord(program));
    if (!user.isEmpty())
      text += QStringLiteral("User=%1\n").arg(user);
    for (const QString& assignment : environment)
      text += QStringLiteral("Environment=%1\n").arg(quoteEnvironment(assignment));
    // Covers the nonzero exit codes and a death by signal, but not an end with 0 or a stop
    // requested through systemctl.
    text += QStringLiteral("Restart=on-failure\n");
    text += QStringLiteral("RestartSec=10\n");
    // Each client holds a socket; the default soft limit of 1024 descriptors
    // would refuse a large room's screens. The server also raises its soft
    // limit to the hard one at start, which this sets.
    text += QStringLiteral("LimitNOFILE=65536\n");
    // The server thread gets 30 s to end, the supervisor 5 s more.
    text += QStringLiteral("TimeoutStopSec=45\n");
    // The single-instance lock lies in /tmp and must be the one that the
    // administrative commands of the server program see.
    text += QStringLiteral("PrivateTmp=no\n");
    text += QStringLiteral("\n[Install]\n");
    // This is what "systemctl enable" acts on: it links the unit into the normal multi-user boot.
    text += QStringLiteral("WantedBy=multi-user.target\n");
    return text;
  }

  // Creates the folder if needed and replaces the unit in one step. The error pointer must not be
  // null, as it is written without a check.
  bool writeUnit(const QString& folder, const QString& text, QString* error)
  {
    if (!QDir().mkpath(folder))
    {
      *error = QStringLiteral("cannot create the folder %1").arg(folder);
      return false;
    }
    // QSaveFile writes to a temporary file and renames it in commit(), so a failure leaves an
    // existing unit as it was and systemd cannot read a half-written one.
    QSaveFile file(QDir(folder).filePath(unitName()));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
    {
      *error = file.errorString();
      return false;
    }
    // Mode 0644 is set before the commit, so the unit already has it when it appears under its
    // final name.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    if (!file.commit())
    {
      *error = file.errorString();
      return false;
    }
    return true;
  }

  bool removeUnit(const QString& folder, QString* error)
  {
    const QString path = QDir(folder).filePath(unitName());
    const QFileInfo info(path);
    // exists() follows links and is false for a link whose target is gone; the second test lets
    // such a link be removed too.
    if (!info.exists() && !info.isSymLink())
    {
      *error = QStringLiteral("%1 does not exist").arg(path);
      return false;
    }
    // Removes the entry itself: for a symbolic link the link goes and its target stays.
    if (::unlink(QFile::encodeName(path).constData()) != 0)
    {
      *error = QString::fromLocal8Bit(std::strerror(errno));
      return false;
    }
    return true;
  }

  // sd_booted() gives 0 when the system was not booted with systemd and a negative number on
  // failure; both count as not running.
  bool systemdRuns() { return sd_booted() > 0; }

  bool systemctl(const QStringList& arguments, QString* error)
  {
    QProcess process;
    // systemctl reports problems on standard error; merging the channels puts that text into the
    // message returned to the caller.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("systemctl"), arguments);
    if (!process.waitForStarted(10000))
    {
      *error = process.errorString();
      return false;
    }
    process.waitForFinished(120000);
    const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    {
      *error = output.isEmpty() ? QStringLiteral("systemctl failed") : output;
      return false;
    }
    return true;
  }

  // For the installation, where the file must belong to the user the service will run as. Giving
  // it to another user needs root rights. An unknown user leaves the file unchanged.
  bool secureConfigFile(const QString& path, const QString& user)
  {
    uid_t uid = 0;
    gid_t gid = 0;
    QString error;
    if (!lookUpUser(user, uid, gid, error))
    {
      Torvik::Trace::warning("Could not protect the configuration file %s: user %s: %s",
                             QFile::encodeName(path).constData(), user.toUtf8().constData(),
                             error.toUtf8().constData());
      return false;
    }
    return secureFile(path, uid, gid, user.isEmpty() ? QStringLiteral("root") : user);
  }

  bool secureConfigFileForCurrentUser(const QString& path)
  {
    // The effective ids are the ones that decide file access, so the file ends up with the
    // identity this process opens it with.
    return secureFile(path, ::geteuid(), ::getegid(), QString::number(::geteuid()));
  }

  // The first argument keeps NOTIFY_SOCKET in the environment, so later calls still work. The
  // result is negative on failure and 0 when the variable is not set, which is why runService,
  // testing for less than 0, also starts from a plain shell.
  int notify(const QString& state) { return sd_notify(0, state.toUtf8().constData()); }

  std::shared_ptr<Torvik::Trace::Filter> makeJournalFilter()
  {
    // In console mode the errors are on standard error already, which the
    // service manager puts into the journal.
    const std::shared_ptr<Torvik::Trace::StdFilter> console = Torvik::Trace::findFilter<Torvik::Trace::StdFilter>();
    // An empty trace file name is taken as console mode. The search needs the log to be
    // initialised already; with no such filter found the result is null as well.
    if (!console || console->traceFile().isEmpty())
      return nullptr;
    return std::make_shared<JournalFilter>();
  }
} // namespace TessaryServer::Systemd
