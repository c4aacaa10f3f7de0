// PasswordThreadsTest.cpp - where a started server hashes: simultaneous
// sign-ins and reset-token steps hash only on the password executor, no more
// at once than "authentication/password-threads" allows.
#include "support/AuthTestSupport.hpp"
#include "support/HashWatchSupport.hpp"

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  std::shared_ptr<PasswordExecutor> passwordExecutorOf(AuthFixture& fixture)
  {
    return std::dynamic_pointer_cast<PasswordExecutor>(fixture.server().tandel().passwordExecutor());
  }
} // namespace

// The server's password executor has the configured number of threads.
TEST(PasswordThreads, SettingIsRead)
{
  AuthFixture fixture(ServerStorage::Files);
  fixture.server().settings.setPasswordThreadCount(3);
  ASSERT_TRUE(fixture.start()) << fixture.startError.toStdString();
  const auto executor = passwordExecutorOf(fixture);
  ASSERT_TRUE(executor);
  EXPECT_EQ(executor->threadCount(), 3);
}

// Six sign-ins at once with two password threads: two password checks run,
// four wait in the executor's queue; every check and every new token's hash
// runs on a password thread.
TEST(PasswordThreads, SimultaneousSignInsAreBounded)
{
  AuthFixture fixture(ServerStorage::Files);
  fixture.server().settings.setPasswordThreadCount(2);
  ASSERT_TRUE(fixture.start()) << fixture.startError.toStdString();
  const auto executor = passwordExecutorOf(fixture);
  ASSERT_TRUE(executor);
  std::vector<User> users;
  for (int32_t id = 3001; id <= 3006; ++id)
    users.push_back(fixture.addPlainUser(id));

  WatchedHashes hashes;
  std::vector<Async::Future<UserAndPlainToken>> signIns;
  for (const User& user : users)
    signIns.push_back(fixture.auth().loginWithPassword(user.email, QStringLiteral("Correct horse 1"), "127.0.0.1", {}));
  ASSERT_TRUE(fixture.server().waitUntil(
    [&] { return hashes.watch.waiting.load() == 2 && executor->runningCount() == 2 && executor->queuedCount() == 4; }))
    << "waiting " << hashes.watch.waiting.load() << ", queued " << executor->queuedCount();
  hashes.watch.release();
  for (auto& signIn : signIns)
  {
    const auto result = fixture.settle(std::move(signIn));
    EXPECT_TRUE(result.hasValue()) << (result.hasException() ? result.exception().what() : std::string());
  }
  EXPECT_EQ(hashes.watch.mostWaiting.load(), 2);
  EXPECT_EQ(hashes.watch.total.load(), 12) << "a check and a token hash per sign-in";
  EXPECT_EQ(hashes.watch.elsewhere.load(), 0);
}

// The reset-token steps and the confirmation tokens hash on password threads
// too, not on the database thread.
TEST(PasswordThreads, TokenStepsHashOnPasswordThreads)
{
  AuthFixture fixture(ServerStorage::Files);
  fixture.server().settings.setPasswordThreadCount(1);
  ASSERT_TRUE(fixture.start()) << fixture.startError.toStdString();
  const User user = fixture.addPlainUser(3101);

  WatchedHashes hashes(false);
  const auto created = fixture.settle(fixture.auth().createPasswordResetToken(user.email, "127.0.0.1"));
  ASSERT_TRUE(created.hasValue()) << created.exception().what();
  EXPECT_TRUE(fixture.settle(fixture.auth().validatePasswordResetToken(created.value().resetToken)).hasValue());
  EXPECT_EQ(fixture.failureOf(fixture.auth().validatePasswordResetToken(QStringLiteral("not-a-token"))),
            denied("Invalid token"));
  const auto confirm = fixture.settle(fixture.users().createEmailConfirmToken(user.id, user.email));
  ASSERT_TRUE(confirm.hasValue()) << confirm.exception().what();
  const auto confirmed = fixture.settle(fixture.users().confirmEmail(confirm.value().confirmToken));
  EXPECT_TRUE(confirmed.hasValue()) << (confirmed.hasException() ? confirmed.exception().what() : std::string());
  EXPECT_EQ(hashes.watch.total.load(), 5);
  EXPECT_EQ(hashes.watch.elsewhere.load(), 0);
}
