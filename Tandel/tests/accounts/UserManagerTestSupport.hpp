// UserManagerTestSupport.hpp - the fixture of the user manager tests: an
// engine server on either store, the recorders of its events and home-folder
// steps, and the small readers the tests share.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserFolderTree.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <Async/Future.hpp>
#include <Async/ScopeGuard.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <typeinfo>

using namespace Tandel;
using namespace TandelTest;

namespace UserManagerTesting
{
  /// Every raise of the six events, as one line each, in the order raised.
  class EventRecorder
  {
  public:
    explicit EventRecorder(UserManager& users)
    {
      users.onUserCreated.addListener(
        m_owner, [this](const User& user) { add(QStringLiteral("user created %1").arg(user.id)); });
      users.onUserUpdated.addListener(m_owner, [this](const User& user, bool forced) {
        add(QStringLiteral("user updated %1%2").arg(user.id).arg(forced ? " forced" : ""));
      });
      users.onUserDeleted.addListener(m_owner, [this](int id) { add(QStringLiteral("user deleted %1").arg(id)); });
      users.onGroupCreated.addListener(
        m_owner, [this](const Group& group) { add(QStringLiteral("group created %1").arg(group.id)); });
      users.onGroupUpdated.addListener(
        m_owner, [this](const Group& group) { add(QStringLiteral("group updated %1").arg(group.id)); });
      users.onGroupDeleted.addListener(m_owner, [this](int id) { add(QStringLiteral("group deleted %1").arg(id)); });
    }

    /// The lines recorded since the last call.
    QStringList take()
    {
      std::lock_guard lock(m_mutex);
      return std::exchange(m_lines, {});
    }

  private:
    void add(const QString& line)
    {
      std::lock_guard lock(m_mutex);
      m_lines << line;
    }

    std::shared_ptr<int> m_owner = std::make_shared<int>(0);
    std::mutex m_mutex;
    QStringList m_lines;
  };

  /// The home-folder steps, recorded; a step off the main thread is recorded
  /// as such so that the test fails.
  class FolderRecorder : public UserFolderTree
  {
  public:
    bool hasHomeFolder(int32_t userId) override { return homes.contains(userId); }
    void createHomeFolder(const User& user) override
    {
      homes.insert(user.id);
      add(QStringLiteral("create %1 %2").arg(user.id).arg(user.fullName));
    }
    void renameHomeFolder(const User& user) override
    {
      add(QStringLiteral("rename %1 %2").arg(user.id).arg(user.fullName));
    }
    void deleteUserContent(int32_t userId) override { add(QStringLiteral("delete content %1").arg(userId)); }

    QStringList take() { return std::exchange(steps, {}); }

    QSet<int32_t> homes;
    QStringList steps;

  private:
    void add(const QString& step)
    {
      const bool main = QThread::currentThread() == QCoreApplication::instance()->thread();
      steps << (main ? step : QStringLiteral("off the main thread: ") + step);
    }
  };

  inline std::string storageParamName(const testing::TestParamInfo<ServerStorage>& info)
  {
    return storageName(info.param);
  }

  /// "<error class>: <message>" of a failed future, "value" for a value.
  template <typename T>
  inline QString outcome(Async::Future<T>& future)
  {
    if (!future.isReady())
      return QStringLiteral("not ready");
    if (future.hasValue())
      return QStringLiteral("value");
    const Async::ExceptionWrapper& error = future.result().exception();
    QString kind = QStringLiteral("other");
    if (error.template get_exception<NotFoundError>())
      kind = QStringLiteral("NotFoundError");
    else if (error.template get_exception<MissingFieldError>())
      kind = QStringLiteral("MissingFieldError");
    else if (error.template get_exception<DuplicateError>())
      kind = QStringLiteral("DuplicateError");
    else if (error.template get_exception<PermissionDeniedError>())
      kind = QStringLiteral("PermissionDeniedError");
    else if (error.template get_exception<std::invalid_argument>())
      kind = QStringLiteral("invalid_argument");
    else if (error.template get_exception<std::runtime_error>())
      kind = QStringLiteral("runtime_error");
    return kind + QStringLiteral(": ") + QString::fromStdString(error.what());
  }

  inline QString utcText(const QDateTime& time)
  {
    return QLocale::c().toString(time.toUTC(), QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")) + QLatin1Char('Z');
  }

  inline UserFields named(const QString& fullName, const QString& email = QString())
  {
    UserFields fields;
    fields.fullName = fullName;
    if (!email.isEmpty())
      fields.email = email;
    return fields;
  }

  inline ServerDocumentPassword hashOf(const QString& tag)
  {
    ServerDocumentPassword password;
    password.set("s", "a", tag.toLatin1());
    return password;
  }
} // namespace UserManagerTesting

using namespace UserManagerTesting;

class UserManagerTest : public ::testing::TestWithParam<ServerStorage>
{
protected:
  UserManagerTest() : f(GetParam())
  {
    f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                        QStringLiteral(";wideshare:server"));
  }

  /// Starts the server (again, on the same storage) with the folder tree
  /// ready, and attaches the recorders to its user manager.
  void start()
  {
    if (f.server)
    {
      auto flushed = f.server->whenStorageFlushed();
      ASSERT_TRUE(f.settle(flushed));
    }
    events.reset();
    f.server.reset();
    ASSERT_TRUE(f.start()) << log.texts().join('\n').toStdString();
    ASSERT_NE(f.server->serverIndex(), nullptr);
    auto ready = f.server->serverIndex()->whenReady();
    ASSERT_TRUE(f.settle(ready));
    ASSERT_NE(f.server->userManager(), nullptr);
    events = std::make_unique<EventRecorder>(users());
    users().setFolderTree(folders);
  }

  void SetUp() override { start(); }

  UserManager& users() const { return *f.server->userManager(); }

  template <typename T>
  T await(Async::Future<T> future)
  {
    EXPECT_TRUE(f.settle(future));
    if (!future.hasValue())
    {
      ADD_FAILURE() << outcome(future).toStdString();
      return T();
    }
    return std::move(future).value();
  }

  template <typename T>
  QString failure(Async::Future<T> future)
  {
    EXPECT_TRUE(f.settle(future));
    return outcome(future);
  }

  /// Runs one statement on the manager's own connection (its session, so on
  /// PostgreSQL in its schema); the first column of the first row, "" without
  /// a row, or "ERROR: " and the error.
  QString sql(const QString& text, const QVariantList& values = {})
  {
    SqlConnection* connection = users().sql();
    auto done = Async::via(connection, [connection, text, values] {
      QSqlQuery query(connection->db());
      // Statements without values run unprepared (PostgreSQL prepares no DDL).
      bool ran = false;
      if (values.isEmpty())
      {
        ran = query.exec(text);
      }
      else if (query.prepare(text))
      {
        for (int i = 0; i < values.size(); ++i)
          query.bindValue(i, values[i]);
        ran = query.exec();
      }
      if (!ran)
        return QStringLiteral("ERROR: ") + query.lastError().text();
      return query.next() ? query.value(0).toString() : QString();
    });
    return std::move(done).get(std::chrono::seconds(60));
  }

  bool onPostgres() const { return GetParam() == ServerStorage::Postgres; }

  /// A trigger that refuses every INSERT, UPDATE or DELETE of `table`.
  void refuseWrites(const QString& table)
  {
    if (onPostgres())
    {
      ASSERT_EQ(sql(QStringLiteral("CREATE OR REPLACE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS "
                                   "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$")),
                QString());
      ASSERT_EQ(sql(QStringLiteral("CREATE TRIGGER refuse_%1 BEFORE INSERT OR UPDATE OR DELETE ON %1 FOR EACH "
                                   "STATEMENT EXECUTE FUNCTION refuse_write()")
                      .arg(table)),
                QString());
      return;
    }
    for (const char* operation : {"INSERT", "UPDATE", "DELETE"})
      ASSERT_EQ(sql(QStringLiteral("CREATE TRIGGER refuse_%1_%2 BEFORE %2 ON %1 BEGIN SELECT RAISE(ABORT, "
                                   "'refused by the test'); END")
                      .arg(table, QLatin1String(operation))),
                QString());
  }

  /// A confirmed user made through the manager; the recorders are emptied.
  User confirmedUser(const QString& fullName, const QString& email)
  {
    User user = await(users().createUser(named(fullName, email)));
    events->take();
    folders->take();
    return user;
  }

  /// A user awaiting confirmation; no event or step is expected for it.
  User unconfirmedUser(const QString& fullName, const QString& email)
  {
    UserFields fields = named(fullName, email);
    fields.needEmailConfirmation = true;
    User user = await(users().createUser(fields));
    EXPECT_EQ(events->take(), QStringList());
    return user;
  }

  QString ref(int id) const { return QString::number(id); }

  LogCapture log;
  ServerFixture f;
  std::unique_ptr<EventRecorder> events;
  std::shared_ptr<FolderRecorder> folders = std::make_shared<FolderRecorder>();
};
