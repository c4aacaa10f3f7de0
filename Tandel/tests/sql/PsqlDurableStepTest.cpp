// PsqlDurableStepTest.cpp - the durable step of the PostgreSQL connection,
// counted in round trips by a small relay between the connection and the
// test run's cluster: one round trip that makes the log durable, none when
// nothing ran since the last one, and always one for a task that made its
// own change after an earlier step; and the step is done only when the
// commit that makes the log durable returned.
#include "support/OwnPgCluster.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/PsqlConnection.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace Tandel;

namespace
{
  /// Relays one client connection on 127.0.0.1 to the cluster and counts
  /// the client's requests: each time the client sends after the server
  /// last spoke is one round trip.
  class RoundTripRelay
  {
  public:
    explicit RoundTripRelay(int targetPort) : m_target(targetPort)
    {
      m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          ::listen(m_listener, 4) != 0 ||
          ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe2(m_stop, O_CLOEXEC))
        return;
      m_port = ntohs(address.sin_port);
      m_thread = std::thread([this] { relay(); });
    }
    ~RoundTripRelay()
    {
      if (m_thread.joinable())
      {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stop[1], &byte, 1);
        m_thread.join();
      }
      for (const int fd : {m_listener, m_stop[0], m_stop[1]})
      {
        if (fd >= 0)
          ::close(fd);
      }
    }
    RoundTripRelay(const RoundTripRelay&) = delete;
    RoundTripRelay& operator=(const RoundTripRelay&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] int requests() const { return m_requests.load(); }

  private:
    void relay()
    {
      int client = -1;
      int server = -1;
      bool serverSpokeLast = true;
      char buffer[65536];
      for (;;)
      {
        pollfd fds[3] = {{m_stop[0], POLLIN, 0}, {client < 0 ? m_listener : client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, server < 0 ? 2 : 3, -1) < 0)
          break;
        if (fds[0].revents != 0)
          break;
        if (client < 0 && (fds[1].revents & POLLIN) != 0)
        {
          client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
          server = connectToTarget();
          if (client < 0 || server < 0)
            break;
          continue;
        }
        if (fds[1].revents != 0 && !forward(client, server, buffer, sizeof(buffer)))
          break;
        if (fds[1].revents != 0 && serverSpokeLast)
        {
          serverSpokeLast = false;
          ++m_requests;
        }
        if (server >= 0 && fds[2].revents != 0)
        {
          if (!forward(server, client, buffer, sizeof(buffer)))
            break;
          serverSpokeLast = true;
        }
      }
      for (const int fd : {client, server})
      {
        if (fd >= 0)
          ::close(fd);
      }
    }

    int connectToTarget() const
    {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(uint16_t(m_target));
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
      if (fd >= 0)
        ::close(fd);
      return -1;
    }

    static bool forward(int from, int to, char* buffer, size_t size)
    {
      const ssize_t n = ::read(from, buffer, size);
      if (n <= 0)
        return false;
      for (ssize_t sent = 0; sent < n;)
      {
        const ssize_t written = ::send(to, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
        if (written <= 0)
          return false;
        sent += written;
      }
      return true;
    }

    int m_target;
    int m_port = 0;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
  };

  /// Runs `work` on the connection's thread as a task of its own and waits.
  template <typename F>
  auto onDurableStepThread(SqlConnection& connection, F work)
  {
    using R = decltype(work());
    Async::Promise<R> promise;
    auto future = promise.getFuture();
    connection.add([&work, promise = std::move(promise)]() mutable { promise.setValue(work()); });
    return std::move(future).get(std::chrono::seconds(60));
  }

  class PsqlDurableStep : public ::testing::Test
  {
  protected:
    template <typename F>
    auto run(F work)
    {
      return onDurableStepThread(connection, std::move(work));
    }

    void SetUp() override
    {
      ASSERT_NE(relay.port(), 0);
      Settings settings = database.settings(QStringLiteral("durable_step"));
      settings.setSqlHost(QStringLiteral("127.0.0.1"));
      settings.setSqlPort(relay.port());
      ASSERT_TRUE(connection.init(settings, {}));
      ASSERT_TRUE(run([&] {
        QSqlQuery query(connection.db());
        return query.exec(QStringLiteral("CREATE TABLE durable_rows (id integer PRIMARY KEY, value integer)")) &&
               query.exec(QStringLiteral("INSERT INTO durable_rows VALUES (1, 0)"));
      }));
      // Whatever set-up ran is made durable, so that each test counts from
      // a state with nothing pending.
      ASSERT_TRUE(run([&] { return connection.makeCommitsDurable(); }));
    }

    /// One change of the row, committed on its own (asynchronously).
    bool change(int value)
    {
      QSqlQuery& update = connection.preparedQueries().query("UPDATE durable_rows SET value = ? WHERE id = 1");
      update.bindValue(0, value);
      const bool ok = update.exec();
      update.finish();
      return ok;
    }

    /// Whether the log is flushed at least up to where it was written.
    /// Where the cluster's log ends now ("0/16B3740"); empty on failure.
    QString logEnd()
    {
      QSqlQuery query(connection.db());
      if (!query.exec(QStringLiteral("SELECT pg_current_wal_insert_lsn()::text")) || !query.next())
        return {};
      const QString lsn = query.value(0).toString();
      static const QRegularExpression form(QStringLiteral("^[0-9A-F]+/[0-9A-F]+$"));
      return form.match(lsn).hasMatch() ? lsn : QString();
    }

    /// Whether the log is on disk up to `lsn`. The other tests of the run
    /// write to the same cluster, so the log's end moves on meanwhile: only
    /// the part this test wrote is asked for.
    bool logIsFlushedTo(const QString& lsn)
    {
      if (lsn.isEmpty())
        return false;
      QSqlQuery query(connection.db());
      return query.exec(QStringLiteral("SELECT pg_current_wal_flush_lsn() >= '%1'::pg_lsn").arg(lsn)) && query.next() &&
             query.value(0).toBool();
    }

    TandelTest::TestDatabase database;
    RoundTripRelay relay{TandelTest::cluster().port};
    PsqlConnection connection;
  };
} // namespace

// A change and then the step of a flush, each a task of its own: the change
// costs one round trip, the step one, and after it the log is on disk; a
// second step with nothing run in between costs none.
TEST_F(PsqlDurableStep, FlushStepIsOneRoundTripAfterAChange)
{
  QString changed;
  ASSERT_TRUE(run([&] {
    if (!change(1))
      return false;
    changed = logEnd();
    return !changed.isEmpty();
  }));
  const int before = relay.requests();
  ASSERT_TRUE(run([&] { return connection.makeCommitsDurable() && logIsFlushedTo(changed); }));
  // The flush check itself is one request.
  EXPECT_EQ(relay.requests() - before, 2);

  const int again = relay.requests();
  ASSERT_TRUE(run([&] { return connection.makeCommitsDurable(); }));
  EXPECT_EQ(relay.requests() - again, 0) << "a step with nothing pending went to the database";
}

// A task that answers its own change after an earlier task's step: its step
// counts the change and goes to the database, so the change is on disk when
// the task answers.
TEST_F(PsqlDurableStep, TaskStepCountsTheTasksOwnChange)
{
  ASSERT_TRUE(run([&] { return connection.makeCommitsDurable(); }));
  int stepRequests = -1;
  ASSERT_TRUE(run([&] {
    if (!change(2))
      return false;
    const QString changed = logEnd();
    const int before = relay.requests();
    const bool durable = connection.makeTaskCommitsDurable();
    stepRequests = relay.requests() - before;
    return durable && logIsFlushedTo(changed);
  }));
  EXPECT_EQ(stepRequests, 1);
}

// With commits that wait for the disk themselves ("sql/synchronous-commit"
// on), the step has nothing to do.
TEST(PsqlDurableStepSettings, SynchronousCommitsNeedNoStep)
{
  TandelTest::TestDatabase database;
  RoundTripRelay relay(TandelTest::cluster().port);
  ASSERT_NE(relay.port(), 0);
  Settings settings = database.settings(QStringLiteral("durable_step"));
  settings.setSqlHost(QStringLiteral("127.0.0.1"));
  settings.setSqlPort(relay.port());
  settings.setSqlSynchronousCommit(QStringLiteral("on"));
  PsqlConnection connection;
  ASSERT_TRUE(connection.init(settings, {}));
  const int before = relay.requests();
  EXPECT_TRUE(onDurableStepThread(connection, [&] { return connection.makeTaskCommitsDurable(); }));
  EXPECT_EQ(relay.requests() - before, 0);
}

// The step's statement sends its row before its commit, and the commit is
// what waits for the log's flush. Here the commit waits for a standby that
// never comes (a cluster of the test's own, so no other test waits): the
// step must wait with it, and when the session ends during that wait the
// step has failed, though the row had been written out before.
TEST(PsqlDurableStepCommit, StepWaitsForItsCommitAndFailsWithIt)
{
  TandelTest::OwnPgCluster cluster;
  ASSERT_TRUE(cluster.started);
  const TandelTest::Cluster own{cluster.host, cluster.port, cluster.user, cluster.password, QString()};
  const auto sql = [&](const QString& text) { return TandelTest::queryValue(own, QStringLiteral("postgres"), text); };

  Settings settings;
  settings.setSqlHost(cluster.host);
  settings.setSqlPort(cluster.port);
  settings.setSqlUserName(cluster.user);
  settings.setSqlPassword(cluster.password);
  settings.setSqlDatabaseName(QStringLiteral("postgres"));
  settings.setSqlSchemaName(QStringLiteral("durable_commit"));
  PsqlConnection connection;
  ASSERT_TRUE(connection.init(settings, {}));
  // From here on a commit that waits for the disk also waits for the
  // standby; the connection's session reads the setting at its next
  // statement. The setting goes again before the connection ends, which
  // may be opening a session anew by then.
  struct StandbyWanted
  {
    std::function<QString(const QString&)> sql;
    bool set(const QString& names)
    {
      return !sql(QStringLiteral("ALTER SYSTEM SET synchronous_standby_names = '%1'").arg(names)).startsWith("ERROR") &&
             sql(QStringLiteral("SELECT pg_reload_conf()")) == QStringLiteral("true");
    }
    ~StandbyWanted() { set(QString()); }
  } standby{sql};
  ASSERT_TRUE(standby.set(QStringLiteral("absent_standby")));
  ASSERT_TRUE(TestSupport::waitUntil(
    [&] { return sql(QStringLiteral("SHOW synchronous_standby_names")) == "absent_standby"; }, 30000));

  Async::Promise<bool> promise;
  auto step = promise.getFuture();
  connection.add(
    [&connection, promise = std::move(promise)]() mutable { promise.setValue(connection.makeTaskCommitsDurable()); });
  const QString waiting = QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
  ASSERT_TRUE(TestSupport::waitUntil([&] { return sql(waiting) == QStringLiteral("1"); }, 30000))
    << "the step's commit never waited";
  EXPECT_FALSE(step.isReady()) << "the step was done while its commit still waited";
  ASSERT_EQ(sql(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'")),
            QStringLiteral("true"));
  EXPECT_FALSE(std::move(step).get(std::chrono::seconds(60))) << "a step whose commit failed was reported done";
}
