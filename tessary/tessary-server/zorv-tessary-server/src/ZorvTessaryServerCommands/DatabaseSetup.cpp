// ZorvTessaryServerCommands/DatabaseSetup.cpp - the configuration keys and
// the statements of the database set-up.
#include <ZorvTessaryServerCommands/DatabaseSetup.hpp>

#include <ZorvTessaryServerCommands/Console.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/sql/PsqlConnection.hpp>

#include <Torvik/io/IniFile.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

namespace TessaryConnect
{
  namespace
  {
    const QString ExampleName = QStringLiteral("zorv-tessary-server.ini.example");
    const QString ConnectionName = QStringLiteral("psql");
    const QString DefaultName = QStringLiteral("zorv_tessary");
    /// The port the server takes when the file names none.
    const QString DefaultPort = QStringLiteral("5432");
    /// Debian's folder of the server's local socket.
    const QString DefaultSocketFolder = QStringLiteral("/var/run/postgresql");
    constexpr int GeneratedPasswordLength = 12;
    constexpr int GeneratedPasswordRandomBytes = 12;

    [[noreturn]] void failSetup(const QString& message) { throw std::runtime_error(message.toStdString()); }

    QString text(const Torvik::IniFile& ini, const QString& key)
    {
      const QVariant value = ini.value(key);
      return value.isValid() ? value.toString() : QString();
    }

    QString generatedPassword()
    {
      const QByteArray digest = Tandel::AuthHandler::createRandomData(QByteArray(), GeneratedPasswordRandomBytes);
      return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
        .left(GeneratedPasswordLength);
    }

    /// The superuser the set-up connects as.
    QString superuser()
    {
      const QString user = qEnvironmentVariable("PGUSER");
      return user.isEmpty() ? QStringLiteral("postgres") : user;
    }

    /// A PostgreSQL string literal of any text: the escape form, so that it
    /// means the same whatever standard_conforming_strings says.
    QString stringLiteral(const QString& value)
    {
      QString escaped = value;
      escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
      escaped.replace(QLatin1Char('\''), QStringLiteral("''"));
      return QStringLiteral("E'") + escaped + QLatin1Char('\'');
    }

    /// Connects on the local socket with the effective user and group of
    /// the system user "postgres", which peer authentication admits, and
    /// becomes root again at once (the open connection stays). False when
    /// there is no such user or the server refuses this too.
    bool openAsPostgresSystemUser(QSqlDatabase& database)
    {
      const passwd* entry = ::getpwnam("postgres");
      if (!entry)
        return false;
      const uid_t uid = entry->pw_uid;
      const gid_t gid = entry->pw_gid;
      const QString host = qEnvironmentVariable("PGHOST");
      const QString socketFolder = host.startsWith(QLatin1Char('/')) ? host : DefaultSocketFolder;
      const QString oldHost = database.hostName();
      Torvik::Trace::info("Connecting to PostgreSQL on the local socket in %s as the system user postgres",
                          socketFolder.toUtf8().constData());
      database.setHostName(socketFolder);
      if (::setegid(gid) != 0)
      {
        database.setHostName(oldHost);
        return false;
      }
      if (::seteuid(uid) != 0)
      {
        if (::setegid(0) != 0)
          failSetup(QStringLiteral("Failed to return to the group root"));
        database.setHostName(oldHost);
        return false;
      }
      const bool opened = database.open();
      if (::seteuid(0) != 0 || ::setegid(0) != 0)
        failSetup(QStringLiteral("Failed to return to the user root"));
      if (!opened)
        database.setHostName(oldHost);
      return opened;
    }

    void openAsSuperuser(QSqlDatabase& database)
    {
      if (database.open())
        return;
      Torvik::Trace::debug("Connecting to PostgreSQL failed: %s", database.lastError().text().toUtf8().constData());
      // Only where the server is the local one anyway: a host given by name
      // or address may be another server than the one on the local socket.
      const QString host = qEnvironmentVariable("PGHOST");
      const bool local = host.isEmpty() || host.startsWith(QLatin1Char('/'));
      if (local && ::geteuid() == 0 && openAsPostgresSystemUser(database))
        return;
      QByteArray password =
        Console::readPassword(QStringLiteral("Enter password for PostgreSQL user '%1':\n").arg(superuser()).toUtf8());
      database.setPassword(QString::fromUtf8(password));
      password.fill('\0');
      if (!database.open())
        failSetup(QStringLiteral("Failed to open the database: ") + database.lastError().text());
    }

    /// Runs one statement; false with the error in `error` on failure.
    bool run(QSqlDatabase& database, const QString& statement, QSqlError& error)
    {
      QSqlQuery query(database);
      if (query.exec(statement))
        return true;
      error = query.lastError();
      return false;
    }

    void runStatements(QSqlDatabase& database, const QString& user, const QString& databaseName,
                       const QString& password)
    {
      // Names from the file reach PostgreSQL only as quoted identifiers and
      // the password only as a literal, never as SQL text of their own.
      const QString role = Tandel::PsqlConnection::quoteIdentifier(user);
      const QString name = Tandel::PsqlConnection::quoteIdentifier(databaseName);
      const QString secret = stringLiteral(password);
      QSqlError error;

      if (run(database, QStringLiteral("CREATE ROLE ") + role, error))
        Torvik::Trace::info("Database user %s created", role.toUtf8().constData());
      else if (error.nativeErrorCode() == QLatin1String("42710"))
        Torvik::Trace::info("Database user %s already exists", role.toUtf8().constData());
      else
        failSetup(QStringLiteral("Failed to create the database user: ") + error.text());

      if (!run(database,
               QStringLiteral("ALTER ROLE %1 WITH LOGIN VALID UNTIL 'infinity' PASSWORD %2").arg(role, secret), error))
        failSetup(QStringLiteral("Failed to set up the database user: ") + error.text());

      if (run(database, QStringLiteral("CREATE DATABASE %1 WITH OWNER %2").arg(name, role), error))
        Torvik::Trace::info("Database %s created", name.toUtf8().constData());
      else if (error.nativeErrorCode() == QLatin1String("42P04"))
        Torvik::Trace::info("Database %s already exists", name.toUtf8().constData());
      else
        failSetup(QStringLiteral("Failed to create the database: ") + error.text());

      if (!run(database, QStringLiteral("GRANT ALL ON DATABASE %1 TO %2").arg(name, role), error))
        failSetup(QStringLiteral("Failed to grant database permissions: ") + error.text());
      if (!run(database, QStringLiteral("ALTER DATABASE %1 SET synchronous_commit=OFF").arg(name), error))
        failSetup(QStringLiteral("Failed to set synchronous commit off: ") + error.text());
    }

    /// The database work on a connection of its own name, removed again
    /// however the work ends.
    void setUpDatabase(const QString& user, const QString& databaseName, const QString& password)
    {
      struct Removal
      {
        ~Removal() { QSqlDatabase::removeDatabase(ConnectionName); }
      } removal;
      QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), ConnectionName);
      database.setUserName(superuser());
      const QString host = qEnvironmentVariable("PGHOST");
      if (!host.isEmpty())
        database.setHostName(host);
      bool portOk = false;
      const int port = qEnvironmentVariable("PGPORT").toInt(&portOk);
      if (portOk)
        database.setPort(port);
      // libpq would otherwise take the user's name as the database's.
      const QString maintenance = qEnvironmentVariable("PGDATABASE");
      database.setDatabaseName(maintenance.isEmpty() ? QStringLiteral("postgres") : maintenance);
      try
      {
        openAsSuperuser(database);
        runStatements(database, user, databaseName, password);
      }
      catch (...)
      {
        database.close();
        throw;
      }
      database.close();
    }

    bool hasControlCharacters(const QString& value)
    {
      return std::any_of(value.cbegin(), value.cend(), [](QChar c) { return c.unicode() < 0x20 || c == 0x7f; });
    }

    /// The set-up reaches the cluster that PGHOST and PGPORT name; the server
    /// later reads its database from the file alone. A file still at the
    /// defaults (no host, the port missing or 5432) gets them, so that the
    /// server uses the cluster just set up; a file that names another server
    /// is left as it is, with a warning. The root's retry on the local
    /// socket is no choice of the operator's and is never written. True when
    /// a key was set.
    bool takeServerFromEnvironment(Torvik::IniFile& ini)
    {
      const QString host = qEnvironmentVariable("PGHOST");
      const QString port = qEnvironmentVariable("PGPORT");
      if (host.isEmpty() && port.isEmpty())
        return false;
      const QString fileHost = text(ini, QStringLiteral("sql/hostname"));
      const QString filePort = text(ini, QStringLiteral("sql/port"));
      const bool sameHost = host.isEmpty() || host == fileHost;
      const bool samePort = port.isEmpty() || port == (filePort.isEmpty() ? DefaultPort : filePort);
      if (sameHost && samePort)
        return false;
      bool portOk = false;
      const int portNumber = port.toInt(&portOk);
      const bool usable =
        !hasControlCharacters(host) && (port.isEmpty() || (portOk && portNumber > 0 && portNumber < 65536));
      const bool defaults = fileHost.isEmpty() && (filePort.isEmpty() || filePort == DefaultPort);
      if (!defaults || !usable)
      {
        Torvik::Trace::warning("configureDatabase # The configuration file names the database host '%s' and port "
                               "'%s', PGHOST and PGPORT name '%s' and '%s'; the file is left as it is and the server "
                               "uses its values",
                               fileHost.toUtf8().constData(), filePort.toUtf8().constData(), host.toUtf8().constData(),
                               port.toUtf8().constData());
        return false;
      }
      bool changed = false;
      if (!host.isEmpty())
      {
        Torvik::Trace::info("Setting database host to '%s'", host.toUtf8().constData());
        ini.setValue(QStringLiteral("sql/hostname"), host);
        changed = true;
      }
      if (!port.isEmpty() && port != filePort)
      {
        Torvik::Trace::info("Setting database port to '%s'", port.toUtf8().constData());
        ini.setValue(QStringLiteral("sql/port"), portNumber);
        changed = true;
      }
      return changed;
    }

    /// The public port that ZORV_PORT names (the variable scripts/run.sh
    /// reads too); none when it is not set. A value that is no port fails.
    std::optional<int> portFromEnvironment()
    {
      const QString wanted = qEnvironmentVariable("ZORV_PORT");
      if (wanted.isEmpty())
        return std::nullopt;
      bool ok = false;
      const int port = wanted.toInt(&ok);
      if (!ok || port <= 0 || port >= 65536)
        failSetup(QStringLiteral("ZORV_PORT '%1' is not a port number").arg(wanted));
      return port;
    }

    /// Moves the public port and the external URL to `port`, so that a new
    /// file serves where the operator asked.
    void setPublicPort(Torvik::IniFile& ini, int port)
    {
      ini.setValue(QStringLiteral("system/port"), port);
      QUrl external(text(ini, QStringLiteral("system/external-url")));
      if (external.isValid() && !external.host().isEmpty())
      {
        external.setPort(port);
        ini.setValue(QStringLiteral("system/external-url"), external.toString());
      }
      Torvik::Trace::info("Setting the public port to %d (ZORV_PORT)", port);
    }

    /// The folder "web-client" beside the configuration file, holding the
    /// placeholder page shipped beside the example (the page that
    /// scripts/run.sh puts into its folder), so that the proxy serves the
    /// sign-in gateway, the websockets and the pages of the account mails'
    /// links. A folder that holds files already is used as it is. The page
    /// is public (the proxy hands it to anyone), so it keeps the mode 0644
    /// of its source; the folder is owner-only like the others.
    QString placeholderWebClient(const QString& example, const QString& folder)
    {
      const QString target = folder + QStringLiteral("/web-client");
      if (!QDir().mkpath(target) ||
          !QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        failSetup(QStringLiteral("Failed to create path ") + target);
      if (!QDir(target).isEmpty())
        return target;
      const QString page = QFileInfo(example).absolutePath() + QStringLiteral("/web-client/index.html");
      const QString copy = target + QStringLiteral("/index.html");
      if (!QFile::copy(page, copy) || !QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                     QFileDevice::ReadGroup | QFileDevice::ReadOther))
        failSetup(QStringLiteral("Failed to copy the placeholder web client ") + page + QStringLiteral(" to ") + copy);
      return target;
    }
  } // namespace

  QString exampleConfigFile()
  {
    const QString base =
      QFileInfo(QFileInfo(Torvik::PlatformUtils::libraryFilePath()).absolutePath() + QStringLiteral("/.."))
        .absoluteFilePath();
    for (const QString& folder : {QStringLiteral("/Examples/"), QStringLiteral("/Documentation/examples/")})
    {
      const QString candidate = QDir::cleanPath(base + folder + ExampleName);
      if (QFileInfo(candidate).isFile())
        return candidate;
    }
    failSetup(QStringLiteral("Failed to find ") + ExampleName);
  }

  void createTemplateConfigFile(const QString& configPath)
  {
    // Checked first: a refused value leaves no file behind.
    const std::optional<int> port = portFromEnvironment();
    const QString folder = QFileInfo(configPath).absolutePath();
    if (!QDir().mkpath(folder))
      failSetup(QStringLiteral("Failed to create path ") + folder);
    const QString example = exampleConfigFile();
    if (!QFile::copy(example, configPath))
      failSetup(QStringLiteral("Failed to create config file ") + configPath);
    // The server's folders under the configuration file's folder, and a
    // session secret of this installation, so that the server runs on the
    // copy as it is. The secret makes the file owner-only before it is written.
    Torvik::IniFile ini;
    if (!ini.parseFile(configPath))
      failSetup(QStringLiteral("Failed to parse ") + configPath);
    const std::pair<const char*, const char*> folders[] = {
      {"system/root", "root"},     {"system/asset-directory", "assets"}, {"system/mipmap-cache-directory", "mipmaps"},
      {"system/log-path", "logs"}, {"backup/root", "backups"},
    };
    for (const auto& [key, name] : folders)
    {
      if (text(ini, QLatin1String(key)).isEmpty())
        ini.setValue(QLatin1String(key), folder + QLatin1Char('/') + QLatin1String(name));
    }
    if (text(ini, QStringLiteral("reverse-proxy/web-client-path")).isEmpty())
      ini.setValue(QStringLiteral("reverse-proxy/web-client-path"), placeholderWebClient(example, folder));
    if (port)
      setPublicPort(ini, *port);
    if (text(ini, QStringLiteral("reverse-proxy/session-secret")).isEmpty())
      ini.setValue(QStringLiteral("reverse-proxy/session-secret"),
                   QString::fromLatin1(Tandel::AuthHandler::createRandomData(QByteArray(), 32).toHex()));
    if (!QFile::setPermissions(configPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        !ini.writeToFile(configPath))
      failSetup(QStringLiteral("Failed to create config file ") + configPath);
    Torvik::Trace::info("Created a new template config file %s", configPath.toUtf8().constData());
  }

  void configureDatabase(const QString& configPath)
  {
    Torvik::Trace::info("Configuring database settings in %s", configPath.toUtf8().constData());
    Torvik::IniFile ini;
    if (!ini.parseFile(configPath))
      failSetup(QStringLiteral("Failed to parse ") + configPath);

    bool changed = false;
    if (text(ini, QStringLiteral("sql/databasename")).isEmpty())
    {
      Torvik::Trace::info("Setting database name to '%s'", DefaultName.toUtf8().constData());
      ini.setValue(QStringLiteral("sql/databasename"), DefaultName);
      changed = true;
    }
    if (text(ini, QStringLiteral("sql/username")).isEmpty())
    {
      Torvik::Trace::info("Setting database username to '%s'", DefaultName.toUtf8().constData());
      ini.setValue(QStringLiteral("sql/username"), DefaultName);
      changed = true;
    }
    if (text(ini, QStringLiteral("sql/password")).isEmpty())
    {
      Torvik::Trace::info("Generating a new database password");
      ini.setValue(QStringLiteral("sql/password"), generatedPassword());
      changed = true;
    }
    changed = takeServerFromEnvironment(ini) || changed;
    if (changed)
    {
      // The file now holds the role's password: owner-only before the new
      // content reaches it (a replaced file keeps the mode it had, and the
      // example's copy is readable by everyone).
      if (!QFile::setPermissions(configPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
          !ini.writeToFile(configPath))
        failSetup(QStringLiteral("Failed to save changes to ") + configPath);
    }
    else
    {
      Torvik::Trace::info("Configuration file already had sql section configured");
    }

    QString libraryFolder = text(ini, QStringLiteral("sql/postgresql-path"));
    if (!ini.value(QStringLiteral("sql/postgresql-path")).isValid())
      libraryFolder = text(ini, QStringLiteral("tessary-connect-sql/postgresql-path"));
    (void)Tandel::PsqlConnection::addPostgreSQLLibraryToPath(libraryFolder);

    setUpDatabase(text(ini, QStringLiteral("sql/username")), text(ini, QStringLiteral("sql/databasename")),
                  text(ini, QStringLiteral("sql/password")));
    Torvik::Trace::info("Database configuration done");
  }
} // namespace TessaryConnect
