// FlushTest.cpp - the flush handler of stream 10: one answer per request
// with its id, answers only after the work queued before the request on the
// password executor, the database thread and in the document store has run,
// a broken bundle that keeps the answers of the requests before the fault,
// and a raw-socket client that logs in and flushes against a server in file
// mode and on PostgreSQL.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/base/SingleThreadExecutor.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerFlushHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QSet>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>

using namespace Tandel;
using RawEngine::Client;

namespace
{
  class FlushTest : public ::testing::TestWithParam<ConnTest::Storage>
  {
  protected:
    void SetUp() override
    {
      running = std::make_unique<ConnTest::RunningServer>(GetParam(), [this](Settings& settings) { adjust(settings); });
      ASSERT_TRUE(running->ok());
      ASSERT_TRUE(client.connectTo(running->port())) << client.error().toStdString();
      const auto login = client.login();
      ASSERT_TRUE(login);
      ASSERT_EQ(login->credentials.result, 0);
    }

    /// Changes the server's settings before it starts.
    virtual void adjust(Settings&) {}

    std::shared_ptr<TandelServer> server() const { return running->server(); }

    std::unique_ptr<ConnTest::RunningServer> running;
    Client client;
  };

  /// Holds an executor's thread until released, so that work queued after
  /// it waits. The state is shared with the queued work, so a gate that goes
  /// out of scope while the executor's thread is still leaving it (a test
  /// that ends right after `release`) is not written to after its end.
  class Gate
  {
  public:
    explicit Gate(Async::Executor& executor) : m_state(std::make_shared<State>())
    {
      executor.add([state = m_state] {
        state->entered = true;
        // Bounded, so that a fault that keeps the test from releasing it
        // fails the test instead of hanging the run.
        (void)state->open.try_acquire_for(std::chrono::seconds(30));
        state->passed = true;
      });
    }
    ~Gate() { release(); }
    void release()
    {
      if (!m_state->released.exchange(true))
        m_state->open.release();
    }
    [[nodiscard]] bool entered() const { return m_state->entered.load(); }
    [[nodiscard]] bool passed() const { return m_state->passed.load(); }

  private:
    struct State
    {
      std::atomic<bool> entered{false};
      std::atomic<bool> passed{false};
      std::binary_semaphore open{0};
      std::atomic<bool> released{false};
    };
    std::shared_ptr<State> m_state;
  };

  std::string storageName(const ::testing::TestParamInfo<ConnTest::Storage>& info)
  {
    return info.param == ConnTest::Storage::File ? "File" : "PostgreSQL";
  }
} // namespace

// The raw-socket client logged in (SetUp); several requests in one bundle
// are each answered with their id.
TEST_P(FlushTest, RawClientFlushes)
{
  ASSERT_TRUE(client.send(10, RawEngine::flush(5) + RawEngine::flush(6) + RawEngine::flush(7)));
  QSet<uint32_t> answered;
  for (int i = 0; i < 3; ++i)
  {
    const auto answer = client.waitFor(MESSAGE_FLUSH_RESPONSE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->stream, 10);
    answered.insert(answer->number);
  }
  EXPECT_EQ(answered, (QSet<uint32_t>{5, 6, 7}));
  EXPECT_EQ(client.protocolViolations(), 0);
}

// No answer while the document store or the database thread still holds
// work queued before the request.
TEST_P(FlushTest, WaitsForStorageAndDatabase)
{
  const std::shared_ptr<DocumentStorage> storage = server()->db();
  ASSERT_TRUE(storage && storage->storageExecutor());
  {
    Gate gate(*storage->storageExecutor());
    ASSERT_TRUE(ConnTest::waitUntil([&] { return gate.entered(); }));
    ASSERT_TRUE(client.send(10, RawEngine::flush(11)));
    EXPECT_TRUE(client.quietFor(500));
    gate.release();
    const auto answer = client.waitFor(MESSAGE_FLUSH_RESPONSE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->number, 11u);
    EXPECT_TRUE(gate.passed());
  }
  if (const auto sql = server()->sqlConnection())
  {
    Gate gate(*sql);
    ASSERT_TRUE(ConnTest::waitUntil([&] { return gate.entered(); }));
    ASSERT_TRUE(client.send(10, RawEngine::flush(12)));
    EXPECT_TRUE(client.quietFor(500));
    gate.release();
    const auto answer = client.waitFor(MESSAGE_FLUSH_RESPONSE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->number, 12u);
  }
}

// No answer while the password executor still runs or holds work queued
// before the request (a password change whose result later reaches the
// database); the answer follows once it has run.
TEST_P(FlushTest, WaitsForPasswordWork)
{
  const std::shared_ptr<Async::Executor>& passwords = server()->passwordExecutor();
  ASSERT_TRUE(passwords);
  Gate gate(*passwords);
  ASSERT_TRUE(ConnTest::waitUntil([&] { return gate.entered(); }));
  ASSERT_TRUE(client.send(10, RawEngine::flush(31)));
  EXPECT_TRUE(client.quietFor(500));
  gate.release();
  const auto answer = client.waitFor(MESSAGE_FLUSH_RESPONSE);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 31u);
  EXPECT_TRUE(gate.passed());
}

// A message other than a flush request breaks the bundle: the requests
// before it are answered, those after it are not, and the client is stopped
// with the reason.
TEST_P(FlushTest, BrokenBundle)
{
  const QByteArray response = RawEngine::Encoder().u32(MESSAGE_FLUSH_RESPONSE).u32(2).data();
  ASSERT_TRUE(client.send(10, RawEngine::flush(1) + response + RawEngine::flush(3)));
  const auto notice = client.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text,
            QStringLiteral("Problem in flush handler: ServerFlushHandler::receiveData # Unknown message"));
  const auto answer = client.waitFor(MESSAGE_FLUSH_RESPONSE);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 1u);
  EXPECT_TRUE(client.waitClosed());
  EXPECT_TRUE(client.queued().isEmpty());
}

// A connection that ends while its request is under way sends nothing, and
// the late answer touches nothing that is gone.
TEST_P(FlushTest, ConnectionGoneBeforeAnswer)
{
  const std::shared_ptr<DocumentStorage> storage = server()->db();
  ASSERT_TRUE(storage && storage->storageExecutor());
  Gate gate(*storage->storageExecutor());
  ASSERT_TRUE(ConnTest::waitUntil([&] { return gate.entered(); }));
  ASSERT_TRUE(client.send(10, RawEngine::flush(21)));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 1; }));
  const auto connection = server()->connections().first();
  // The request is under way: started, and held behind the gate.
  ASSERT_TRUE(ConnTest::waitUntil([&] { return connection->flushHandler()->flushesInFlight() == 1; }));
  server()->removeConnection(connection);
  gate.release();
  EXPECT_TRUE(client.waitClosed());
  EXPECT_TRUE(client.queued().isEmpty());
}

namespace
{
  /// Both stores, whose thread may answer a flush itself: the file store
  /// once the record's sync returned, PostgreSQL once the commit that makes
  /// the changes durable returned.
  class StoreThreadFlushTest : public FlushTest
  {
  protected:
    /// Sends a flush behind a gate on the store's thread, lets the gate go
    /// while the main thread does nothing, and returns what a second thread
    /// reading the client received meanwhile (within `ms`); `before` runs
    /// on the store's queue after the gate and before the flush's wait.
    std::optional<RawEngine::Message> answerWhileTheMainThreadWaits(uint32_t flushId, int ms,
                                                                    const std::function<void()>& before)
    {
      const std::shared_ptr<DocumentStorage> storage = server()->db();
      EXPECT_TRUE(storage && storage->storageExecutor());
      if (!storage || !storage->storageExecutor())
        return std::nullopt;
      Gate gate(*storage->storageExecutor());
      EXPECT_TRUE(ConnTest::waitUntil([&] { return gate.entered(); }));
      before();
      EXPECT_TRUE(client.send(10, RawEngine::flush(flushId)));
      EXPECT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 1; }));
      const auto connection = server()->connections().first();
      EXPECT_TRUE(ConnTest::waitUntil([&] { return connection->flushHandler()->flushesInFlight() == 1; }));
      // From here on this thread, the server's main thread, runs no events
      // until the reader has ended.
      client.setWatched(false);
      std::optional<RawEngine::Message> answer;
      std::thread reader([&] { answer = client.waitFor(MESSAGE_FLUSH_RESPONSE, ms); });
      gate.release();
      reader.join();
      client.setWatched(true);
      return answer;
    }
  };
} // namespace

// A flush whose changes the store saw durable, with nothing of the store's
// work handed on meanwhile, is answered from the store's thread while the
// main thread is busy elsewhere; the main thread counts the answer later.
TEST_P(StoreThreadFlushTest, AnsweredWithoutTheMainThread)
{
  const auto main = std::dynamic_pointer_cast<MainThreadExecutor>(server()->mainThreadExecutor());
  ASSERT_TRUE(main);
  const auto answer = answerWhileTheMainThreadWaits(41, 10000, [] {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 41u);
  // The main thread's turn after the answer only counts and releases: the
  // store's thread queues it (right after the answer) asking for no
  // wake-up, and it runs within the driver's tick. Watched here without
  // running this thread's events.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!main->hasQuietTasks() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(main->hasQuietTasks());
  const auto connection = server()->connections().first();
  ASSERT_TRUE(ConnTest::waitUntil(
    [&] { return connection->statistics()->sentCounts()[MESSAGE_FLUSH_RESPONSE] == 1 && !main->expectsQuietTasks(); }));
  EXPECT_EQ(connection->flushHandler()->flushesInFlight(), 0);
  EXPECT_TRUE(client.quietFor(200));
  EXPECT_EQ(client.protocolViolations(), 0);
}

// The same with the store idle when the request came (its step is left out
// and only the durable wait follows): the request's first turn runs here, on
// the main thread, which then runs nothing while the answer comes.
TEST_P(StoreThreadFlushTest, AnsweredWithoutTheMainThreadWhenTheStoreIsIdle)
{
  const auto main = std::dynamic_pointer_cast<MainThreadExecutor>(server()->mainThreadExecutor());
  ASSERT_TRUE(main);
  ASSERT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 1; }));
  const auto connection = server()->connections().first();
  const std::shared_ptr<DocumentStorage> storage = server()->db();
  ASSERT_TRUE(storage && storage->storageThread());
  const auto* thread = dynamic_cast<const SingleThreadExecutor*>(storage->storageThread());
  ASSERT_TRUE(thread);
  ASSERT_TRUE(ConnTest::waitUntil([&] { return thread->quietMark().has_value() && !main->hasQueuedTasks(); }));
  // From here on this thread runs no events until the reader has ended:
  // it only starts the request and runs its first turn.
  client.setWatched(false);
  connection->flushHandler()->processFlush(43);
  main->run();
  std::optional<RawEngine::Message> answer;
  std::thread reader([&] { answer = client.waitFor(MESSAGE_FLUSH_RESPONSE, 10000); });
  reader.join();
  client.setWatched(true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 43u);
  ASSERT_TRUE(ConnTest::waitUntil(
    [&] { return connection->statistics()->sentCounts()[MESSAGE_FLUSH_RESPONSE] == 1 && !main->expectsQuietTasks(); }));
  EXPECT_EQ(connection->flushHandler()->flushesInFlight(), 0);
  EXPECT_TRUE(client.quietFor(200));
}

// A result of the store's work handed on after the flush was asked (a
// continuation may reach the main thread and give the store more work) keeps
// the answer with the main thread: none while it is busy, one once it runs.
TEST_P(StoreThreadFlushTest, HandedResultKeepsTheAnswerWithTheMainThread)
{
  const std::shared_ptr<DocumentStorage> storage = server()->db();
  ASSERT_TRUE(storage);
  std::optional<Async::Future<QList<QByteArray>>> pending;
  Async::Executor* main = server()->mainThreadExecutor().get();
  const auto answer = answerWhileTheMainThreadWaits(42, 500, [&] {
    pending.emplace(
      storage->documentsReferencingAsset(QByteArray(32, '\x01')).via(main).thenValue([](auto ids) { return ids; }));
  });
  EXPECT_FALSE(answer);
  const auto late = client.waitFor(MESSAGE_FLUSH_RESPONSE);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->number, 42u);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(ConnTest::waitUntil([&] { return pending->isReady(); }));
}

// Two requests in a row, the first of which must wait for the main thread (a
// result of the store's work was handed on after it was asked) while the
// second could go from the store's thread: neither goes while the main
// thread is busy elsewhere, so the second never overtakes the first; both
// come, in order, once it runs.
TEST_P(StoreThreadFlushTest, AnswersLeaveInRequestOrder)
{
  const std::shared_ptr<DocumentStorage> storage = server()->db();
  ASSERT_TRUE(storage && storage->storageExecutor() && storage->handedResults());
  const auto main = std::dynamic_pointer_cast<MainThreadExecutor>(server()->mainThreadExecutor());
  ASSERT_TRUE(main);
  ASSERT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 1; }));
  const auto connection = server()->connections().first();
  // The store's queue: a gate, a read whose result goes to the main thread,
  // a second gate, then the first request's step and the second's.
  auto first = std::make_unique<Gate>(*storage->storageExecutor());
  ASSERT_TRUE(ConnTest::waitUntil([&] { return first->entered(); }));
  auto read =
    storage->documentsReferencingAsset(QByteArray(32, '\x02')).via(main.get()).thenValue([](auto ids) { return ids; });
  Gate second(*storage->storageExecutor());
  const uint64_t handedBefore = *storage->handedResults();
  ASSERT_TRUE(client.send(10, RawEngine::flush(61)));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return connection->flushHandler()->flushesInFlight() == 1; }));
  first->release();
  ASSERT_TRUE(ConnTest::waitUntil([&] { return second.entered() && *storage->handedResults() != handedBefore; }));
  ASSERT_TRUE(client.send(10, RawEngine::flush(62)));
  ASSERT_TRUE(ConnTest::waitUntil(
    [&] { return connection->flushHandler()->flushesInFlight() == 2 && read.isReady() && !main->hasQueuedTasks(); }));
  // From here on this thread, the server's main thread, runs no events
  // until the reader has ended.
  client.setWatched(false);
  std::optional<RawEngine::Message> early;
  std::thread reader([&] { early = client.waitFor(MESSAGE_FLUSH_RESPONSE, 1000); });
  second.release();
  reader.join();
  client.setWatched(true);
  EXPECT_FALSE(early) << "answer " << early->number << " went before the main thread ran";
  const auto one = client.waitFor(MESSAGE_FLUSH_RESPONSE);
  const auto two = client.waitFor(MESSAGE_FLUSH_RESPONSE);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->number, 61u);
  EXPECT_EQ(two->number, 62u);
  EXPECT_TRUE(ConnTest::waitUntil([&] { return connection->flushHandler()->flushesInFlight() == 0; }));
  EXPECT_EQ(client.protocolViolations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Storage, StoreThreadFlushTest,
                         ::testing::Values(ConnTest::Storage::File, ConnTest::Storage::Postgres), storageName);

namespace
{
  /// PostgreSQL mode with a short wait for the store, for a commit that
  /// cannot succeed.
  class PostgresFlushTest : public FlushTest
  {
  protected:
    void adjust(Settings& settings) override { settings.setFlushDurableTimeoutMs(300); }
  };

  /// Runs `work` on the database thread and waits for its result.
  template <typename T, typename F>
  std::optional<T> onDatabaseThread(SqlConnection& connection, F work)
  {
    auto promise = std::make_shared<Async::Promise<T>>();
    auto future = promise->getFuture();
    connection.add([promise, work = std::move(work)]() mutable { promise->setValue(work()); });
    try
    {
      return std::move(future).get(std::chrono::seconds(30));
    }
    catch (...)
    {
      return std::nullopt;
    }
  }
} // namespace

// The commit that would make the changes before a request durable fails (the
// database ended the session while the request waited): no answer is sent,
// neither from the database thread nor from the main thread, and the
// connection stops with the reason once the wait is over.
TEST_P(PostgresFlushTest, FailedCommitIsNeverAnswered)
{
  const auto sql = server()->sqlConnection();
  ASSERT_TRUE(sql);
  const std::shared_ptr<DocumentStorage> storage = server()->db();
  ASSERT_TRUE(storage && storage->storageExecutor());
  const auto backend = onDatabaseThread<int>(*sql, [&] {
    QSqlQuery query(sql->db());
    return query.exec(QStringLiteral("SELECT pg_backend_pid()")) && query.next() ? query.value(0).toInt() : 0;
  });
  ASSERT_TRUE(backend && *backend > 0);
  TestSupport::LogCapture log;
  Gate gate(*storage->storageExecutor());
  ASSERT_TRUE(ConnTest::waitUntil([&] { return gate.entered(); }));
  // A task of its own after the gate, so that the request's step has a
  // commit to make durable and asks the database.
  sql->add([] {});
  ASSERT_TRUE(client.send(10, RawEngine::flush(51)));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 1; }));
  const auto connection = server()->connections().first();
  ASSERT_TRUE(ConnTest::waitUntil([&] { return connection->flushHandler()->flushesInFlight() == 1; }));
  EXPECT_EQ(TandelTest::queryValue(TandelTest::cluster(), QStringLiteral("postgres"),
                                   QStringLiteral("SELECT pg_terminate_backend(%1)").arg(*backend)),
            QStringLiteral("true"));
  gate.release();
  const auto notice = client.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text,
            QStringLiteral("Flush 51 failed: the document store could not write the changes within 300 ms"));
  EXPECT_TRUE(client.waitClosed());
  const QList<RawEngine::Message>& left = client.queued();
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const auto& m) { return m.type == MESSAGE_FLUSH_RESPONSE; }));
  EXPECT_TRUE(sql->isConnectionLost());
}

INSTANTIATE_TEST_SUITE_P(Storage, PostgresFlushTest, ::testing::Values(ConnTest::Storage::Postgres), storageName);

INSTANTIATE_TEST_SUITE_P(Storage, FlushTest, ::testing::Values(ConnTest::Storage::File, ConnTest::Storage::Postgres),
                         storageName);
