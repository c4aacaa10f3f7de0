// ZorvTessaryServerCtl/SystemdService.hpp - the server as a systemd service:
// the unit file, its installation and removal, the protection of the
// configuration file, notifications to the service manager and errors to the
// journal.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace Torvik::Trace
{
  class Filter;
}

namespace TessaryServer::Systemd
{
  /// "zorv-tessary-server.service".
  QString unitName();
  /// "/etc/systemd/system".
  QString defaultUnitFolder();

  /// True when `text` holds a control character (a line break would end a
  /// unit line and start another).
  bool hasControlCharacters(const QString& text);
  /// True for a name that may stand in a unit's User= line: a letter, digit
  /// or underscore first, then letters, digits, '_', '-' or '.', at most 32
  /// characters (no blanks, no control characters, no '\').
  bool isValidUserName(const QString& name);

  /// The unit text: Type=notify, ExecStart of `program` (quoted, so a path
  /// with blanks works) with "--run", User= when `user` is not empty (empty
  /// runs as root), Restart=on-failure within a start limit, a descriptor
  /// limit of 65536 (LimitNOFILE), a stop time-out
  /// above the server thread's 30 s wait, and no private /tmp (the
  /// single-instance lock lies there). `environment` lines (KEY=value) are
  /// passed to the service as Environment= entries.
  QString unitText(const QString& program, const QString& user, const QStringList& environment = {});

  /// Writes `text` to "<folder>/<unitName()>" (mode 0644, through a
  /// temporary file and a rename); false with `error` set on failure.
  bool writeUnit(const QString& folder, const QString& text, QString* error);
  /// Removes "<folder>/<unitName()>"; false when it is missing or cannot be
  /// removed, with `error` set.
  bool removeUnit(const QString& folder, QString* error);

  /// True when the system runs under systemd.
  bool systemdRuns();
  /// Runs systemctl with `arguments`; false (with its output in `error`)
  /// when it fails.
  bool systemctl(const QStringList& arguments, QString* error);

  /// Gives the configuration file to `user` (empty: root) with mode 0600,
  /// without following a link. Failures are logged as warnings and false is
  /// returned; nothing else happens.
  bool secureConfigFile(const QString& path, const QString& user);
  /// The same for the user this process runs as.
  bool secureConfigFileForCurrentUser(const QString& path);

  /// Sends `state` ("READY=1", "STATUS=...") to the service manager. 0 when
  /// the process runs without one (no NOTIFY_SOCKET), above 0 when sent,
  /// below 0 when the manager's socket cannot be reached.
  int notify(const QString& state);

  /// While the log goes to a file: a trace filter that copies errors (and
  /// worse) to the journal when journald runs, else to standard error with
  /// their priority ("<3>"), and lets every message pass on. Null while the
  /// log goes to the console (standard error reaches the journal by itself).
  std::shared_ptr<Torvik::Trace::Filter> makeJournalFilter();
} // namespace TessaryServer::Systemd
