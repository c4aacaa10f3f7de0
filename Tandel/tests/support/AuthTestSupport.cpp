// AuthTestSupport.cpp - the started server of the authentication tests.
#include "support/AuthTestSupport.hpp"

#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>

namespace TandelTest
{
  namespace
  {
    /// 14 hours ahead of UTC: local and UTC dates differ for most of the day.
    constexpr char s_processZone[] = "Pacific/Kiritimati";
    /// 10 hours behind UTC, for the sessions of the test database.
    constexpr char s_databaseZone[] = "America/Adak";
  } // namespace

  // The zone changes while the threads of earlier fixtures run, and a Qt
  // thread reads the environment as it starts: a plain setenv may move the
  // environment under that read (a crash). Qt's own calls share one lock
  // with those reads.
  FarTimeZone::FarTimeZone()
  {
    if (qEnvironmentVariableIsSet("TZ"))
      m_previous = qgetenv("TZ");
    qputenv("TZ", s_processZone);
    tzset();
  }

  FarTimeZone::~FarTimeZone()
  {
    if (m_previous)
      qputenv("TZ", *m_previous);
    else
      qunsetenv("TZ");
    tzset();
  }

  std::ostream& operator<<(std::ostream& out, const Failure& failure)
  {
    return out << failure.type << " \"" << failure.text.toStdString() << "\"";
  }

  QDateTime readUtcForTest(const QVariant& value)
  {
    if (value.isNull())
      return {};
    if (value.type() == QVariant::String)
      return QDateTime::fromString(value.toString(), Qt::ISODateWithMs).toUTC();
    QDateTime time = value.toDateTime();
    time.setTimeSpec(Qt::UTC);
    return time;
  }

  std::string errorClass(const Async::ExceptionWrapper& error)
  {
    if (error.get_exception<Tandel::UserBlockedError>())
      return "UserBlockedError";
    if (error.get_exception<Tandel::PasswordExpiredError>())
      return "PasswordExpiredError";
    if (error.get_exception<Tandel::PermissionDeniedError>())
      return "PermissionDeniedError";
    if (error.get_exception<Tandel::NotFoundError>())
      return "NotFoundError";
    if (error.get_exception<Tandel::PasswordComplexityError>())
      return "PasswordComplexityError";
    if (error.get_exception<std::invalid_argument>())
      return "invalid_argument";
    if (error.get_exception<std::logic_error>())
      return "logic_error";
    if (error.get_exception<std::runtime_error>())
      return "runtime_error";
    return "other";
  }

  AuthFixture::AuthFixture(ServerStorage storage) : m_server(storage)
  {
    // The installation's types give the server its folder tree, which user
    // updates (a password reset among them) need.
    m_server.addTableTypes({}, QStringLiteral("wideshare:server"));
    if (storage == ServerStorage::Postgres)
    {
      // Sessions that do not set a zone of their own (the test's edits) run
      // far from UTC; the server's own connection sets UTC.
      const QString result = m_server.database->exec(
        QStringLiteral("ALTER DATABASE %1 SET timezone TO '%2'").arg(m_server.database->name(), s_databaseZone),
        QString());
      EXPECT_FALSE(result.startsWith(QLatin1String("ERROR: "))) << result.toStdString();
    }
  }

  AuthFixture::~AuthFixture() = default;

  bool AuthFixture::start()
  {
    LogCapture log;
    if (m_server.start() && m_server.waitUntil([&] { return m_server.tandel().isReady(); }))
      return true;
    startError = log.texts().join('\n');
    return false;
  }

  Tandel::AuthHandler& AuthFixture::auth() const { return *m_server.tandel().authHandler(); }

  Tandel::UserManager& AuthFixture::users() const { return *m_server.tandel().userManager(); }

  Tandel::SqlConnection& AuthFixture::sql() const { return *m_server.tandel().sqlConnection(); }

  bool AuthFixture::onPostgres() const { return m_server.storage == ServerStorage::Postgres; }

  QList<QVariantList> AuthFixture::query(const QString& text, const QVariantList& values)
  {
    Tandel::SqlConnection* connection = &sql();
    return onDb([connection, text, values] {
      QSqlQuery query(connection->db());
      // PostgreSQL prepares no schema statements: those without values run directly.
      bool ran = false;
      if (values.isEmpty())
      {
        ran = query.exec(text);
      }
      else
      {
        query.prepare(text);
        for (int i = 0; i < values.size(); ++i)
          query.bindValue(i, values[i]);
        ran = query.exec();
      }
      QList<QVariantList> rows;
      if (!ran)
      {
        ADD_FAILURE() << text.toStdString() << ": " << query.lastError().text().toStdString();
        return rows;
      }
      while (query.next())
      {
        QVariantList row;
        for (int i = 0; i < query.record().count(); ++i)
          row << query.value(i);
        rows << row;
      }
      return rows;
    });
  }

  qint64 AuthFixture::scalar(const QString& text, const QVariantList& values)
  {
    const QList<QVariantList> rows = query(text, values);
    return rows.isEmpty() || rows.first().isEmpty() ? 0 : rows.first().first().toLongLong();
  }

  void AuthFixture::shiftBack(const QString& table, const QString& column, qint64 seconds, const QString& where,
                              const QVariantList& values)
  {
    // Each backend moves the stored value itself, keeping its form: what
    // the database wrote stays comparable with what the handler binds.
    const QString moved =
      onPostgres() ? QStringLiteral("%1 - make_interval(secs => %2)").arg(column).arg(seconds)
                   : QStringLiteral("strftime('%Y-%m-%dT%H:%M:%fZ', %1, '-%2 seconds')").arg(column).arg(seconds);
    query(QStringLiteral("UPDATE %1 SET %2 = %3 WHERE %4").arg(table, column, moved, where), values);
  }

  QStringList AuthFixture::auditActions()
  {
    QStringList actions;
    for (const QVariantList& row : query(QStringLiteral("SELECT action FROM audit_logs ORDER BY id")))
      actions << row.first().toString();
    return actions;
  }

  Tandel::User AuthFixture::addUser(const TestUser& user)
  {
    Tandel::ServerDocumentPassword password;
    if (!user.password.isEmpty())
      password.setPassword(user.password);
    const QVariant hash = user.password.isEmpty() ? QVariant(QVariant::String) : QVariant(password.combined());
    const QVariant timestamp =
      user.passwordTimestamp.isValid() ? QVariant(user.passwordTimestamp.toUTC()) : QVariant(QVariant::DateTime);
    query(QStringLiteral("INSERT INTO users (id, full_name, email, password_hash, admin, blocked, "
                         "need_email_confirmation, approved, password_timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          {user.id, QStringLiteral("User %1").arg(user.id), user.email.toLower(), hash, user.admin, user.blocked,
           user.needEmailConfirmation, user.approved, timestamp});
    Tandel::UserManager* manager = &users();
    const int32_t id = user.id;
    return onDb([manager, id] { return manager->findUserSync(id, Tandel::UserManager::IncludeNotConfirmed); });
  }

  Tandel::User AuthFixture::addPlainUser(int32_t id, bool admin)
  {
    TestUser user;
    user.id = id;
    user.email = QStringLiteral("user%1@example.com").arg(id);
    user.password = QStringLiteral("Correct horse 1");
    user.admin = admin;
    return addUser(user);
  }

  const QString& AuthTest::password()
  {
    static const QString s_value = QStringLiteral("Correct horse 1");
    return s_value;
  }

  const QByteArray& AuthTest::address()
  {
    static const QByteArray s_value = "127.0.0.1";
    return s_value;
  }

  void AuthTest::SetUp()
  {
    fixture = std::make_unique<AuthFixture>(GetParam());
    ASSERT_TRUE(fixture->start()) << fixture->startError.toStdString();
  }

  void AuthTest::TearDown() { fixture.reset(); }

  Tandel::UserAndPlainToken AuthTest::signIn(const QString& email, Tandel::LoginFlags flags)
  {
    auto result = fixture->settle(auth().loginWithPassword(email, password(), address(), flags));
    EXPECT_TRUE(result.hasValue()) << (result.hasException() ? result.exception().what() : std::string());
    return result.hasValue() ? result.value() : Tandel::UserAndPlainToken();
  }

  Tandel::PlainUserToken AuthTest::apiToken(const Tandel::User& owner, const QString& description)
  {
    auto result = fixture->settle(auth().createApiToken(description, owner, Tandel::ActingUser(owner, address())));
    EXPECT_TRUE(result.hasValue()) << (result.hasException() ? result.exception().what() : std::string());
    return result.hasValue() ? result.value() : Tandel::PlainUserToken();
  }

  void AuthTest::changeSettings(const std::function<void(Tandel::Settings&)>& change)
  {
    Tandel::Settings settings = fixture->server().tandel().settings();
    change(settings);
    const auto updated = fixture->server().tandel().updateSettings(settings);
    ASSERT_TRUE(updated.has_value()) << updated.error().toStdString();
  }

  qint64 AuthTest::rowCount(const QString& table, const QString& where, const QVariantList& values)
  {
    return fixture->scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE %2").arg(table, where), values);
  }

  std::string storageParamName(const testing::TestParamInfo<ServerStorage>& info) { return storageName(info.param); }

  Failure denied(const char* text) { return {"PermissionDeniedError", QString::fromUtf8(text)}; }
} // namespace TandelTest
