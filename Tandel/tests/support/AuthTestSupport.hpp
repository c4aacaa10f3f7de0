// AuthTestSupport.hpp - a started engine server (file mode or PostgreSQL)
// for the tests of the authentication handler, with the process, and the
// database of the PostgreSQL mode, in time zones far from UTC; users put
// straight into the users table; statements run on the server's database
// thread; and the outcome of a handler future.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

namespace Tandel
{
  class UserManager;
}

namespace TandelTest
{
  /// The process runs in a zone 14 hours ahead of UTC while it lives.
  class FarTimeZone
  {
  public:
    FarTimeZone();
    ~FarTimeZone();

  private:
    std::optional<QByteArray> m_previous;
  };

  /// A user to insert directly.
  struct TestUser
  {
    int32_t id = 0;
    QString email;
    /// Empty: no password.
    QString password;
    bool admin = false;
    bool blocked = false;
    bool needEmailConfirmation = false;
    bool approved = true;
    /// When the password was set; invalid stores NULL.
    QDateTime passwordTimestamp = QDateTime::currentDateTimeUtc();
  };

  /// The failure of a settled future: the exception's class and text.
  struct Failure
  {
    std::string type;
    QString text;
    bool operator==(const Failure& other) const = default;
  };
  std::ostream& operator<<(std::ostream& out, const Failure& failure);

  /// A time column's value as UTC, whichever form the backend returns:
  /// PostgreSQL's zone-less timestamps hold UTC, SQLite's texts end in "Z".
  QDateTime readUtcForTest(const QVariant& value);

  /// The class names the tests compare (most derived first).
  std::string errorClass(const Async::ExceptionWrapper& error);

  class AuthFixture
  {
  public:
    explicit AuthFixture(ServerStorage storage);
    ~AuthFixture();

    /// Starts the server; false with the log's text in `startError` on failure.
    bool start();
    QString startError;

    Tandel::AuthHandler& auth() const;
    Tandel::UserManager& users() const;
    Tandel::SqlConnection& sql() const;
    ServerFixture& server() { return m_server; }

    /// Runs `work` on the database thread and waits for its result. Tasks
    /// posted before (audit rows, the collection) have run by then.
    template <typename F>
    auto onDb(F work) -> decltype(work())
    {
      using R = decltype(work());
      Async::Promise<R> promise;
      auto future = promise.getFuture();
      sql().add([work = std::move(work), promise = std::move(promise)]() mutable { promise.setValue(work()); });
      return std::move(future).get(std::chrono::seconds(60));
    }

    /// The value of a handler future once it settled (the chain ends on the
    /// main thread, whose events run meanwhile).
    template <typename T>
    Async::Try<T> settle(Async::Future<T>&& future)
    {
      if (!m_server.settle(future))
        return Async::Try<T>(Async::ExceptionWrapper(std::runtime_error("future did not settle")));
      return std::move(future).result();
    }
    template <typename T>
    std::optional<Failure> failureOf(Async::Future<T>&& future)
    {
      Async::Try<T> result = settle(std::move(future));
      if (!result.hasException())
        return std::nullopt;
      return Failure{errorClass(result.exception()), QString::fromStdString(result.exception().what())};
    }

    /// Inserts the user; its record as the user manager reads it.
    Tandel::User addUser(const TestUser& user);
    /// A confirmed, approved user with id `id`, e-mail "user<id>@example.com"
    /// and the password "Correct horse 1".
    Tandel::User addPlainUser(int32_t id, bool admin = false);

    /// Runs one statement with bound values on the server's connection; the
    /// rows as lists of values (empty for a statement without result).
    QList<QVariantList> query(const QString& sql, const QVariantList& values = {});
    /// The first column of the first row as an integer (0 when none).
    qint64 scalar(const QString& sql, const QVariantList& values = {});
    /// Moves a time column of the rows matching `where` back by `seconds`, in
    /// the column's own stored form.
    void shiftBack(const QString& table, const QString& column, qint64 seconds, const QString& where,
                   const QVariantList& values);
    /// The actions of the audit rows in insertion order.
    QStringList auditActions();

    /// True for the PostgreSQL mode.
    bool onPostgres() const;

  private:
    FarTimeZone m_zone;
    ServerFixture m_server;
  };
  /// The base of the handler tests: a started server per test on each
  /// storage mode, with helpers for what most tests do.
  class AuthTest : public testing::TestWithParam<ServerStorage>
  {
  protected:
    static const QString& password();
    static const QByteArray& address();

    void SetUp() override;
    void TearDown() override;

    Tandel::AuthHandler& auth() { return fixture->auth(); }
    /// A password sign-in that must succeed.
    Tandel::UserAndPlainToken signIn(const QString& email, Tandel::LoginFlags flags = {});
    /// An API token that must be made, by the owner itself.
    Tandel::PlainUserToken apiToken(const Tandel::User& owner, const QString& description = QStringLiteral("ci"));
    /// Applies one change of the settings to the running server.
    void changeSettings(const std::function<void(Tandel::Settings&)>& change);
    qint64 rowCount(const QString& table, const QString& where = QStringLiteral("1 = 1"),
                    const QVariantList& values = {});

    std::unique_ptr<AuthFixture> fixture;
  };

  std::string storageParamName(const testing::TestParamInfo<ServerStorage>& info);
  Failure denied(const char* text);
} // namespace TandelTest
