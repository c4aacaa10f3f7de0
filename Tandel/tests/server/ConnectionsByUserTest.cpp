// ConnectionsByUserTest.cpp - the account events reach the client
// connections of the user they name and no other: what a sign-in posts to
// the main thread does not grow with the connections of other users or of
// other guests, and a forced reset, a deletion or a block still ends exactly
// the connections of its user.
#include "support/AuthTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace Tandel;

namespace
{
  constexpr int32_t SignerId = 1001;

  class ConnectionsByUserTest : public testing::Test
  {
  protected:
    void SetUp() override
    {
      fixture = std::make_unique<TandelTest::AuthFixture>(TandelTest::ServerStorage::Files);
      ASSERT_TRUE(fixture->start()) << fixture->startError.toStdString();
      main = dynamic_cast<MainThreadExecutor*>(fixture->server().tandel().mainThreadExecutor().get());
      ASSERT_NE(main, nullptr);
    }

    std::shared_ptr<ServerToClientConnection> connect(int32_t userId)
    {
      return fixture->server().addInProcessClient({}, userId, "by-user").attachedConnection();
    }

    /// Every task the main thread runs from the sign-in's start to its
    /// answer, counted by running the executor here (the test's Qt events,
    /// which would run it too, do not run meanwhile).
    template <typename T>
    uint64_t tasksOf(Async::Future<T> future)
    {
      uint64_t tasks = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!future.isReady() && std::chrono::steady_clock::now() < deadline)
      {
        tasks += main->run();
        if (!future.isReady())
          future.wait(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(future.isReady());
      EXPECT_FALSE(future.hasException());
      return tasks;
    }

    uint64_t tasksOfNamedSignIn()
    {
      main->drain();
      return tasksOf(fixture->auth().loginWithPassword(QStringLiteral("user%1@example.com").arg(SignerId),
                                                       QStringLiteral("Correct horse 1"), "127.0.0.1", {}));
    }

    uint64_t tasksOfGuestSignIn()
    {
      main->drain();
      return tasksOf(fixture->auth().connectAsGuest("127.0.0.1"));
    }

    /// Runs the main thread until the tasks that the database thread posted
    /// before now have run.
    void settleMain()
    {
      auto flushed = fixture->onDb([] { return true; });
      EXPECT_TRUE(flushed);
      main->drain();
    }

    std::unique_ptr<TandelTest::AuthFixture> fixture;
    MainThreadExecutor* main = nullptr;
  };
} // namespace

// A named user's and a guest's sign-in post as many tasks to the main thread
// with a thousand other connections open (named users and guests) as with one.
TEST_F(ConnectionsByUserTest, SignInTasksDoNotGrowWithOtherConnections)
{
  (void)fixture->addPlainUser(SignerId);
  const auto own = connect(SignerId);
  ASSERT_TRUE(own);
  ASSERT_TRUE(connect(UserManager::guestUserId()));
  // First sign-ins of each kind, so that one-time work is not counted.
  (void)tasksOfNamedSignIn();
  (void)tasksOfGuestSignIn();

  const uint64_t namedWithOne = tasksOfNamedSignIn();
  const uint64_t guestWithOne = tasksOfGuestSignIn();

  for (int i = 0; i < 999; ++i)
    ASSERT_TRUE(connect(i % 2 == 0 ? UserManager::guestUserId() : 2000 + i));

  const uint64_t namedWithThousand = tasksOfNamedSignIn();
  const uint64_t guestWithThousand = tasksOfGuestSignIn();
  // The answer's hop at least; a few unrelated tasks of the server (the
  // store's rounds) may fall into either window.
  EXPECT_GE(namedWithOne, 1u);
  EXPECT_GE(guestWithOne, 1u);
  EXPECT_LE(namedWithThousand, namedWithOne + 3) << "with one other: " << namedWithOne;
  EXPECT_LE(guestWithThousand, guestWithOne + 3) << "with one other: " << guestWithOne;
  EXPECT_FALSE(own->isClosing());
}

// A forced password reset, a deletion and a block reach through the user
// manager's events exactly the connections of the user they name.
TEST_F(ConnectionsByUserTest, AccountChangesEndOnlyTheirUsersConnections)
{
  const User reset = fixture->addPlainUser(SignerId);
  const User deleted = fixture->addPlainUser(SignerId + 1);
  const User kept = fixture->addPlainUser(SignerId + 2);
  struct Held
  {
    int32_t userId;
    std::shared_ptr<ServerToClientConnection> connection;
  };
  std::vector<Held> held;
  for (int32_t id : {reset.id, reset.id, deleted.id, kept.id, UserManager::guestUserId(), UserManager::guestUserId()})
  {
    held.push_back({id, connect(id)});
    ASSERT_TRUE(held.back().connection);
  }
  const auto closedOf = [&] {
    std::vector<int32_t> closed;
    for (const Held& entry : held)
    {
      if (entry.connection->isClosing())
        closed.push_back(entry.userId);
    }
    return closed;
  };

  struct Step
  {
    const char* name;
    std::function<Async::Future<Async::Unit>()> change;
    std::vector<int32_t> closedAfter;
  };
  UserManager& users = fixture->users();
  const Step steps[] = {
    {"forced reset",
     [&] { return users.forcePasswordReset(reset.id).thenValue([](User) { return Async::Unit(); }); },
     {reset.id, reset.id}},
    {"deletion", [&] { return users.deleteUser(deleted.id); }, {reset.id, reset.id, deleted.id}},
    {"guest blocked",
     [&] {
       UserFields fields;
       fields.blocked = true;
       return users.updateUser(UserManager::guestUserId(), fields).thenValue([](User) { return Async::Unit(); });
     },
     {reset.id, reset.id, deleted.id, UserManager::guestUserId(), UserManager::guestUserId()}},
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.name);
    auto done = step.change();
    ASSERT_TRUE(fixture->server().settle(done));
    ASSERT_FALSE(done.hasException()) << done.result().exception().what();
    settleMain();
    EXPECT_EQ(closedOf(), step.closedAfter);
  }
}
