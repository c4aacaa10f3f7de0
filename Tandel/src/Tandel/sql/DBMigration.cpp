// Tandel/sql/DBMigration.cpp - one numbered step of a module's database schema.
#include <Tandel/sql/DBMigration.hpp>

#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace Tandel
{
  namespace
  {
    // Removes the comments of one line. `inBlock` carries an open block
    // comment from line to line; quotes never span lines.
    QString cutComments(const QString& line, bool& inBlock)
    {
      QString out;
      // A null `quote` means outside quoted text; otherwise it holds the character that opened it,
      // so a double quote inside single quotes is plain data.
      QChar quote;
      for (int i = 0; i < line.size(); ++i)
      {
        const QChar c = line[i];
        // One character of lookahead. At the end of the line it is a null character, which
        // completes none of the two-character marks below.
        const QChar next = i + 1 < line.size() ? line[i + 1] : QChar();
        if (inBlock)
        {
          if (c == QLatin1Char('*') && next == QLatin1Char('/'))
          {
            inBlock = false;
            ++i;
          }
          continue;
        }
        if (!quote.isNull())
        {
          out += c;
          if (c == quote)
          {
            // A doubled quote stands for one quote inside the text. In 'it''s -- x' both middle
            // quotes are copied and the text stays open, so the dashes are kept as data.
            if (next == quote)
            {
              out += next;
              ++i;
            }
            else
            {
              quote = QChar();
            }
          }
          continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"'))
        {
          quote = c;
          out += c;
        }
        else if (c == QLatin1Char('-') && next == QLatin1Char('-'))
        {
          break;
        }
        else if (c == QLatin1Char('/') && next == QLatin1Char('*'))
        {
          inBlock = true;
          ++i;
        }
        else
        {
          out += c;
        }
      }
      return out;
    }
  } // namespace

  DBMigrationCore::~DBMigrationCore() = default;

  QString DBMigrationCore::versionsTableName() { return QStringLiteral("wideshare_module_versions"); }

  void DBMigrationCore::ensureThatVersionsTableExists(SqlConnection& connection)
  {
    // Runs before each read or write of a version, so the table appears on first use. A failed
    // creation is only logged here; callers notice it through their own statement.
    if (connection.tableExists(versionsTableName()))
      return;
    const QString sql =
      QStringLiteral("CREATE TABLE %1 (\n  table_name text PRIMARY KEY,\n  version integer NOT NULL\n)")
        .arg(versionsTableName());
    QSqlQuery query(connection.db());
    if (!query.exec(sql))
    {
      Torvik::Trace::error("DBMigrations::ensureThatVersionsTableExists # table creation failed: \"%s\" (%s)",
                           query.lastError().text().toUtf8().constData(), sql.toUtf8().constData());
    }
  }

  int DBMigrationCore::getModuleVersion(SqlConnection& connection, const QString& module)
  {
    ensureThatVersionsTableExists(connection);
    QSqlQuery query(connection.db());
    query.prepare(QStringLiteral("SELECT version FROM %1 WHERE table_name = :table_name").arg(versionsTableName()));
    query.bindValue(QStringLiteral(":table_name"), module);
    if (!execSql(query, __FILE__, __LINE__, "getModuleVersion"))
    {
      Torvik::Trace::error("DBMigrationCore::getTableVersion # Failed");
      return 0;
    }
    if (query.next())
      return query.value(0).toInt();
    // Without a row, a table bearing the module's own name yields 1, so
    // `DBMigrationList::validate` starts at step 2 and does not create that table again.
    return connection.tableExists(module) ? 1 : 0;
  }

  // Opens no transaction of its own. Within `DBMigrationList::migrate` it writes in the step's
  // transaction, and a false return makes the whole step roll back.
  bool DBMigrationCore::setModuleVersion(SqlConnection& connection, const QString& module, int version)
  {
    ensureThatVersionsTableExists(connection);
    QSqlQuery select(connection.db());
    select.prepare(QStringLiteral("SELECT version FROM %1 WHERE table_name = :table_name").arg(versionsTableName()));
    select.bindValue(QStringLiteral(":table_name"), module);
    if (!execSql(select, __FILE__, __LINE__, "setModuleVersion"))
    {
      Torvik::Trace::error("DBMigrationCore::setTableVersion # Failed");
      return false;
    }
    // `table_name` is the primary key, so there is at most one row, and a plain INSERT for a
    // module already recorded would fail.
    const bool exists = select.next();
    QSqlQuery write(connection.db());
    if (exists)
      write.prepare(
        QStringLiteral("UPDATE %1 SET version = :version WHERE table_name = :table_name").arg(versionsTableName()));
    else
      write.prepare(
        QStringLiteral("INSERT INTO %1 (table_name,version) VALUES (:table_name,:version)").arg(versionsTableName()));
    // Both statements use the same two placeholder names, so one pair of bindings serves either.
    write.bindValue(QStringLiteral(":table_name"), module);
    write.bindValue(QStringLiteral(":version"), version);
    if (!execSql(write, __FILE__, __LINE__, "setModuleVersion"))
    {
      Torvik::Trace::error("DBMigrationCore::setTableVersion # Failed");
      return false;
    }
    return true;
  }

  // Commands that ran before a failing one are not undone here; that is left to the transaction of
  // the caller.
  bool DBMigrationCore::applyCommands(SqlConnection& connection, const QStringList& commands, const QByteArray&)
  {
    for (const QString& command : commands)
    {
      QSqlQuery query(connection.db());
      query.exec(command);
      if (!printSqlErrors(query, __FILE__, __LINE__, "applyCommands"))
      {
        Torvik::Trace::error("DBMigrationCore::applyCommands # Failed");
        return false;
      }
    }
    return true;
  }

  // A command ends only at a line whose last character, after comments are cut, is a semicolon.
  // "a; b;" on one line is therefore one entry, while the same text on two lines gives two.
  QStringList DBMigrationCore::parseSqlCommands(QIODevice& device)
  {
    QStringList commands;
    QString command;
    bool inBlock = false;
    while (!device.atEnd())
    {
      QString line = QString::fromUtf8(device.readLine());
      // Inside a block comment a line starting with # must still go through `cutComments`, because
      // it may hold the closing mark.
      if (!inBlock && line.trimmed().startsWith(QLatin1Char('#')))
        continue;
      // Trimming after the cut lets the semicolon test work on lines with a trailing comment: "x;
      // -- note" becomes "x;". It also removes the line break that `readLine` keeps.
      const QString rest = cutComments(line, inBlock).simplified();
      if (rest.isEmpty())
        continue;
      // The line break keeps words of neighbouring lines apart; "SELECT a" and "FROM t" would
      // otherwise run together.
      if (!command.isEmpty())
        command += QLatin1Char('\n');
      command += rest;
      if (rest.endsWith(QLatin1Char(';')))
      {
        commands << command;
        command.clear();
      }
    }
    // The last command may lack its semicolon and is still returned.
    if (!command.isEmpty())
      commands << command;
    return commands;
  }

  // `version` is the one the module has after this step, not the one it starts from.
  DBMigration::DBMigration(const QString& module, int version) : m_module(module), m_version(version) {}

  DBMigration::~DBMigration() = default;

  void DBMigration::committed(SqlConnection&) {}

  void DBMigration::rolledBack(SqlConnection&) {}

  DBTrivialMigration::DBTrivialMigration(const QString& module, const QString& file, int version)
    : DBMigration(module, version), m_file(file)
  {
  }

  bool DBTrivialMigration::migrate(SqlConnection& connection)
  {
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("DBTrivialMigration::migrate # Failed to open SQL commands file %s: %s",
                           m_file.toUtf8().constData(), file.errorString().toUtf8().constData());
      return false;
    }
    // A file with nothing but comments gives an empty list, which counts as success, so the
    // version is still recorded.
    return applyCommands(connection, parseSqlCommands(file), moduleName().toUtf8());
  }

  DummyMigration::DummyMigration(const QString& module, int version) : DBMigration(module, version) {}

  // Success without any SQL is enough for the caller to record the version.
  bool DummyMigration::migrate(SqlConnection&) { return true; }
} // namespace Tandel
