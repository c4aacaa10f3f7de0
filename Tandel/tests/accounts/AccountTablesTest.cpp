// AccountTablesTest.cpp - the account, token, permission and audit tables as
// the migrations make them, on PostgreSQL and on the SQLite user database:
// the built-in rows, ids from 1000, the constraints and their error texts,
// times in one UTC form whatever the zones, and a user row read back.
#include "support/AccountDbTestSupport.hpp"

#include <Tandel/accounts/CheckedSql.hpp>
#include <Tandel/accounts/User.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

using namespace Tandel;
using TandelTest::AccountDb;
using TandelTest::AccountStore;

namespace
{
  /// Sets the process's time zone and puts the old one back.
  class ProcessTimeZone
  {
  public:
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the environment changes.
    explicit ProcessTimeZone(const char* zone)
    {
      // getenv gives null when TZ is not set. old_ then stays empty, and the destructor removes
      // the variable instead of setting it to an empty text.
      if (const char* old = std::getenv("TZ"))
        old_ = old;
      // The last argument makes setenv replace a value that is already there; with 0 an existing
      // TZ would win and the test would run in the wrong zone.
      setenv("TZ", zone, 1);
      // The C library keeps the zone it has worked out, so it must be told to read TZ again after
      // each change.
      tzset();
    }
    // Runs on every way out of the scope, also when a failed ASSERT returns early, so later tests
    // in the same process do not inherit the zone.
    ~ProcessTimeZone()
    {
      if (old_)
        setenv("TZ", old_->c_str(), 1);
      else
        unsetenv("TZ");
      tzset();
    }
    // A copy would restore the old zone a second time, possibly after another change of TZ.
    ProcessTimeZone(const ProcessTimeZone&) = delete;
    ProcessTimeZone& operator=(const ProcessTimeZone&) = delete;

  private:
    // Without a value TZ was not set at construction, which is not the same as TZ set to an empty
    // text.
    std::optional<std::string> old_;
  };

  // Shared by TimesCompareInUtc and ReadUserRow, so both hand readUserRow the same columns in the
  // same order. The one placeholder is the user's id.
  constexpr char SelectUser[] =
    "SELECT id, full_name, email, password_hash, admin, blocked, need_email_confirmation, approved, created, "
    "last_login, password_history, password_timestamp FROM users WHERE id = ?";
} // namespace

// Each test runs once for every store named in the instantiation at the end. GoogleTest builds a
// new fixture for each run, so the ids start again at 1000 and no test sees the rows of another.
class AccountTables : public ::testing::TestWithParam<AccountStore>
{
protected:
  // A fatal failure here skips the test body, and the captured log is printed to show why the
  // database did not open.
  void SetUp() override { ASSERT_TRUE(db.open()) << log.texts().join('\n').toStdString(); }

  // Declared before db, so it is constructed first and destroyed last and is there for messages
  // from opening and closing the database.
  TandelTest::LogCapture log;
  AccountDb db{GetParam()};
};

// The system user, the guest and "All Users" exist; new users and groups get
// ids from 1000 and the default flags.
TEST_P(AccountTables, BuiltInRowsAndIds)
{
  // One statement and the text that exec must give back for it; name only labels a failure.
  struct Row
  {
    const char* name;
    const char* sql;
    const char* result;
  };
  // The order matters. The count of 2 users holds only before the inserts, the inserts fix the ids
  // 1000 and 1001, and the last rows look at the user and the group just made.
  const Row before[] = {
    {"system user", "SELECT count(*) FROM users WHERE id = 1 AND full_name = 'System' AND admin AND approved", "1"},
    {"guest", "SELECT count(*) FROM users WHERE id = 100 AND full_name = 'Guest' AND NOT admin AND approved", "1"},
    {"all users", "SELECT description FROM groups WHERE id = 1 AND name = 'All Users'", "All users on this server."},
    {"guest membership", "SELECT count(*) FROM group_users WHERE user_id = 100 AND group_id = 1", "1"},
    {"no other user", "SELECT count(*) FROM users", "2"},
    {"first user id", "INSERT INTO users (full_name, email) VALUES ('Ann', 'ann@example.com') RETURNING id", "1000"},
    {"second user id", "INSERT INTO users (full_name, email) VALUES ('Bob', 'bob@example.com') RETURNING id", "1001"},
    {"first group id", "INSERT INTO groups (name) VALUES ('Staff') RETURNING id", "1000"},
    {"default flags",
     "SELECT count(*) FROM users WHERE id = 1000 AND approved AND NOT admin AND NOT blocked AND NOT "
     "need_email_confirmation AND NOT archived AND password_hash IS NULL AND last_login IS NULL AND "
     "password_history IS NULL AND password_timestamp IS NULL AND created IS NOT NULL",
     "1"},
    {"group description", "SELECT description FROM groups WHERE id = 1000", ""},
  };
  for (const Row& row : before)
  {
    SCOPED_TRACE(row.name);
    // QString compares null and empty as equal, so an expected "" is met by either.
    EXPECT_EQ(db.exec(QString::fromLatin1(row.sql)), QString::fromLatin1(row.result));
  }
  // The id of a new row is read back as the insert id.
  const int inserted = db.onThread([&] {
    // Qt allows a database connection to be used only on the thread that made it, hence the detour
    // through onThread.
    QSqlQuery query(db.connection()->db());
    // There is no RETURNING clause here, so the id can come only from what the driver reports as
    // the last insert.
    query.prepare(QStringLiteral("INSERT INTO users (full_name, email) VALUES (?, ?)"));
    query.addBindValue(QStringLiteral("Cy"));
    query.addBindValue(QStringLiteral("cy@example.com"));
    // A failed insert gives -1, which can't be taken for the expected id.
    return query.exec() ? query.lastInsertId().toInt() : -1;
  });
  // Ann and Bob took 1000 and 1001 in the table above, so the third user gets 1002.
  EXPECT_EQ(inserted, 1002);
}

// Each constraint refuses with an error text that names it as the account
// code expects; rows that may lack a user are accepted.
TEST_P(AccountTables, Constraints)
{
  // These rows are what the table below collides with. The first user and the first group both get
  // id 1000, and the later statements rely on that.
  ASSERT_EQ(db.exec("INSERT INTO users (full_name, email) VALUES ('Ann', 'ann@example.com')"), QString());
  ASSERT_EQ(db.exec("INSERT INTO groups (name) VALUES ('Staff')"), QString());
  ASSERT_EQ(db.exec("INSERT INTO group_users (user_id, group_id) VALUES (1000, 1000)"), QString());
  ASSERT_EQ(
    db.exec("INSERT INTO user_permissions (user_id, server_index_node_id, permission) VALUES (1000, 'g', 'Edit')"),
    QString());
  ASSERT_EQ(
    db.exec("INSERT INTO group_permissions (group_id, server_index_node_id, permission) VALUES (1, 'g', 'View')"),
    QString());
  ASSERT_EQ(db.exec("INSERT INTO access_tokens (token_hash, user_id) VALUES ('h', 1000)"), QString());
  struct Row
  {
    const char* name;
    const char* sql;
    /// Found in the error text in any letter case; empty: no error.
    const char* error;
  };
  // Most refused rows repeat a row from above. The second permission entries differ from the first
  // in the permission alone, so a user or group has one entry for a node whatever it permits. The
  // second token row names user 1 instead of 1000, so only the hash clashes. The user entry for
  // node 'h' shows that another node is no clash.
  const Row rows[] = {
    {"second address", "INSERT INTO users (full_name, email) VALUES ('Other', 'ann@example.com')", "email"},
    {"second group name", "INSERT INTO groups (name) VALUES ('Staff')", "name"},
    {"second membership", "INSERT INTO group_users (user_id, group_id) VALUES (1000, 1000)", "unique"},
    {"second user entry of a node",
     "INSERT INTO user_permissions (user_id, server_index_node_id, permission) VALUES (1000, 'g', 'View')", "unique"},
    {"second group entry of a node",
     "INSERT INTO group_permissions (group_id, server_index_node_id, permission) VALUES (1, 'g', 'Edit')", "unique"},
    {"second token row", "INSERT INTO access_tokens (token_hash, user_id) VALUES ('h', 1)", "unique"},
    {"membership without user", "INSERT INTO group_users (group_id) VALUES (1)", "user_id"},
    {"token without user", "INSERT INTO access_tokens (token_hash) VALUES ('x')", "user_id"},
    {"reset token without user", "INSERT INTO password_reset_tokens (reset_token) VALUES ('x')", "user_id"},
    {"confirmation without user", "INSERT INTO email_confirm_tokens (confirm_token, email) VALUES ('x', 'a@b')",
     "user_id"},
    {"permission without user", "INSERT INTO user_permissions (server_index_node_id, permission) VALUES ('g', 'View')",
     "user_id"},
    {"other node of the same user",
     "INSERT INTO user_permissions (user_id, server_index_node_id, permission) VALUES (1000, 'h', 'View')", ""},
    {"audit row without user", "INSERT INTO audit_logs (target_type, action) VALUES ('user', 'Login failed')", ""},
    {"reset token", "INSERT INTO password_reset_tokens (reset_token, user_id) VALUES ('r', 1000)", ""},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const QString result = db.exec(QString::fromLatin1(row.sql));
    // Accepted statements need their own branch, because contains() with an empty text is true for
    // every string and would let an error pass.
    if (*row.error == '\0')
      EXPECT_EQ(result, QString());
    else
    {
      // exec reports a failure as text with this prefix instead of throwing, so a refused
      // statement still gives a string to search.
      EXPECT_TRUE(result.startsWith(QLatin1String("ERROR: "))) << result.toStdString();
      // The databases word their messages differently, for example "UNIQUE" in SQLite and "unique"
      // in PostgreSQL, so letter case is ignored.
      EXPECT_TRUE(result.contains(QLatin1String(row.error), Qt::CaseInsensitive)) << result.toStdString();
    }
  }
}

// Times the database sets and times the server binds compare in one UTC
// form, with the process and the database in zones far from UTC.
TEST_P(AccountTables, TimesCompareInUtc)
{
  // Kiritimati is 14 hours ahead of UTC and Adak 9 or 10 behind it, so a local time taken for UTC
  // on either side misses by many hours. Declared before the database, the zone is put back only
  // after that database is gone.
  const ProcessTimeZone zone("Pacific/Kiritimati");
  // Without the zone's data the process would fall back to UTC, and the comparisons below would
  // pass without proving anything.
  ASSERT_NE(QDateTime::currentDateTime().offsetFromUtc(), 0);
  // The fixture's database is already open by now, so a second one is made whose zone can be set
  // before it opens.
  AccountDb zoned(GetParam());
  zoned.setDatabaseTimeZone(QStringLiteral("America/Adak"));
  ASSERT_TRUE(zoned.open());

  // A second of slack on each side keeps the window valid when the stored time is rounded or the
  // clocks differ slightly.
  const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
  ASSERT_EQ(zoned.exec("INSERT INTO users (full_name, email) VALUES ('Ann', 'ann@example.com') RETURNING id"),
            QStringLiteral("1000"));
  ASSERT_EQ(zoned.exec("INSERT INTO email_confirm_tokens (confirm_token, user_id, email) VALUES ('c', 1000, 'a@b')"),
            QString());
  const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
  struct Row
  {
    const char* name;
    const char* sql;
    QDateTime bound;
    const char* count;
  };
  // The two rows an hour outside the window catch a zone mistake. A creation time stored as
  // Kiritimati's local time would lie 14 hours too late and be counted by "not an hour later"; one
  // stored in Adak's time would be counted by "not an hour earlier". The token rows compare in the
  // same way with bounds of 86400 seconds, one day, and one second.
  const Row rows[] = {
    {"created after the time before", "SELECT count(*) FROM users WHERE id = 1000 AND created >= ?", before, "1"},
    {"created before the time after", "SELECT count(*) FROM users WHERE id = 1000 AND created <= ?", after, "1"},
    {"not an hour later", "SELECT count(*) FROM users WHERE id = 1000 AND created >= ?", after.addSecs(3600), "0"},
    {"not an hour earlier", "SELECT count(*) FROM users WHERE id = 1000 AND created <= ?", before.addSecs(-3600), "0"},
    {"token younger than a day", "SELECT count(*) FROM email_confirm_tokens WHERE created >= ?", after.addSecs(-86400),
     "1"},
    {"token not younger than a second", "SELECT count(*) FROM email_confirm_tokens WHERE created >= ?",
     after.addSecs(1), "0"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zoned.exec(QString::fromLatin1(row.sql), {row.bound}), QString::fromLatin1(row.count));
  }

  // Two seconds before midnight at the end of June, so a shift by 14 hours would change the day
  // and the month as well. The 250 milliseconds show that fractions survive the round trip.
  const QDateTime login = QDateTime(QDate(2024, 6, 30), QTime(23, 59, 58, 250), Qt::UTC);
  ASSERT_EQ(zoned.exec("UPDATE users SET last_login = ? WHERE id = 1000", {login}), QString());
  const User user = zoned.onThread([&] {
    QSqlQuery query(zoned.connection()->db());
    query.prepare(QString::fromLatin1(SelectUser));
    query.addBindValue(1000);
    User read;
    // The query must stand on a row before readUserRow uses it. If there is none, the default User
    // comes back and the comparison of the login time fails.
    if (query.exec() && query.next())
      readUserRow(read, query);
    return read;
  });
  // QDateTime compares instants, so equal times may still be in different zones; the time spec is
  // therefore checked on its own.
  EXPECT_EQ(user.lastLogin, login);
  EXPECT_EQ(user.lastLogin.timeSpec(), Qt::UTC);
  EXPECT_EQ(user.created.timeSpec(), Qt::UTC);
  EXPECT_GE(user.created, before);
  EXPECT_LE(user.created, after);
}

// A full user row reads back into every member; NULL columns read as empty.
TEST_P(AccountTables, ReadUserRow)
{
  const QDateTime timestamp = QDateTime(QDate(2024, 2, 29), QTime(10, 11, 12, 345), Qt::UTC);
  // The four flags are each the opposite of the column's default, so a flag that was not stored
  // would show. The password history is a list put into one bound text by formatSqlTextArray.
  ASSERT_EQ(
    db.exec("INSERT INTO users (full_name, email, password_hash, admin, blocked, need_email_confirmation, "
            "approved, last_login, password_history, password_timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {QStringLiteral("Ann Example"), QStringLiteral("ann@example.com"),
             QStringLiteral("bcrypt:$2a$04$abc:$2a$04$abcdef"), true, true, true, false, timestamp,
             formatSqlTextArray({QStringLiteral("bcrypt:a:b"), QStringLiteral("bcrypt:c:d")}), timestamp.addSecs(60)}),
    QString());
  // Reads one user on the database thread. An id without a row gives a User in which only the
  // group set beforehand is filled.
  const auto read = [&](int id) {
    return db.onThread([&] {
      QSqlQuery query(db.connection()->db());
      query.prepare(QString::fromLatin1(SelectUser));
      query.addBindValue(id);
      User user;
      // SelectUser has no group column; this entry is put in first to show that readUserRow leaves
      // the groups alone.
      user.groups = {Group{7, QStringLiteral("kept"), QString()}};
      if (query.exec() && query.next())
        readUserRow(user, query);
      return user;
    });
  };
  const User ann = read(1000);
  EXPECT_EQ(ann.id, 1000);
  EXPECT_EQ(ann.fullName, QStringLiteral("Ann Example"));
  EXPECT_EQ(ann.email, QStringLiteral("ann@example.com"));
  // The stored text splits at its colons: "bcrypt", then "$2a$04$abc" as salt and "$2a$04$abcdef"
  // as hash.
  EXPECT_EQ(ann.passwordHash.scheme(), QByteArray("bcrypt"));
  EXPECT_EQ(ann.passwordHash.salt(), QByteArray("$2a$04$abc"));
  EXPECT_EQ(ann.passwordHash.hash(), QByteArray("$2a$04$abcdef"));
  EXPECT_TRUE(ann.admin);
  EXPECT_TRUE(ann.blocked);
  EXPECT_TRUE(ann.needEmailConfirmation);
  EXPECT_FALSE(ann.approved);
  EXPECT_EQ(ann.lastLogin, timestamp);
  EXPECT_EQ(ann.passwordHistory, QStringList({"bcrypt:a:b", "bcrypt:c:d"}));
  EXPECT_EQ(ann.passwordTimestamp, timestamp.addSecs(60));
  EXPECT_EQ(ann.groups.size(), 1);

  const User guest = read(100);
  // The name proves that the guest's row was found. Without it the checks for empty members could
  // also pass on a User that was never filled.
  EXPECT_EQ(guest.fullName, QStringLiteral("Guest"));
  EXPECT_TRUE(guest.email.isEmpty());
  EXPECT_TRUE(guest.passwordHash.isEmpty());
  EXPECT_TRUE(guest.passwordHash.scheme().isEmpty());
  EXPECT_TRUE(guest.approved);
  EXPECT_FALSE(guest.lastLogin.isValid());
  EXPECT_TRUE(guest.passwordHistory.isEmpty());
  EXPECT_FALSE(guest.passwordTimestamp.isValid());
  EXPECT_TRUE(guest.created.isValid());
}

// Checked execution: a good statement passes silently; a failing one logs
// the caller's place and the statement with its placeholders, never the
// bound value, and the throwing form turns it into "SQL query failed".
TEST_P(AccountTables, CheckedExecution)
{
  // Each member starts as the opposite of what is expected, so a step that did not run can't pass.
  // The values are collected on the database thread and checked on the test's thread.
  struct Outcome
  {
    bool good = false;
    bool bad = true;
    std::string thrown;
    bool duplicate = true;
  };
  const Outcome outcome = db.onThread([&] {
    Outcome result;
    QSqlQuery good(db.connection()->db());
    good.prepare(QStringLiteral("SELECT count(*) FROM users WHERE full_name = ?"));
    good.addBindValue(QStringLiteral("s3cret-value"));
    // printSqlErrors runs only if execSql returned true, and both must report success. Neither may
    // log an error, since the count further down has no room for one.
    result.good = execSql(good, "Good.cpp", 11, "goodStep") && printSqlErrors(good, "Good.cpp", 12, "goodStep");
    QSqlQuery bad(db.connection()->db());
    // The result of prepare is ignored, so the failure has to come out through execSql whether the
    // driver notices the missing table while preparing or while executing.
    bad.prepare(QStringLiteral("SELECT nothing FROM missing_table WHERE x = ?"));
    bad.addBindValue(QStringLiteral("s3cret-value"));
    result.bad = execSql(bad, "Bad.cpp", 42, "badStep");
    try
    {
      // The same failed query is run again under another place, which gives the second logged
      // error as well as the exception.
      execSqlOrThrow(bad, "Bad.cpp", 43, "throwingStep");
    }
    catch (const std::runtime_error& error)
    {
      result.thrown = error.what();
    }
    // A constraint error whose detail would repeat the key's value.
    for (const int line : {50, 51})
    {
      QSqlQuery token(db.connection()->db());
      token.prepare(QStringLiteral("INSERT INTO access_tokens (token_hash, user_id) VALUES (?, 1)"));
      token.addBindValue(QStringLiteral("s3cret-value-hash"));
      result.duplicate = execSql(token, "Token.cpp", line, "tokenStep");
    }
    return result;
  });
  EXPECT_TRUE(outcome.good);
  EXPECT_FALSE(outcome.bad);
  EXPECT_EQ(outcome.thrown, "SQL query failed");
  EXPECT_FALSE(outcome.duplicate);
  const QStringList errors = log.texts(Torvik::Trace::ERROR);
  // One error each comes from Bad.cpp 42, Bad.cpp 43 and Token.cpp 51. The check is fatal because
  // the lines below index the list.
  ASSERT_EQ(errors.size(), 3) << errors.join('\n').toStdString();
  EXPECT_TRUE(errors[0].startsWith(QLatin1String(
    "Bad.cpp:42 [badStep] # Failed to execute SQL query 'SELECT nothing FROM missing_table WHERE x = ?': ")))
    << errors[0].toStdString();
  EXPECT_TRUE(errors[1].startsWith(QLatin1String("Bad.cpp:43 [throwingStep] # Failed to execute SQL query '")))
    << errors[1].toStdString();
  EXPECT_TRUE(errors[0].contains(QLatin1String("missing_table"), Qt::CaseInsensitive));
  EXPECT_TRUE(errors[2].startsWith(QLatin1String("Token.cpp:51 [tokenStep] # Failed to execute SQL query 'INSERT INTO "
                                                 "access_tokens (token_hash, user_id) VALUES (?, 1)': ")))
    << errors[2].toStdString();
  // The statement itself does not contain this word, so it must come from the database's own
  // message.
  EXPECT_TRUE(errors[2].contains(QLatin1String("unique"), Qt::CaseInsensitive)) << errors[2].toStdString();
  // The token's value begins with the same text as the other bound values, so this one search
  // covers all three queries.
  EXPECT_FALSE(log.contains(QStringLiteral("s3cret-value"))) << log.texts().join(QLatin1Char('\n')).toStdString();
}

// The store's name becomes the suffix of the test name, so a failure shows which database it
// happened on.
INSTANTIATE_TEST_SUITE_P(Stores, AccountTables, ::testing::Values(AccountStore::Postgres, AccountStore::Sqlite),
                         [](const auto& info) { return std::string(TandelTest::accountStoreName(info.param)); });
